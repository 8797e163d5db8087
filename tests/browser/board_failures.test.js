// The board never fails silently: not connected, Square refusing, Square not
// answering, and the kitchen service itself gone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { CONFIGURED, REPO } from './support/stack.js';
import { openPage, screenshot, skipWithout, useSuite } from './support/browser.js';

const suite = useSuite({ env: CONFIGURED });

const boardData = (page, key) => page.evaluate((k) => document.querySelector('.board').dataset[k], key);

test('without Square credentials the board says so and leads to the connections page', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  await suite.stack.restart({ SQUARE_ENVIRONMENT: 'sandbox' });
  try {
    const page = await openPage(suite.browser);
    await page.goto('/kds');
    const panel = page.locator('.panel-not-connected');
    await panel.waitFor();
    assert.match(await panel.textContent(), /Square is not connected and SQUARE_ACCESS_TOKEN is not configured\./);
    await screenshot(page, 'board-not-connected');
    assert.equal(await page.locator('.ticket').count(), 0);
    await panel.locator('a', { hasText: 'Open Connections' }).click();
    await page.waitForURL('**/connections');
    await page.locator('.conn-state').waitFor();
    await page.context().close();
  } finally {
    await suite.stack.restart(CONFIGURED);
  }
});

test('Square refusing the order search is shown in words, tickets stay', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  const page = await openPage(suite.browser);
  await page.goto('/kds');
  await page.locator('.ticket').first().waitFor();
  const body = await readFile(path.join(REPO, 'tests/data/square/error-unauthorized.json'), 'utf8');
  suite.stack.relay.ordersReply = { status: 401, body };
  try {
    const banner = page.locator('.banner-square');
    await banner.waitFor({ timeout: 10_000 });
    const text = await banner.textContent();
    assert.match(text, /Square refused the order request \(HTTP 401\)/);
    assert.match(text, /header of your request was incorrect or expired.*\(UNAUTHORIZED\)/);
    assert.match(text, /Reconnect Square/);
    assert.ok(await banner.locator('a[href="/connections"]').isVisible());
    assert.equal(await page.locator('.count-active .count-value').textContent(), '3', 'the last tickets stay on the board');
    await screenshot(page, 'board-square-refused');
  } finally {
    suite.stack.relay.ordersReply = null;
  }
  await page.locator('.banner-square').waitFor({ state: 'hidden', timeout: 40_000 });
  await page.context().close();
});

test('a stale banner once Square stops answering for more than 30 s, gone when it answers again', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  const page = await openPage(suite.browser);
  await page.clock.install();
  await page.goto('/kds');
  await page.locator('.ticket').first().waitFor();
  assert.equal(await boardData(page, 'stale'), 'false');
  suite.stack.fake.pause();
  try {
    await page.clock.runFor(25_000);
    assert.equal(await boardData(page, 'stale'), 'false', 'not yet: 25 s');
    await page.clock.runFor(7_000);
    const banner = page.locator('.banner-stale');
    await banner.waitFor();
    assert.match(await banner.textContent(), /No update for 0:3\d\. Tickets on screen may be out of date/);
    await screenshot(page, 'board-stale');
    assert.equal(await page.locator('.ticket').count(), 3);
  } finally {
    suite.stack.fake.resume();
  }
  await page.waitForFunction(() => document.querySelector('.board').dataset.stale === 'false', null, { timeout: 30_000, polling: 100 });
  assert.equal(await page.locator('.banner-stale').isVisible(), false);
  await page.context().close();
});

test('the kitchen service going away is shown at once, and the board recovers', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  const page = await openPage(suite.browser);
  await page.clock.install();
  await page.goto('/kds');
  await page.locator('.ticket').first().waitFor();
  await suite.stack.stopProgram();
  try {
    await page.clock.runFor(3_500);
    const banner = page.locator('.banner-stale');
    await banner.waitFor({ timeout: 10_000 });
    assert.match(await banner.textContent(), /kitchen service cannot be reached/);
  } finally {
    await suite.stack.restart();
  }
  for (let i = 0; i < 20 && (await boardData(page, 'stale')) === 'true'; i += 1) {
    await page.clock.runFor(5_000);
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(await boardData(page, 'stale'), 'false');
  assert.equal(await page.locator('.ticket').count(), 3);
  await page.context().close();
});
