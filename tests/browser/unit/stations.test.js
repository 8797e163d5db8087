// Stations on the board: which station a screen is, what a ticket shows on
// a station screen and on the expo, a station's Done through the board's
// one update (shown at once, rolled back on a refusal, undone), and the
// settings page's routing preview and refusals by field.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const st = await asset('stations.js');
const s = await asset('board-state.js');
const { stationProps } = await asset('board-view.js');
const { applyEvent } = await asset('events.js');
const { parseQueue } = await asset('pending.js');

const DOC = st.normalizeStations({
  stations: [
    { id: 'grill', name: 'Grill', rules: [{ match: 'name', value: '*burger*' }] },
    { id: 'bar', name: 'Bar', rules: [{ match: 'name', value: '*latte*' }] },
    { id: 'cold', name: 'Cold', rules: [{ match: 'modifier', value: 'side salad' }] },
  ],
});
const line = (id, stations, extra = {}) => ({ id, name: id, kds_status: 'active', stations, unrouted: false, ...extra });
const part = (id, done, total, doneAt = null) => ({ id, done, total, done_at: doneAt });
// A burger with a side salad (grill and cold), a latte (bar), a napkin no rule routes (everywhere).
const ticket = (extra = {}) => ({
  id: 'square:t', name: 'T-1', created_at: '1', kds_status: 'active', kds_updated_at: null,
  items: [line('burger', ['grill', 'cold']), line('latte', ['bar']), line('napkin', ['grill', 'bar', 'cold'], { unrouted: true })],
  stations: [part('grill', 0, 2), part('bar', 0, 2), part('cold', 0, 2)],
  ...extra,
});
const names = (t) => t?.items.map((i) => i.name) ?? null;

test('a screen\'s station: from its address, else as kept; none while the kitchen has none', () => {
  const choices = [
    ['the address chooses', '?station=grill', null, { station: 'grill', fromAddress: true }],
    ['in any case', '?station=Grill', 'bar', { station: 'grill', fromAddress: true }],
    ['the expo', '?station=expo', null, { station: 'expo', fromAddress: true }],
    ['an empty one clears it', '?station=', 'bar', { station: null, fromAddress: true }],
    ['no address: as kept', '', 'bar', { station: 'bar', fromAddress: false }],
    ['not an id', '?station=%3Cb%3E', null, { station: null, fromAddress: true }],
    ['a kept value that is no id', '', 'BAR BAR', { station: null, fromAddress: false }],
  ];
  for (const [name, search, stored, expected] of choices) assert.deepEqual(st.stationChoice(search, stored), expected, name);
  const active = [
    ['no choice', null, DOC, null],
    ['a station of the kitchen', 'grill', DOC, 'grill'],
    ['the document not known yet', 'grill', null, 'grill'],
    ['a station the kitchen no longer has', 'fryer', DOC, null],
    ['the expo', 'expo', DOC, 'expo'],
    ['a kitchen without stations: as before', 'expo', st.normalizeStations(null), null],
  ];
  for (const [name, choice, doc, expected] of active) assert.equal(st.activeStation(choice, doc), expected, name);
});

test('a station screen shows only its lines; its part done, the ticket is done there', () => {
  const rows = [
    ['grill: the burger and the unrouted napkin', ticket(), 'grill', (t) => [names(t), t.kds_status], [['burger', 'napkin'], 'active']],
    ['bar never gets the burger', ticket(), 'bar', names, ['latte', 'napkin']],
    ['a ticket without lines for the station is not there', ticket({ items: [line('latte', ['bar'])], stations: [part('bar', 0, 1)] }), 'grill', (t) => t, null],
    ['a finished part: done, its lines with it, at its time', ticket({ stations: [part('grill', 2, 2, '2030-05-01T12:03:00Z'), part('bar', 0, 2)] }), 'grill',
      (t) => [t.kds_status, t.kds_updated_at, t.items.map((i) => i.kds_status), t.kds_station], ['completed', '2030-05-01T12:03:00Z', ['completed', 'completed'], { id: 'grill', finished: true, ticketActive: true }]],
    ['every line done by itself finishes the part', ticket({ stations: [part('grill', 2, 2), part('bar', 0, 2)] }), 'grill', (t) => t.kds_status, 'completed'],
    ['some lines done: still to do', ticket({ stations: [part('grill', 1, 2)] }), 'grill', (t) => t.kds_status, 'active'],
    ['a bumped ticket is done everywhere', ticket({ kds_status: 'completed', kds_updated_at: 'u' }), 'bar', (t) => [t.kds_status, t.kds_updated_at, t.kds_station.ticketActive], ['completed', 'u', false]],
    ['a kitchen without stations: the ticket whole', ticket({ stations: undefined }), 'grill', names, ['burger', 'latte', 'napkin']],
  ];
  for (const [name, t, station, pick, expected] of rows) assert.deepEqual(pick(st.forStation(t, station)), expected, name);
  assert.deepEqual(st.screenTickets([ticket()], { station: 'bar' }).map(names), [['latte', 'napkin']]);
  const all = [ticket()];
  assert.equal(st.screenTickets(all, { station: null }), all, 'no station: the same tickets');
});

test('the expo: a check per station in the kitchen\'s order, ALL READY once every one is done', () => {
  const clock = { format: (d) => d.toISOString().slice(11, 16) };
  const rows = [
    ['nothing done', [part('bar', 0, 1), part('grill', 0, 2)], ['GRILL …', 'BAR …'], false],
    ['grill finished, bar on its way', [part('grill', 2, 2, '2030-05-01T12:03:00Z'), part('bar', 1, 2)], ['GRILL ✓ 12:03', 'BAR 1/2'], false],
    ['every line done by itself', [part('grill', 2, 2), part('bar', 2, 2, '2030-05-01T12:05:00Z')], ['GRILL ✓', 'BAR ✓ 12:05'], true],
    ['a ticket without stations is never ready', [], [], false],
  ];
  for (const [name, parts, texts, ready] of rows) {
    const checks = st.expoChecks({ stations: parts }, DOC);
    assert.deepEqual([checks.map((c) => st.checkText(c, clock)), st.allReady(checks)], [texts, ready], name);
  }
  const state = { ...s.initialState({ station: 'expo' }), stations: DOC };
  const props = stationProps(state, ticket({ stations: [part('grill', 2, 2, '2030-05-01T12:03:00Z'), part('cold', 0, 2)] }), clock).station;
  assert.deepEqual([props.checks.map((c) => c.text), props.allReady, props.tags], [['GRILL ✓ 12:03', 'COLD …'], false,
    { burger: 'GRILL · COLD', latte: 'BAR', napkin: 'UNROUTED · GRILL · BAR · COLD' }]);
  const grill = stationProps({ ...state, stationChoice: 'grill' }, st.forStation(ticket(), 'grill'), clock).station;
  assert.deepEqual([grill.name, grill.tags], ['Grill', { napkin: 'UNROUTED' }], 'a station marks its unrouted lines');
  assert.deepEqual(stationProps(s.initialState(), ticket(), clock), {}, 'no station: nothing added');
});

test('a station\'s Done goes through the board\'s one update: shown at once, sent, rolled back on a refusal, undone', () => {
  const reply = { ok: true, fetched_at: '2030-05-01T12:00:00Z', orders: [ticket()] };
  const run = (state, events) => events.reduce((x, e, i) => s.update(x, { at: 100 + i * 1000, wall: 0, ...e }), state);
  const grill = () => run({ ...s.initialState({ station: 'grill' }), stations: DOC }, [{ type: 'poll-answered', reply, generation: 1 }]);
  const mine = (state) => s.currentTickets(state)[0];
  const tapped = (state) => run(state, [{ type: 'bump', ticket: mine(state) }]);
  const rows = [
    ['the tap asks the service for the station\'s part', () => tapped(grill()), (x) => x.queue.map((c) => [c.kind, c.order_id, c.station_id, c.status]),
      [['station', 'square:t', 'grill', 'completed']]],
    ['and the ticket is done on this screen at once', () => tapped(grill()), (x) => [mine(x).kds_status, x.bumps], ['completed', [{ id: 'square:t', name: 'T-1', station: 'grill' }]]],
    ['a refusal brings it back', () => tapped(grill()), (x) => {
      const next = run(x, [{ type: 'change-refused', seq: x.queue[0].seq, error: { kind: 'http', status: 404 } }]);
      return [mine(next).kds_status, next.bumps, next.queue.length];
    }, ['active', [], 0]],
    ['undo reopens the station\'s part, not the ticket', () => tapped(grill()), (x) => run(x, [{ type: 'undo' }]).queue.map((c) => [c.kind, c.station_id, c.status]),
      [['station', 'grill', 'completed'], ['station', 'grill', 'active']]],
    ['recall of a finished part reopens the part', () => {
      const done = { ...reply, orders: [ticket({ stations: [part('grill', 2, 2, 'x')] })] };
      return run({ ...s.initialState({ station: 'grill' }), stations: DOC }, [{ type: 'poll-answered', reply: done, generation: 1 }]);
    }, (x) => run(x, [{ type: 'recall', ticket: mine(x) }]).queue.map((c) => [c.kind, c.status]), [['station', 'active']]],
    ['the expo\'s bump completes the ticket as before', () => run({ ...s.initialState({ station: 'expo' }), stations: DOC }, [{ type: 'poll-answered', reply, generation: 1 }]),
      (x) => run(x, [{ type: 'bump', ticket: mine(x) }]).queue.map((c) => c.kind), ['complete']],
    ['the stations document changes the screen', () => grill(), (x) => names(mine(run(x, [{ type: 'stations', data: { stations: [] } }]))), ['burger', 'latte', 'napkin']],
  ];
  for (const [name, from, pick, expected] of rows) assert.deepEqual(pick(from()), expected, name);
  assert.equal(parseQueue(JSON.stringify([{ seq: 1, kind: 'station', order_id: 'square:t', station_id: 'grill', status: 'completed' }])).length, 1, 'kept over a reload');
  assert.equal(parseQueue(JSON.stringify([{ seq: 1, kind: 'station', order_id: 'square:t', status: 'completed' }])).length, 0, 'not without its station');
});

test('the service\'s kitchen events carry the stations\' parts; a station\'s event its lines and the ticket', () => {
  const listing = { orders: [ticket()] };
  const station = (extra) => ({ change: 'station', order_id: 'square:t', station_id: 'grill', status: 'completed', item_ids: ['burger', 'napkin'],
    updated_at: 'u', completed: false, kds_status: 'active', item_statuses: { napkin: { status: 'completed' } },
    stations: [part('grill', 2, 2, 'at'), part('bar', 1, 2), part('cold', 1, 2)], ...extra });
  const rows = [
    ['a station finished: its shared line waits, the lines done by all are done', station({}),
      (t) => [t.items.map((i) => i.kds_status), t.stations.map((p) => p.done), t.kds_status], [['active', 'active', 'completed'], [2, 1, 1], 'active']],
    ['the last station\'s finish completed the ticket', station({ completed: true, kds_status: 'completed' }), (t) => [t.kds_status, t.kds_updated_at], ['completed', 'u']],
    ['a line marked by itself moves its stations\' counts', { change: 'item', order_id: 'square:t', item_id: 'latte', status: 'completed', stations: [part('bar', 1, 2)] },
      (t) => [t.items[1].kds_status, t.stations], ['completed', [part('bar', 1, 2)]]],
    ['a bump without stations keeps the parts it had', { change: 'status', order_id: 'square:t', status: 'completed', item_statuses: {} },
      (t) => t.stations.length, 3],
  ];
  for (const [name, event, pick, expected] of rows) assert.deepEqual(pick(applyEvent(listing, 'kitchen', event).orders[0]), expected, name);
});

test('over generated routings, the station screens together show every line of a ticket, each where it is routed', () => {
  let seed = 7;
  const random = (n) => { seed = (seed * 1103515245 + 12345) % 2 ** 31; return seed % n; };
  const ids = ['grill', 'bar', 'cold', 'fry'];
  for (let round = 0; round < 200; round += 1) {
    const items = Array.from({ length: 1 + random(6) }, (_, k) => {
      const to = ids.filter(() => random(3) === 0);
      return line(`l${k}`, to.length ? to : ids, { unrouted: to.length === 0 });
    });
    const stations = ids.filter((id) => items.some((i) => i.stations.includes(id))).map((id) => part(id, 0, items.filter((i) => i.stations.includes(id)).length));
    const t = ticket({ items, stations });
    const shown = ids.flatMap((id) => (st.forStation(t, id)?.items ?? []).map((i) => `${id}:${i.id}`)).sort();
    const routed = items.flatMap((i) => i.stations.map((id) => `${id}:${i.id}`)).sort();
    assert.deepEqual(shown, routed, `round ${round}`);
    assert.deepEqual(new Set(shown.map((x) => x.split(':')[1])), new Set(items.map((i) => i.id)), 'no line left out');
  }
});
