// The reports' numbers as the pages show them: the pace strip's words, the
// date range of the reports page, the tickets file read back, and the rows
// and series of its charts. Pure: no DOM, no calls.
import { formatDuration } from './tickets.js';

// "7:40", or "–" where there is no time (no ticket, or a null median).
export function clockText(seconds) {
  return Number.isFinite(seconds) ? formatDuration(Math.round(seconds)) : '–';
}

// The pace strip's words, longest first: the board shows the longest that
// fits its room. live: the reply of GET /kds/reports/live.
export function paceForms(live) {
  const done = Number(live?.done) || 0;
  const late = Number(live?.late_done) || 0;
  const minutes = Number(live?.window_minutes) || 60;
  const median = clockText(live?.median_seconds ?? null);
  const lateOpen = Number(live?.late_open) || 0;
  const lateWords = lateOpen > 0 ? `${late} late, ${lateOpen} late now` : `${late} late`;
  return [
    `last ${minutes} min: ${done} done · median ${median} · ${lateWords}`,
    `last ${minutes} min: ${done} done · median ${median} · ${late} late`,
    `${minutes} min: ${done} done · ${median} · ${late} late`,
    `${done} done · ${median} · ${late} late`,
    `${done} done · ${median}`,
  ];
}

// ---- dates: the service's days are the PC's local dates, "YYYY-MM-DD".

const pad = (n) => String(n).padStart(2, '0');
export const dayText = (date) => `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;

export function parseDay(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? ''));
  if (!m) return null;
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return dayText(date) === text ? date : null;
}

export function addDays(text, days) {
  const date = parseDay(text);
  date.setDate(date.getDate() + days);
  return dayText(date);
}

export const MAX_RANGE_DAYS = 400;

// The range the page shows from its address (?from=&to=), today by default;
// a range the service would refuse comes back with the reason.
// ?location=all: every location of a shared database, else the current one.
export function rangeFrom(search, today) {
  const params = new URLSearchParams(search);
  const from = params.get('from') || today;
  const to = params.get('to') || from;
  return checkRange(from, to, { all: params.get('location') === 'all' });
}

export function checkRange(from, to, { all = false } = {}) {
  const a = parseDay(from);
  const b = parseDay(to);
  if (!a || !b) return { from, to, all, problem: 'Give both dates as year-month-day.' };
  if (a > b) return { from, to, all, problem: 'The first day is after the last one.' };
  const days = Math.round((b - a) / 86_400_000) + 1;
  if (days > MAX_RANGE_DAYS) return { from, to, all, problem: `A range is at most ${MAX_RANGE_DAYS} days.` };
  return { from, to, all, days, problem: null };
}

// The query of a range's calls and of the page's own address.
export const rangeQuery = ({ from, to, all }) => ({ from, to, ...(all ? { location: 'all' } : {}) });

// The same span one week earlier: for one day, the same weekday last week.
export const weekBefore = ({ from, to, all = false }) => ({ from: addDays(from, -7), to: addDays(to, -7), all });

export function presets(today) {
  const yesterday = addDays(today, -1);
  return [
    { label: 'Today', from: today, to: today },
    { label: 'Yesterday', from: yesterday, to: yesterday },
    { label: 'Last 7 days', from: addDays(today, -6), to: today },
    { label: 'Last 30 days', from: addDays(today, -29), to: today },
  ];
}

export function rangeWords({ from, to }) {
  const long = { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric' };
  const fmt = (text) => parseDay(text).toLocaleDateString(undefined, long);
  return from === to ? fmt(from) : `${fmt(from)} – ${fmt(to)}`;
}

// ---- the tickets file (RFC 4180: quoted fields may hold commas, quotes
// doubled, line breaks; CR LF or LF between records).

export function parseCsv(text) {
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  const s = String(text ?? '').replace(/^\uFEFF/, '');
  for (let i = 0; i < s.length; i += 1) {
    const c = s[i];
    if (quoted) {
      if (c === '"' && s[i + 1] === '"') { field += '"'; i += 1; } else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; } else if (c === '\n' || c === '\r') {
      if (c === '\r' && s[i + 1] === '\n') i += 1;
      row.push(field);
      rows.push(row);
      row = [];
      field = '';
    } else field += c;
  }
  if (field !== '' || row.length > 0) rows.push([...row, field]);
  return rows.filter((r) => !(r.length === 1 && r[0] === ''));
}

// Header names as the file may spell them ("order id", "Order_ID") to the
// members used here.
const COLUMN = {
  order_id: 'id', order: 'id', id: 'id', name: 'name', ticket: 'name', label: 'label', channel: 'label',
  location: 'location', location_id: 'location', created: 'created', created_at: 'created', seen: 'seen', first_seen: 'seen',
  seen_at: 'seen', completed: 'completed', completed_at: 'completed', seconds: 'seconds', ticket_seconds: 'seconds', time_seconds: 'seconds',
  late: 'late', is_late: 'late', recalls: 'recalls', undos: 'undos', station_finishes: 'stations', stations: 'stations',
};
const TRUE_WORDS = new Set(['true', '1', 'yes', 'y', 'late']);
const numberOrNull = (text) => (text === undefined || String(text).trim() === '' || !Number.isFinite(Number(text)) ? null : Number(text));

// The file's rows as tickets: {id, name, label, location, created, seen,
// completed, seconds, late, recalls, stations}.
export function csvTickets(text) {
  const [header = [], ...body] = parseCsv(text);
  const keys = header.map((h) => COLUMN[h.trim().toLowerCase().replace(/[\s-]+/g, '_')] ?? null);
  return body.map((cells) => {
    const t = {};
    keys.forEach((key, i) => { if (key) t[key] = cells[i] ?? ''; });
    return {
      id: t.id ?? '', name: t.name ?? '', label: t.label ?? '', location: t.location ?? '',
      created: t.created ?? '', seen: t.seen ?? '', completed: t.completed ?? '', stations: t.stations ?? '',
      seconds: numberOrNull(t.seconds), late: TRUE_WORDS.has(String(t.late ?? '').trim().toLowerCase()),
      recalls: numberOrNull(t.recalls) ?? 0, undos: numberOrNull(t.undos),
    };
  });
}

// Late tickets, longest first; recalled ones, most recalls first.
export const lateTickets = (tickets) => tickets.filter((t) => t.late).sort((a, b) => (b.seconds ?? -1) - (a.seconds ?? -1));
export const recalledTickets = (tickets) => tickets.filter((t) => t.recalls > 0).sort((a, b) => b.recalls - a.recalls || (b.seconds ?? 0) - (a.seconds ?? 0));

// "14:05" for an ISO time, in the PC's local time when its offset from UTC
// is known (the reply's utc_offset_minutes; a tablet's own zone may differ),
// else in this browser's.
export function timeOfDay(iso, offsetMinutes = null) {
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return '';
  const options = { hour: '2-digit', minute: '2-digit' };
  if (!Number.isFinite(offsetMinutes)) return new Date(at).toLocaleTimeString(undefined, options);
  return new Date(at + offsetMinutes * 60_000).toLocaleTimeString(undefined, { ...options, timeZone: 'UTC' });
}

// ---- summaries

// Groups slowest first (no median last), ties by more tickets.
export function slowestFirst(groups) {
  return [...(groups ?? [])].sort((a, b) => (b.median_seconds ?? -1) - (a.median_seconds ?? -1) || (b.tickets ?? 0) - (a.tickets ?? 0));
}

// The hour of a group key: "13", "13:00", "2027-01-03T13" or "2027-01-03 13:00".
export function hourOf(key) {
  const m = /(?:^|[T\s])(\d{1,2})(?::\d{2})?(?::\d{2})?$/.exec(String(key ?? '').trim());
  const hour = m ? Number(m[1]) : NaN;
  return hour >= 0 && hour < 24 ? hour : null;
}

// Groups of the same hour (a range of days may give one per day and hour)
// as one: their tickets summed, their medians weighed by their tickets (a
// close figure, not the median of the tickets together).
function byHour(groups) {
  const hours = new Map();
  for (const g of groups ?? []) {
    const hour = hourOf(g.key);
    if (hour === null) continue;
    const was = hours.get(hour) ?? { tickets: 0, timed: 0, weighed: 0 };
    const tickets = Number(g.tickets) || 0;
    const timed = Number.isFinite(g.median_seconds) ? tickets : 0;
    hours.set(hour, { tickets: was.tickets + tickets, timed: was.timed + timed, weighed: was.weighed + timed * (g.median_seconds ?? 0) });
  }
  return new Map([...hours].map(([hour, h]) => [hour, { tickets: h.tickets, median_seconds: h.timed > 0 ? h.weighed / h.timed : null }]));
}

// By hour, for a chart: every hour from the first to the last with tickets
// (the range's or the week before's), with the tickets and the median
// minutes of each (null where none). hours: 0–23.
export function hourSeries(groups, before = []) {
  const now = byHour(groups);
  const then = byHour(before);
  const used = [...now.keys(), ...then.keys()];
  if (used.length === 0) return { hours: [], tickets: [], median: [], before: [] };
  const first = Math.min(...used);
  const last = Math.max(...used);
  const hours = Array.from({ length: last - first + 1 }, (_, i) => first + i);
  const minutes = (g) => (g && Number.isFinite(g.median_seconds) ? Math.round(g.median_seconds / 6) / 10 : null);
  return {
    hours,
    tickets: hours.map((hour) => now.get(hour)?.tickets ?? 0),
    median: hours.map((hour) => minutes(now.get(hour))),
    before: hours.map((hour) => then.get(hour)?.tickets ?? 0),
  };
}

// The range's totals beside the week before's: [{name, now, before, change,
// worse}], where `worse` says whether the change is for the worse (null:
// neither, as for the number of tickets).
export function comparison(totals, before) {
  const pct = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? Math.round(((a - b) / b) * 100) : null);
  const rows = [
    ['Tickets', 'tickets', (v) => String(v ?? 0), null],
    ['Median time', 'median_seconds', clockText, true],
    ['90% within', 'p90_seconds', clockText, true],
    ['Late', 'late', (v) => String(v ?? 0), true],
    ['Recalls', 'recalls', (v) => String(v ?? 0), true],
    ['Square to screen', 'screen_delay_seconds', clockText, true],
  ];
  return rows.map(([name, key, show, higherIsWorse]) => {
    const a = totals?.[key] ?? null;
    const b = before?.[key] ?? null;
    const change = pct(a, b);
    const worse = higherIsWorse === null || change === null || change === 0 ? null : (change > 0) === higherIsWorse;
    return { name, key, now: show(a), before: show(b), change, worse };
  });
}

export const percentText = (change) => (change === null ? '' : `${change > 0 ? '+' : ''}${change}%`);
