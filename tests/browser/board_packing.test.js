// How the board packs tickets on seeded rushes, at every size setting on
// the three screens: a ticket that fits a column is never split, no column
// is left empty before the last page, and the whole tickets per page; the
// size and distance chosen by the address are kept for the screen; and the
// figures: whole tickets per page, empty columns, the item cap height at
// 2 m on a 10-inch tablet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONFIGURED } from './support/stack.js';
import { figure, openPage, SCREENS, screenshot, skipWithout, useSuite, withOrders as ordersShown } from './support/browser.js';
import { squareOrder } from './support/orders.js';

const suite = useSuite({ env: CONFIGURED });
const DISHES = ['Cheeseburger', 'Fries', 'Chicken Wrap', 'Caesar Salad', 'Iced Latte', 'Veggie Bowl', 'Fish Tacos', 'Onion Rings'];
const SIZES = ['compact', 'normal', 'large', 'xlarge'];

// count tickets, oldest first; itemsOf(i) lines each with one modifier,
// every fifth line of a mixed board with a note and every seventh ticket
// with an allergy.
function rush(count, itemsOf, { mixed = false, now = Date.now() } = {}) {
  return Array.from({ length: count }, (_, i) => squareOrder({
    id: `P${String(i).padStart(3, '0')}ZY`,
    ageSeconds: 60 + (count - i) * 20,
    name: `#${3000 + i}`,
    now,
    lines: Array.from({ length: itemsOf(i) }, (_, j) => ({
      name: DISHES[(i + j) % DISHES.length],
      modifiers: ['No onions'],
      ...(mixed && j === 0 && i % 7 === 3 ? { note: 'ALLERGY: PEANUTS' } : mixed && (i + j) % 5 === 0 ? { note: 'Well done, cut in half' } : {}),
    })),
  }));
}

const BOARDS = {
  '3-item': () => rush(60, () => 3),
  '8-item': () => rush(30, () => 8),
  mixed: () => rush(60, (i) => 1 + ((i * 5) % 8), { mixed: true }),
};

const withOrders = (orders, body) => ordersShown(suite, orders, body);

async function board(screen, query) {
  const page = await openPage(suite.browser, { screen });
  await page.goto(`/kds${query}`);
  await page.locator('.ticket').first().waitFor();
  await page.waitForTimeout(200);
  return page;
}

// The page in view: its whole tickets (every part and the Done button in
// the window), its empty columns, and for each part of a ticket in parts
// the heights that make up the ticket laid out whole.
function readPage(page) {
  return page.evaluate(() => {
    const inside = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.top >= -0.5 && r.left >= -0.5 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5;
    };
    const partsOf = (id) => [...document.querySelectorAll(`.grid-columns .ticket[data-id="${id}"], .grid-columns .ticket-part[data-part-of="${id}"]`)];
    const whole = [...document.querySelectorAll('.grid-columns .ticket[data-id]')].filter((first) => {
      const done = document.querySelector(`.grid-columns .ticket-foot:not(.part-foot) .btn-bump[data-ticket="${first.dataset.id}"]`);
      return done && inside(done) && partsOf(first.dataset.id).every(inside);
    }).length;
    const pieces = [...document.querySelectorAll('.grid-columns .is-continued, .grid-columns .ticket-part')].map((el) => ({
      id: el.dataset.id ?? el.dataset.partOf,
      head: el.querySelector('.ticket-head')?.offsetHeight ?? 0,
      items: [...el.querySelectorAll('.items > li')].reduce((a, li) => a + li.offsetHeight, 0),
      foot: el.querySelector('.ticket-foot:not(.part-foot)')?.offsetHeight ?? 0,
      frame: el.classList.contains('ticket') ? el.offsetHeight - el.clientHeight : 0,
    }));
    const columns = [...document.querySelectorAll('.grid-columns .grid-column')];
    return {
      whole,
      empty: columns.filter((c) => c.childElementCount === 0).length,
      columns: columns.length,
      columnHeight: document.querySelector('.grid-viewport').clientHeight,
      pieces,
      pageText: document.querySelector('.page-text')?.textContent ?? '1 / 1',
    };
  });
}

// Every page of the board: whole tickets on the first, empty columns
// before the last page, and the tickets in parts that would fit a column.
async function survey(page) {
  const first = await readPage(page);
  const pages = Number(first.pageText.split('/')[1]);
  const seen = [first];
  for (let p = 1; p < pages; p += 1) {
    await page.keyboard.press('PageDown');
    await page.waitForFunction((n) => document.querySelector('.page-text')?.textContent.startsWith(`${n} /`), p + 1);
    seen.push(await readPage(page));
  }
  const split = new Map();
  for (const piece of seen.flatMap((s) => s.pieces)) {
    const t = split.get(piece.id) ?? { head: 0, items: 0, foot: 0, frame: 0 };
    for (const k of Object.keys(t)) t[k] += piece[k];
    split.set(piece.id, t);
  }
  const fitting = [...split].filter(([, t]) => t.head + t.items + t.foot + t.frame <= first.columnHeight).map(([id]) => id);
  const emptyBefore = seen.slice(0, -1).reduce((n, s) => n + s.empty, 0);
  const columnsBefore = seen.slice(0, -1).reduce((n, s) => n + s.columns, 0);
  return { whole: first.whole, pages, fitting, emptyBefore, columnsBefore, split: split.size };
}

test('packing at every size on three screens: nothing that fits is split, no column empty before the last page', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  for (const [name, make] of Object.entries(BOARDS)) {
    await withOrders(make(), async () => {
      for (const screen of Object.keys(SCREENS)) {
        const counts = [];
        for (const size of SIZES) {
          const page = await board(screen, `?size=${size}`);
          const got = await survey(page);
          const where = `${name}, ${screen}, ${size}`;
          assert.deepEqual(got.fitting, [], `${where}: split though it fits a column`);
          assert.equal(got.emptyBefore, 0, `${where}: empty columns before the last page`);
          assert.ok(got.whole >= 1, `${where}: ${got.whole} whole tickets on page 1`);
          assert.deepEqual(page.errors, [], where);
          counts.push(got.whole);
          t.diagnostic(`${where}: ${got.whole} whole on page 1 of ${got.pages}, ${got.split} in parts`);
          await page.context().close();
        }
        // A larger setting never shows more.
        assert.deepEqual([...counts].sort((a, b) => b - a), counts, `${name}, ${screen}: ${counts.join(' ≥ ')}`);
      }
    });
  }
});

// The one-time question of a screen given a distance: its diagonal,
// answered with `inches` (the usual one when null); the page reloads.
async function answerDiagonal(page, inches = null) {
  const question = page.locator('.overlay[aria-label="Screen size"]');
  await question.waitFor();
  const usual = await question.locator('input[name="diagonal"]').inputValue();
  if (inches !== null) await question.locator('input[name="diagonal"]').fill(String(inches));
  await Promise.all([page.waitForEvent('load'), question.locator('button[type="submit"]').click()]);
  await page.locator('.ticket').first().waitFor();
  return usual;
}

test('the address chooses size and distance, kept for the screen; its diagonal is asked once', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  await withOrders(BOARDS['3-item']().slice(0, 6), async () => {
    const page = await board('tablet-landscape', '?size=large&distance=2&station=none');
    const item = () => page.locator('.item').first().evaluate((el) => Number.parseFloat(getComputedStyle(el).fontSize));
    const atTen = await item();
    assert.equal(await answerDiagonal(page, 13), '10', 'a tablet-sized screen is taken for 10 inches');
    const atThirteen = await item();
    assert.ok(atThirteen < atTen, `larger pixels, fewer of them: ${atThirteen} < ${atTen} px`);
    await page.goto('/kds');
    await page.locator('.ticket').first().waitFor();
    assert.equal(await item(), atThirteen, 'kept without the address');
    assert.equal(await page.locator('.overlay[aria-label="Screen size"]').count(), 0, 'asked once');
    await page.goto('/settings');
    const card = page.locator('form[aria-label="Board options"]');
    await card.locator('select[name="size"]').waitFor();
    assert.deepEqual([await card.locator('select[name="size"]').inputValue(), await card.locator('select[name="distance"]').inputValue(),
      await card.locator('input[name="diagonal"]').inputValue()], ['large', '2', '13']);
    await card.locator('select[name="distance"]').selectOption('');
    await card.locator('select[name="size"]').selectOption('normal');
    await card.locator('input[name="diagonal"]').fill('');
    await card.locator('button[type="submit"]').click();
    await card.locator('.notice', { hasText: 'must be a number of inches from 5 to 100' }).waitFor();
    await card.locator('input[name="diagonal"]').fill('13');
    await card.locator('button[type="submit"]').click();
    await card.locator('.notice', { hasText: 'Normal tickets' }).waitFor();
    await page.goto('/kds?size=bogus&distance=9');
    await page.locator('.ticket').first().waitFor();
    assert.equal(await item(), 22, 'Normal, no distance');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

test('figures: whole mixed tickets per page, empty columns, and the item cap height at 2 m', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  let empty = 0;
  let columns = 0;
  for (const [name, make] of Object.entries(BOARDS)) {
    await withOrders(make(), async () => {
      for (const screen of Object.keys(SCREENS)) {
        const page = await board(screen, '?size=normal');
        const got = await survey(page);
        empty += got.emptyBefore;
        columns += got.columnsBefore;
        // The 3- and 8-item rows come from board_kitchen's figures.
        if (name === 'mixed') figure(t, `tickets wholly on one page, ${SCREENS[screen].width}×${SCREENS[screen].height}, mixed tickets: ${got.whole}`);
        await page.context().close();
      }
    });
  }
  figure(t, `columns left empty before the last page (3-item, 8-item and mixed rushes, three screens): ${empty} of ${columns}`);
  await withOrders(BOARDS['3-item'](), async () => {
    const page = await board('tablet-landscape', '?size=normal&distance=2');
    await answerDiagonal(page);
    const shown = await page.locator('.grid-columns .ticket[data-id]').count();
    await screenshot(page, 'board-2m-tablet');
    // The cap height of the item text as drawn, from the font's own H.
    const cap = await page.locator('.item-name').first().evaluate((el) => {
      const s = getComputedStyle(el);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      return { px: ctx.measureText('H').actualBoundingBoxAscent, font: Number.parseFloat(s.fontSize) };
    });
    const got = await survey(page);
    const mm = (cap.px * 254) / Math.hypot(1280, 800);
    figure(t, `item cap height at 2 m, 10″ 1280×800 tablet: ${mm.toFixed(1)} mm (${cap.font} px type); 3-item tickets on page 1: ${got.whole} whole, ${shown} begun, ${got.pages} pages for 60`);
    assert.ok(mm >= 9.3, `${mm} mm`);
    await page.context().close();
  });
});
