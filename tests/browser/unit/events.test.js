import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { applyEvent, createFeed, expireMarks, VOID_MS } = await asset('events.js');

const ticket = (id, created, items = [{ id: `${id}-1`, kds_status: 'active' }]) => ({ id, created_at: created, kds_status: 'active', items });
const listing = (...orders) => ({ ok: true, fetched_at: 't', active_count: orders.length, completed_count: 0, orders });

test('events keep the listing: whole lists, orders added, changed, cancelled and removed, kitchen changes', () => {
  const start = listing(ticket('square:a', '1'), ticket('square:b', '2'));
  const rows = [
    ['a whole list replaces it', 'orders', listing(ticket('square:c', '3')), (l) => l.orders.map((t) => t.id), ['square:c']],
    ['an added order goes in by its time', 'order', { change: 'added', id: 'square:n', ticket: ticket('square:n', '1.5') }, (l) => l.orders.map((t) => t.id), ['square:a', 'square:n', 'square:b']],
    ['a changed order is marked with its lines', 'order', { change: 'changed', id: 'square:a', ticket: ticket('square:a', '1'), added_lines: ['x'], changed_lines: ['y'] }, (l) => [l.orders[0].kds_mark, l.orders[0].kds_changed_lines], ['CHANGED', ['x', 'y']]],
    ['a cancelled order stays as VOID', 'order', { change: 'cancelled', id: 'square:b', ticket: null }, (l) => [l.orders.length, l.orders[1].kds_mark, l.orders[1].kds_mark_until], [2, 'VOID', 1000 + VOID_MS]],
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
  assert.equal(expireMarks(voided, 1000 + VOID_MS - 1), voided);
  assert.deepEqual(expireMarks(voided, 1000 + VOID_MS).orders.map((t) => t.id), ['square:a']);
});

// An EventSource stand-in the test drives.
function fakeSource() {
  const made = [];
  class FakeEventSource {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.listeners = {};
      this.closed = false;
      made.push(this);
    }
    addEventListener(name, fn) { (this.listeners[name] ??= []).push(fn); }
    close() { this.closed = true; this.readyState = 2; }
    fire(name, data) { for (const fn of this.listeners[name] ?? []) fn(data === undefined ? {} : { data: JSON.stringify(data) }); }
  }
  return { FakeEventSource, made };
}

test('the feed gives out listings while the stream works and falls back to polling when it cannot open', () => {
  const { FakeEventSource, made } = fakeSource();
  const seen = [];
  let polling = 0;
  let downs = 0;
  const feed = createFeed({ EventSourceType: FakeEventSource, onListing: (l) => seen.push(l), onDown: () => { downs += 1; }, onUnavailable: () => { polling += 1; } }).start();
  const [source] = made;
  assert.equal(source.url, '/kds/events');
  source.fire('open');
  assert.equal(feed.live, true);
  source.fire('orders', listing(ticket('square:a', '1')));
  source.fire('kitchen', { change: 'status', order_id: 'square:a', status: 'completed', item_statuses: {} });
  assert.equal(seen.length, 2);
  assert.equal(feed.generation, 2);
  assert.equal(seen[1].orders[0].kds_status, 'completed');
  source.fire('error');  // a dropped connection: the browser retries, no polling
  assert.equal(polling, 0);
  assert.equal(downs, 1);

  const refused = fakeSource();
  let fellBack = 0;
  const other = createFeed({ EventSourceType: refused.FakeEventSource, onListing: () => {}, onUnavailable: () => { fellBack += 1; } }).start();
  refused.made[0].fire('error');  // before any open: a 503 or an old service
  refused.made[0].fire('error');
  assert.equal(fellBack, 1);
  assert.equal(other.live, false);
  assert.equal(refused.made[0].closed, true);

  let none = 0;
  createFeed({ EventSourceType: undefined, onListing: () => {}, onUnavailable: () => { none += 1; } }).start();
  assert.equal(none, 1, 'no EventSource at all: polling');
});
