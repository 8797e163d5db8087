// Stations and expo, on screens of their own as the kitchen's tablets are:
// a grill screen sees only the grill's lines and finishes its part, the
// bar never sees the burger, the expo sees each station's check come in
// and completes the ticket once all are ready; the settings page keeps the
// stations and shows a refusal beside its field. And the figure: a station
// finish on one screen to its check on the expo's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONFIGURED, service, ticketsKept } from './support/stack.js';
import { cardsStill, figure, openPage, screenshot, skipWithout, useSuite } from './support/browser.js';
import { squareOrder } from './support/orders.js';

const NEEDED = ['GET /kds/events', 'GET /kds/stations', 'PUT /kds/stations', 'POST /kds/station-done'];
const suite = useSuite({ env: CONFIGURED });

const KITCHEN = {
  stations: [
    { id: 'grill', name: 'Grill', rules: [{ match: 'name', value: '*burger*' }] },
    { id: 'bar', name: 'Bar', rules: [{ match: 'name', value: '*latte*' }] },
  ],
  unrouted: 'all',
  auto_complete: false,
};

const ticketOf = (page, id) => page.locator(`.ticket[data-id="${id}"]`);
const squareId = (order) => `square:${order.id}`;
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

// A screen of the kitchen working as `station`, live on the feed.
async function stationBoard(station, options = {}) {
  const page = await openPage(suite.browser, options);
  await page.goto(station ? `/kds?station=${station}` : '/kds');
  await page.waitForFunction(() => document.querySelector('.board')?.dataset.feed === 'stream');
  await page.mouse.click(5, 795);
  return page;
}

async function withKitchen(orders, run) {
  suite.stack.relay.orders = orders;
  for (const ticket of (await ticketsKept()).values()) await service('POST', '/kds/recall', { order_id: ticket.id });
  const put = await service('PUT', '/kds/stations', KITCHEN);
  assert.equal(put.status, 200, JSON.stringify(put.body));
  try {
    await run();
  } finally {
    await service('PUT', '/kds/stations', { stations: [] });
    suite.stack.relay.orders = null;
  }
}

test('a grill screen finishes its part and the expo sees the check; the bar never sees the burger', async (t) => {
  if (skipWithout(t, suite.routes, ...NEEDED)) return;
  const both = squareOrder({ id: 'BOTHZY', ageSeconds: 60, name: 'BOTH-ONE', lines: [{ name: 'Cheeseburger', modifiers: ['No pickles'] }, { name: 'Iced Latte' }, { name: 'Napkins' }] });
  const burger = squareOrder({ id: 'BURGERZY', ageSeconds: 50, name: 'BURGER-ONE', lines: [{ name: 'Veggie Burger' }] });
  await withKitchen([burger, both], async () => {
    const grill = await stationBoard('grill');
    const bar = await stationBoard('bar');
    const expo = await stationBoard('expo', { screen: 'desktop-1080p' });
    await ticketOf(grill, squareId(both)).waitFor();
    await ticketOf(expo, squareId(both)).waitFor();
    await ticketOf(bar, squareId(both)).waitFor();

    assert.equal(await grill.locator('.head-station').textContent(), 'GRILL', 'the screen says whose lines these are');
    assert.deepEqual(await ticketOf(grill, squareId(both)).locator('.item-name').allTextContents(), ['Cheeseburger', 'Napkins'], 'only the grill\'s lines');
    assert.deepEqual(await ticketOf(grill, squareId(both)).locator('.item-station').allTextContents(), ['UNROUTED'], 'the line no rule routes is marked');
    assert.equal(await ticketOf(grill, squareId(burger)).count(), 1);
    assert.deepEqual(await ticketOf(bar, squareId(both)).locator('.item-name').allTextContents(), ['Iced Latte', 'Napkins']);
    assert.equal(await ticketOf(bar, squareId(burger)).count(), 0, 'a burger-only ticket is not on the bar');
    assert.doesNotMatch(await bar.locator('.grid').textContent(), /burger/i, 'the bar never sees the burger');

    const checks = () => ticketOf(expo, squareId(both)).locator('.station-check').allTextContents();
    assert.deepEqual(await checks(), ['GRILL …', 'BAR …']);
    assert.deepEqual(await ticketOf(expo, squareId(both)).locator('.item-name').allTextContents(), ['Cheeseburger', 'Iced Latte', 'Napkins'], 'the expo sees every line');

    await ticketOf(grill, squareId(both)).locator('.btn-bump').click();
    await ticketOf(grill, squareId(both)).waitFor({ state: 'detached' });
    await expo.locator(`.ticket[data-id="${squareId(both)}"] .station-check.is-done[data-station="grill"]`).waitFor({ timeout: 5000 });
    const [grillCheck, barCheck] = await checks();
    assert.match(grillCheck, /^GRILL ✓ \d{1,2}:\d{2}/, 'the grill\'s check with its time');
    assert.equal(barCheck, 'BAR …');
    const size = await ticketOf(expo, squareId(both)).locator('.station-check').first().evaluate((el) => Number.parseFloat(getComputedStyle(el).fontSize));
    assert.ok(size >= 36, `a check is read from 2 m: ${size}px`);
    assert.equal(await ticketOf(expo, squareId(both)).locator('.station-ready').isVisible(), false);
    assert.equal((await ticketsKept()).get(squareId(both)).kds_status, 'active', 'the ticket waits for the bar');

    await ticketOf(bar, squareId(both)).locator('.btn-bump').click();
    await ticketOf(expo, squareId(both)).locator('.station-ready', { hasText: 'ALL READY' }).waitFor({ timeout: 5000 });
    await screenshot(expo, 'stations-expo-ready');
    await ticketOf(expo, squareId(both)).locator('.btn-bump').click();
    await ticketOf(expo, squareId(both)).waitFor({ state: 'detached' });
    assert.equal((await ticketsKept()).get(squareId(both)).kds_status, 'completed', 'the expo\'s bump completes the ticket');

    // The address's choice is kept for the screen.
    await grill.goto('/kds');
    await ticketOf(grill, squareId(burger)).waitFor();
    assert.equal(await grill.locator('.head-station').textContent(), 'GRILL');
    for (const page of [grill, bar, expo]) {
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  });
});

test('a screen without a station shows every line as before, stations or not', async (t) => {
  if (skipWithout(t, suite.routes, ...NEEDED)) return;
  const both = squareOrder({ id: 'PLAINZY', ageSeconds: 60, name: 'PLAIN-ONE', lines: [{ name: 'Cheeseburger' }, { name: 'Iced Latte' }] });
  await withKitchen([both], async () => {
    const page = await stationBoard(null);
    await ticketOf(page, squareId(both)).waitFor();
    assert.deepEqual(await ticketOf(page, squareId(both)).locator('.item-name').allTextContents(), ['Cheeseburger', 'Iced Latte']);
    assert.equal(await page.locator('.station-check, .head-station:not([hidden])').count(), 0);
    await page.context().close();
  });
});

test('the settings card saves the stations, previews the routing and shows a refusal by its field', async (t) => {
  if (skipWithout(t, suite.routes, ...NEEDED)) return;
  const order = squareOrder({ id: 'SETZY', ageSeconds: 60, name: 'SET-ONE', lines: [{ name: 'Set Cheeseburger' }, { name: 'Set Iced Latte' }] });
  suite.stack.relay.orders = [order];
  const page = await openPage(suite.browser, { screen: 'desktop-1080p' });
  try {
    await service('PUT', '/kds/stations', { stations: [] });
    await page.goto('/settings');
    const card = page.locator('form[aria-label="Stations"]');
    await card.waitFor();
    await card.locator('input[name="new-station"]').fill('Grill');
    await card.locator('button', { hasText: 'Add station' }).click();
    const grill = card.locator('fieldset[data-station="grill"]');
    await grill.locator('select[name="rule-kind-0"]').selectOption('name');
    await grill.locator('input.rule-value').fill('*burger*');
    await grill.locator('button', { hasText: 'Add rule' }).click();
    await grill.locator('.rule', { hasText: 'Name: *burger*' }).waitFor();
    await card.locator('[data-preview-station="grill"] li', { hasText: 'Set Cheeseburger' }).waitFor();
    // The service's own preview follows the page's, over the newest tickets
    // the kitchen has seen (the earlier tests' among them).
    await card.locator('[data-preview-from="service"]').waitFor();
    const previewed = await card.locator('[data-preview-station="grill"] li').allTextContents();
    assert.deepEqual(previewed.filter((l) => l.includes('Set ')), ['1× Set Cheeseburger', '1× Set Iced Latte (unrouted)'],
      'the preview, from the last tickets');
    await card.locator('button', { hasText: 'Save the stations for all screens' }).click();
    await card.locator('.notice-ok', { hasText: '1 station' }).waitFor();
    const kept = (await service('GET', '/kds/stations')).body;
    assert.deepEqual(kept.stations, [{ id: 'grill', name: 'Grill', rules: [{ match: 'name', value: '*burger*' }] }]);

    await grill.locator('input[name="station-name-0"]').fill('');
    await grill.locator('input[name="station-name-0"]').dispatchEvent('change');
    await card.locator('button', { hasText: 'Save the stations for all screens' }).click();
    await card.locator('.notice-error', { hasText: 'Not saved (marked above): station 1, name:' }).waitFor();
    const problem = card.locator('.field-error[data-loc="stations.0.name"]');
    await problem.waitFor();
    assert.ok((await problem.textContent()).length > 0, 'the service\'s reason beside the name');
    assert.equal((await service('GET', '/kds/stations')).body.stations[0].name, 'Grill', 'nothing written');
    await screenshot(page, 'settings-stations-refused');

    // This screen works as the grill once chosen here.
    await page.reload();
    await page.locator('select[name="station"] option[value="grill"]').waitFor({ state: 'attached' });
    await page.locator('select[name="station"]').selectOption('grill');
    await page.locator('button', { hasText: 'Save for this screen' }).click();
    await page.goto('/kds');
    await page.locator('.head-station', { hasText: 'GRILL' }).waitFor();
    await ticketOf(page, squareId(order)).waitFor();
    assert.deepEqual(await ticketOf(page, squareId(order)).locator('.item-name').allTextContents(), ['Set Cheeseburger', 'Set Iced Latte'],
      'the only station gets the unrouted line too');
    assert.deepEqual(await ticketOf(page, squareId(order)).locator('.item-station').allTextContents(), ['UNROUTED']);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
    await service('PUT', '/kds/stations', { stations: [] });
    suite.stack.relay.orders = null;
  }
});

test('figures: a station finish on screen A to its check on the expo screen B', async (t) => {
  if (skipWithout(t, suite.routes, ...NEEDED)) return;
  const orders = Array.from({ length: 20 }, (_, i) => squareOrder({
    id: `FIGZY${String(i).padStart(2, '0')}`, ageSeconds: 300 - i * 10, name: `FIG-${i}`, lines: [{ name: 'Cheeseburger' }, { name: 'Iced Latte' }],
  })).reverse();
  await withKitchen(orders, async () => {
    const a = await stationBoard('grill', { screen: 'desktop-1080p' });
    const b = await stationBoard('expo', { screen: 'desktop-1080p' });
    await a.locator('.ticket').first().waitFor();
    await b.locator('.ticket').first().waitFor();
    await a.evaluate(() => {
      window.tappedAt = null;
      document.addEventListener('pointerdown', () => { window.tappedAt = Date.now(); }, { capture: true });
    });
    const times = [];
    for (let i = 0; i < orders.length; i += 1) {
      const id = await a.locator('.ticket').first().getAttribute('data-id');
      const checked = b.evaluate((wanted) => new Promise((resolve) => {
        const check = () => document.querySelector(`.ticket[data-id="${wanted}"] .station-check.is-done[data-station="grill"]`) && (resolve(Date.now()), true);
        if (check()) return;
        setTimeout(() => resolve(null), 5000);
        new MutationObserver((_, observer) => { if (check()) observer.disconnect(); }).observe(document.body, { childList: true, subtree: true });
      }), id);
      await ticketOf(a, id).locator('.btn-bump').click();
      const at = await checked;
      assert.ok(at !== null, `the grill's check on ${id} reached the expo`);
      times.push(at - (await a.evaluate(() => window.tappedAt)));
      // The expo sends it on, so the next one is on its first page.
      await service('POST', '/kds/complete', { order_id: id });
      // The next card slid under the finger: it takes taps once still.
      await cardsStill(a);
    }
    const p50 = percentile(times, 50);
    const p99 = percentile(times, 99);
    figure(t, `station finish on screen A to its check on the expo screen B (browser), p50 / p99: ${p50} ms / ${p99} ms (${times.length} finishes; goal p50 <= 150 ms)`);
    assert.ok(p50 < 1500, `the check comes through the stream, not a poll: ${times.join(', ')} ms`);
    assert.deepEqual([a.errors, b.errors], [[], []]);
    await a.context().close();
    await b.context().close();
  });
});
