// The board against the real program and the Square fake's orders: what
// the kitchen taps must land in the state the service keeps, and must show
// at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONFIGURED, service, ticketsKept } from './support/stack.js';
import { cardsStill, countChimeTones, openPage, screenshot, skipWithout, useSuite } from './support/browser.js';
import { menuOrders } from './support/orders.js';

const KDS = ['GET /kds/orders', 'POST /kds/complete', 'POST /kds/recall', 'POST /kds/status', 'POST /kds/item-status'];
// The fake's open orders, oldest first, by the names the service gives them,
// and their titles on the board: the guest's name where there is no ticket name.
const FAKE_TICKETS = ['Table 7', 'WEB-10482', 'Rt5Y'];
const FAKE_TITLES = ['Table 7', 'Alex Chen', 'Jaiden Urie'];

const suite = useSuite({ env: CONFIGURED });

async function board(options) {
  const page = await openPage(suite.browser, options);
  await page.goto('/kds');
  await page.locator('.ticket').first().waitFor();
  return page;
}

// Waits until the service keeps the ticket in the given state.
async function keptAs(id, wanted) {
  const ok = typeof wanted === 'function' ? wanted : (ticket) => ticket.kds_status === wanted;
  let ticket;
  for (let i = 0; i < 60; i += 1) {
    ticket = (await ticketsKept()).get(id);
    if (ticket && ok(ticket)) return ticket;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${id} is not kept as wanted: ${JSON.stringify(ticket)}`);
}

// A ticket by its title or by the receipt code beside it.
const card = (page, name) => page.locator('.ticket', { has: page.locator('.ticket-name, .ticket-code', { hasText: new RegExp(`^${name}$`) }) });
const idOf = async (page, name) => card(page, name).getAttribute('data-id');

async function resetState() {
  for (const ticket of (await ticketsKept()).values()) {
    await service('POST', '/kds/recall', { order_id: ticket.id });
  }
}

test('the fake\'s orders appear as tickets, oldest first, with their items', async (t) => {
  if (skipWithout(t, suite.routes, ...KDS)) return;
  const page = await board();
  assert.deepEqual(await page.locator('.ticket-name').allTextContents(), FAKE_TITLES);
  assert.deepEqual(await page.locator('.ticket-code:not([hidden])').allTextContents(), FAKE_TICKETS.slice(1), 'the receipt code beside the guest\'s name');
  const brisket = card(page, 'WEB-10482');
  assert.match(await brisket.locator('.badge').textContent(), /PICK UP/);
  const weighed = brisket.locator('.item', { hasText: 'Smoked Brisket' });
  assert.match(await weighed.locator('.qty').textContent(), /1\.5/, 'the exact amount sold by weight');
  assert.match(await brisket.locator('.item', { hasText: 'Cornbread' }).locator('.qty').textContent(), /^2×$/);
  assert.match(await brisket.locator('.ticket-total').textContent(), /\$33\.00/);
  assert.match(await card(page, 'Table 7').textContent(), /\+ Well/, 'modifiers are shown');
  assert.equal(await page.locator('.count-active .count-value').textContent(), '3');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('bump, undo and recall from the completed view reach the service', async (t) => {
  if (skipWithout(t, suite.routes, ...KDS)) return;
  await resetState();
  const page = await board();
  const id = await idOf(page, 'WEB-10482');
  await card(page, 'WEB-10482').locator('.item', { hasText: 'Cornbread' }).click();
  await card(page, 'WEB-10482').locator('.btn-bump').click();
  assert.equal(await card(page, 'WEB-10482').count(), 0, 'gone at once');
  await page.waitForFunction(() => document.querySelector('.count-done .count-value').textContent === '1');
  await keptAs(id, 'completed');

  await page.locator('.btn-undo').click();
  await card(page, 'WEB-10482').waitFor();
  await page.locator('.btn-undo').waitFor({ state: 'hidden' });
  const undone = await keptAs(id, 'active');
  assert.equal(undone.items.find((i) => i.name === 'Cornbread').kds_status, 'completed', 'undo keeps the item marks');
  assert.equal(await card(page, 'WEB-10482').locator('.item.is-done').count(), 1);

  // The undo moved the cards: a tap waits until they are still.
  await cardsStill(page);
  await card(page, 'Rt5Y').locator('.btn-bump').click();
  await page.locator('[data-action="completed"]').click();
  assert.deepEqual(await page.locator('.ticket-code:not([hidden])').allTextContents(), ['Rt5Y']);
  await screenshot(page, 'board-completed-view');
  assert.match(await card(page, 'Rt5Y').locator('.ticket-timer').textContent(), /^done 0:\d\d ago$/);
  assert.ok(await card(page, 'Rt5Y').locator('.ticket-timer').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'the time since the bump is not cut off');
  await card(page, 'Rt5Y').locator('.btn-recall').click();
  assert.equal(await page.locator('.ticket').count(), 0, 'recalled at once');
  await page.locator('[data-action="completed"]').click();
  await card(page, 'Rt5Y').waitFor();
  await keptAs(await idOf(page, 'Rt5Y'), 'active');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('item marks toggle, strike through and are kept by the service', async (t) => {
  if (skipWithout(t, suite.routes, ...KDS)) return;
  await resetState();
  const page = await board();
  const id = await idOf(page, 'Table 7');
  const steak = card(page, 'Table 7').locator('.item', { hasText: 'New York Steak' });
  await steak.click();
  assert.equal(await steak.getAttribute('aria-pressed'), 'true');
  assert.match(await steak.locator('.item-name').evaluate((el) => getComputedStyle(el).textDecorationLine), /line-through/);
  const steakKept = (ticket) => ticket.items.find((i) => i.name === 'New York Steak').kds_status;
  await keptAs(id, (ticket) => steakKept(ticket) === 'completed');
  await steak.click();
  assert.equal(await steak.getAttribute('aria-pressed'), 'false');
  await keptAs(id, (ticket) => steakKept(ticket) === 'active');
  await page.context().close();
});

test('a failed action rolls back with a message, and the service keeps its state', async (t) => {
  if (skipWithout(t, suite.routes, ...KDS)) return;
  await resetState();
  const page = await board();
  const id = await idOf(page, 'Table 7');
  await page.route('**/kds/complete', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'Internal Server Error' }));
  await card(page, 'Table 7').locator('.btn-bump').click();
  const toast = page.locator('.toast-error').last();
  await toast.waitFor();
  assert.match(await toast.textContent(), /Bumping Table 7 did not go through.*Internal Server Error.*undone/);
  await card(page, 'Table 7').waitFor();
  assert.equal(await page.locator('.btn-undo').isVisible(), false, 'nothing to undo');
  // Back in its place, the card moved under the finger: taps wait.
  await cardsStill(page);

  await page.route('**/kds/item-status', (route) => route.fulfill({ status: 422, contentType: 'application/json', body: JSON.stringify({ detail: [{ loc: ['body', 'item_id'], msg: 'unknown item' }] }) }));
  const salad = card(page, 'Table 7').locator('.item', { hasText: 'Caesar Salad' });
  await salad.click();
  await page.locator('.toast-error', { hasText: 'Marking Caesar Salad done' }).waitFor();
  assert.match(await page.locator('.toast-error').last().textContent(), /refused this: item_id: unknown item/);
  assert.equal(await salad.getAttribute('aria-pressed'), 'false', 'the mark is rolled back');
  const kept = (await ticketsKept()).get(id);
  assert.equal(kept.kds_status, 'active');
  assert.ok(kept.items.every((i) => i.kds_status === 'active'));

  // A service that cannot be reached refuses nothing: the mark waits, shown
  // as not sent, and goes out once the service answers.
  await page.route('**/kds/item-status', (route) => route.abort('connectionrefused'));
  await salad.click();
  await card(page, 'Table 7').locator('.ticket-unsent').waitFor();
  assert.equal(await salad.getAttribute('aria-pressed'), 'true', 'kept, not rolled back');
  await page.unroute('**/kds/item-status');
  await card(page, 'Table 7').locator('.ticket-unsent').waitFor({ state: 'hidden', timeout: 10_000 });
  assert.equal((await ticketsKept()).get(id).items.find((i) => i.name === 'Caesar Salad').kds_status, 'completed');
  await page.context().close();
});

test('keyboard and bump bar: number keys select, Enter bumps, U undoes', async (t) => {
  if (skipWithout(t, suite.routes, ...KDS)) return;
  await resetState();
  const page = await board();
  const id = await idOf(page, 'WEB-10482');
  assert.equal(await card(page, 'WEB-10482').locator('.ticket-key').textContent(), '2');
  await page.keyboard.press('2');
  assert.equal(await card(page, 'WEB-10482').getAttribute('aria-current'), 'true');
  await page.keyboard.press('Enter');
  assert.equal(await card(page, 'WEB-10482').count(), 0);
  assert.equal(await card(page, 'Rt5Y').getAttribute('aria-current'), 'true', 'the next ticket takes the selection');
  await keptAs(id, 'completed');
  await page.keyboard.press('u');
  await card(page, 'WEB-10482').waitFor();
  await keptAs(id, 'active');
  const table = await idOf(page, 'Table 7');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await card(page, 'Table 7').getAttribute('aria-current'), 'true');
  await page.waitForTimeout(800); // a bump locks the bump keys for 800 ms
  await page.keyboard.press(' ');
  await keptAs(table, 'completed');
  await page.keyboard.press('?');
  assert.ok(await page.locator('.overlay[role="dialog"]').isVisible(), 'the help overlay');
  assert.match(await page.locator('.overlay').textContent(), /Enter or Space/);
  await screenshot(page, 'board-help');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.overlay').isVisible(), false);
  await page.context().close();
});

test('the all-day panel sums what is left to make, and the filter narrows the board', async (t) => {
  if (skipWithout(t, suite.routes, ...KDS)) return;
  suite.stack.relay.orders = menuOrders(10);
  try {
    // The fake's own orders leave the board first.
    await suite.stack.relay.settled();
    await resetState();
    const page = await board();
    const listing = (await service('GET', '/kds/orders?first=100')).body.orders;
    const expected = new Map();
    for (const ticket of listing) {
      for (const item of ticket.items) {
        const key = item.variant_title ? `${item.name} · ${item.variant_title}` : item.name;
        expected.set(key, (expected.get(key) ?? 0) + Number(item.quantity_text ?? item.quantity));
      }
    }
    await page.locator('[data-action="allday"]').click();
    const shown = new Map();
    for (const row of await page.locator('.allday-row').all()) {
      shown.set(await row.getAttribute('data-item'), Number((await row.locator('.allday-qty').textContent()).replace(/[^\d.]/g, '')));
    }
    assert.deepEqual(shown, expected);
    await screenshot(page, 'board-all-day');

    const first = page.locator('.ticket').first();
    const firstItem = first.locator('.item').first();
    const key = await firstItem.evaluate((el) => {
      const name = el.querySelector('.item-name').textContent;
      const variant = el.querySelector('.item-variant')?.textContent;
      return variant ? `${name} · ${variant}` : name;
    });
    await firstItem.click();
    const after = Number((await page.locator(`.allday-row[data-item="${key}"] .allday-qty`).textContent().catch(() => '0')).replace(/[^\d.]/g, '') || 0);
    const quantity = Number((await firstItem.locator('.qty').textContent()).replace(/[^\d.]/g, ''));
    assert.equal(Number((expected.get(key) - quantity).toFixed(3)), after, 'a done item leaves the sums');
    await page.locator('.allday .btn-tool').click();

    for (const label of ['PICK UP', 'DELIVERY', 'FOR HERE']) {
      await page.locator(`.chip[data-filter="${label}"]`).click();
      const want = listing.filter((x) => x.fulfillment_method === label).length;
      assert.equal(await page.locator('.ticket').count(), want, label);
      assert.deepEqual(new Set(await page.locator('.ticket .badge').allTextContents()), new Set(want ? [label] : []), label);
      assert.equal(await page.locator(`.chip[data-filter="${label}"] .chip-count`).textContent(), String(want));
    }
    await page.reload();
    await page.locator('.ticket').first().waitFor();
    assert.equal(await page.locator('.chip[aria-pressed="true"]').getAttribute('data-filter'), 'FOR HERE', 'the station filter is kept');
    await page.locator('.chip[data-filter="ALL"]').click();
    assert.equal(await page.locator('.chip[data-filter="ALL"] .chip-count').textContent(), String(listing.length));
    await page.context().close();
  } finally {
    suite.stack.relay.orders = null;
  }
});

test('a new order rings until someone touches the screen', async (t) => {
  if (skipWithout(t, suite.routes, ...KDS)) return;
  const orders = menuOrders(3);
  suite.stack.relay.orders = orders.slice(1);
  await suite.stack.relay.settled();
  try {
    const page = await board({ initScript: countChimeTones });
    assert.ok(await page.locator('.banner-sound').isVisible(), 'asks for the tap that unlocks sound');
    await page.mouse.click(640, 790);
    await page.locator('.banner-sound').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.querySelector('.board').dataset.alert), 'idle');
    suite.stack.relay.orders = orders;
    await page.waitForFunction(() => document.querySelector('.board').dataset.alert === 'ringing', null, { timeout: 10_000 });
    await page.locator('.ticket.is-new').waitFor();
    const first = await page.evaluate(() => window.chimeTones);
    assert.ok(first > 0, 'the chime played');
    await page.waitForFunction((n) => window.chimeTones > n, first, { timeout: 8000 });
    await page.mouse.click(640, 790);
    assert.equal(await page.evaluate(() => document.querySelector('.board').dataset.alert), 'idle');
    assert.equal(await page.locator('.ticket.is-new').count(), 0);

    await page.locator('[data-action="sound"]').click();
    assert.equal(await page.locator('[data-action="sound"]').getAttribute('aria-pressed'), 'false', 'muted');
    await page.reload();
    await page.locator('.ticket').first().waitFor();
    assert.equal(await page.locator('[data-action="sound"]').getAttribute('aria-pressed'), 'false', 'mute is kept');
    await page.context().close();
  } finally {
    suite.stack.relay.orders = null;
  }
});

test('the Point of Sale settings are asked for only when a payment is about to be taken', async (t) => {
  if (skipWithout(t, suite.routes, ...KDS, 'GET /square/pos-config')) return;
  assert.equal((await service('GET', '/square/pos-config')).status, 404, 'no connection stored');
  for (const userAgent of [undefined, 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148 Safari/604.1']) {
    const page = await openPage(suite.browser, { userAgent });
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/square/pos-config')) asked.push(r.url()); });
    await page.goto('/kds');
    await page.locator('.ticket').first().waitFor();
    await page.waitForTimeout(500);
    assert.deepEqual(asked, [], 'not on a plain load');
    if (userAgent) {
      // On a device that runs Point of Sale the button is there; without a
      // configuration a tap says why no payment starts.
      await page.locator('.btn-charge:visible').first().click();
      await page.locator('.toast-info', { hasText: 'Square Point of Sale payments are not set up' }).waitFor();
      assert.equal(asked.length, 1);
      assert.equal(page.url().endsWith('/kds'), true);
    } else {
      assert.equal(await page.locator('.btn-charge:visible').count(), 0, 'no charge where Point of Sale cannot run');
    }
    await page.context().close();
  }
});
