// The board's state and its one update function: each table starts from a
// state, applies events as the poll, the feed, the sender, the taps and the
// clock would dispatch them, and reads what the board then shows.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const s = await asset('board-state.js');

const WALL = Date.parse('2030-05-01T12:00:00Z');
const item = (id, status = 'active') => ({ id, name: id, kds_status: status });
const ticket = (id, created, extra = {}) => ({ id, name: id, created_at: created, kds_status: 'active', items: [item(`${id}-1`)], ...extra });
const reply = (orders, extra = {}) => ({ ok: true, fetched_at: '2030-05-01T12:00:00Z', orders, ...extra });

// Events in order; each gets `at` (ms on the page's clock) unless it has one.
function run(state, events, { at = 100 } = {}) {
  return events.reduce((st, e, i) => s.update(st, { at: at + i, wall: WALL + i, ...e }), state);
}
const start = () => s.initialState({ at: 0 });
const polled = (orders, generation = 1) => run(start(), [{ type: 'poll-answered', reply: reply(orders), generation }]);
// The feed open, its first whole list, and the wait for a poll that never came.
const live = (orders) => run(start(), [
  { type: 'feed-opened', at: 0 }, { type: 'feed-event', name: 'orders', data: reply(orders), at: 1 }, { type: 'tick', at: s.TAKE_OVER_WAIT_MS + 1 },
]);
const ids = (st) => s.currentTickets(st).map((t) => t.id);
const statusOf = (st, id) => s.currentTickets(st).find((t) => t.id === id)?.kds_status;
const two = () => [ticket('square:a', '1'), ticket('square:b', '2')];

function table(rows) {
  for (const [name, from, events, pick, expected] of rows) {
    assert.deepEqual(pick(run(from(), events)), expected, name);
  }
}

test('listings: a poll fills the board, a failure says why, not connected shows no tickets, the feed takes over', () => {
  table([
    ['a poll\'s listing is shown', start, [{ type: 'poll-answered', reply: reply(two()), generation: 1 }], (st) => [ids(st), st.fetchedAt, st.lastSuccess], [['square:a', 'square:b'], '2030-05-01T12:00:00Z', 100]],
    ['the first listing is known, so it rings nothing', start, [{ type: 'poll-answered', reply: reply(two()), generation: 1 }], (st) => [st.rings, st.fresh.size], [0, 0]],
    ['a new order on the next poll is NEW and rings', () => polled(two()), [{ type: 'poll-answered', reply: reply([...two(), ticket('square:c', '3')]), generation: 2 }], (st) => [st.rings, [...st.fresh]], [1, ['square:c']]],
    ['no connection: unreachable', start, [{ type: 'poll-failed', error: { kind: 'network' } }], (st) => [st.unreachable, st.problem.title], [true, 'The kitchen service cannot be reached']],
    ['a refusal is a problem, not unreachable', start, [{ type: 'poll-failed', error: { kind: 'http', status: 500, detail: 'x' } }], (st) => st.unreachable, false],
    ['a good poll clears the failure', start, [{ type: 'poll-failed', error: { kind: 'timeout' } }, { type: 'poll-answered', reply: reply([]), generation: 2 }], (st) => [st.unreachable, st.problem], [false, null]],
    ['Square not connected', start, [{ type: 'poll-answered', reply: { ok: true, connected: false, message: 'Connect Square' }, generation: 1 }], (st) => [st.notConnected, ids(st)], [{ message: 'Connect Square' }, []]],
    ['a poll reply after the feed took over is older than it', () => live(two()), [{ type: 'poll-answered', reply: reply([]), generation: 9 }], ids, ['square:a', 'square:b']],
    ['the feed waits for the poll\'s listing to be caught up', () => run(start(), [{ type: 'feed-opened', at: 0 }, { type: 'poll-answered', reply: reply(two(), { fetched_at: '2030-05-01T12:00:05Z' }), generation: 1 }]),
      [{ type: 'feed-event', name: 'orders', data: reply([]) }, { type: 'feed-event', name: 'connection', data: { time: '2030-05-01T12:00:04Z' } }], (st) => [st.live, ids(st)], [false, ['square:a', 'square:b']]],
    ['and takes over once the service\'s clock has passed it', () => run(start(), [{ type: 'feed-opened', at: 0 }, { type: 'poll-answered', reply: reply(two(), { fetched_at: '2030-05-01T12:00:05Z' }), generation: 1 }]),
      [{ type: 'feed-event', name: 'orders', data: reply([]) }, { type: 'feed-event', name: 'connection', data: { time: '2030-05-01T12:00:06Z' } }], (st) => [st.live, st.feedMode, ids(st)], [true, 'stream', []]],
    ['without a poll\'s answer it waits a little', () => run(start(), [{ type: 'feed-opened', at: 0 }]),
      [{ type: 'feed-event', name: 'orders', data: reply(two()), at: 10 }, { type: 'tick', at: s.TAKE_OVER_WAIT_MS - 1 }], (st) => st.live, false],
  ]);
});

test('orders from the feed: added, changed, cancelled (until acknowledged), removed', () => {
  const order = (change, extra) => ({ type: 'feed-event', name: 'order', data: { change, ...extra } });
  table([
    ['an added order goes in by its time and is NEW', () => live(two()), [order('added', { id: 'square:n', ticket: ticket('square:n', '1.5') })],
      (st) => [ids(st), [...st.fresh], st.rings], [['square:a', 'square:n', 'square:b'], ['square:n'], 1]],
    ['a changed order is marked with its lines', () => live(two()), [order('changed', { id: 'square:a', ticket: ticket('square:a', '1'), changed_lines: ['square:a-1'] })],
      (st) => [st.listing[0].kds_mark, st.listing[0].kds_changed_lines], ['CHANGED', ['square:a-1']]],
    ['a cancelled order stays as VOID', () => live(two()), [order('cancelled', { id: 'square:b' })], (st) => [ids(st), st.listing[1].kds_mark], [['square:a', 'square:b'], 'VOID']],
    ['and stays however long it was shown', () => live(two()), [order('cancelled', { id: 'square:b', at: 1000 }), { type: 'tick', at: 1000 + 3_600_000, visibleIds: ['square:b'] }], ids, ['square:a', 'square:b']],
    ['until a screen acknowledges it', () => live(two()), [order('cancelled', { id: 'square:b' }), { type: 'feed-event', name: 'kitchen', data: { change: 'void-ack', order_id: 'square:b', seq: 1 } }], ids, ['square:a']],
    ['and outlasts a lost stream: the poll\'s board keeps it, and so does the feed that takes over again', () => live(two()),
      [order('cancelled', { id: 'square:b' }), { type: 'feed-failed', opened: true }, { type: 'poll-answered', reply: reply([ticket('square:a', '1')]), generation: 5 },
        { type: 'feed-opened', at: 50_000 }, { type: 'feed-event', name: 'orders', data: reply([ticket('square:a', '1')]), at: 50_001 },
        { type: 'feed-event', name: 'connection', data: { time: '2030-05-01T12:00:06Z' }, at: 50_002 }],
      (st) => [st.live, ids(st), st.feedListing.orders.map((t) => t.id)], [true, ['square:a', 'square:b'], ['square:a', 'square:b']]],
    ['a removed order goes, and its NEW mark with it', () => live(two()), [order('added', { id: 'square:n', ticket: ticket('square:n', '3') }), order('removed', { id: 'square:n' })],
      (st) => [ids(st), st.fresh.size], [['square:a', 'square:b'], 0]],
    ['an unknown order\'s cancel changes nothing', () => live(two()), [order('cancelled', { id: 'square:zz' })], (st) => st.feedListing.orders.length, 2],
    ['before it shows the board, the feed keeps its own listing', () => polled(two()), [{ type: 'feed-opened' }, { type: 'feed-event', name: 'orders', data: reply([]) }],
      (st) => [ids(st), st.feedListing.orders.length, st.live], [['square:a', 'square:b'], 0, false]],
  ]);
});

test('CHANGED and NEW marks go once seen long enough, only while in view', () => {
  const changed = () => run(live(two()), [{ type: 'feed-event', name: 'order', data: { change: 'changed', id: 'square:a', ticket: ticket('square:a', '1') } }]);
  const tick = (after, visibleIds = ['square:a', 'square:b', 'square:n'], hidden = false) => ({ type: 'tick', at: s.TAKE_OVER_WAIT_MS + 1 + after, visibleIds, hidden });
  const added = () => run(live(two()), [{ type: 'feed-event', name: 'order', data: { change: 'added', id: 'square:n', ticket: ticket('square:n', '3') } }, tick(0)]);
  table([
    ['CHANGED stays under its time', changed, [tick(0), tick(s.CHANGED_SEEN_MS - 1)], (st) => st.listing[0].kds_mark, 'CHANGED'],
    ['CHANGED goes once seen its time', changed, [tick(0), tick(s.CHANGED_SEEN_MS)], (st) => st.listing[0].kds_mark, undefined],
    ['time out of view does not count', changed, [tick(0, []), tick(s.CHANGED_SEEN_MS, [])], (st) => st.listing[0].kds_mark, 'CHANGED'],
    ['nor while the page is hidden', changed, [tick(0), tick(s.CHANGED_SEEN_MS, undefined, true)], (st) => st.listing[0].kds_mark, 'CHANGED'],
    ['NEW goes once seen its time', added, [tick(s.NEW_SEEN_MS)], (st) => st.fresh.size, 0],
    ['NEW stays under it', added, [tick(s.NEW_SEEN_MS - 1)], (st) => st.fresh.size, 1],
  ]);
});

test('kitchen events from other screens: status, item marks, recall', () => {
  const kitchen = (data) => ({ type: 'feed-event', name: 'kitchen', data });
  const marks = (st, id) => s.currentTickets(st).find((t) => t.id === id).items.map((i) => i.kds_status);
  table([
    ['a bump elsewhere completes the ticket', () => live(two()), [kitchen({ change: 'status', order_id: 'square:a', status: 'completed', updated_at: 'u', item_statuses: {} })],
      (st) => [statusOf(st, 'square:a'), st.listing[0].kds_updated_at], ['completed', 'u']],
    ['an item mark', () => live(two()), [kitchen({ change: 'item', order_id: 'square:b', item_id: 'square:b-1', status: 'completed' })], (st) => marks(st, 'square:b'), ['completed']],
    ['a recall makes it active with the items the record keeps', () => live([ticket('square:a', '1', { kds_status: 'completed', items: [item('square:a-1', 'completed')] })]),
      [kitchen({ change: 'status', order_id: 'square:a', status: 'active', item_statuses: {} })], (st) => [statusOf(st, 'square:a'), marks(st, 'square:a')], ['active', ['active']]],
    ['this screen\'s confirmed bump is settled by the order\'s event', () => run(live(two()), [{ type: 'bump', ticket: ticket('square:a', '1') }, { type: 'change-sent', seq: 1, generation: 0 }]),
      [kitchen({ change: 'status', order_id: 'square:a', status: 'completed', item_statuses: {} })], (st) => [st.overlay.orders.size, statusOf(st, 'square:a')], [0, 'completed']],
    ['another order\'s event leaves it laid over', () => run(live(two()), [{ type: 'bump', ticket: ticket('square:a', '1') }, { type: 'change-sent', seq: 1, generation: 0 }]),
      [kitchen({ change: 'item', order_id: 'square:b', item_id: 'square:b-1', status: 'completed' })], (st) => st.overlay.orders.size, 1],
  ]);
});

test('kitchen events are numbered: an older one is left out, a skipped number asks for a whole list', () => {
  const bump = (seq, status = 'completed') => ({ type: 'feed-event', name: 'kitchen', data: { change: 'status', order_id: 'square:a', status, item_statuses: {}, seq } });
  const mark = (seq) => ({ type: 'feed-event', name: 'kitchen', data: { change: 'item', order_id: 'square:a', item_id: 'square:a-1', status: 'completed', seq } });
  const whole = { type: 'feed-event', name: 'orders', data: reply(two()) };
  const seen = (st) => [statusOf(st, 'square:a'), st.kitchenSeq, st.wantWhole];
  table([
    ['the first after a whole list is taken, whatever its number', () => live(two()), [bump(41)], seen, ['completed', 41, false]],
    ['the next is taken', () => live(two()), [bump(41), bump(42, 'active')], seen, ['active', 42, false]],
    ['an equal one is left out', () => live(two()), [bump(41), bump(41, 'active')], seen, ['completed', 41, false]],
    ['an older one is left out', () => live(two()), [bump(41), bump(42, 'active'), bump(40)], seen, ['active', 42, false]],
    ['an older item mark is left out', () => live(two()), [bump(41, 'active'), mark(40)], (st) => s.currentTickets(st)[0].items[0].kds_status, 'active'],
    ['a skipped number is shown and asks for a whole list', () => live(two()), [bump(41), bump(43, 'active')], seen, ['active', 43, true]],
    ['a whole list starts the count again', () => live(two()), [bump(41), bump(43), whole, bump(2, 'active')], seen, ['active', 2, false]],
    ['an event without a number is taken and counts nothing', () => live(two()), [bump(41), bump(undefined, 'active')], seen, ['active', 41, false]],
    ['counted while the poll still shows the board', () => polled(two()), [{ type: 'feed-opened' }, whole, bump(5), bump(4)], (st) => [st.feedListing.orders[0].kds_status, st.kitchenSeq], ['completed', 5]],
  ]);
  assert.deepEqual([[null, 9], [3, 4], [3, 3], [3, 2], [3, 5], [3, undefined]].map(([held, seq]) => s.kitchenOrder(held, seq)),
    ['next', 'next', 'older', 'older', 'gap', 'next']);
});

test('changes on their way: shown at once, confirmed when sent, kept while unsent, rolled back when refused', () => {
  const bumped = () => run(polled(two()), [{ type: 'bump', ticket: ticket('square:a', '1') }]);
  table([
    ['a bump shows at once and waits in line', bumped, [], (st) => [statusOf(st, 'square:a'), st.queue.map((c) => [c.seq, c.kind]), [...st.waiting], st.bumps],
      ['completed', [[1, 'complete']], ['square:a'], [{ id: 'square:a', name: 'square:a' }]]],
    ['sent: out of line, laid over until a newer poll', bumped, [{ type: 'change-sent', seq: 1, generation: 1 }], (st) => [st.queue.length, statusOf(st, 'square:a'), st.overlay.orders.get('square:a').confirmedAt], [0, 'completed', 1]],
    ['a poll asked for after it settles it', bumped, [{ type: 'change-sent', seq: 1, generation: 1 }, { type: 'poll-answered', reply: reply(two()), generation: 2 }], (st) => [st.overlay.orders.size, statusOf(st, 'square:a')], [0, 'active']],
    ['unsent: it stays, marked not sent', bumped, [{ type: 'change-unsent' }], (st) => [st.unsent, st.queue.length, statusOf(st, 'square:a')], [true, 1, 'completed']],
    ['sent at last: nothing unsent', bumped, [{ type: 'change-unsent' }, { type: 'change-sent', seq: 1 }], (st) => st.unsent, false],
    ['refused: rolled back, and not to be undone', bumped, [{ type: 'change-refused', seq: 1, error: { kind: 'http', status: 400 } }], (st) => [statusOf(st, 'square:a'), st.queue.length, st.bumps], ['active', 0, []]],
    ['an undo refused gives the bump back to undo', bumped, [{ type: 'change-sent', seq: 1 }, { type: 'undo' }, { type: 'change-refused', seq: 2, error: { kind: 'http' } }],
      (st) => st.bumps.map((b) => b.id), ['square:a']],
    ['an undo restores the ticket', bumped, [{ type: 'undo' }], (st) => [statusOf(st, 'square:a'), st.queue.map((c) => c.kind), st.bumps], ['active', ['complete', 'status'], []]],
    ['an item mark toggles', () => polled(two()), [{ type: 'toggle-item', ticket: ticket('square:b', '2'), item: item('square:b-1') }],
      (st) => [s.currentTickets(st)[1].items[0].kds_status, st.queue[0].what], ['completed', 'Marking square:b-1 done']],
    ['a recall of a completed ticket', () => polled([ticket('square:a', '1', { kds_status: 'completed', items: [item('square:a-1', 'completed')] })]),
      [{ type: 'recall', ticket: ticket('square:a', '1', { kds_status: 'completed' }) }], (st) => [statusOf(st, 'square:a'), s.currentTickets(st)[0].items[0].kds_status], ['active', 'active']],
    ['a bump of a completed ticket changes nothing but the lock', () => polled(two()), [{ type: 'bump', ticket: ticket('square:a', '1', { kds_status: 'completed' }), at: 50 }],
      (st) => [st.queue.length, st.lockUntil], [0, 50 + s.BUMP_LOCK_MS]],
    ['Enter waits out the lock of a tap', bumped, [{ type: 'bump', ticket: ticket('square:b', '2'), fromKey: true }], (st) => st.queue.length, 1],
    ['the selection moves to the next ticket', () => run(polled(two()), [{ type: 'select', id: 'square:a' }]), [{ type: 'bump', ticket: ticket('square:a', '1') }], (st) => st.selectedId, 'square:b'],
  ]);
  const kept = s.initialState({ queue: [{ seq: 4, kind: 'complete', order_id: 'square:a', status: 'completed' }] });
  const back = run(kept, [{ type: 'poll-answered', reply: reply(two()), generation: 1 }, { type: 'bump', ticket: ticket('square:b', '2') }]);
  assert.deepEqual([statusOf(back, 'square:a'), back.unsent, back.queue.map((c) => c.seq)], ['completed', true, [4, 5]], 'changes kept from before a reload show at once and number on');
});

test('the screen: views, pages, selection, overlays, this screen\'s options', () => {
  table([
    ['the completed view starts at its first page, nothing selected', () => run(start(), [{ type: 'turn-page', delta: 2 }, { type: 'select', id: 'x' }]), [{ type: 'view', view: 'completed' }],
      (st) => [st.view, st.page, st.selectedId], ['completed', 0, null]],
    ['pages never go below the first', start, [{ type: 'turn-page', delta: -1 }], (st) => st.page, 0],
    ['the grid keeps the page within its pages', start, [{ type: 'jump-page', page: 5 }, { type: 'laid-out', page: 2 }], (st) => st.page, 2],
    ['a key selects a ticket on its page', start, [{ type: 'select', id: 'x', page: 3 }], (st) => [st.selectedId, st.page], ['x', 3]],
    ['a filter is kept and goes to the first page', () => run(start(), [{ type: 'turn-page', delta: 1 }]), [{ type: 'filter', label: 'TO GO' }], (st) => [st.prefs.filter, st.page], ['TO GO', 0]],
    ['an unknown filter falls back to all', start, [{ type: 'filter', label: 'NOPE' }], (st) => st.prefs.filter, 'ALL'],
    ['mute', start, [{ type: 'toggle-sound' }], (st) => st.prefs.sound, false],
    ['all day and help open and close', start, [{ type: 'toggle-all-day' }, { type: 'open-help' }], (st) => [st.allDayOpen, st.helpOpen], [true, true]],
    ['escape closes what is open first', () => run(start(), [{ type: 'select', id: 'x' }, { type: 'open-help' }]), [{ type: 'escape' }], (st) => [st.helpOpen, st.selectedId], [false, 'x']],
    ['then drops the selection', () => run(start(), [{ type: 'select', id: 'x' }]), [{ type: 'escape' }], (st) => st.selectedId, null],
    ['the chime\'s state', start, [{ type: 'sound', unlocked: true, ringing: true }, { type: 'alerted', name: 'void' }], (st) => [st.soundUnlocked, st.ringing, st.lastSound], [true, true, 'void']],
  ]);
  const st = start();
  assert.equal(s.update(st, { type: 'close-help', at: 1, wall: WALL }), st, 'an event that changes nothing gives the same state');
  assert.equal(s.update(st, { type: 'no-such-event', at: 1, wall: WALL }), st);
});

test('board settings: the kitchen\'s timers over this screen\'s, bad ones left out; display settings and setup', () => {
  const scheduled = ticket('square:s', '1', { schedule: 'SCHEDULED', due_at: new Date(WALL + 20 * 60_000).toISOString() });
  table([
    ['the kitchen\'s thresholds and lead', start, [{ type: 'board-settings', data: { amber_minutes: 3, red_minutes: 7, scheduled_lead_minutes: 30 } }], s.limits, { warnMinutes: 3, lateMinutes: 7, leadMinutes: 30 }],
    ['without a lead, this screen\'s', start, [{ type: 'board-settings', data: { amber_minutes: 3, red_minutes: 7 } }], (st) => s.limits(st).leadMinutes, 15],
    ['malformed ones are left out', start, [{ type: 'board-settings', data: { amber_minutes: '3', red_minutes: 7 } }], (st) => st.board, null],
    ['from the feed too', start, [{ type: 'feed-event', name: 'board-settings', data: { amber_minutes: 1, red_minutes: 2, scheduled_lead_minutes: 0 } }], (st) => st.board, { amber_minutes: 1, red_minutes: 2, scheduled_lead_minutes: 0 }],
    ['a scheduled order waits in Later until its lead time', () => polled([scheduled]), [], (st) => [s.waiting(st, WALL).length, s.inView(st, WALL).length], [1, 0]],
    ['a longer lead brings it on the board', () => polled([scheduled]), [{ type: 'board-settings', data: { amber_minutes: 3, red_minutes: 7, scheduled_lead_minutes: 30 } }],
      (st) => [s.waiting(st, WALL).length, s.inView(st, WALL).length, st.rings], [0, 1, 1]],
    ['display settings are normalised', start, [{ type: 'settings', settings: { brand: 'Joe', primary_color: '#abcdef' } }], (st) => [st.settings.brand, st.settings.primary_color], ['Joe', '#ABCDEF']],
    ['the setup reply', start, [{ type: 'setup', setup: { ways: [] } }], (st) => st.setup, { ways: [] }],
  ]);
});

test('connection and staleness: the feed\'s connection events, signs of life, a lost stream', () => {
  const connection = (data, at = 100) => ({ type: 'feed-event', name: 'connection', data, at });
  table([
    ['the last good poll, by the service\'s clock', () => live(two()), [connection({ square: 'reachable', time: '2030-05-01T12:00:10Z', last_good_poll: '2030-05-01T12:00:04Z' }, 20_000)],
      (st) => [st.lastSuccess, st.fetchedAt], [20_000 - 6000, '2030-05-01T12:00:10Z']],
    ['Square unreachable: its problem', () => live(two()), [connection({ square: 'unreachable', message: 'Square: Could not connect to Square: refused', time: 'x' })],
      (st) => st.problem.title, 'Square cannot be reached'],
    ['not connected: nothing stale', () => live(two()), [connection({ square: 'not_connected' }, 500)], (st) => [st.lastSuccess, st.problem], [500, null]],
    ['a sign of life clears unreachable', () => run(start(), [{ type: 'poll-failed', error: { kind: 'network' } }]), [{ type: 'feed-alive' }], (st) => st.unreachable, false],
    ['a lost stream hands the board to the poll', () => live(two()), [{ type: 'feed-failed', opened: true }], (st) => [st.live, st.streamOpen, st.feedMode, st.streamFailures], [false, false, 'poll', 0]],
    ['streams that cannot be opened count up', start, [{ type: 'feed-failed', opened: false }, { type: 'feed-failed', opened: false }], (st) => st.streamFailures, 2],
    ['an open stream counts from nothing', () => run(start(), [{ type: 'feed-failed', opened: false }]), [{ type: 'feed-opened' }], (st) => [st.streamOpen, st.streamFailures], [true, 0]],
  ]);
  const alive = start();
  assert.equal(s.update(alive, { type: 'feed-alive', at: 1, wall: WALL }), alive, 'a heartbeat of a healthy stream changes nothing');
  const delays = [[0, false], [1, false], [3, false], [10, false], [4, true]].map(([n, opened]) => s.streamRetryDelay(n, opened));
  assert.deepEqual(delays, [5000, 10_000, 40_000, 60_000, 1000], 'retry waits double up to a minute; at once after a break');
});

test('the store stamps each event with its time and tells of changes only', () => {
  let now = 7;
  const heard = [];
  const store = s.createStore(s.initialState({ at: 0 }), { clock: () => now, wallClock: () => WALL });
  store.listen((prev, next, event, quiet) => heard.push([event.type, quiet, next.lockUntil]));
  store.dispatch({ type: 'bump', ticket: ticket('square:a', '1', { kds_status: 'completed' }) });
  now = 9;
  store.dispatch({ type: 'close-help' });
  store.dispatch({ type: 'laid-out', page: 2 }, { quiet: true });
  assert.deepEqual(heard, [['bump', false, 7 + s.BUMP_LOCK_MS], ['laid-out', true, 7 + s.BUMP_LOCK_MS]]);
  assert.equal(store.state.page, 2);
});

test('update reads no clock and starts no timer or request: the time comes in the event', (t) => {
  const trapped = ['setTimeout', 'setInterval', 'fetch'].map((name) => [globalThis, name]).concat([[Date, 'now'], [performance, 'now']]);
  for (const [owner, name] of trapped) t.mock.method(owner, name, () => { throw new Error(`update called ${name}`); });
  const st = run(live(two()), [
    { type: 'feed-event', name: 'order', data: { change: 'added', id: 'square:n', ticket: ticket('square:n', '3') } },
    { type: 'bump', ticket: ticket('square:a', '1') }, { type: 'change-unsent' }, { type: 'change-sent', seq: 1 },
    { type: 'feed-event', name: 'connection', data: { square: 'reachable', time: '2030-05-01T12:00:00Z' } },
    { type: 'tick', at: 9000, visibleIds: ['square:n'] }, { type: 'feed-failed', opened: true },
    { type: 'poll-answered', reply: reply(two()), generation: 3 }, { type: 'poll-failed', error: { kind: 'network' } },
  ]);
  assert.equal(st.live, false);
});

test('a cancelled order acknowledged here: hidden at once, sent, back if the service refuses', () => {
  const voided = () => run(live(two()), [{ type: 'feed-event', name: 'order', data: { change: 'cancelled', id: 'square:b' } }]);
  const voidCard = (st) => s.currentTickets(st).find((t) => t.id === 'square:b') ?? ticket('square:b', '2', { kds_mark: 'VOID' });
  const ack = (st) => s.update(st, { type: 'ack-void', ticket: voidCard(st), at: 10_000 });
  table([
    ['hidden and on its way', () => ack(voided()), [], (st) => [ids(st), st.queue.map((c) => [c.kind, c.order_id])], [['square:a'], [['void-ack', 'square:b']]]],
    ['a refusal shows it again', () => ack(voided()), [{ type: 'change-refused', seq: 1, error: { kind: 'http', status: 400 } }], ids, ['square:a', 'square:b']],
    ['taken, it stays hidden until the feed drops it', () => ack(voided()), [{ type: 'change-sent', seq: 1 }], ids, ['square:a']],
    ['only a VOID card is acknowledged', () => live(two()), [{ type: 'ack-void', ticket: ticket('square:b', '2') }], (st) => st.queue.length, 0],
  ]);
});

test('stray taps: a card that moved under the finger, Enter after the selection moved by itself', () => {
  const a = ticket('square:a', '1');
  const b = ticket('square:b', '2');
  const row = b.items[0];
  const moved = (at) => ({ type: 'cards-moved', ids: ['square:b'], at });
  const selected = () => run(live(two()), [{ type: 'select', id: 'square:a' }]);
  const changes = (st) => st.queue.map((c) => [c.kind, c.order_id]);
  const M = s.MOVED_LOCK_MS;
  table([
    ['a tap on a row of a card that just moved is ignored, and its card shakes', () => live(two()), [moved(1000), { type: 'toggle-item', ticket: b, item: row, at: 1850 }],
      (st) => [changes(st), st.refused], [[], { id: 'square:b', at: 1850 }]],
    ['so is its Done button, 1.6 s after', () => live(two()), [moved(1000), { type: 'bump', ticket: b, at: 2600 }], changes, []],
    ['once the card has been still long enough, the tap counts', () => live(two()), [moved(1000), { type: 'toggle-item', ticket: b, item: row, at: 1000 + M }], changes, [['item', 'square:b']]],
    ['a card that did not move takes the tap', () => live(two()), [moved(1000), { type: 'bump', ticket: a, at: 1100 }], changes, [['complete', 'square:a']]],
    ['Enter bumps the selection, which moves to the next ticket by itself', selected, [{ type: 'bump', ticket: a, fromKey: true, at: 5000 }],
      (st) => [changes(st), st.selectedId, st.selectionMovedAt], [[['complete', 'square:a']], 'square:b', 5000]],
    ['a second Enter 1 s later is ignored', selected, [{ type: 'bump', ticket: a, fromKey: true, at: 5000 }, { type: 'bump', ticket: b, fromKey: true, at: 6000 }],
      (st) => [changes(st), st.refused?.id], [[['complete', 'square:a']], 'square:b']],
    ['after the wait it bumps', selected, [{ type: 'bump', ticket: a, fromKey: true, at: 5000 }, { type: 'bump', ticket: b, fromKey: true, at: 5000 + M }],
      changes, [['complete', 'square:a'], ['complete', 'square:b']]],
    ['a selection the cook chose again takes Enter at once', selected, [{ type: 'bump', ticket: a, fromKey: true, at: 5000 }, { type: 'select', id: 'square:b', at: 5100 }, { type: 'bump', ticket: b, fromKey: true, at: 5900 }],
      changes, [['complete', 'square:a'], ['complete', 'square:b']]],
    ['old moves are forgotten', () => live(two()), [moved(1000), { type: 'cards-moved', ids: ['square:a'], at: 1000 + M }], (st) => [...st.moved.keys()], ['square:a']],
  ]);
});

test('the undo stack starts from the one kept before a reload, at most its depth', () => {
  const kept = Array.from({ length: 12 }, (_, i) => ({ id: `square:${i}`, name: `T${i}` }));
  const st = s.initialState({ bumps: kept });
  assert.deepEqual([st.bumps.length, st.bumps[0].id], [s.UNDO_DEPTH, 'square:2']);
  const undone = s.update(st, { type: 'undo', at: 1 });
  assert.deepEqual([undone.bumps.length, undone.queue.map((c) => [c.kind, c.order_id, c.status])], [s.UNDO_DEPTH - 1, [['status', 'square:11', 'active']]]);
});
