// What the board's views show, worked out from its state (board-state.js)
// and the time: each ticket card's props, its timer, the texts of the empty
// board and of the banners, the Later strip, the pages with news. Pure; `at`
// is the page's monotonic clock, `wall` ms since the epoch.
import { currentTickets, held, inView, limits, screenStation } from './board-state.js';
import { allReady, checkText, EXPO, expoChecks, lineStations, stationName } from './stations.js';
import { isStale } from './poller.js';
import { chargeAmount } from './pos.js';
import { allDaySums, ALL, dueTimer, formatDuration, itemQuantity, releaseAt, secondsBetween, ticketAge, ticketTitle, timerLevel, visibleTickets } from './tickets.js';

// The mark a ticket carries: VOID (cancelled at Square), ADDED (bumped,
// then given more items), CHANGED (its order changed at Square), or null.
export function ticketMark(ticket) {
  if (ticket.kds_mark === 'VOID') return 'VOID';
  const added = Array.isArray(ticket.added_item_ids) && ticket.added_item_ids.length > 0;
  if (ticket.kds_status !== 'completed' && (ticket.kds_mark === 'ADDED' || added)) return 'ADDED';
  return ticket.kds_mark === 'CHANGED' ? 'CHANGED' : null;
}

export function timerFor(state, ticket, { at, wall }) {
  if (ticket.kds_status === 'completed') {
    const since = secondsBetween(ticket.kds_updated_at, state.fetchedAt);
    const seconds = since === null ? null : since + Math.floor((at - state.receivedAt) / 1000);
    return { text: seconds === null ? 'done' : `done ${formatDuration(seconds)} ago`, level: 'done' };
  }
  if (ticket.kds_mark === 'VOID') return { text: 'VOID', level: 'done' };
  const scheduled = dueTimer(ticket, wall, limits(state));
  if (scheduled) return scheduled;
  const age = ticketAge(ticket, ticket.received_ms ?? state.receivedAt, at);
  const added = ticketMark(ticket) === 'ADDED' ? addedAge(state, ticket, at) : null;
  if (added === null) return { text: formatDuration(age), level: timerLevel(age, limits(state)) };
  // The new lines are timed from their addition; the first order's age is shown small.
  return { text: formatDuration(added), level: timerLevel(added, limits(state)), firstText: `order ${formatDuration(age)}` };
}

// Seconds since items were added to a bumped ticket: from the feed's mark
// when this screen saw it happen, else from the reopening the service
// stamped (by the service's clock); null when neither is known.
export function addedAge(state, ticket, at) {
  if (Number.isFinite(ticket.kds_mark_at)) return Math.max(0, Math.floor((at - ticket.kds_mark_at) / 1000));
  const since = secondsBetween(ticket.kds_updated_at, state.fetchedAt);
  return since === null ? null : since + Math.max(0, Math.floor((at - state.receivedAt) / 1000));
}

const modifierValues = (item) => (item?.modifiers ?? []).map((m) => m?.value).filter((v) => typeof v === 'string' && v !== '');

// What a CHANGED ticket's lines were: per changed line its quantity before
// ("2×", shown "2× → 4×") when it differs, and its modifiers added and
// removed; the lines that went, to show struck. null when there is nothing
// to say. Pure.
export function changeDetails(ticket) {
  if (ticketMark(ticket) !== 'CHANGED' || (!ticket.kds_before && !ticket.kds_removed)) return null;
  const lines = {};
  for (const item of ticket.items ?? []) {
    const was = ticket.kds_before?.[item.id];
    if (!was) continue;
    const before = itemQuantity(was).label;
    const now = itemQuantity(item).label;
    const mods = modifierValues(item);
    const old = modifierValues(was);
    lines[item.id] = {
      qtyBefore: before === now ? null : before,
      addedMods: mods.filter((m) => !old.includes(m)),
      removedMods: old.filter((m) => !mods.includes(m)),
    };
  }
  const removed = (ticket.kds_removed ?? []).map((item) => ({
    id: item.id, name: item.name || item.title || 'Item', qty: itemQuantity(item).label, mods: modifierValues(item),
  }));
  return Object.keys(lines).length || removed.length ? { lines, removed } : null;
}

// "DUE 12:30" for a scheduled ticket; clock: an Intl.DateTimeFormat.
export function dueText(state, ticket, clock) {
  if (releaseAt(ticket, limits(state).leadMinutes) === null) return '';
  return `DUE ${clock.format(new Date(Date.parse(ticket.due_at)))}`;
}

export function emptyText(state) {
  if (state.listing === null) return state.unreachable || state.problem ? 'No tickets to show yet.' : 'Loading tickets…';
  const scope = state.prefs.filter === ALL ? '' : ` for ${state.prefs.filter}`;
  return state.view === 'completed' ? `No completed tickets${scope}.` : `No open tickets${scope}.`;
}

export function staleText(state, at) {
  if (state.unreachable) return `${state.problem?.title ?? 'The kitchen service cannot be reached'}. Tickets on screen may be out of date; retrying.`;
  if (!isStale(state.lastSuccess, state.startedAt, at)) return null;
  if (state.lastSuccess === null) return 'No reply from the kitchen service yet. Tickets may be missing; retrying.';
  return `No update for ${formatDuration((at - state.lastSuccess) / 1000)}. Tickets on screen may be out of date; retrying.`;
}

export function unsentText(state) {
  if (!state.unsent || state.queue.length === 0) return null;
  const n = state.queue.length;
  return `${n} ${n === 1 ? 'change' : 'changes'} not sent yet: the kitchen service cannot be reached. ${n === 1 ? 'It goes' : 'They go'} out, in order, as soon as it answers.`;
}

// The props of every card in view, in display order. platform: pos.js's
// name of the device; clock formats due times.
export function cardEntries(state, { at, wall, platform, locale, clock }, tickets = currentTickets(state)) {
  if (state.notConnected) return [];
  return inView(state, wall, tickets).map((ticket) => ({
    ticket,
    selected: ticket.id === state.selectedId,
    isNew: state.fresh.has(ticket.id),
    pending: state.overlay.orders.has(ticket.id),
    unsent: state.unsent && state.waiting.has(ticket.id),
    mark: ticketMark(ticket),
    changes: changeDetails(ticket),
    chargeable: platform !== 'other' && chargeAmount(ticket.total) !== null,
    dueText: dueText(state, ticket, clock),
    locale,
    timer: timerFor(state, ticket, { at, wall }),
    ...stationProps(state, ticket, clock),
  }));
}

// What a station screen adds to a card: its lines' tags (UNROUTED for a
// line no rule routed; on the expo, the stations each line goes to), and
// on the expo a check per station and ALL READY once every one is done.
// Nothing on a screen without a station.
export function stationProps(state, ticket, clock) {
  const station = screenStation(state);
  if (!station) return {};
  if (station !== EXPO) {
    const tags = Object.fromEntries((ticket.items ?? []).filter((i) => i.unrouted === true).map((i) => [i.id, 'UNROUTED']));
    return { station: { id: station, name: stationName(state.stations, station), expo: false, tags, checks: [], allReady: false } };
  }
  const checks = expoChecks(ticket, state.stations);
  const tags = Object.fromEntries((ticket.items ?? []).map((i) => {
    const names = lineStations(i, state.stations);
    return [i.id, i.unrouted === true ? `UNROUTED · ${names.join(' · ')}` : names.join(' · ')];
  }));
  return {
    station: {
      id: EXPO, name: 'Expo', expo: true, tags,
      checks: checks.map((c) => ({ id: c.id, text: checkText(c, clock), finished: c.finished })),
      allReady: allReady(checks),
    },
  };
}

// What is on the board now, summed per item: scheduled orders still in
// Later wait.
export function allDayRows(state, wall, tickets = currentTickets(state)) {
  return allDaySums(visibleTickets(tickets, { view: 'active', label: state.prefs.filter }).filter((t) => !held(state, t, wall)));
}

// What the pill counts on other pages: each kind and whether a ticket is
// of it (a ticket may be of several): new tickets, late ones, changed ones
// and cancelled ones still to be acknowledged. A new kind goes in here,
// with its word in board-chrome.js's PILL_WORDS.
export const PILL_KINDS = Object.freeze([
  ['fresh', (state, ticket) => state.fresh.has(ticket.id)],
  ['late', (state, ticket, timer) => timer?.level === 'late'],
  ['changed', (state, ticket) => ticketMark(ticket) === 'CHANGED'],
  ['void', (state, ticket) => ticketMark(ticket) === 'VOID'],
]);

// Tickets of each kind on pages other than the one in view, per page:
// [{page, fresh, late, ...}] in page order.
export function elsewhere(state, layout, timers, wall, kinds = PILL_KINDS) {
  const pages = new Map();
  for (const ticket of inView(state, wall)) {
    const page = layout.pageOf.get(ticket.id);
    if (page === undefined || page === layout.page) continue;
    const hits = kinds.filter(([, is]) => is(state, ticket, timers.get(ticket.id)));
    if (hits.length === 0) continue;
    const entry = pages.get(page) ?? { page, ...Object.fromEntries(kinds.map(([kind]) => [kind, 0])) };
    for (const [kind] of hits) entry[kind] += 1;
    pages.set(page, entry);
  }
  return [...pages.values()].sort((a, b) => a.page - b.page);
}

// The newest ticket in view (they are oldest first), of those still marked
// NEW where there are any: where the "newest" key goes.
export function newestTicket(state, wall) {
  const tickets = inView(state, wall);
  return tickets.filter((t) => state.fresh.has(t.id)).at(-1) ?? tickets.at(-1) ?? null;
}

// The Later strip: scheduled orders waiting for their lead time, soonest first.
export function laterEntries(state, waitingNow, { wall, clock }) {
  const lead = limits(state).leadMinutes;
  return waitingNow.map((t) => ({
    id: t.id,
    title: ticketTitle(t).title,
    dueText: dueText(state, t, clock),
    startsText: `on the board in ${formatDuration((releaseAt(t, lead) - wall) / 1000)}`,
  }));
}

// The cards that moved on screen between two looks at the board ({page,
// scope, boxes: Map of id to its parts' [left, top, width, height]}): a card
// whose parts start elsewhere, or one new on the page that took the place of
// another, all under the cook's finger. A card that only grew or shrank
// where it stands (a mark on one of its rows) moved nothing under a finger
// that was on it, and the cards below it that it pushed are moves of their
// own. A card that came into an empty place (the first tickets, a new order
// at the end) moved under no finger; a page turn or another view (another
// scope) is the cook's own doing. Pure.
export function movedCards(before, after) {
  if (!before || before.page !== after.page || before.scope !== after.scope) return [];
  const overlap = (a, b) => a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];
  const taken = [...before.boxes.values()].flat();
  return [...after.boxes].filter(([id, parts]) => {
    const was = before.boxes.get(id);
    const starts = (boxes) => JSON.stringify(boxes.map(([left, top, width]) => [left, top, width]));
    if (was) return starts(was) !== starts(parts);
    return parts.some((part) => taken.some((old) => overlap(part, old)));
  }).map(([id]) => id);
}
