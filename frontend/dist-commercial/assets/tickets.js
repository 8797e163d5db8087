// View logic of the board: ordering, ages, timer levels, counts, filters,
// quantities and the all-day sums. Pure functions over the service's tickets.

export const FULFILMENT_LABELS = ['FOR HERE', 'TO GO', 'PICK UP', 'DELIVERY', 'SHIPMENT'];
export const ALL = 'ALL';

function codePointCompare(a, b) {
  // Same order as the service: by code point, not by locale.
  const x = Array.from(a);
  const y = Array.from(b);
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i += 1) {
    const d = x[i].codePointAt(0) - y[i].codePointAt(0);
    if (d !== 0) return d;
  }
  return x.length - y.length;
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

// Oldest first by created_at text; missing first; stable.
export function sortTickets(tickets) {
  return tickets
    .map((t, i) => ({ t, i }))
    .sort((a, b) => codePointCompare(text(a.t.created_at), text(b.t.created_at)) || a.i - b.i)
    .map(({ t }) => t);
}

// Most recently completed first, for the completed view.
export function sortCompleted(tickets) {
  return tickets
    .map((t, i) => ({ t, i }))
    .sort((a, b) => codePointCompare(text(b.t.kds_updated_at), text(a.t.kds_updated_at)) || a.i - b.i)
    .map(({ t }) => t);
}

// The ticket's age now: the service's age_seconds plus the time since its
// reply arrived (a monotonic clock), so a tablet with a wrong clock still
// counts correctly.
export function ticketAge(ticket, receivedAtMs, nowMs) {
  const base = Number.isFinite(ticket?.age_seconds) ? ticket.age_seconds : 0;
  return Math.max(0, Math.floor(base + Math.max(0, nowMs - receivedAtMs) / 1000));
}

export function timerLevel(ageSeconds, { warnMinutes, lateMinutes }) {
  if (ageSeconds >= lateMinutes * 60) return 'late';
  if (ageSeconds >= warnMinutes * 60) return 'warn';
  return 'ok';
}

// 0:07, 4:05, 59:59, 1:02:03
export function formatDuration(totalSeconds) {
  const s = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

// Seconds between two UTC timestamp texts; null when either does not parse.
export function secondsBetween(fromText, toText) {
  const from = Date.parse(fromText);
  const to = Date.parse(toText);
  if (!Number.isFinite(from) || !Number.isFinite(to)) return null;
  return Math.max(0, Math.floor((to - from) / 1000));
}

export function isCompleted(ticket) {
  return ticket.kds_status === 'completed';
}

export function countTickets(tickets) {
  let completed = 0;
  for (const t of tickets) if (isCompleted(t)) completed += 1;
  return { active: tickets.length - completed, completed };
}

export function matchesLabel(ticket, label) {
  return label === ALL || ticket.fulfillment_method === label;
}

// What one view shows: active tickets oldest first, or completed ones most
// recent first; both narrowed to one fulfilment label unless ALL.
export function visibleTickets(tickets, { view, label }) {
  const wanted = tickets.filter((t) => (view === 'completed') === isCompleted(t) && matchesLabel(t, label));
  return view === 'completed' ? sortCompleted(wanted) : sortTickets(wanted);
}

// Active tickets per label, with ALL, for the filter buttons.
export function labelCounts(tickets) {
  const counts = Object.fromEntries([ALL, ...FULFILMENT_LABELS].map((l) => [l, 0]));
  for (const t of tickets) {
    if (isCompleted(t)) continue;
    counts[ALL] += 1;
    if (t.fulfillment_method in counts) counts[t.fulfillment_method] += 1;
  }
  return counts;
}

// The amount to cook: the exact amount for items sold by weight
// (quantity_text), the whole quantity otherwise. `label` is how the line
// shows it: "2×", "1.5 lb" with Square's unit, else "×1.5".
export function itemQuantity(item) {
  const exact = typeof item?.quantity_text === 'string' ? item.quantity_text.trim() : '';
  const measured = exact !== '' && Number.isFinite(Number(exact));
  if (measured) {
    const unit = typeof item?.quantity_unit === 'string' ? item.quantity_unit.trim() : '';
    return { value: Number(exact), text: exact, measured: true, unit, label: unit ? `${exact} ${unit}` : `×${exact}` };
  }
  const whole = Number.isFinite(item?.quantity) ? item.quantity : 1;
  return { value: whole, text: String(whole), measured: false, unit: '', label: `${whole}×` };
}

// The large title of a ticket and the code shown smaller beside it: the
// ticket name; else the guest's name, with the receipt code beside it.
export function ticketTitle(ticket) {
  const name = text(ticket?.name);
  const guest = text(ticket?.recipient_name).trim();
  if (text(ticket?.ticket_name).trim() || !guest) return { title: name, code: '' };
  return { title: guest, code: name === guest ? '' : name };
}

export const DEFAULT_LEAD_MINUTES = 15;

// When a scheduled order goes on the board (ms since the epoch): its lead
// time (its own prep time, else the kitchen's) before it is due. null for a
// ticket that is not scheduled or whose due time cannot be read.
export function releaseAt(ticket, leadMinutes = DEFAULT_LEAD_MINUTES) {
  if (ticket?.schedule !== 'SCHEDULED') return null;
  const due = Date.parse(text(ticket.due_at));
  if (!Number.isFinite(due)) return null;
  const lead = Number.isFinite(ticket.prep_minutes) && ticket.prep_minutes >= 0 ? ticket.prep_minutes : leadMinutes;
  return due - lead * 60_000;
}

// Active tickets that wait in "Later": their lead time has not begun.
export function isHeld(ticket, nowMs, leadMinutes) {
  if (isCompleted(ticket)) return false;
  const at = releaseAt(ticket, leadMinutes);
  return at !== null && nowMs < at;
}

// The timer of a released scheduled ticket: counting down to its due time
// ("-12:34"), then up past it ("+0:12"); its level by the time since it went
// on the board. null for other tickets.
export function dueTimer(ticket, nowMs, { warnMinutes, lateMinutes, leadMinutes }) {
  const release = releaseAt(ticket, leadMinutes);
  if (release === null) return null;
  const due = Date.parse(ticket.due_at);
  const left = Math.round((due - nowMs) / 1000);
  const text = left >= 0 ? `-${formatDuration(left)}` : `+${formatDuration(-left)}`;
  const onBoard = Math.max(0, Math.floor((nowMs - release) / 1000));
  return { text, level: timerLevel(onBoard, { warnMinutes, lateMinutes }) };
}

function formatAmount(value) {
  return Number.isInteger(value) ? String(value) : String(Number(value.toFixed(3)));
}

// Per item (name and variant), the quantity still to make across the given
// active tickets: items already marked done are left out. Largest first.
export function allDaySums(tickets) {
  const sums = new Map();
  for (const ticket of tickets) {
    if (isCompleted(ticket)) continue;
    for (const item of ticket.items ?? []) {
      if (item.kds_status === 'completed') continue;
      const name = text(item.name) || text(item.title) || 'Item';
      const variant = text(item.variant_title);
      const key = `${name}\u0000${variant}`;
      const entry = sums.get(key) ?? { key, name, variant, quantity: 0, measured: false, tickets: 0 };
      const q = itemQuantity(item);
      entry.quantity += q.value;
      entry.measured ||= q.measured;
      entry.tickets += 1;
      sums.set(key, entry);
    }
  }
  return [...sums.values()]
    .map((e) => ({ ...e, quantity: Number(e.quantity.toFixed(6)), text: formatAmount(e.quantity) }))
    .sort((a, b) => b.quantity - a.quantity || codePointCompare(a.name, b.name) || codePointCompare(a.variant, b.variant));
}

export function formatMoney(total, locale) {
  if (!total || typeof total.amount !== 'number') return '';
  const currency = typeof total.currency_code === 'string' && /^[A-Z]{3}$/.test(total.currency_code) ? total.currency_code : null;
  if (!currency) return total.amount.toFixed(2);
  try {
    return new Intl.NumberFormat(locale, { style: 'currency', currency }).format(total.amount);
  } catch {
    return `${total.amount.toFixed(2)} ${currency}`;
  }
}

// Ids of active tickets that were not in `known`.
export function newTicketIds(known, tickets) {
  return tickets.filter((t) => !isCompleted(t) && !known.has(t.id)).map((t) => t.id);
}
