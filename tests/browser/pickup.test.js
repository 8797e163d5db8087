// The guests' pickup screen against the real program and the Square fake:
// a bump in the kitchen moves the guest's name to Ready with a chime and a
// highlight, and a handoff takes it away; the board's Completed view offers
// Handed over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONFIGURED, recallAll, service, ticketsKept } from './support/stack.js';
import { countChimeTones, openPage, screenshot, skipWithout, useSuite } from './support/browser.js';

const ROUTES = ['GET /kds/pickup', 'POST /kds/handoff', 'POST /kds/complete', 'POST /kds/recall', 'GET /kds/orders'];
const GUEST = 'Alex Chen'; // the guest of the fake's pickup order WEB-10482

const suite = useSuite({ env: CONFIGURED });

async function guestId() {
  for (const ticket of (await ticketsKept()).values()) {
    if (ticket.recipient_name === GUEST) return ticket.id;
  }
  return assert.fail(`no ticket of ${GUEST}`);
}

const names = (page, column) => page.locator(`.pickup-${column} .pickup-name`).allTextContents();

test('a bump moves the guest\'s name to Ready with its chime, and a handoff takes it away', async (t) => {
  if (skipWithout(t, suite.routes, ...ROUTES)) return;
  await recallAll();
  const id = await guestId();
  const page = await openPage(suite.browser, { initScript: countChimeTones });
  await page.goto('/pickup');
  await page.locator('.pickup-preparing .pickup-name', { hasText: GUEST }).waitFor();
  await page.waitForFunction(() => document.querySelector('.pickup').dataset.live === 'true');
  assert.ok(await page.locator('.pickup-sound').isVisible(), 'asks for the tap that unlocks sound');
  await page.mouse.click(640, 400);
  await page.locator('.pickup-sound').waitFor({ state: 'hidden' });
  assert.deepEqual(await names(page, 'ready'), []);
  // Nothing but names: no item, amount or note of the fake's orders shows.
  assert.doesNotMatch(await page.locator('.pickup').textContent(), /Brisket|Cornbread|\$|×/);

  assert.equal((await service('POST', '/kds/complete', { order_id: id })).status, 200);
  const turned = page.locator('.pickup-ready .pickup-name.is-new', { hasText: GUEST });
  await turned.waitFor({ timeout: 5000 });
  assert.ok(!(await names(page, 'preparing')).includes(GUEST));
  await page.waitForFunction(() => document.querySelector('.pickup').dataset.chimes === '1');
  assert.ok(await page.evaluate(() => window.chimeTones) > 0, 'the chime sounded');
  await screenshot(page, 'pickup-ready');

  assert.equal((await service('POST', '/kds/handoff', { order_id: id })).status, 200);
  await page.locator('.pickup-name', { hasText: GUEST }).waitFor({ state: 'detached', timeout: 5000 });
  assert.equal(await page.evaluate(() => document.querySelector('.pickup').dataset.chimes), '1', 'one chime');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the Completed view hands a ready ticket over', async (t) => {
  if (skipWithout(t, suite.routes, ...ROUTES)) return;
  await recallAll();
  const id = await guestId();
  await service('POST', '/kds/complete', { order_id: id });
  const page = await openPage(suite.browser);
  await page.goto('/kds');
  await page.locator('.ticket').first().waitFor();
  await page.locator('[data-action="completed"]').click();
  const card = page.locator(`.ticket[data-id="${id}"]`);
  await card.locator('.btn-handoff').click();
  await card.locator('.btn-handoff').waitFor({ state: 'hidden' });
  const board = (await service('GET', '/kds/pickup')).body;
  assert.ok(!board.ready.some((e) => e.id === id), JSON.stringify(board));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the settings page keeps the minutes a name stays Ready, for every pickup screen', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/pickup-settings', 'PUT /kds/pickup-settings')) return;
  const page = await openPage(suite.browser);
  await page.goto('/settings');
  const card = page.locator('form[aria-label="Pickup screen"]');
  const minutes = card.locator('input[name="ready_minutes"]');
  await page.waitForFunction(() => document.querySelector('input[name="ready_minutes"]')?.value !== '');
  assert.equal(await minutes.inputValue(), '10');
  await minutes.fill('15');
  await card.locator('button[type="submit"]').click();
  await card.locator('.notice-ok').waitFor();
  assert.equal((await service('GET', '/kds/pickup-settings')).body.ready_minutes, 15);
  await page.reload();
  await page.waitForFunction(() => document.querySelector('input[name="ready_minutes"]')?.value === '15');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
