// Telling Square the order is ready, seen on the board: a bump of a pickup
// order is written to Square after the grace, and the Completed view then
// says "Guest told" with the time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONFIGURED, service } from './support/stack.js';
import { openPage, skipWithout, useSuite } from './support/browser.js';
import { squareOrder } from './support/orders.js';

// A second of the grace lasts 10 ms here.
const suite = useSuite({ env: { ...CONFIGURED, MIREVO_TEST_READY_SECOND_MS: '10' } });

test('a bump shows "Guest told" on the Completed view once Square has the write', async (t) => {
  if (skipWithout(t, suite.routes, 'PUT /kds/square-sync', 'POST /kds/complete')) return;
  const order = squareOrder({
    id: 'READY01ZY', ageSeconds: 60, name: '#3001', lines: [{ name: 'Fries' }],
    fulfilment: { fulfillments: [{ uid: 'f1', type: 'PICKUP', state: 'PROPOSED' }] },
  });
  suite.stack.relay.orders = [order];
  try {
    const on = await service('PUT', '/kds/square-sync', { mark_ready: true, grace_seconds: 1 });
    assert.equal(on.status, 200);
    await suite.stack.relay.settled();
    const page = await openPage(suite.browser);
    await page.goto('/kds');
    await page.locator('.ticket[data-id="square:READY01ZY"]').waitFor();
    await page.locator('.btn-bump[data-ticket="square:READY01ZY"]').click();
    await page.locator('[data-action="completed"]').click();
    const told = page.locator('.ticket[data-id="square:READY01ZY"] .ticket-told');
    await told.waitFor({ timeout: 10000 });
    assert.match(await told.textContent(), /^Guest told \d\d:\d\d$/);
    assert.deepEqual(suite.stack.relay.writes.map((w) => `${w.uid}:${w.state}`), ['f1:RESERVED', 'f1:PREPARED']);
    await page.context().close();
  } finally {
    suite.stack.relay.orders = null;
  }
});
