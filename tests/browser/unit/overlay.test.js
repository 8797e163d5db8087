import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const o = await asset('overlay.js');

const listing = () => [
  { id: 'square:A', kds_status: 'active', items: [{ id: 'i1', kds_status: 'completed' }, { id: 'i2', kds_status: 'active' }] },
  { id: 'square:B', kds_status: 'completed', items: [{ id: 'j1', kds_status: 'completed' }] },
];
const status = (tickets, id) => tickets.find((x) => x.id === id).kds_status;
const itemStatus = (tickets, id, itemId) => tickets.find((x) => x.id === id).items.find((i) => i.id === itemId).kds_status;

test('a change shows at once and leaves the listing itself untouched', () => {
  const base = listing();
  const overlay = o.setOrder(o.emptyOverlay(), 'square:A', 'completed', 1);
  const shown = o.applyOverlay(base, overlay);
  assert.equal(status(shown, 'square:A'), 'completed');
  assert.equal(status(base, 'square:A'), 'active');
  assert.equal(o.applyOverlay(base, o.emptyOverlay()), base, 'no overlay, same array');
});

test('a confirmed change stays until a listing requested after the confirmation arrives', () => {
  let overlay = o.setOrder(o.emptyOverlay(), 'square:A', 'completed', 1);
  overlay = o.settle(overlay, 4);
  assert.equal(overlay.orders.size, 1, 'unconfirmed: any listing may predate it');
  overlay = o.confirmOrder(overlay, 'square:A', 1, 5);
  assert.equal(o.settle(overlay, 5).orders.size, 1, 'listing 5 was requested before the confirmation');
  assert.equal(o.settle(overlay, 6).orders.size, 0, 'listing 6 reflects it');
});

test('a failed call rolls back only its own change', () => {
  let overlay = o.setOrder(o.emptyOverlay(), 'square:A', 'completed', 1);
  overlay = o.setOrder(overlay, 'square:A', 'active', 2);
  assert.equal(o.dropOrder(overlay, 'square:A', 1).orders.get('square:A').seq, 2, 'the older failure keeps the newer change');
  assert.equal(o.dropOrder(overlay, 'square:A', 2).orders.size, 0);
  let items = o.setItem(o.emptyOverlay(), 'square:A', 'i2', 'completed', 3);
  items = o.dropItem(items, 'square:A', 'i2', 3);
  assert.equal(itemStatus(o.applyOverlay(listing(), items), 'square:A', 'i2'), 'active');
});

test('a recall shows every item active again, later marks still count', () => {
  let overlay = o.setItem(o.emptyOverlay(), 'square:B', 'j1', 'completed', 1);
  overlay = o.setOrder(overlay, 'square:B', 'active', 2, { clearItems: true });
  let shown = o.applyOverlay(listing(), overlay);
  assert.equal(status(shown, 'square:B'), 'active');
  assert.equal(itemStatus(shown, 'square:B', 'j1'), 'active');
  overlay = o.setItem(overlay, 'square:B', 'j1', 'completed', 3);
  shown = o.applyOverlay(listing(), overlay);
  assert.equal(itemStatus(shown, 'square:B', 'j1'), 'completed');
});

test('undoing a bump keeps the item marks', () => {
  const overlay = o.setOrder(o.emptyOverlay(), 'square:A', 'active', 1);
  assert.equal(itemStatus(o.applyOverlay(listing(), overlay), 'square:A', 'i1'), 'completed');
});
