// One kitchen, two screens: each page in a browser context of its own, as
// two tablets would be. What one screen does, and what happens to an order
// at Square, must show on both at once; the board settings are the
// kitchen's; a bump made while the service is away is kept and lands later.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { CONFIGURED, service, ticketsKept } from './support/stack.js';
import { cardsStill, figure, openPage, screenshot, skipWithout, useSuite } from './support/browser.js';
import { agedOrders, menuOrders, squareOrder } from './support/orders.js';

const STREAM = ['GET /kds/events', 'GET /kds/orders', 'POST /kds/complete'];
const suite = useSuite({ env: CONFIGURED });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ticketOf = (page, id) => page.locator(`.ticket[data-id="${id}"]`);
const squareId = (order) => `square:${order.id}`;

// Every kept ticket back to active, so each test starts from the same board.
async function resetState() {
  for (const ticket of (await ticketsKept()).values()) await service('POST', '/kds/recall', { order_id: ticket.id });
}

// A board that has its tickets and its live feed; a tap unlocks its sound.
async function liveBoard({ clock = false, ...options } = {}) {
  const page = await openPage(suite.browser, options);
  if (clock) await page.clock.install();
  await page.goto('/kds');
  await page.locator('.ticket').first().waitFor();
  await page.waitForFunction(() => document.querySelector('.board').dataset.feed === 'stream');
  await page.mouse.click(5, 795);
  // Tickets of an earlier test that leave move the rest: taps wait for them.
  await cardsStill(page);
  return page;
}

async function twoBoards(options) {
  return [await liveBoard(options), await liveBoard(options)];
}

// The same order, changed as Square changes one: a newer version and time.
function revised(order, change) {
  const at = new Date(Date.parse(order.updated_at) + 1000).toISOString();
  return { ...order, version: order.version + 1, updated_at: at, ...change(order) };
}

async function findFile(folder, name) {
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const at = path.join(folder, entry.name);
    if (entry.isFile() && entry.name === name) return at;
    if (entry.isDirectory()) {
      const found = await findFile(at, name);
      if (found) return found;
    }
  }
  return null;
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

test('figures: a bump on screen A is gone from screen B at once', async (t) => {
  if (skipWithout(t, suite.routes, ...STREAM)) return;
  const orders = menuOrders(22, { itemsPer: () => 1 });
  suite.stack.relay.orders = orders;
  await resetState();
  try {
    const [a, b] = await twoBoards({ screen: 'desktop-1080p' });
    // The time of the tap on A and of the card's leaving B, both by the
    // machine's clock, taken inside the pages.
    await a.evaluate(() => {
      window.tappedAt = null;
      document.addEventListener('pointerdown', () => { window.tappedAt = Date.now(); }, { capture: true });
    });
    const times = [];
    for (let i = 0; i < 20; i += 1) {
      const id = await a.locator('.ticket').first().getAttribute('data-id');
      const gone = b.evaluate((wanted) => new Promise((resolve) => {
        const check = () => !document.querySelector(`.ticket[data-id="${wanted}"]`) && (resolve(Date.now()), true);
        if (check()) return;
        new MutationObserver((_, observer) => { if (check()) observer.disconnect(); }).observe(document.body, { childList: true, subtree: true });
      }), id);
      await ticketOf(a, id).locator('.btn-bump').click();
      const goneAt = await gone;
      times.push(goneAt - (await a.evaluate(() => window.tappedAt)));
      // The next card slid under the finger: it takes taps once still.
      await cardsStill(a);
    }
    const p50 = percentile(times, 50);
    const p99 = percentile(times, 99);
    figure(t, `bump on screen A to gone on screen B (browser), p50 / p99: ${p50} ms / ${p99} ms (${times.length} bumps)`);
    assert.ok(p50 < 1500, `a bump reaches the other screen through the stream, not a poll: ${times.join(', ')} ms`);
    assert.deepEqual([a.errors, b.errors], [[], []]);

    // A new order at Square: from the search reply that first had it to its
    // card on both screens, the time the poll interval does not explain.
    const extra = squareOrder({ id: 'NEWSCREENSZY', ageSeconds: 5, name: 'NEW-ONE', lines: [{ name: 'Soup' }] });
    const late = [];
    for (let i = 0; i < 5; i += 1) {
      const order = { ...extra, id: `${extra.id}${i}`, reference_id: `NEW-${i}` };
      const id = squareId(order);
      const shown = [a, b].map((page) => page.evaluate((wanted) => new Promise((resolve) => {
        const check = () => document.querySelector(`.ticket[data-id="${wanted}"]`) && (resolve(Date.now()), true);
        if (check()) return;
        new MutationObserver((_, observer) => { if (check()) observer.disconnect(); }).observe(document.body, { childList: true, subtree: true });
      }), id));
      suite.stack.relay.orders = [order, ...suite.stack.relay.orders];
      const visible = Math.max(...(await Promise.all(shown)));
      const first = suite.stack.relay.served.find((s) => s.ids.includes(order.id));
      late.push(visible - first.at);
    }
    figure(t, `new Square order to visible on every screen, beyond the poll interval (browser, 2 screens): median ${percentile(late, 50)} ms, worst ${Math.max(...late)} ms (${late.join(', ')})`);
    await a.context().close();
    await b.context().close();
  } finally {
    suite.stack.relay.orders = null;
  }
});

test('an item added at Square shows CHANGED on both screens with its sound; a cancelled order shows VOID until a screen has seen it', async (t) => {
  if (skipWithout(t, suite.routes, ...STREAM, 'POST /kds/void-ack')) return;
  const now = Date.now();
  const soup = squareOrder({ id: 'SOUPZY', ageSeconds: 60, name: 'SOUP-ONE', lines: [{ name: 'Soup' }], now });
  const pie = squareOrder({ id: 'PIEZY', ageSeconds: 50, name: 'PIE-ONE', lines: [{ name: 'Pie' }], now });
  suite.stack.relay.orders = [pie, soup];
  await resetState();
  try {
    // A's clock can be run ahead: the VOID card outlasts any time on screen.
    const a = await liveBoard({ clock: true });
    const b = await liveBoard();
    const added = revised(soup, (o) => ({ line_items: [...o.line_items, { ...o.line_items[0], uid: 'SOUPZY-line-new', name: 'Bread' }] }));
    suite.stack.relay.orders = [pie, added];
    for (const page of [a, b]) {
      const card = ticketOf(page, squareId(soup));
      await page.locator(`.ticket[data-id="${squareId(soup)}"][data-mark="CHANGED"]`).waitFor({ timeout: 10_000 });
      assert.equal(await card.locator('.ticket-mark').textContent(), 'CHANGED');
      assert.deepEqual(await card.locator('li.is-marked .item-name').allTextContents(), ['Bread'], 'the added line is the one highlighted');
      assert.equal(await page.evaluate(() => document.querySelector('.board').dataset.lastSound), 'changed', 'its own sound');
    }
    await screenshot(a, 'screens-changed');

    // The mark goes once the ticket has been on screen for 10 s.
    await a.locator(`.ticket[data-id="${squareId(soup)}"]:not([data-mark])`).waitFor({ timeout: 15_000 });

    suite.stack.relay.orders = [revised(pie, () => ({ state: 'CANCELED' })), added];
    for (const page of [a, b]) {
      await page.locator(`.ticket[data-id="${squareId(pie)}"][data-mark="VOID"]`).waitFor({ timeout: 10_000 });
      const card = ticketOf(page, squareId(pie));
      assert.match(await card.locator('.ticket-name').evaluate((el) => getComputedStyle(el).textDecorationLine), /line-through/);
      assert.equal(await card.locator('.btn-bump').isVisible(), false, 'nothing to bump');
      assert.equal(await page.evaluate(() => document.querySelector('.board').dataset.lastSound), 'void');
    }
    await screenshot(b, 'screens-void');
    // Over a minute on A's clock, run ahead in steps while the stream goes on: it stays.
    for (let i = 0; i < 14; i += 1) {
      await a.clock.runFor(5000);
      await sleep(50);
    }
    assert.equal(await ticketOf(a, squareId(pie)).count(), 1, 'the VOID card waits to be seen');
    // The jump silenced A's stream past its limit; the card outlasts the
    // poll's board and comes back with the stream.
    await sleep(300);
    await a.waitForFunction(() => document.querySelector('.board').dataset.feed === 'stream', null, { timeout: 10_000 });
    assert.equal(await ticketOf(a, squareId(pie)).count(), 1, 'still there after the stream came back');
    // B reloaded: its VOID card is still there.
    await b.reload();
    await b.locator(`.ticket[data-id="${squareId(pie)}"][data-mark="VOID"]`).waitFor({ timeout: 10_000 });
    // Seen on B: it leaves B at once and A by the feed.
    await cardsStill(b);
    await ticketOf(b, squareId(pie)).locator('.btn-ack').click();
    await ticketOf(b, squareId(pie)).waitFor({ state: 'detached', timeout: 1000 });
    await ticketOf(a, squareId(pie)).waitFor({ state: 'detached', timeout: 5000 });
    assert.deepEqual([a.errors, b.errors], [[], []]);
    await b.context().close();
    await a.context().close();
  } finally {
    suite.stack.relay.orders = null;
  }
});

test('an item added after a bump brings the ticket back as ADDED on both screens, only the new line to make', async (t) => {
  if (skipWithout(t, suite.routes, ...STREAM)) return;
  const soup = squareOrder({ id: 'ADDZY', ageSeconds: 60, name: 'ADD-ONE', lines: [{ name: 'Soup' }, { name: 'Salad' }] });
  suite.stack.relay.orders = [soup];
  await suite.stack.relay.settled();
  await resetState();
  try {
    const [a, b] = await twoBoards();
    const id = squareId(soup);
    await ticketOf(a, id).locator('.btn-bump').click();
    await ticketOf(b, id).waitFor({ state: 'detached' });
    suite.stack.relay.orders = [revised(soup, (o) => ({ line_items: [...o.line_items, { ...o.line_items[0], uid: 'ADDZY-line-new', name: 'Bread' }] }))];
    const kept = (await ticketsKept()).get(id);
    assert.equal(kept?.kds_status, 'completed');
    for (const page of [a, b]) {
      await page.locator(`.ticket[data-id="${id}"][data-mark="ADDED"]`).waitFor({ timeout: 10_000 });
      const card = ticketOf(page, id);
      assert.equal(await card.locator('.ticket-mark').textContent(), 'ADDED');
      assert.deepEqual(await card.locator('li.is-marked .item-name').allTextContents(), ['Bread'], 'the new line to make');
      assert.deepEqual(await card.locator('.item.is-done .item-name').allTextContents(), ['Soup', 'Salad'], 'the earlier lines shown as done');
    }
    await screenshot(a, 'screens-added');
    await ticketOf(b, id).locator('.btn-bump').click();
    await ticketOf(a, id).waitFor({ state: 'detached' });
    assert.equal((await ticketsKept()).get(id).kds_status, 'completed', 'bumped again');
    await a.context().close();
    await b.context().close();
  } finally {
    suite.stack.relay.orders = null;
  }
});

test('timer thresholds saved on one screen apply on the other at once; a refusal says why', async (t) => {
  if (skipWithout(t, suite.routes, ...STREAM, 'PUT /kds/board-settings')) return;
  suite.stack.relay.orders = agedOrders();
  try {
    const b = await liveBoard();
    const level = (name) => b.locator('.ticket', { hasText: name }).evaluate((el) => [...el.classList].find((c) => c.startsWith('level-')));
    assert.equal(await level('LATE-ONE'), 'level-ok', 'the kitchen\'s defaults first');
    const a = await openPage(suite.browser);
    await a.goto('/settings');
    await a.locator('input[name="warn_minutes"]').fill('3');
    await a.locator('input[name="late_minutes"]').fill('2');
    await a.locator('button', { hasText: 'Save the timers for all screens' }).click();
    const refused = a.locator('.notice-error', { hasText: 'Not saved' });
    await refused.waitFor();
    assert.match(await refused.textContent(), /Red after: .*greater than 3/, 'the service\'s reason, by the field\'s name');
    await a.locator('input[name="warn_minutes"]').fill('1');
    await a.locator('button', { hasText: 'Save the timers for all screens' }).click();
    await a.locator('.notice-ok', { hasText: 'amber after 1 min, red after 2 min' }).waitFor();
    await b.waitForFunction(() => document.querySelector('.ticket[data-id="square:LATEZY"]')?.classList.contains('level-late'), null, { timeout: 5000 });
    assert.equal(await level('WARN-ONE'), 'level-warn');
    assert.equal(await level('OK-ONE'), 'level-ok');
    assert.equal((await service('GET', '/kds/board-settings')).body.red_minutes, 2, 'kept by the service');
    await a.reload();
    assert.equal(await a.locator('input[name="late_minutes"]').inputValue(), '2');
    await a.context().close();
    await b.context().close();
  } finally {
    await service('PUT', '/kds/board-settings', {});
    suite.stack.relay.orders = null;
  }
});

test('a bump with the service stopped is kept as not sent, survives a reload, and lands once the service is back', async (t) => {
  if (skipWithout(t, suite.routes, ...STREAM)) return;
  await resetState();
  const page = await liveBoard();
  const id = await page.locator('.ticket').first().getAttribute('data-id');
  await suite.stack.stopProgram();
  let restarted = false;
  try {
    await page.locator('.banner-stale').waitFor({ timeout: 10_000 });
    // The banner moved the cards down: a tap waits until they are still.
    await cardsStill(page);
    await ticketOf(page, id).locator('.btn-bump').click();
    assert.equal(await ticketOf(page, id).count(), 0, 'gone from the board at once');
    const unsent = page.locator('.banner-unsent');
    await unsent.waitFor();
    assert.match(await unsent.textContent(), /1 change not sent yet/);
    await page.locator('[data-action="completed"]').click();
    await ticketOf(page, id).locator('.ticket-unsent').waitFor();
    await screenshot(page, 'screens-unsent');

    // The page comes back while the service still refuses the bump's way in.
    await page.route('**/kds/complete', (route) => route.abort('connectionrefused'));
    await suite.stack.restart();
    restarted = true;
    await page.reload();
    await page.locator('.banner-unsent').waitFor();
    assert.equal((await ticketsKept()).get(id)?.kds_status ?? 'active', 'active', 'not there yet');
    await page.unroute('**/kds/complete');
    await page.locator('.banner-unsent').waitFor({ state: 'hidden', timeout: 10_000 });
    const file = await findFile(suite.stack.dataDir, 'kds_square_state.json');
    assert.ok(file, 'a state file');
    const saved = JSON.parse(await readFile(file, 'utf8'));
    assert.equal(saved.orders?.[id]?.status, 'completed', 'the state file has the bump');
    assert.equal((await ticketsKept()).get(id).kds_status, 'completed', 'landed');
    assert.equal(await page.evaluate(() => localStorage.getItem('mirevo.pending')), null, 'nothing left waiting');
    assert.deepEqual(page.errors, []);
  } finally {
    if (!restarted) await suite.stack.restart();
    await page.context().close();
  }
});
