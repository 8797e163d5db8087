import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const p = await asset('pending.js');
const o = await asset('overlay.js');

function memoryStore() {
  const data = new Map();
  return { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => data.set(k, String(v)), removeItem: (k) => data.delete(k), data };
}

test('changes wait in the order they were made and survive a reload; malformed ones are left out', () => {
  let queue = [];
  queue = p.addChange(queue, { seq: 1, kind: 'complete', order_id: 'square:A', status: 'completed' });
  queue = p.addChange(queue, { seq: 2, kind: 'item', order_id: 'square:B', item_id: 'i1', status: 'completed' });
  queue = p.addChange(queue, { seq: 3, kind: 'status', order_id: 'square:A', status: 'active' });
  const store = memoryStore();
  p.saveQueue(queue, store);
  const back = p.loadQueue(store);
  assert.deepEqual(back.map((c) => c.seq), [1, 2, 3], 'oldest first, as made');
  assert.equal(p.nextSeq(back), 4);
  assert.deepEqual(p.dropChange(back, 1).map((c) => c.seq), [2, 3]);
  p.saveQueue([], store);
  assert.equal(store.data.size, 0, 'nothing waiting, nothing kept');

  const rows = [
    ['not JSON', '{', []],
    ['not a list', '{"seq":1}', []],
    ['unknown kind, no order, an item change without its item', JSON.stringify([
      { seq: 1, kind: 'explode', order_id: 'a' }, { seq: 2, kind: 'complete', order_id: '' }, { seq: 3, kind: 'item', order_id: 'a' },
      { seq: 4, kind: 'recall', order_id: 'a' }]), [4]],
  ];
  for (const [name, text, seqs] of rows) assert.deepEqual(p.parseQueue(text).map((c) => c.seq), seqs, name);
  assert.deepEqual(p.loadQueue({ getItem: () => { throw new Error('denied'); } }), []);
});

test('with the feed, a confirmed change goes once the feed has shown its order again', () => {
  let overlay = o.setOrder(o.emptyOverlay(), 'square:A', 'completed', 1);
  overlay = o.setItem(overlay, 'square:B', 'i1', 'completed', 2);
  assert.equal(o.settleOrder(overlay).orders.size, 1, 'unconfirmed changes stay');
  overlay = o.confirmOrder(overlay, 'square:A', 1, 0);
  overlay = o.confirmItem(overlay, 'square:B', 'i1', 2, 0);
  const other = o.settleOrder(overlay, 'square:C');
  assert.deepEqual([other.orders.size, other.items.size], [1, 1], 'another order\'s event');
  const a = o.settleOrder(overlay, 'square:A');
  assert.deepEqual([a.orders.size, a.items.size], [0, 1]);
  const whole = o.settleOrder(overlay);
  assert.deepEqual([whole.orders.size, whole.items.size], [0, 0], 'a whole list');
});
