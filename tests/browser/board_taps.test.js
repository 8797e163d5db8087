// Taps that land where the cook did not aim, against the real program and
// the Square fake: a second tap on the card that slid under the finger, a
// second Enter after the selection moved on, the toolbar under the first
// bump, the undo stack across a reload; and the marks that wait to be seen:
// CHANGED and VOID tickets on other pages, what a CHANGED card says changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONFIGURED, service, ticketsKept } from './support/stack.js';
import { cardsStill, figure, openPage, screenshot, skipWithout, useSuite, withOrders } from './support/browser.js';
import { squareOrder } from './support/orders.js';

const suite = useSuite({ env: CONFIGURED });
const DISHES = ['Cheeseburger', 'Fries', 'Chicken Wrap', 'Caesar Salad', 'Iced Latte', 'Veggie Bowl'];

// count tickets of `items` lines each, oldest first; each test's ids its
// own (`prefix`), as Square never gives an id to another order.
function tickets(prefix, count, items, now = Date.now()) {
  return Array.from({ length: count }, (_, i) => squareOrder({
    id: `${prefix}${String(i).padStart(3, '0')}ZY`,
    ageSeconds: 60 + (count - i) * 20,
    name: `#${3000 + i}`,
    now,
    lines: Array.from({ length: items }, (__, j) => ({ name: DISHES[(i + j) % DISHES.length] })),
  }));
}

async function resetState() {
  for (const ticket of (await ticketsKept()).values()) await service('POST', '/kds/recall', { order_id: ticket.id });
}

async function board({ live = false, ...options } = {}) {
  const page = await openPage(suite.browser, options);
  await page.goto('/kds');
  await page.locator('.ticket').first().waitFor();
  if (live) await page.waitForFunction(() => document.querySelector('.board').dataset.feed === 'stream');
  // A first touch in a corner unlocks the sound, and its banner goes.
  await page.mouse.click(5, 795);
  await cardsStill(page);
  return page;
}

// What the service keeps: the completed tickets and the items marked done.
async function keptChanges() {
  const kept = [...(await ticketsKept()).values()];
  return {
    completed: kept.filter((t) => t.kds_status === 'completed').map((t) => t.id).sort(),
    itemsDone: kept.flatMap((t) => (t.items ?? []).filter((i) => i.kds_status === 'completed').map((i) => i.id)),
  };
}

const center = async (locator) => {
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
};

test('a second tap 850 ms or 1,600 ms after a bump, on the card that slid under the finger, changes nothing', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders', 'POST /kds/complete', 'POST /kds/item-status')) return;
  const cases = [
    ['an item row, 850 ms after', 850, (first) => first.locator('.item').first()],
    ['an item row, 1,600 ms after', 1600, (first) => first.locator('.item').first()],
    ['the Done button, 1,600 ms after', 1600, (first) => first.locator('.btn-bump')],
  ];
  await withOrders(suite, tickets('TAP', 6, 2), async () => {
    for (const [name, delay, target] of cases) {
      await resetState();
      const page = await board();
      const first = page.locator('.grid-columns .ticket[data-id]').first();
      const bumped = await first.getAttribute('data-id');
      const point = await center(target(first));
      await first.locator('.btn-bump').click();
      await page.waitForTimeout(delay);
      const under = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('article')?.dataset.id, point);
      assert.notEqual(under, bumped, `${name}: another card is under the finger`);
      await page.mouse.click(point.x, point.y);
      await page.locator(`.ticket[data-id="${under}"].is-refused`).waitFor({ timeout: 1000 });
      await page.waitForTimeout(300);
      assert.deepEqual(await keptChanges(), { completed: [bumped], itemsDone: [] }, `${name}: only the first tap counted`);
      await page.context().close();
    }
  });
});

test('Enter twice 1,000 ms apart on a bump bar bumps one ticket; once the selection was still, Enter bumps', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders', 'POST /kds/complete')) return;
  await withOrders(suite, tickets('KEY', 4, 1), async () => {
    await resetState();
    const page = await board();
    const ids = await page.locator('.grid-columns .ticket[data-id]').evaluateAll((els) => els.map((el) => el.dataset.id));
    await page.keyboard.press('1');
    await page.keyboard.press('Enter');
    await page.waitForTimeout(1000);
    await page.keyboard.press('Enter');
    await page.waitForTimeout(300);
    assert.deepEqual((await keptChanges()).completed, [ids[0]], 'the second Enter fell on a selection that had just moved');
    assert.equal(await page.locator(`.ticket[data-id="${ids[1]}"]`).getAttribute('aria-current'), 'true', 'the next ticket holds the selection');
    await page.waitForTimeout(1100);
    await page.keyboard.press('Enter');
    await page.locator(`.ticket[data-id="${ids[1]}"]`).waitFor({ state: 'detached' });
    for (let i = 0; i < 40 && (await keptChanges()).completed.length < 2; i += 1) await page.waitForTimeout(50);
    assert.deepEqual((await keptChanges()).completed, [ids[0], ids[1]].sort());
    await page.context().close();
  });
});

test('the first bump leaves the toolbar\'s height, and the undo stack outlives a reload', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders', 'POST /kds/complete', 'POST /kds/status')) return;
  await withOrders(suite, tickets('UNDO', 30, 3), async () => {
    await resetState();
    const page = await board();
    const toolbar = () => page.locator('.board-toolbar').evaluate((el) => el.getBoundingClientRect().height);
    const doneTop = () => page.locator('.grid-columns .btn-bump').nth(1).evaluate((el) => el.getBoundingClientRect().top);
    const before = { height: await toolbar(), second: await doneTop() };
    const ids = await page.locator('.grid-columns .ticket[data-id]').evaluateAll((els) => els.map((el) => el.dataset.id));
    await page.locator(`.btn-bump[data-ticket="${ids[0]}"]`).click();
    await page.locator('.btn-undo').waitFor();
    const after = await toolbar();
    figure(t, `toolbar height at 1280×800 before / after the first bump (Undo shown): ${before.height} / ${after} px`);
    assert.equal(after, before.height, `the toolbar stays ${before.height} px with Undo in it`);
    await cardsStill(page);
    await page.locator(`.btn-bump[data-ticket="${ids[1]}"]`).click();
    await page.locator('.btn-undo', { hasText: '(2)' }).waitFor();
    await screenshot(page, 'board-undo-kept');

    await page.reload();
    await page.locator('.ticket').first().waitFor();
    await page.locator('.btn-undo', { hasText: '(2)' }).waitFor();
    assert.equal(await page.locator('.undo-name').textContent(), '#3001', 'the newest bump first');
    await page.locator('.btn-undo').click();
    await page.locator(`.ticket[data-id="${ids[1]}"]`).waitFor();
    await page.keyboard.press('u');
    await page.locator(`.ticket[data-id="${ids[0]}"]`).waitFor();
    for (let i = 0; i < 40 && (await keptChanges()).completed.length > 0; i += 1) await page.waitForTimeout(50);
    assert.deepEqual((await keptChanges()).completed, [], 'both restored after the reload');
    assert.equal(await page.locator('.btn-undo').isVisible(), false, 'nothing left to undo');
    assert.equal(Math.round(await doneTop()), Math.round(before.second), 'the Done buttons are where they were');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// The same order as Square changes it: a newer version and time.
const revised = (order, change) => ({ ...order, version: order.version + 1, updated_at: new Date(Date.parse(order.updated_at) + 1000).toISOString(), ...change(order) });

test('CHANGED and VOID tickets on other pages are counted in the pill, and a CHANGED card says what changed', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/events', 'GET /kds/orders', 'POST /kds/void-ack')) return;
  const orders = tickets('MARK', 30, 3);
  await withOrders(suite, orders, async () => {
    await resetState();
    const page = await board({ live: true });
    const pages = Number((await page.locator('.page-text').textContent()).split(' / ')[1]);
    assert.ok(pages >= 2, `${pages} pages`);
    const [changed, cancelled] = [orders.at(-1), orders.at(-2)];
    const more = revised(changed, (o) => ({
      line_items: [{ ...o.line_items[0], quantity: '4', modifiers: [{ uid: 'm', name: 'No onion', quantity: '1' }] }, o.line_items[1]],
    }));
    suite.stack.relay.orders = [...orders.slice(0, -2), revised(cancelled, () => ({ state: 'CANCELED' })), more];
    const pill = (kind) => page.locator(`.pill-${kind}[data-page="${pages}"]`);
    await pill('changed').waitFor({ timeout: 10_000 });
    await pill('void').waitFor({ timeout: 10_000 });
    assert.equal(await pill('changed').textContent(), `1 CHANGED p${pages} ▶`);
    assert.equal(await pill('void').textContent(), `1 VOID p${pages} ▶`);
    await screenshot(page, 'board-pill-marks');

    await pill('changed').click();
    const card = page.locator(`.ticket[data-id="square:${changed.id}"]`);
    await card.waitFor();
    assert.equal(await card.locator('.item').nth(0).locator('.qty').textContent(), '1× → 4×');
    assert.deepEqual(await card.locator('.item-mod.is-added').allTextContents(), ['+ No onion']);
    assert.deepEqual(await card.locator('li.is-removed-line .item-name').allTextContents(), [DISHES[(29 + 2) % DISHES.length]], 'the line taken away, struck');
    await screenshot(page, 'board-changed-details');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
