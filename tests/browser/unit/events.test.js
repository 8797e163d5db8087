import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { applyEvent, beforeChange, clearMark, createFeed, parseStream, SILENCE_MS } = await asset('events.js');

const ticket = (id, created, items = [{ id: `${id}-1`, kds_status: 'active' }], extra = {}) => ({ id, created_at: created, kds_status: 'active', items, ...extra });
const listing = (...orders) => ({ ok: true, fetched_at: 't', active_count: orders.length, completed_count: 0, orders });

test('the stream text is read across chunk borders: events, ids, comments, multi-line data, CR LF', () => {
  const seen = [];
  const parser = parseStream((m) => seen.push(m));
  for (const chunk of ['retry: 3000\n\n: heart', 'beat\n\nid: 7\nevent: ord', 'ers\ndata: {"a"', ':1}\n\r\n', 'data: one\ndata: two\n\n', 'event: x\n\n', 'id: 8\r\nevent: kitchen\r\ndata: {}\r\n\r\n']) {
    parser.push(chunk);
  }
  assert.deepEqual(seen, [
    { comment: 'heartbeat' },
    { event: 'orders', data: '{"a":1}', id: '7' },
    { event: 'message', data: 'one\ntwo', id: '7' },
    { event: 'kitchen', data: '{}', id: '8' },
  ]);
});

test('events keep the listing: whole lists, orders added, changed, cancelled and removed, kitchen changes', () => {
  const start = listing(ticket('square:a', '1'), ticket('square:b', '2'));
  const rows = [
    ['a whole list replaces it', 'orders', listing(ticket('square:c', '3')), (l) => l.orders.map((t) => t.id), ['square:c']],
    ['a whole list stamps the arrival', 'orders', listing(ticket('square:c', '3')), (l) => l.orders[0].received_ms, 1000],
    ['an added order goes in by its time', 'order', { change: 'added', id: 'square:n', ticket: ticket('square:n', '1.5') }, (l) => l.orders.map((t) => t.id), ['square:a', 'square:n', 'square:b']],
    ['a changed order is marked with its lines', 'order', { change: 'changed', id: 'square:a', ticket: ticket('square:a', '1'), added_lines: ['x'], changed_lines: ['y'] }, (l) => [l.orders[0].kds_mark, l.orders[0].kds_changed_lines], ['CHANGED', ['x', 'y']]],
    ['a completed order given new items comes back as ADDED with them',
      'order', { change: 'changed', id: 'square:a', ticket: ticket('square:a', '1', [{ id: 'old', kds_status: 'completed' }, { id: 'new', kds_status: 'active' }], { added_item_ids: ['new'] }), added_lines: ['new'] },
      (l) => [l.orders[0].kds_mark, l.orders[0].kds_changed_lines, l.orders[0].kds_status], ['ADDED', ['new'], 'active']],
    ['an update keeps nothing new', 'order', { change: 'updated', id: 'square:a', ticket: ticket('square:a', '1') }, (l) => l.orders[0].kds_mark, undefined],
    ['a cancelled order stays as VOID', 'order', { change: 'cancelled', id: 'square:b', ticket: null }, (l) => [l.orders.length, l.orders[1].kds_mark, l.orders[1].kds_mark_at], [2, 'VOID', 1000]],
    ['a removed order goes', 'order', { change: 'removed', id: 'square:a', ticket: null }, (l) => [l.orders.map((t) => t.id), l.active_count], [['square:b'], 1]],
    ['a bump completes the ticket and keeps item marks by the record', 'kitchen', { change: 'status', order_id: 'square:a', status: 'completed', updated_at: 'u', item_statuses: { 'square:a-1': { status: 'completed' } } }, (l) => [l.orders[0].kds_status, l.orders[0].items[0].kds_status, l.completed_count], ['completed', 'completed', 1]],
    ['an item mark', 'kitchen', { change: 'item', order_id: 'square:b', item_id: 'square:b-1', status: 'completed' }, (l) => l.orders[1].items[0].kds_status, 'completed'],
  ];
  for (const [name, event, data, pick, expected] of rows) {
    assert.deepEqual(pick(applyEvent(start, event, data, 1000)), expected, name);
  }
  assert.equal(applyEvent(start, 'kitchen', { change: 'status', order_id: 'square:zz', status: 'completed' }), start, 'an unknown order changes nothing');
  assert.equal(applyEvent(null, 'order', { change: 'added', id: 'x', ticket: ticket('x', '1') }), null, 'nothing before the first whole list');
  const voided = applyEvent(start, 'order', { change: 'cancelled', id: 'square:b' }, 1000);
  const ack = (id) => applyEvent(voided, 'kitchen', { change: 'void-ack', order_id: id, void_acked_at: 't', seq: 3 }, 9_000_000);
  assert.deepEqual(ack('square:b').orders.map((t) => t.id), ['square:a'], 'an acknowledged VOID card goes');
  assert.equal(ack('square:a'), voided, 'an acknowledgement of an order not cancelled changes nothing');
  assert.equal(ack('square:a').orders[0].kds_status, 'active');
});

test('a changed order keeps what its lines were: quantities, modifiers, removed lines', () => {
  const line = (id, quantity, mods = []) => ({ id, name: id, quantity, modifiers: mods.map((value) => ({ value })) });
  const was = ticket('square:a', '1', [line('soup', 2), line('tea', 1, ['Milk']), line('bread', 1)]);
  const now = ticket('square:a', '1', [line('soup', 4), line('tea', 1, ['No sugar'])]);
  const change = { change: 'changed', id: 'square:a', ticket: now, changed_lines: ['soup', 'tea'], removed_lines: ['bread'] };
  const once = applyEvent(listing(was), 'order', change, 1000).orders[0];
  assert.deepEqual([Object.keys(once.kds_before), once.kds_before.soup.quantity, once.kds_removed.map((r) => r.id)], [['soup', 'tea'], 2, ['bread']]);
  const later = ticket('square:a', '1', [line('soup', 5), line('tea', 1, ['No sugar'])]);
  const twice = applyEvent(listing(once), 'order', { change: 'changed', id: 'square:a', ticket: later, changed_lines: ['soup'] }, 2000).orders[0];
  assert.equal(twice.kds_before.soup.quantity, 2, 'a second change keeps what the kitchen last saw');
  assert.deepEqual(twice.kds_removed.map((r) => r.id), ['bread'], 'and the lines removed before');
  assert.deepEqual(twice.kds_changed_lines, ['soup', 'tea'], 'and the lines marked before');
  assert.equal(clearMark(listing(twice), 'square:a').orders[0].kds_before, undefined, 'seen: the before values go with the mark');
  const back = beforeChange(once, ticket('square:a', '1', [line('bread', 1)]), { removed_lines: [] });
  assert.deepEqual(back.kds_removed, [], 'a removed line that came back is no longer struck');
});

test('marks outlive a fresh whole list (a reconnect) and go when they are done', () => {
  const start = listing(ticket('square:a', '1'), ticket('square:b', '2'));
  let l = applyEvent(start, 'order', { change: 'changed', id: 'square:a', ticket: ticket('square:a', '1'), changed_lines: ['square:a-1'] }, 1000);
  l = applyEvent(l, 'order', { change: 'cancelled', id: 'square:b' }, 1000);
  l = applyEvent(l, 'orders', listing(ticket('square:a', '1')), 2000);
  assert.deepEqual(l.orders.map((t) => [t.id, t.kds_mark]), [['square:a', 'CHANGED'], ['square:b', 'VOID']], 'the void card stays until acknowledged');
  const seen = clearMark(l, 'square:a');
  assert.equal(seen.orders[0].kds_mark, undefined, 'seen long enough');
  assert.equal(clearMark(seen, 'square:a'), seen, 'nothing left to clear');
  assert.equal(clearMark(l, 'square:b').orders[1].kds_mark, 'VOID', 'VOID goes by an acknowledgement, not by being seen');

  let added = applyEvent(start, 'order', { change: 'changed', id: 'square:a', ticket: ticket('square:a', '1', undefined, { added_item_ids: ['n'] }) }, 1000);
  added = applyEvent(added, 'kitchen', { change: 'status', order_id: 'square:a', status: 'completed', item_statuses: {} }, 1100);
  assert.deepEqual([added.orders[0].kds_mark, added.orders[0].added_item_ids], [undefined, []], 'bumped again: made');
});

// A fetch stand-in: each call gives the next scripted reply; a stream's body
// is fed by the test through push() and end().
function fakeFetch(replies) {
  const calls = [];
  const fetchImpl = (url, init) => {
    const reply = replies.shift();
    calls.push({ url, headers: init.headers });
    if (reply instanceof Error) return Promise.reject(reply);
    if (reply.status !== 200) {
      return Promise.resolve({ ok: false, status: reply.status, headers: new Headers({ 'Content-Type': 'text/plain' }), text: async () => reply.text });
    }
    let control;
    const body = new ReadableStream({ start(c) { control = c; } });
    reply.push = (text) => control.enqueue(new TextEncoder().encode(text));
    reply.end = () => control.close();
    init.signal.addEventListener('abort', () => control.error(new Error('aborted')));
    return Promise.resolve({ ok: true, status: 200, headers: new Headers({ 'Content-Type': 'text/event-stream' }), body });
  };
  return { fetchImpl, calls };
}

const settle = () => new Promise((r) => setTimeout(r, 10));

test('the feed gives out its events, hears heartbeats, resumes with Last-Event-ID, and says when no stream can be had', async () => {
  const stream = { status: 200 };
  const again = { status: 200 };
  const { fetchImpl, calls } = fakeFetch([stream, again, { status: 503, text: 'Too many open event streams (64)' }, new TypeError('Failed to fetch')]);
  const seen = [];
  const fails = [];
  let alive = 0;
  let opened = 0;
  let kept = null;
  const feed = createFeed({
    fetchImpl, onOpen: () => { opened += 1; }, onAlive: () => { alive += 1; }, onFail: (f) => fails.push(f),
    onEvent: (name, data) => {
      seen.push(name);
      kept = applyEvent(kept, name, data);
    },
  }).start();
  await settle();
  assert.equal(opened, 1);
  assert.equal(feed.live, true);
  stream.push(': heartbeat\n\n');
  stream.push(`id: 4\nevent: orders\ndata: ${JSON.stringify(listing(ticket('square:a', '1')))}\n\n`);
  stream.push('event: connection\ndata: {"square":"reachable"}\n\n');
  stream.push('id: 5\nevent: kitchen\ndata: {"change":"status","order_id":"square:a","status":"completed","item_statuses":{}}\n\n');
  stream.push('event: kitchen\ndata: not json\n\n');
  stream.push('event: unknown\ndata: {}\n\n');
  await settle();
  assert.ok(alive >= 1, 'heartbeats count as signs of life');
  assert.deepEqual(seen, ['orders', 'connection', 'kitchen'], 'malformed and unknown events are left out');
  assert.equal(kept.orders[0].kds_status, 'completed');

  stream.end();
  await settle();
  assert.deepEqual(fails.map((f) => [f.opened, f.status]), [[true, 0]], 'a dropped stream');
  feed.start();
  await settle();
  assert.equal(calls[1].headers['Last-Event-ID'], '5', 'what it missed');
  feed.forget();
  feed.stop();
  await settle();
  assert.equal(fails.length, 1, 'a stop is no failure');

  feed.start();
  await settle();
  assert.equal(calls[2].headers['Last-Event-ID'], undefined, 'after a poll the whole list is asked for');
  assert.deepEqual(fails.at(-1), { status: 503, reason: 'Too many open event streams (64)', opened: false });
  feed.start();
  await settle();
  assert.deepEqual([fails.at(-1).status, fails.at(-1).opened], [0, false], 'no service at all');
});

test('a stream that goes silent past the heartbeats is given up', async () => {
  const stream = { status: 200 };
  const { fetchImpl } = fakeFetch([stream]);
  const timers = { pending: new Map(), n: 0, setTimeout(fn, ms) { this.n += 1; this.pending.set(this.n, { fn, ms }); return this.n; }, clearTimeout(id) { this.pending.delete(id); } };
  const fails = [];
  createFeed({ fetchImpl, timers, onEvent: () => {}, onFail: (f) => fails.push(f) }).start();
  await settle();
  const [[, silence]] = [...timers.pending];
  assert.equal(silence.ms, SILENCE_MS);
  silence.fn();
  await settle();
  assert.deepEqual(fails.map((f) => f.opened), [true]);
});

test('a restart (an event was missed) opens a new stream from a whole list, and is no failure', async () => {
  const first = { status: 200 };
  const { fetchImpl, calls } = fakeFetch([first, { status: 200 }]);
  const fails = [];
  let opened = 0;
  const feed = createFeed({ fetchImpl, onOpen: () => { opened += 1; }, onEvent: () => {}, onFail: (f) => fails.push(f) }).start();
  await settle();
  first.push('id: 9\nevent: kitchen\ndata: {}\n\n');
  await settle();
  feed.restart();
  await settle();
  assert.deepEqual([opened, fails.length, feed.live, calls[1].headers['Last-Event-ID']], [2, 0, true, undefined]);
});
