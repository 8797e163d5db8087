// What a ticket says of Square being told the order is ready, the feed's
// square-ready event, and the connections page's request to reconnect.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { readyWords } = await asset('ticket-card.js');
const { applyEvent } = await asset('events.js');
const { readyNotice } = await asset('connections.js');

test('a ticket says when the guest was told, or why Square refused', () => {
  const at = new Date(2027, 0, 3, 12, 3, 40).toISOString();
  const cases = [
    [{ status: 'sent', reason: null, at }, 'Guest told 12:03'],
    [{ status: 'failed', reason: 'VERSION_MISMATCH: stale', at }, 'Square refused: VERSION_MISMATCH: stale'],
    [{ status: 'failed', reason: 'no_permission', at }, 'Square refused: no permission, reconnect Square'],
    [{ status: 'waiting', reason: null, at }, null],
    [{ status: 'skipped', reason: 'no_version', at }, null],
    [undefined, null],
  ];
  for (const [ready, words] of cases) assert.equal(readyWords(ready), words, JSON.stringify(ready));
});

test('the square-ready event changes only its ticket and only that member', () => {
  const listing = { orders: [{ id: 'square:a', kds_status: 'completed' }, { id: 'square:b', kds_status: 'active' }] };
  const told = { status: 'sent', reason: null, at: '2027-01-03T12:03:00Z' };
  const next = applyEvent(listing, 'square-ready', { order_id: 'square:a', square_ready: told });
  assert.deepEqual(next.orders[0], { id: 'square:a', kds_status: 'completed', square_ready: told });
  assert.equal(next.orders[1], listing.orders[1]);
  assert.equal(applyEvent(listing, 'square-ready', { order_id: 'square:x', square_ready: told }), listing);
});

test('the connections page asks for a reconnection only when the token may not write', () => {
  const ask = 'Reconnect Square to let Mirevo tell guests their order is ready';
  assert.equal(readyNotice({ connected: true, orders_write: false }, null), ask);
  assert.equal(readyNotice({ connected: false }, { write_problem: ask }), ask);
  assert.equal(readyNotice({ connected: true }, { source: 'connection' }), null);
  assert.equal(readyNotice(null, null), null);
});
