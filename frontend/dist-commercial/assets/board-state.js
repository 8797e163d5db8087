// The kitchen board's one state, and the one function that changes it:
// update(state, event) gives the next state (the same object when the event
// changes nothing); createStore keeps one board's state. The poll's replies,
// the live feed's events, the kitchen's taps and the changes on their way to
// the service, the overlays and the clock's ticks all reach the board as
// events here; the views only read the state. update is pure: no DOM, no
// requests, no timers. Every event carries the time it happened: `at` on the
// page's monotonic clock (performance.now()), `wall` in ms since the epoch.
import { applyEvent, clearMark, keepVoids } from './events.js';
import { applyOverlay, confirmItem, confirmOrder, dropItem, dropOrder, emptyOverlay, setItem, setOrder, settle, settleOrder } from './overlay.js';
import { addChange, dropChange, nextSeq } from './pending.js';
import { normalizePrefs } from './prefs.js';
import { describeFailure, describeSquareProblem, isUnreachable } from './problems.js';
import { normalizeSettings } from './theme.js';
import { activeStation, normalizeStations, screenTickets, stationMarkId, stationName } from './stations.js';
import { isCompleted, isHeld, matchesLabel, releaseAt, visibleTickets } from './tickets.js';

// A new ticket keeps its NEW mark until it has been on screen this long.
export const NEW_SEEN_MS = 3000;
// A ticket whose order changed at Square keeps its CHANGED mark this long on screen.
export const CHANGED_SEEN_MS = 10_000;
// After a stream could not be opened, the next try waits this long, doubling
// up to the most; after an open stream broke, the first try is at once.
export const STREAM_RETRY_MS = 5000;
export const STREAM_RETRY_MAX_MS = 60_000;
// The feed shows the board once it is at least as new as the last poll's
// listing; without a poll's answer it waits this long for one.
export const TAKE_OVER_WAIT_MS = 5000;
// After a bump, the place where it happened ignores taps and Enter this long,
// so a double tap bumps one ticket, not the one that slides under the finger.
export const BUMP_LOCK_MS = 800;
// A card that moved under a point (a bump, a removal, a new ticket shifting
// the cards) ignores taps on its rows and its Done button this long, and
// Enter waits this long after the selection moved to another ticket by
// itself: the finger or the key was meant for what was there before.
export const MOVED_LOCK_MS = 2000;
// The bumps of this screen that undo can restore, newest last.
export const UNDO_DEPTH = 10;
// Ticket ids remembered as seen on the board, so that only new ones ring.
const KNOWN_MAX = 5000;

const waitingIds = (queue) => new Set(queue.map((c) => c.order_id));

// The line a change marks: an item, or a station's part of the order
// (kept in the overlay as a mark of its own, stations.js).
function markedLine(change) {
  if (change.kind === 'item') return change.item_id;
  return change.kind === 'station' ? stationMarkId(change.station_id) : null;
}

// The change as the board shows it until the service has it.
function lay(overlay, change) {
  if (change.kind === 'void-ack') return overlay;
  const line = markedLine(change);
  return line !== null
    ? setItem(overlay, change.order_id, line, change.status, change.seq)
    : setOrder(overlay, change.order_id, change.status, change.seq, { clearItems: change.kind === 'recall' });
}

// prefs: this screen's options; queue: the changes kept from before a
// reload, which show again at once; station: the station this screen was
// set to (stations.js), or null for the whole board.
// bumps: this screen's undo stack kept from before a reload.
// voids: the VOID cards this screen showed before a reload, kept until a
// screen acknowledges them.
export function initialState({ prefs = normalizePrefs(null), queue = [], at = 0, station = null, bumps = [], voids = [] } = {}) {
  return {
    settings: normalizeSettings(null),
    prefs,
    // The screen's station as chosen, and the kitchen's stations document
    // once the service gave it.
    stationChoice: station,
    stations: null,
    // The kitchen-wide thresholds and lead time, once the service gave them.
    board: null,
    setup: null,
    // What the board shows: the listing's tickets, the service's clock as
    // last read (fetchedAt) and when (receivedAt).
    listing: null,
    fetchedAt: null,
    receivedAt: 0,
    startedAt: at,
    lastSuccess: null,
    unreachable: false,
    problem: null,
    notConnected: null,
    overlay: queue.reduce(lay, emptyOverlay()),
    // The screen: view, page, selection, open overlays, this screen's bumps.
    view: 'active',
    page: 0,
    selectedId: null,
    bumps: bumps.slice(-UNDO_DEPTH),
    // When each card last moved on screen (its id to the time), when the
    // selection last moved by itself, and the last tap refused for it
    // ({id, at}: the card shakes).
    moved: new Map(),
    selectionMovedAt: -Infinity,
    refused: null,
    // Cancelled orders this screen acknowledged, hidden while the
    // acknowledgement is on its way.
    acked: new Set(),
    savedVoids: voids,
    allDayOpen: false,
    helpOpen: false,
    lockUntil: 0,
    // NEW marks: the tickets seen on the board so far, the new ones, and how
    // long each mark has been on screen; rings counts the chimes asked for.
    known: null,
    fresh: new Set(),
    seenMs: new Map(),
    lastTick: at,
    heldKey: '',
    rings: 0,
    // The sound, as the chime last told.
    soundUnlocked: false,
    ringing: false,
    lastSound: null,
    awake: null,
    // The live feed's own listing; live: the feed shows the board. Until it
    // has caught up with the last listing a poll gave (its first whole list
    // is the shared poll's last, which may be older than a page just
    // loaded), the poll's listing stays.
    feedListing: null,
    feedMode: null,
    live: false,
    streamOpen: false,
    streamOpenedAt: 0,
    pollTarget: null,
    pollAnswered: false,
    feedTime: null,
    streamFailures: 0,
    // The newest kitchen event's number (its seq) since the feed's last whole
    // list, and whether an event was missed, so a whole list is wanted.
    kitchenSeq: null,
    wantWhole: false,
    // The changes on their way to the service, oldest first; unsent: the
    // service could not be reached for the first of them.
    queue,
    waiting: waitingIds(queue),
    unsent: queue.length > 0,
    seq: nextSeq(queue),
  };
}

// --- what the state shows --------------------------------------------------

export function currentTickets(state) {
  let tickets = applyOverlay(state.listing ?? [], state.overlay);
  if (state.acked.size) tickets = tickets.filter((t) => !(t.kds_mark === 'VOID' && state.acked.has(t.id)));
  return screenTickets(tickets, { station: screenStation(state), overlay: state.overlay });
}

// The station the board works as now: null for the whole board.
export const screenStation = (state) => activeStation(state.stationChoice, state.stations);

// The timer thresholds and the lead time of scheduled orders: the kitchen's,
// from the service; this screen's own only from a service that keeps none.
export function limits(state) {
  const b = state.board;
  if (!b) return state.prefs;
  return { warnMinutes: b.amber_minutes, lateMinutes: b.red_minutes, leadMinutes: b.scheduled_lead_minutes };
}

// Scheduled orders whose lead time has not begun wait in "Later".
export const held = (state, ticket, wall) => isHeld(ticket, wall, limits(state).leadMinutes);

export function inView(state, wall, tickets = currentTickets(state)) {
  const wanted = visibleTickets(tickets, { view: state.view, label: state.prefs.filter });
  return state.view === 'completed' ? wanted : wanted.filter((t) => !held(state, t, wall));
}

export function waiting(state, wall, tickets = currentTickets(state)) {
  if (state.notConnected || state.view === 'completed') return [];
  const lead = limits(state).leadMinutes;
  return tickets.filter((t) => matchesLabel(t, state.prefs.filter) && held(state, t, wall))
    .sort((a, b) => releaseAt(a, lead) - releaseAt(b, lead));
}

// The wait before the stream is tried again, after `failures` streams in a
// row that could not be opened, or at once (at least a second) after an open
// one broke.
export function streamRetryDelay(failures, opened) {
  if (opened) return 1000;
  return Math.min(STREAM_RETRY_MAX_MS, STREAM_RETRY_MS * 2 ** failures);
}

// --- listings --------------------------------------------------------------

// The service's clock as last read, and when: the time since a bump counts from it.
const serviceClock = (state, text, at) => ({ ...state, fetchedAt: text, receivedAt: at });

// A listing from a poll (generation: the poll's number) or from the feed
// (generation null: the feed's events settle the overlay).
function showListing(state, reply, generation, at, { whole = true } = {}) {
  let next = state;
  if (generation !== null) {
    next = { ...next, lastSuccess: at, unreachable: false, problem: null, overlay: settle(next.overlay, generation) };
  }
  if (reply.connected === false) return { ...next, notConnected: { message: reply.message ?? '' }, listing: [] };
  next = { ...next, notConnected: null, listing: Array.isArray(reply.orders) ? reply.orders : [] };
  return whole ? serviceClock(next, reply.fetched_at ?? null, at) : next;
}

// The feed shows the board once it is at least as new as the last poll's
// listing: a poll of Square that ended (by the service's clock) after that
// listing was made.
function takeOver(state, at) {
  if (state.live || !state.streamOpen || !state.feedListing) return state;
  const target = Date.parse(state.pollTarget ?? '');
  const caughtUp = Number.isFinite(target)
    ? state.feedTime !== null && state.feedTime >= target
    : state.pollAnswered || at - state.streamOpenedAt >= TAKE_OVER_WAIT_MS;
  if (!caughtUp) return state;
  // The VOID cards the poll's board kept go on with the feed.
  const listing = withVoids(state.feedListing, boardBefore(state));
  const next = { ...state, live: true, feedMode: 'stream', feedListing: listing, overlay: settleOrder(state.overlay) };
  return showListing(next, listing, null, at);
}

// The feed's listing changed, by the feed's event `name` (or 'tick' and
// 'seen' for marks whose time ended).
function feedListingChanged(state, listing, name, data, at) {
  if (listing === state.feedListing) return state;
  let next = { ...state, feedListing: listing };
  if (!next.live) return takeOver(next, at);
  if (name === 'orders') next = { ...next, overlay: settleOrder(next.overlay) };
  else if (name === 'kitchen') next = { ...next, overlay: settleOrder(next.overlay, data.order_id) };
  return showListing(next, listing, null, at, { whole: name === 'orders' });
}

// A listing with the VOID cards of the board before it that it lacks: the
// cards of orders cancelled while the feed ran outlast a lost stream.
const withVoids = (listing, before) => (Array.isArray(listing?.orders) ? { ...listing, orders: keepVoids(listing.orders, before) } : listing);
// The board before the first listing of this page: the VOID cards kept from
// before a reload.
const boardBefore = (state) => state.listing ?? state.savedVoids;

function pollAnswered(state, { reply, generation, at }) {
  // A reply that was on its way when the feed took over is older than it.
  if (state.live) return state;
  let next = showListing({ ...state, pollAnswered: true }, withVoids(reply, boardBefore(state)), generation, at);
  next = { ...next, pollTarget: typeof reply.fetched_at === 'string' ? reply.fetched_at : null };
  // Without a stream, the next one starts from a whole list.
  if (!next.streamOpen) next = { ...next, feedListing: null };
  return takeOver(next, at);
}

function pollFailed(state, { error, at }) {
  if (state.live) return state;
  const next = { ...state, pollAnswered: true, unreachable: isUnreachable(error), problem: describeFailure(error) };
  return takeOver(next, at);
}

// --- the feed's connection -------------------------------------------------

// The service's own view of Square: the stale banner counts from its last
// good poll (by the service's clock, so a tablet's wrong clock is no matter).
function serviceConnection(state, data, at) {
  let next = { ...state, unreachable: false };
  if (typeof data.time === 'string') next = serviceClock(next, data.time, at);
  if (data.square === 'not_connected') return { ...next, lastSuccess: at, problem: null };
  const last = Date.parse(data.last_good_poll ?? '');
  const time = Date.parse(data.time ?? '');
  if (Number.isFinite(last)) next = { ...next, lastSuccess: at - (Number.isFinite(time) ? Math.max(0, time - last) : 0) };
  return { ...next, problem: data.square === 'unreachable' ? describeSquareProblem(data.message ?? '') : null };
}

function connection(state, { data, at }) {
  const time = Date.parse(data?.time ?? '');
  const next = Number.isFinite(time) ? { ...state, feedTime: time } : state;
  return next.live ? serviceConnection(next, data ?? {}, at) : takeOver(next, at);
}

// The kitchen's events carry the state file's change counter and come in
// the order the changes were saved: 'older' (at most the number the board
// holds: already shown, or overtaken) is left out, 'gap' (a number skipped:
// an event was missed) is shown and asks for a whole list, anything else is
// shown. Before a number is held, and for an event without one, any is.
export function kitchenOrder(held, seq) {
  if (!Number.isInteger(seq) || held === null) return 'next';
  if (seq <= held) return 'older';
  return seq === held + 1 ? 'next' : 'gap';
}

// The feed's numbering of kitchen events: a whole list starts it again (the
// list shows every change before it, and a new start of the service numbers
// from 1), a kitchen event moves it on. Null: the event is left out.
function countKitchen(state, name, data) {
  if (name === 'orders') return state.kitchenSeq === null && !state.wantWhole ? state : { ...state, kitchenSeq: null, wantWhole: false };
  if (name !== 'kitchen' || !Number.isInteger(data?.seq)) return state;
  const order = kitchenOrder(state.kitchenSeq, data.seq);
  if (order === 'older') return null;
  return { ...state, kitchenSeq: data.seq, wantWhole: state.wantWhole || order === 'gap' };
}

const FEED = {
  'feed-opened': (s, { at }) => ({ ...s, streamOpen: true, streamOpenedAt: at, feedTime: null, streamFailures: 0, unreachable: false }),
  'feed-alive': (s) => (s.unreachable ? { ...s, unreachable: false } : s),
  // No stream (refused, an old service, a dead connection): the poll takes over.
  'feed-failed': (s, { opened }) => ({ ...s, live: false, streamOpen: false, feedMode: 'poll', streamFailures: opened ? 0 : s.streamFailures + 1 }),
  'feed-event': (s, { name, data, at }) => {
    if (name === 'connection') return connection(s, { data, at });
    if (name === 'board-settings') return boardSettings(s, { data });
    if (name !== 'orders' && name !== 'order' && name !== 'kitchen' && name !== 'square-ready') return s;
    const counted = countKitchen(s, name, data);
    if (counted === null) return s;
    return feedListingChanged(counted, applyEvent(s.feedListing, name, data, at), name, data, at);
  },
};

// --- the clock -------------------------------------------------------------

// A NEW mark goes once its ticket has been on screen for NEW_SEEN_MS, a
// CHANGED mark once it has been for CHANGED_SEEN_MS; time counts only while
// the ticket is in view and the page is shown.
function countSeen(state, { at, visibleIds = [], hidden = false }) {
  const spent = at - state.lastTick;
  let next = { ...state, lastTick: at };
  if (hidden) return next;
  const visible = new Set(visibleIds);
  const seenMs = new Map(state.seenMs);
  const fresh = new Set(state.fresh);
  for (const ticket of state.listing ?? []) {
    if (ticket.kds_mark !== 'CHANGED' || !visible.has(ticket.id)) continue;
    const key = `changed\n${ticket.id}\n${ticket.kds_mark_at}`;
    const seen = (seenMs.get(key) ?? 0) + spent;
    if (seen < CHANGED_SEEN_MS) {
      seenMs.set(key, seen);
      continue;
    }
    seenMs.delete(key);
    next = feedListingChanged(next, clearMark(next.feedListing, ticket.id), 'seen', null, at);
  }
  for (const id of state.fresh) {
    if (!visible.has(id)) continue;
    const seen = (seenMs.get(id) ?? 0) + spent;
    if (seen < NEW_SEEN_MS) {
      seenMs.set(id, seen);
    } else {
      fresh.delete(id);
      seenMs.delete(id);
    }
  }
  return { ...next, seenMs, fresh: fresh.size === state.fresh.size ? next.fresh : fresh };
}

// Every second: the feed may take over, marks count their time on screen,
// and scheduled orders come due.
function tick(state, event) {
  const { at, wall } = event;
  let next = takeOver(state, at);
  next = countSeen(next, event);
  const heldKey = waiting(next, wall).map((t) => t.id).join('\n');
  return heldKey === next.heldKey ? next : { ...next, heldKey };
}

// Tickets that have just come onto the board (a new order, or a scheduled
// one whose lead time began) are marked NEW and ring the chime. Runs after
// every event that changed something.
function noticeArrivals(state, wall) {
  if (state.listing === null || state.notConnected) return state;
  const tickets = currentTickets(state);
  const onBoard = tickets.filter((t) => !held(state, t, wall));
  // A NEW mark whose ticket has gone (bumped elsewhere, cancelled) goes too.
  const listed = new Set(tickets.map((t) => t.id));
  const gone = [...state.fresh].filter((id) => !listed.has(id));
  let { fresh, seenMs, known, rings } = state;
  if (gone.length) {
    fresh = new Set([...fresh].filter((id) => listed.has(id)));
    seenMs = new Map([...seenMs].filter(([id]) => !gone.includes(id)));
  }
  if (known === null) return { ...state, fresh, seenMs, known: new Set(onBoard.map((t) => t.id)) };
  const arrivals = onBoard.filter((t) => !isCompleted(t) && !known.has(t.id)).map((t) => t.id);
  const unknown = onBoard.filter((t) => !known.has(t.id));
  if (unknown.length) known = new Set([...known, ...unknown.map((t) => t.id)]);
  if (known.size > KNOWN_MAX) known = new Set(onBoard.map((t) => t.id));
  if (arrivals.length) {
    fresh = new Set([...fresh, ...arrivals]);
    rings += 1;
  }
  if (fresh === state.fresh && seenMs === state.seenMs && known === state.known) return state;
  return { ...state, fresh, seenMs, known, rings };
}

// --- the kitchen's taps and their way to the service -----------------------

function submit(state, change) {
  const mine = { ...change, seq: state.seq };
  const queue = addChange(state.queue, mine);
  return { ...state, seq: state.seq + 1, overlay: lay(state.overlay, mine), queue, waiting: waitingIds(queue) };
}

const forget = (bumps, id) => bumps.filter((b) => b.id !== id);
const remember = (bumps, ticket) => [...forget(bumps, ticket.id), { id: ticket.id, name: ticket.name }].slice(-UNDO_DEPTH);

// The ticket that takes the bumped one's place keeps the selection; the
// selection moved by itself then, which Enter waits out.
function selectNextAfter(state, ticket, at) {
  if (state.selectedId !== ticket.id) return {};
  const ids = visibleTickets(state.listing ?? [], { view: state.view, label: state.prefs.filter }).map((t) => t.id);
  const index = ids.indexOf(ticket.id);
  const rest = ids.filter((id) => id !== ticket.id);
  const selectedId = rest.length ? rest[Math.min(index, rest.length - 1)] : null;
  return selectedId === null ? { selectedId } : { selectedId, selectionMovedAt: at };
}

// Whether a tap on the card `id` (a row or its Done button) lands on a card
// that moved under the finger, or Enter (fromKey) follows a selection that
// moved by itself, too recently to be meant for it.
export function strayTap(state, id, at, { fromKey = false } = {}) {
  if (fromKey) return at - state.selectionMovedAt < MOVED_LOCK_MS;
  const moved = state.moved.get(id);
  return moved !== undefined && at - moved < MOVED_LOCK_MS;
}

const refuse = (state, id, at) => ({ ...state, refused: { id, at } });

// The cards that moved on screen (ids) at `at`: each ignores taps for a
// while. Entries older than the lock go.
function cardsMoved(state, { ids, at }) {
  const moved = new Map([...state.moved].filter(([, when]) => at - when < MOVED_LOCK_MS));
  for (const id of ids) moved.set(id, at);
  return moved.size === 0 && state.moved.size === 0 ? state : { ...state, moved };
}

// A bump, and a short lock over the place where it happened: the lock takes
// the taps that land there, and Enter (fromKey) waits it out.
function bump(state, { ticket, at, fromKey = false }) {
  if (fromKey && at < state.lockUntil) return state;
  if (strayTap(state, ticket.id, at, { fromKey })) return refuse(state, ticket.id, at);
  const locked = { ...state, lockUntil: at + BUMP_LOCK_MS };
  if (ticket.kds_status === 'completed') return locked;
  if (ticket.kds_station) return stationFinish(locked, ticket, 'completed', at);
  const next = { ...locked, bumps: remember(state.bumps, ticket), ...selectNextAfter(state, ticket, at) };
  return submit(next, { kind: 'complete', order_id: ticket.id, status: 'completed', name: ticket.name, what: `Bumping ${ticket.name}` });
}

// Undo restores the newest bump as the ticket was before it, item marks
// included (a recall would forget them); again for the one before.
function undo(state) {
  const last = state.bumps.at(-1);
  if (!last) return state;
  const next = { ...state, bumps: state.bumps.slice(0, -1) };
  if (last.station) return stationChange(next, last, last.station, 'active', { undo: true });
  return submit(next, { kind: 'status', order_id: last.id, status: 'active', name: last.name, undo: true, what: `Undoing the bump of ${last.name}` });
}

function recall(state, { ticket, at }) {
  if (ticket.kds_status !== 'completed') return state;
  if (ticket.kds_station?.ticketActive) return stationFinish(state, ticket, 'active', at);
  const next = { ...state, bumps: forget(state.bumps, ticket.id), ...selectNextAfter(state, ticket, at) };
  return submit(next, { kind: 'recall', order_id: ticket.id, status: 'active', name: ticket.name, what: `Recalling ${ticket.name}` });
}

function toggleItem(state, { ticket, item, at }) {
  if (!item?.id || ticket.kds_status === 'completed') return state;
  if (strayTap(state, ticket.id, at)) return refuse(state, ticket.id, at);
  const status = item.kds_status === 'completed' ? 'active' : 'completed';
  const what = `Marking ${item.name ?? 'the item'} ${status === 'completed' ? 'done' : 'not done'}`;
  return submit(state, { kind: 'item', order_id: ticket.id, item_id: item.id, status, name: ticket.name, what });
}

// A cancelled order's card has been seen: hidden here at once, and every
// screen drops it once the service has the acknowledgement.
function ackVoid(state, { ticket, at }) {
  if (ticket.kds_mark !== 'VOID' || state.acked.has(ticket.id)) return state;
  if (strayTap(state, ticket.id, at)) return refuse(state, ticket.id, at);
  const next = { ...state, acked: new Set([...state.acked, ticket.id]) };
  return submit(next, { kind: 'void-ack', order_id: ticket.id, name: ticket.name, what: `Clearing the cancelled ${ticket.name}` });
}

// The service answered the change `seq`: taken (generation: the polls asked
// for so far, after which a listing shows it), or refused (error), which
// rolls it back.
function changeDone(state, { seq, generation = 0, error = null }) {
  const change = state.queue.find((c) => c.seq === seq);
  if (!change) return state;
  const queue = dropChange(state.queue, seq);
  const line = markedLine(change);
  const next = { ...state, queue, waiting: waitingIds(queue), unsent: queue.length === 0 ? false : state.unsent };
  if (!error) {
    const overlay = line !== null
      ? confirmItem(state.overlay, change.order_id, line, seq, generation)
      : confirmOrder(state.overlay, change.order_id, seq, generation);
    return { ...next, overlay };
  }
  const overlay = line !== null
    ? dropItem(state.overlay, change.order_id, line, seq)
    : dropOrder(state.overlay, change.order_id, seq);
  let { bumps, acked } = state;
  if (change.kind === 'void-ack') acked = new Set([...acked].filter((id) => id !== change.order_id));
  if (change.kind === 'complete' || (change.kind === 'station' && change.status === 'completed')) bumps = forget(bumps, change.order_id);
  if ((change.kind === 'status' || change.kind === 'station') && change.undo && !bumps.some((b) => b.id === change.order_id)) {
    const again = change.kind === 'station' ? { id: change.order_id, name: change.name, station: change.station_id } : { id: change.order_id, name: change.name };
    bumps = [...bumps, again].slice(-UNDO_DEPTH);
  }
  return { ...next, overlay, bumps, acked };
}

// A station screen's Done (status 'completed') and its recall ('active'):
// the station's part of the ticket, not the ticket.
function stationFinish(state, ticket, status, at) {
  const station = ticket.kds_station.id;
  let next = { ...state, ...selectNextAfter(state, ticket, at) };
  if (status === 'completed') next = { ...next, bumps: [...forget(state.bumps, ticket.id), { id: ticket.id, name: ticket.name, station }].slice(-UNDO_DEPTH) };
  else next = { ...next, bumps: forget(state.bumps, ticket.id) };
  return stationChange(next, ticket, station, status);
}

function stationChange(state, ticket, station, status, { undo = false } = {}) {
  const where = stationName(state.stations, station);
  const what = undo ? `Undoing ${where}'s finish of ${ticket.name}` : `${status === 'completed' ? 'Finishing' : 'Reopening'} ${ticket.name} at ${where}`;
  return submit(state, { kind: 'station', order_id: ticket.id, station_id: station, status, name: ticket.name, what, ...(undo ? { undo } : {}) });
}

const PENDING = {
  bump,
  undo,
  recall,
  'toggle-item': toggleItem,
  'ack-void': ackVoid,
  'cards-moved': cardsMoved,
  'change-sent': (s, event) => changeDone(s, { ...event, error: null }),
  'change-refused': changeDone,
  // The service cannot be reached: the change stays first in line.
  'change-unsent': (s) => (s.unsent ? s : { ...s, unsent: true }),
};

// --- the screen ------------------------------------------------------------

function boardSettings(state, { data }) {
  if (!data || !Number.isInteger(data.amber_minutes) || !Number.isInteger(data.red_minutes)) return state;
  const lead = Number.isInteger(data.scheduled_lead_minutes) ? data.scheduled_lead_minutes : limits(state).leadMinutes;
  return { ...state, board: { amber_minutes: data.amber_minutes, red_minutes: data.red_minutes, scheduled_lead_minutes: lead } };
}

const prefs = (state, change) => ({ ...state, prefs: normalizePrefs({ ...state.prefs, ...change }) });
const set = (state, change) => (Object.keys(change).every((k) => state[k] === change[k]) ? state : { ...state, ...change });

const SCREEN = {
  view: (s, { view }) => ({ ...s, view, page: 0, selectedId: null }),
  'turn-page': (s, { delta }) => set(s, { page: Math.max(0, s.page + delta) }),
  'jump-page': (s, { page }) => set(s, { page }),
  // The grid's layout kept the page within its pages.
  'laid-out': (s, { page }) => set(s, { page }),
  // A selection the cook chose: Enter acts on it at once.
  select: (s, { id, page = null }) => set(s, page === null ? { selectedId: id, selectionMovedAt: -Infinity } : { selectedId: id, page, selectionMovedAt: -Infinity }),
  filter: (s, { label }) => ({ ...prefs(s, { filter: label }), page: 0 }),
  'toggle-sound': (s) => prefs(s, { sound: !s.prefs.sound }),
  'toggle-all-day': (s) => ({ ...s, allDayOpen: !s.allDayOpen }),
  'close-all-day': (s) => set(s, { allDayOpen: false }),
  'open-help': (s) => set(s, { helpOpen: true }),
  'toggle-help': (s) => ({ ...s, helpOpen: !s.helpOpen }),
  'close-help': (s) => set(s, { helpOpen: false }),
  // Escape closes what is open, else drops the selection.
  escape: (s) => (s.helpOpen || s.allDayOpen ? { ...s, helpOpen: false, allDayOpen: false } : set(s, { selectedId: null })),
  sound: (s, { unlocked, ringing }) => set(s, { soundUnlocked: unlocked, ringing }),
  alerted: (s, { name }) => set(s, { lastSound: name }),
  awake: (s, { awake }) => set(s, { awake }),
  settings: (s, { settings }) => ({ ...s, settings: normalizeSettings(settings) }),
  'board-settings': boardSettings,
  // The kitchen's stations document, loaded or from the feed.
  stations: (s, { data }) => ({ ...s, stations: normalizeStations(data) }),
  setup: (s, { setup }) => set(s, { setup }),
};

const EVENTS = {
  ...SCREEN,
  ...PENDING,
  ...FEED,
  'poll-answered': pollAnswered,
  'poll-failed': pollFailed,
  tick,
};

export const EVENT_TYPES = Object.freeze(Object.keys(EVENTS));

export function update(state, event) {
  const apply = EVENTS[event.type];
  if (!apply) return state;
  const next = apply(state, event);
  return next === state ? state : noticeArrivals(next, event.wall);
}

// The one place a board's state lives. dispatch(event) stamps the event with
// the time it happened and applies it; the listener hears every change,
// told whether it was quiet (the grid's own report of the page it could
// show, made while it draws), which needs no redraw.
export function createStore(initial, { clock = () => performance.now(), wallClock = () => Date.now() } = {}) {
  let state = initial;
  let listener = () => {};
  return {
    get state() {
      return state;
    },
    listen(fn) {
      listener = fn;
    },
    dispatch(event, { quiet = false } = {}) {
      const prev = state;
      const next = update(prev, { at: clock(), wall: wallClock(), ...event });
      if (next === prev) return;
      state = next;
      listener(prev, next, event, quiet);
    },
  };
}
