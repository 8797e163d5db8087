// Nothing on the board covers anything else, on every screen size the
// kitchen uses, before the first touch (the sound prompt showing) and after
// it: every ticket, button, strip and header text is measured as the eye
// sees it (cut to the boxes that clip it). Also what the boxes hold: the
// Later strip scrolls and counts, the all-day quantities stay clear of their
// names, a continuation's header keeps to one line, an order without a
// label has no badge and a label no ticket has takes no chip.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONFIGURED } from './support/stack.js';
import { openPage, screenshot, skipWithout, useSuite } from './support/browser.js';
import { menuOrders, squareOrder } from './support/orders.js';

const suite = useSuite({ env: CONFIGURED });

const VIEWPORTS = [
  { width: 800, height: 1280 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
  { width: 3840, height: 2160 },
];
const LONG_NAME = 'Chen / Wei Xiaoming-Montgomery (catering, back door)';

// A busy board: mixed tickets without SHIPMENT or DELIVERY orders, one
// order with no label at all, one long enough to be continued, and fifteen
// scheduled pickups waiting in the Later strip.
function seededBoard(now = Date.now()) {
  const mixed = menuOrders(24, { now }).filter((o) => !o.fulfillments?.some((f) => f.type === 'SHIPMENT' || f.type === 'DELIVERY'));
  const plain = squareOrder({ id: 'NOLABELZY', ageSeconds: 40, name: '#NOLABEL', now, lines: [{ name: 'Soup', quantity: '2' }] });
  const long = squareOrder({ id: 'LONGNAMEZY', ageSeconds: 3000, name: 'LONG', now,
    fulfilment: { fulfillments: [{ uid: 'f', type: 'PICKUP', state: 'PROPOSED', pickup_details: { recipient: { display_name: LONG_NAME } } }] },
    lines: Array.from({ length: 26 }, (_, j) => ({ name: `Mushroom Risotto ${j}`, quantity: String(1 + (j % 3)), modifiers: ['Extra parmesan'] })) });
  const later = Array.from({ length: 15 }, (_, i) => squareOrder({ id: `LATER${i}ZY`, ageSeconds: 30, name: `Q${i}`, now,
    lines: [{ name: 'Birthday Cake' }],
    fulfilment: { fulfillments: [{ uid: 'f', type: 'PICKUP', state: 'PROPOSED', pickup_details: {
      recipient: { display_name: `Guest number ${i}` }, schedule_type: 'SCHEDULED', pickup_at: new Date(now + (2 + i) * 3600_000).toISOString() } }] } }));
  // 1,999 portions of one dish: the all-day column's widest figure here.
  const bulk = squareOrder({ id: 'BULKZY', ageSeconds: 50, name: '#BULK', now, fulfilment: { dining_option: 'To Go' }, lines: [{ name: 'Mushroom Risotto', quantity: '1999' }] });
  return [...mixed, plain, long, bulk, ...later];
}

// Every pair of boxes that overlap, neither inside the other in the page:
// tickets, controls, strips and the header's texts, each cut to what its
// clipping ancestors let show.
function overlaps(page) {
  return page.evaluate(() => {
    const SELECTOR = ['.ticket', '.ticket-part', 'button', 'a.btn', '.board-header', '.board-toolbar', '.banners > *', '.later',
      '.later-item', '.pill', '.brand', '.title', '.head-station', '.count', '.clock', '.banner-sound', '.updated', '.page-text'].join(',');
    const clipsOverflow = (style) => style.overflowX !== 'visible' || style.overflowY !== 'visible';
    function seen(el) {
      if (el.closest('[inert], [hidden], .grid-measure') || getComputedStyle(el).visibility !== 'visible') return null;
      let r = el.getBoundingClientRect();
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let node = el.parentElement; node; node = node.parentElement) {
        if (!clipsOverflow(getComputedStyle(node))) continue;
        r = node.getBoundingClientRect();
        box = { left: Math.max(box.left, r.left), top: Math.max(box.top, r.top), right: Math.min(box.right, r.right), bottom: Math.min(box.bottom, r.bottom) };
      }
      box = { left: Math.max(box.left, 0), top: Math.max(box.top, 0), right: Math.min(box.right, innerWidth), bottom: Math.min(box.bottom, innerHeight) };
      return box.right - box.left > 0.5 && box.bottom - box.top > 0.5 ? box : null;
    }
    const items = [...document.querySelectorAll(SELECTOR)].map((el) => ({ el, box: seen(el) })).filter((i) => i.box);
    // A drawer's own controls are named as its, since it covers the board.
    const where = (el) => (el.closest('.allday') && !el.matches('.allday') ? 'in .allday: ' : '');
    const name = (el) => `${where(el)}${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${el.textContent.trim().slice(0, 24)}"`;
    const out = [];
    for (let i = 0; i < items.length; i += 1) {
      for (let j = i + 1; j < items.length; j += 1) {
        const a = items[i];
        const b = items[j];
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
        const w = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
        const h = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
        if (w > 0.5 && h > 0.5) out.push(`${name(a.el)} × ${name(b.el)} (${Math.round(w)}×${Math.round(h)})`);
      }
    }
    return { count: items.length, tickets: items.filter((i) => i.el.matches('.ticket, .ticket-part')).length, out };
  });
}

async function board(viewport) {
  const page = await openPage(suite.browser, { viewport });
  await page.goto('/kds');
  await page.locator('.ticket').first().waitFor();
  await page.locator('.later-item').first().waitFor();
  return page;
}

test('nothing covers anything at 800×1280, 1280×800, 1920×1080 and 3840×2160, before and after the first touch', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  suite.stack.relay.orders = seededBoard();
  try {
    await suite.stack.relay.settled();
    for (const viewport of VIEWPORTS) {
      const size = `${viewport.width}×${viewport.height}`;
      const page = await board(viewport);
      assert.ok(await page.locator('.banner-sound').isVisible(), `${size}: the sound prompt shows before the first touch`);
      const before = await overlaps(page);
      assert.ok(before.tickets >= 2 && before.count > 20, `${size}: ${JSON.stringify(before)}`);
      assert.deepEqual(before.out, [], `${size} before the first touch`);
      const ticket = await page.locator('.ticket').first().boundingBox();
      await page.mouse.click(viewport.width - 4, viewport.height - 4);
      await page.locator('.banner-sound').waitFor({ state: 'hidden' });
      assert.deepEqual(await page.locator('.ticket').first().boundingBox(), ticket, `${size}: the first touch moved no ticket`);
      assert.deepEqual((await overlaps(page)).out, [], `${size} after the first touch`);
      await screenshot(page, `overlap-${size}`);
      // Another page: the pill of the tickets left behind shows, in the header's row.
      const next = page.locator('.btn-page[aria-label="Next page"]');
      if (await next.isVisible() && await next.isEnabled()) {
        await next.click();
        await page.locator('.pill:not([hidden])').waitFor();
        assert.deepEqual((await overlaps(page)).out, [], `${size} on page 2, with the pill`);
      }
      await page.context().close();
    }
  } finally {
    suite.stack.relay.orders = null;
  }
});

test('the Later strip scrolls and counts, all-day quantities clear their names, a continuation keeps to one line, no empty label', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  suite.stack.relay.orders = seededBoard();
  try {
    await suite.stack.relay.settled();
    const page = await board({ width: 1280, height: 800 });
    await page.mouse.click(1276, 796);

    assert.equal(await page.locator('.later-count').textContent(), '15');
    const strip = await page.locator('.later-list').evaluate((list) => {
      const overflowing = list.scrollWidth > list.clientWidth;
      list.scrollLeft = list.scrollWidth;
      return { overflowing, scrolled: list.scrollLeft > 0, style: getComputedStyle(list).overflowX };
    });
    assert.deepEqual(strip, { overflowing: true, scrolled: true, style: 'auto' });

    const chips = await page.locator('.chip:visible').evaluateAll((els) => els.map((el) => el.dataset.filter));
    assert.deepEqual(chips.filter((c) => c === 'SHIPMENT' || c === 'DELIVERY'), [], `chips at 0 hidden: ${chips}`);
    assert.ok(chips.includes('All') || chips.includes('ALL') || chips.length > 0);

    // The continued ticket's later parts: one line, the name cut short.
    let heads = [];
    for (let i = 0; i < 10 && heads.length === 0; i += 1) {
      heads = await page.locator('.ticket-part[data-part-of="square:LONGNAMEZY"] .ticket-cont-head').evaluateAll((els) => els.map((head) => {
        const nameEl = head.querySelector('.cont-name');
        const style = getComputedStyle(nameEl);
        return { lines: Math.round(nameEl.getBoundingClientRect().height / Number.parseFloat(style.lineHeight)), cut: nameEl.scrollWidth > nameEl.clientWidth, ellipsis: style.textOverflow };
      }));
      if (heads.length === 0) await page.locator('.btn-page[aria-label="Next page"]').click();
    }
    assert.ok(heads.length > 0, 'the long ticket is continued');
    for (const head of heads) assert.deepEqual(head, { lines: 1, cut: true, ellipsis: 'ellipsis' });

    // On whichever page it is: its badge is hidden, and only its.
    const plain = page.locator('.grid-columns .ticket[data-id="square:NOLABELZY"]');
    for (let i = 0; i < 10 && (await plain.count()) === 0; i += 1) await page.locator('.btn-page[aria-label="Next page"]').click();
    const badges = await page.evaluate(() => [...document.querySelectorAll('.grid-columns .ticket[data-id]')]
      .map((el) => [el.dataset.id, el.querySelector('.badge').hidden]));
    assert.ok(badges.some(([id]) => id === 'square:NOLABELZY') && badges.length > 1, JSON.stringify(badges));
    for (const [id, hidden] of badges) assert.equal(hidden, id === 'square:NOLABELZY', id);

    await page.locator('[data-action="allday"]').click();
    const rows = await page.locator('.allday-row').evaluateAll((els) => els.map((row) => {
      const qty = row.querySelector('.allday-qty').getBoundingClientRect();
      const name = row.querySelector('.allday-name').getBoundingClientRect();
      const text = row.querySelector('.allday-qty');
      return { item: row.dataset.item, gap: name.left - qty.right, fits: text.scrollWidth <= text.clientWidth + 0.5, left: name.left };
    }));
    assert.ok(rows.some((r) => r.item === 'Mushroom Risotto'), 'the 1,999 risottos are listed');
    for (const row of rows) assert.ok(row.gap >= 8 && row.fits, JSON.stringify(row));
    assert.equal(new Set(rows.map((r) => Math.round(r.left))).size, 1, 'the names start in one column');
    assert.deepEqual((await overlaps(page)).out.filter((o) => !o.includes('allday')), [], 'the drawer covers only the board');
    await page.context().close();
  } finally {
    suite.stack.relay.orders = null;
  }
});
