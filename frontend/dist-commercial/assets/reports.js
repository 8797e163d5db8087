// /reports: the kitchen's times for a range of days (today unless the
// address says ?from=&to=; &location=all for every location of a shared
// database), beside the same days one week earlier: tickets and median time
// by hour, by station, by item, by channel (and location), the late
// tickets, the recalls, and the range's tickets as a CSV file. Numbers come
// from GET /kds/reports/summary and /kds/reports/tickets.csv; the charts
// from uPlot (charts.js), loaded while the numbers are asked for.
import { api } from './api.js';
import { h, setText } from './dom.js';
import { mountFrame, mountNotice } from './page-frame.js';
import { loadCharts, mountChart } from './charts.js';
import {
  checkRange, clockText, comparison, csvTickets, dayText, hourSeries, lateTickets, percentText, presets, rangeFrom,
  rangeQuery, rangeWords, recalledTickets, slowestFirst, timeOfDay, weekBefore,
} from './report-data.js';

const GROUPS = ['hour', 'station', 'item', 'channel'];
// Rows of a list shown before "more"; on paper the lists stop there.
const SHORT_LIST = 8;

// A card with its heading and a body that each showing replaces.
function card(title) {
  const heading = h('h2', {}, title);
  const body = h('div', {});
  return { el: h('section', { class: 'card report-card' }, heading, body), heading, body };
}

function table(head, rows, { className = '' } = {}) {
  return h('div', { class: 'report-table-wrap' },
    h('table', { class: `report-table ${className}` },
      h('thead', {}, h('tr', {}, head.map((text) => h('th', { scope: 'col' }, text)))),
      h('tbody', {}, rows.map((cells, i) => h('tr', { class: i >= SHORT_LIST ? 'is-more' : null }, cells.map((c) => h('td', {}, c)))))));
}

const groupRow = (g) => [g.key === null || g.key === '' ? '—' : String(g.key), String(g.tickets ?? 0), clockText(g.median_seconds), clockText(g.p90_seconds), String(g.late ?? 0)];
const GROUP_HEAD = (what) => [what, 'Tickets', 'Median', '90%', 'Late'];

function chartBox(name) {
  return h('div', { class: 'report-chart', 'data-chart': name, role: 'img', 'aria-label': `${name} chart` });
}

// The range form: two dates, the usual ranges, the CSV link.
function mountRangeForm({ onRange }) {
  const from = h('input', { type: 'date', name: 'from', required: true });
  const to = h('input', { type: 'date', name: 'to', required: true });
  const all = h('input', { type: 'checkbox', name: 'all_locations' });
  const csv = h('a', { class: 'btn report-csv', download: '' }, '⬇ Tickets (CSV)');
  const quick = h('div', { class: 'report-presets' });
  const form = h('form', { class: 'card report-range', 'aria-label': 'Days shown', onsubmit: (e) => { e.preventDefault(); onRange(from.value, to.value, all.checked); } },
    h('div', { class: 'report-range-row' },
      h('label', { class: 'field report-date' }, h('span', { class: 'field-label' }, 'From'), from),
      h('label', { class: 'field report-date' }, h('span', { class: 'field-label' }, 'To'), to),
      h('label', { class: 'field-check report-all' }, all, 'All locations'),
      h('button', { type: 'submit', class: 'btn btn-primary' }, 'Show'),
      csv),
    quick);
  return {
    el: form,
    show(range, today) {
      from.value = range.from;
      to.value = range.to;
      all.checked = range.all;
      csv.href = `/kds/reports/tickets.csv?${new URLSearchParams(rangeQuery(range))}`;
      csv.setAttribute('download', `tickets-${range.from}-to-${range.to}.csv`);
      quick.replaceChildren(...presets(today).map((p) => h('button', {
        type: 'button', class: 'btn btn-tool', 'aria-pressed': p.from === range.from && p.to === range.to ? 'true' : 'false', onclick: () => onRange(p.from, p.to, all.checked),
      }, p.label)));
    },
  };
}

function compareCard() {
  const c = card('Against the week before');
  const { body } = c;
  return {
    el: c.el,
    show(range, totals, before) {
      const prior = weekBefore(range);
      setText(c.heading, `${rangeWords(range)} against ${rangeWords(prior)}`);
      body.replaceChildren(table(['', 'This time', 'Week before', 'Change'], comparison(totals, before).map((r) => [
        r.name, r.now, r.before, h('span', { class: r.worse === null ? 'change' : r.worse ? 'change is-worse' : 'change is-better' }, percentText(r.change)),
      ]), { className: 'report-compare' }));
    },
  };
}

function lateCard() {
  const c = card('Late tickets');
  const { body } = c;
  return {
    el: c.el,
    show(tickets, offsetMinutes) {
      const late = lateTickets(tickets);
      setText(c.heading, `Late tickets (${late.length})`);
      body.replaceChildren(late.length === 0 ? h('p', { class: 'report-none' }, 'No late tickets.')
        : h('ol', { class: 'report-late' }, late.map((t, i) => h('li', { class: `report-late-row${i >= SHORT_LIST ? ' is-more' : ''}`, 'data-order': t.id },
          h('span', { class: 'late-name' }, t.name || t.id), h('span', { class: 'late-label' }, t.label),
          h('span', { class: 'late-start' }, timeOfDay(t.created, offsetMinutes)), h('span', { class: 'late-time' }, clockText(t.seconds))))));
    },
  };
}

function recallsCard() {
  const c = card('Recalls and undos');
  const { body } = c;
  return {
    el: c.el,
    show(totals, tickets) {
      const recalled = recalledTickets(tickets);
      const undoCounts = tickets.map((t) => t.undos).filter((n) => n !== null);
      const undos = Number.isFinite(totals?.undos) ? totals.undos : undoCounts.length > 0 ? undoCounts.reduce((a, b) => a + b, 0) : null;
      body.replaceChildren(
        h('p', { class: 'report-facts' }, h('strong', { 'data-fact': 'recalls' }, String(totals?.recalls ?? 0)), ' recalls · ',
          h('strong', { 'data-fact': 'undos' }, undos === null ? '–' : String(undos)), undos === null ? ' undos (not reported by this service)' : ' undos'),
        recalled.length === 0 ? h('p', { class: 'report-none' }, 'No ticket was recalled.')
          : table(['Ticket', 'Recalls', 'Time'], recalled.map((t) => [t.name || t.id, String(t.recalls), clockText(t.seconds)])));
    },
  };
}

// A card with a chart and a table of groups (station, channel), slowest first.
function groupCard(title, what) {
  const c = card(title);
  const box = chartBox(what);
  const rows = c.body;
  c.el.insertBefore(box, rows);
  let chart = null;
  return {
    el: c.el,
    get chart() { return chart; },
    show(uPlot, groups) {
      const sorted = slowestFirst(groups);
      rows.replaceChildren(sorted.length === 0 ? h('p', { class: 'report-none' }, 'No tickets.') : table(GROUP_HEAD(what), sorted.map(groupRow)));
      chart?.destroy();
      chart = null;
      box.hidden = sorted.length === 0 || !uPlot;
      if (box.hidden) return;
      const labels = sorted.map((g) => String(g.key ?? '—'));
      const data = [labels.map((_, i) => i), sorted.map((g) => (Number.isFinite(g.median_seconds) ? Math.round(g.median_seconds / 6) / 10 : null))];
      chart = mountChart(uPlot, box, { kind: 'group', data, labels, height: 200 });
    },
  };
}

function hourCard() {
  const c = card('Tickets and median time by hour');
  const box = chartBox('hour');
  const none = h('p', { class: 'report-none', hidden: true }, 'No tickets in these days.');
  c.body.append(box, none);
  let chart = null;
  return {
    el: c.el,
    get chart() { return chart; },
    show(uPlot, groups, before) {
      const s = hourSeries(groups, before);
      chart?.destroy();
      chart = null;
      none.hidden = s.hours.length > 0;
      box.hidden = s.hours.length === 0 || !uPlot;
      if (!box.hidden) chart = mountChart(uPlot, box, { kind: 'hour', data: [s.hours, s.tickets, s.median, s.before], height: 260 });
    },
  };
}

function itemCard() {
  const c = card('By item, slowest first');
  const { body } = c;
  return {
    el: c.el,
    show(groups) {
      const sorted = slowestFirst(groups);
      body.replaceChildren(sorted.length === 0 ? h('p', { class: 'report-none' }, 'No items.') : table(GROUP_HEAD('Item'), sorted.map(groupRow), { className: 'report-items' }));
    },
  };
}

// The page's cards, in reading order (and, on paper, two columns of them).
function mountCards(content, onRange) {
  const cards = {
    range: mountRangeForm({ onRange }),
    notice: mountNotice(),
    compare: compareCard(),
    hour: hourCard(),
    station: groupCard('By station, slowest first', 'Station'),
    channel: groupCard('By channel', 'Channel'),
    location: groupCard('By location, slowest first', 'Location'),
    items: itemCard(),
    late: lateCard(),
    recalls: recallsCard(),
    excluded: h('p', { class: 'report-excluded', hidden: true }),
  };
  cards.location.el.hidden = true;
  content.append(cards.range.el, cards.notice.el,
    h('div', { class: 'report-grid' }, cards.compare.el, cards.hour.el, cards.station.el, cards.channel.el, cards.location.el, cards.late.el, cards.recalls.el, cards.items.el),
    cards.excluded);
  return cards;
}

// Everything one range needs, asked for at once.
async function fetchRange(range) {
  const prior = weekBefore(range);
  const summary = (group, r = range) => api.reportsSummary({ ...rangeQuery(r), group });
  const groups = range.all ? [...GROUPS, 'location'] : GROUPS;
  const [byGroup, before, csv] = await Promise.all([
    Promise.all(groups.map((group) => summary(group))),
    summary('hour', prior),
    api.reportsTickets(rangeQuery(range)),
  ]);
  return { ...Object.fromEntries(groups.map((g, i) => [g, byGroup[i]])), before, tickets: csvTickets(csv) };
}

function showData(cards, uPlot, range, data) {
  cards.compare.show(range, data.hour.totals, data.before.totals);
  cards.hour.show(uPlot, data.hour.groups, data.before.groups);
  cards.station.show(uPlot, data.station.groups);
  cards.channel.show(uPlot, data.channel.groups);
  cards.location.el.hidden = !data.location;
  if (data.location) cards.location.show(uPlot, data.location.groups);
  cards.items.show(data.item.groups);
  cards.late.show(data.tickets, data.hour.utc_offset_minutes);
  cards.recalls.show(data.hour.totals, data.tickets);
  const excluded = Number(data.hour.excluded) || 0;
  cards.excluded.hidden = excluded === 0;
  setText(cards.excluded, `${excluded} ticket time${excluded === 1 ? '' : 's'} under 0 or over 4 hours left out of every figure.`);
}

// On paper the charts are redrawn in black on white at the width of half a
// page, and back after.
function followPrinting(cards) {
  const charts = () => [cards.hour.chart, cards.station.chart, cards.channel.chart, cards.location.chart].filter(Boolean);
  window.addEventListener('beforeprint', () => charts().forEach((c) => c.forPrint(330, 150)));
  window.addEventListener('afterprint', () => charts().forEach((c) => c.forScreen()));
}

export function mountReports(root, { search = '', onFailure = () => {} } = {}) {
  const content = mountFrame(root, { title: 'Reports', current: '/reports', onFailure });
  const today = dayText(new Date());
  const charts = loadCharts({ styles: ['/assets/reports.css'] });
  let shown = 0;
  const load = async (range) => {
    const mine = ++shown;
    cards.range.show(range, today);
    if (range.problem) {
      cards.notice.show('error', range.problem);
      return;
    }
    cards.notice.show('info', `Loading ${rangeWords(range)}…`);
    let data;
    let uPlot = null;
    try {
      data = await fetchRange(range);
    } catch (error) {
      if (mine !== shown) return;
      const old = error?.status === 404;
      cards.notice.show('error', old ? 'This kitchen PC keeps no reports yet: update Mirevo on it.' : `The reports could not be read: ${error?.detail || error?.message || error}`);
      onFailure(error);
      return;
    }
    try {
      uPlot = await charts;
    } catch (error) {
      cards.notice.show('error', `${error.message} The numbers are shown without charts.`);
    }
    if (mine !== shown) return;
    if (uPlot) cards.notice.clear();
    showData(cards, uPlot, range, data);
  };
  const cards = mountCards(content, (from, to, all) => {
    const range = checkRange(from, to, { all });
    if (!range.problem) history.replaceState(null, '', `/reports?${new URLSearchParams(rangeQuery(range))}`);
    load(range);
  });
  followPrinting(cards);
  load(rangeFrom(search, today));
  return { reload: () => load(rangeFrom(location.search, today)) };
}
