// The settings page (display settings saved by the service and applied on
// the board; this screen's timer thresholds) and the payment result page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { CONFIGURED, REPO, service } from './support/stack.js';
import { openPage, screenshot, skipWithout, useSuite } from './support/browser.js';
import { agedOrders } from './support/orders.js';

const suite = useSuite({ env: CONFIGURED });

test('display settings: live preview with its contrast, saved by the service, applied on the board', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds-settings', 'PUT /kds-settings')) return;
  const page = await openPage(suite.browser);
  await page.goto('/settings');
  const brand = page.locator('input[name="brand"]');
  await page.waitForFunction(() => document.querySelector('input[name="brand"]').value === 'KDS');
  assert.match(await page.locator('[data-ratio-for="primary_color"]').textContent(), /^Black text on #FF2EA6: 6\.\d:1, below 7:1: the board shows it as #[0-9A-F]{6}/);
  assert.match(await page.locator('[data-ratio-for="accent_color"]').textContent(), /White text on #111118: 18\.\d:1, meets 7:1/);

  await brand.fill("  Joe's Grill ");
  await page.locator('input[name="title"]').fill('LINE 1');
  await page.locator('input[name="primary_color"]').fill('#0044cc');
  assert.equal(await page.locator('.preview .brand').textContent(), "Joe's Grill", 'the preview follows the typing');
  const previewText = await page.locator('.preview .brand').evaluate((el) => getComputedStyle(el).color);
  assert.equal(previewText, 'rgb(255, 255, 255)', 'white reads best on #0044CC');
  assert.match(await page.locator('[data-ratio-for="primary_color"]').textContent(), /^White text on #0044CC: \d+\.\d:1, meets 7:1\.$/);
  await screenshot(page, 'settings');
  await page.locator('button', { hasText: 'Save for all screens' }).click();
  await page.locator('.notice-ok', { hasText: 'Saved' }).waitFor();
  assert.equal(await brand.inputValue(), "Joe's Grill", 'the form shows what the service saved');
  assert.equal(await page.locator('input[name="primary_color"]').inputValue(), '#0044CC');
  const kept = (await service('GET', '/kds-settings')).body;
  assert.deepEqual(kept, { ok: true, brand: "Joe's Grill", title: 'LINE 1', primary_color: '#0044CC', accent_color: '#111118' });

  await page.locator('input[name="accent_color"]').fill('#12');
  await page.locator('button', { hasText: 'Save for all screens' }).click();
  await page.locator('.notice-error', { hasText: 'Header colour' }).waitFor();
  assert.equal((await service('GET', '/kds-settings')).body.accent_color, '#111118', 'nothing sent');

  await page.goto('/kds');
  await page.waitForFunction(() => document.querySelector('.brand')?.textContent === "Joe's Grill");
  assert.equal(await page.locator('.board .title').textContent(), 'LINE 1');
  assert.equal(await page.locator('.board .brand').evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(0, 68, 204)');
  assert.match(await page.title(), /LINE 1/);
  await service('PUT', '/kds-settings', {});
  await page.context().close();
});

test('timer thresholds are kept for the kitchen and colour the board', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  suite.stack.relay.orders = agedOrders();
  try {
    const page = await openPage(suite.browser);
    await page.goto('/settings');
    await page.locator('input[name="warn_minutes"]').fill('3');
    await page.locator('input[name="late_minutes"]').fill('2');
    await page.locator('button', { hasText: 'Save the timers for all screens' }).click();
    await page.locator('.notice-error', { hasText: 'Red after' }).waitFor();
    await page.locator('input[name="warn_minutes"]').fill('1');
    await page.locator('button', { hasText: 'Save the timers for all screens' }).click();
    await page.locator('.notice-ok', { hasText: 'amber after 1 min, red after 2 min' }).waitFor();

    await page.goto('/kds');
    await page.locator('.ticket').first().waitFor();
    const level = (name) => page.locator('.ticket', { hasText: name }).evaluate((el) => [...el.classList].find((c) => c.startsWith('level-')));
    assert.equal(await level('LATE-ONE'), 'level-late');
    assert.equal(await level('WARN-ONE'), 'level-warn');
    assert.equal(await level('OK-ONE'), 'level-ok');
    assert.equal(await page.locator('.ticket', { hasText: 'LATE-ONE' }).locator('.ticket-level').textContent(), 'LATE', 'not by colour alone');
    await page.context().close();
  } finally {
    await service('PUT', '/kds/board-settings', {});
    suite.stack.relay.orders = null;
  }
});

test('the payment result page, straight and through the service\'s callback', async (t) => {
  const page = await openPage(suite.browser);
  await page.goto('/square-payment-result?transaction_id=Tq8Nd3&client_transaction_id=C6B3');
  await page.locator('[data-outcome="completed"]').waitFor();
  assert.equal(await page.locator('.page-title').textContent(), 'Payment completed');
  assert.match(await page.locator('.result').textContent(), /Transaction IDTq8Nd3.*Client transaction IDC6B3/);
  await page.goto('/square-payment-result?square_error=payment_canceled');
  assert.equal(await page.locator('.page-title').textContent(), 'Payment not completed');
  assert.match(await page.locator('.result').textContent(), /cancelled in Square Point of Sale.*payment_canceled/);
  await page.locator('a', { hasText: 'Back to the board' }).click();
  await page.waitForURL('**/kds');

  if (skipWithout(t, suite.routes, 'GET /square/pos-callback')) return;
  for (const [fixture, outcome, shown] of [
    ['pos-callback-ok.json', 'completed', /Tq8Nd3Lw5Rx7Zc9Vb1Mn3Ks5HjZY.*C6B3E9A1-4F2D-4C7B-9E55-1D8A0F3B7C42/],
    ['pos-callback-error.json', 'failed', /cancelled.*payment_canceled/],
  ]) {
    const data = await readFile(path.join(REPO, 'tests/data/square', fixture), 'utf8');
    await page.goto(`/square/pos-callback?data=${encodeURIComponent(data)}`);
    await page.waitForURL(/\/square-payment-result/);
    await page.locator(`[data-outcome="${outcome}"]`).waitFor();
    assert.match(await page.locator('.result').textContent(), shown, fixture);
  }
  await page.goto('/square/pos-callback');
  await page.locator('[data-outcome="failed"]').waitFor();
  assert.match(await page.locator('.result').textContent(), /Android/);
  await screenshot(page, 'payment-result-missing-data');
  await page.context().close();
});
