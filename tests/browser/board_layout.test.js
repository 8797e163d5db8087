// The board on the screens it must fit, with twelve tickets: legible
// (contrast, sizes), touchable (targets), paged rather than shrunk; the
// screenshots; and the figures: first ticket, re-rendering 100 tickets, and
// the heap over 1,000 polls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONFIGURED, service } from './support/stack.js';
import { figure, openPage, SCREENS, screenshot, skipWithout, useSuite } from './support/browser.js';
import { menuOrders } from './support/orders.js';

const suite = useSuite({ env: CONFIGURED });

async function board(screen, options = {}) {
  const page = await openPage(suite.browser, { screen, ...options });
  await page.goto('/kds');
  await page.locator('.ticket').first().waitFor();
  return page;
}

// Every visible text against the colour behind it, with the page's own
// contrast function.
function lowContrast(page) {
  return page.evaluate(async () => {
    const { contrastRatio, parseCssColor } = await import('/assets/color.js');
    const over = (top, bottom) => ({
      r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a), b: top.b * top.a + bottom.b * (1 - top.a), a: 1,
    });
    function background(el) {
      const layers = [];
      for (let node = el; node; node = node.parentElement) {
        const c = parseCssColor(getComputedStyle(node).backgroundColor);
        if (c && c.a > 0) {
          layers.push(c);
          if (c.a >= 1) break;
        }
      }
      return layers.reverse().reduce((acc, c) => over(c, acc), { r: 0, g: 0, b: 0, a: 1 });
    }
    const bad = [];
    for (const el of document.querySelectorAll('body *')) {
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!own) continue;
      const style = getComputedStyle(el);
      const box = el.getBoundingClientRect();
      if (style.visibility !== 'visible' || box.width === 0 || box.height === 0 || el.closest('[inert]')) continue;
      if (box.right < 0 || box.left > innerWidth || box.bottom < 0 || box.top > innerHeight) continue;
      const bg = background(el);
      const fg = over(parseCssColor(style.color), bg);
      const ratio = contrastRatio(fg, bg);
      if (ratio < 7) bad.push(`${el.className || el.tagName} "${el.textContent.trim().slice(0, 24)}" ${ratio.toFixed(2)}:1`);
    }
    return bad;
  });
}

function smallTargets(page) {
  return page.evaluate(() => [...document.querySelectorAll('button, a[href], [role="button"]')]
    .filter((el) => el.offsetParent !== null && !el.closest('[inert]'))
    .map((el) => [el, el.getBoundingClientRect()])
    .filter(([, box]) => box.width < 56 || box.height < 56)
    .map(([el, box]) => `${el.className} "${el.textContent.trim().slice(0, 20)}" ${Math.round(box.width)}×${Math.round(box.height)}`));
}

function overflow(page) {
  return page.evaluate(() => {
    const out = [];
    const root = document.documentElement;
    if (root.scrollWidth > innerWidth || root.scrollHeight > innerHeight) out.push(`page scrolls: ${root.scrollWidth}×${root.scrollHeight}`);
    for (const el of document.querySelectorAll('.board-header *, .board-toolbar *')) {
      const box = el.getBoundingClientRect();
      if (el.offsetParent !== null && (box.right > innerWidth + 0.5 || box.left < -0.5)) out.push(`${el.className} sticks out`);
    }
    return out;
  });
}

test('twelve tickets fit each screen legibly, paged rather than shrunk', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  suite.stack.relay.orders = menuOrders(12);
  try {
    for (const screen of Object.keys(SCREENS)) {
      const page = await board(screen);
      await page.mouse.click(4, SCREENS[screen].height - 4);
      await page.locator('.banner-sound').waitFor({ state: 'hidden' });
      const file = await screenshot(page, `board-${screen}-12-tickets`);
      t.diagnostic(`screenshot ${file}`);
      assert.deepEqual(await overflow(page), [], screen);
      assert.deepEqual(await lowContrast(page), [], `${screen}: text below 7:1`);
      assert.deepEqual(await smallTargets(page), [], `${screen}: tap targets below 56 px`);
      const clipped = await page.evaluate(() => [...document.querySelectorAll('.ticket-timer, .ticket-name, .item-name')]
        .filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.textContent));
      assert.deepEqual(clipped, [], `${screen}: text cut off`);
      const sizes = await page.evaluate(() => [...document.querySelectorAll('.ticket:not([inert])')].map((el) => ({
        width: el.getBoundingClientRect().width,
        name: Number.parseFloat(getComputedStyle(el.querySelector('.ticket-name')).fontSize),
        timer: Number.parseFloat(getComputedStyle(el.querySelector('.ticket-timer')).fontSize),
        item: Number.parseFloat(getComputedStyle(el.querySelector('.item')).fontSize),
      })));
      assert.ok(sizes.length >= 2, `${screen}: ${sizes.length} tickets on the first page`);
      for (const s of sizes) {
        assert.ok(s.width >= 260 && s.name >= 30 && s.timer >= 30 && s.item >= 22, `${screen}: ${JSON.stringify(s)}`);
      }
      const pages = await page.locator('.page-text').textContent();
      const total = Number(pages.split('/')[1] ?? 1);
      if (sizes.length < 12) {
        assert.ok(total > 1, `${screen}: what does not fit is on further pages`);
        const before = await page.locator('.ticket:not([inert]) .ticket-name').allTextContents();
        await page.locator('.btn-page[aria-label="Next page"]').click();
        const next = await page.locator('.ticket:not([inert]) .ticket-name').allTextContents();
        assert.ok(next.length > 0 && !next.includes(before[0]), `${screen}: page 2 shows other tickets`);
        assert.equal(await page.locator('.ticket:not([inert]) .ticket-key').first().textContent(), '1', 'numbers restart on each page');
        await page.keyboard.press('PageUp');
        assert.deepEqual(await page.locator('.ticket:not([inert]) .ticket-name').allTextContents(), before);
      }
      await page.context().close();
    }
  } finally {
    suite.stack.relay.orders = null;
  }
});

test('hostile brand colours still give 7:1 text, and no control depends on hover', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  try {
    for (const colours of [{ primary_color: '#777777', accent_color: '#FFFF00' }, { primary_color: '#FFFFFF', accent_color: '#808080' }]) {
      await service('PUT', '/kds-settings', { brand: 'Grill', title: 'LINE 2', ...colours });
      const page = await board('tablet-landscape');
      await page.waitForFunction(() => document.querySelector('.brand').textContent === 'Grill');
      assert.deepEqual(await lowContrast(page), [], JSON.stringify(colours));
      const hover = await page.evaluate(() => [...document.styleSheets].flatMap((s) => [...s.cssRules]).filter((r) => /:hover/.test(r.cssText)).length);
      assert.equal(hover, 0);
      await page.context().close();
    }
  } finally {
    await service('PUT', '/kds-settings', {});
  }
});

test('the first tap, which unlocks sound, moves nothing under the finger', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  const page = await board('tablet-landscape');
  const box = () => page.locator('.ticket').first().boundingBox();
  const before = await box();
  await page.mouse.move(before.x + 20, before.y + 20);
  await page.mouse.down();
  assert.deepEqual(await box(), before);
  await page.mouse.up();
  await page.context().close();
});

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

test('figures: first ticket, re-rendering 100 tickets, heap over 1,000 polls', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  const firsts = [];
  for (let i = 0; i < 5; i += 1) {
    const page = await board('tablet-landscape');
    firsts.push(await page.evaluate(() => performance.getEntriesByName('mirevo:first-ticket')[0].startTime));
    await page.context().close();
  }
  figure(t, `first ticket rendered ${median(firsts).toFixed(0)} ms after navigation (median of 5, loopback; ${firsts.map((f) => f.toFixed(0)).join(', ')})`);

  suite.stack.relay.orders = menuOrders(100, { spacingSeconds: 20 });
  try {
    const page = await board('desktop-1080p');
    const renders = await page.evaluate(async () => {
      const board = document.querySelector('.board');
      const last = () => performance.getEntriesByName('mirevo:render').at(-1).duration;
      const full = [];
      for (let i = 0; i < 5; i += 1) {
        document.querySelector('[data-action="completed"]').click();
        document.querySelector('[data-action="completed"]').click();
        full.push(last());
      }
      const polls = [];
      for (let i = 0; i < 5; i += 1) {
        const before = board.dataset.fetchedAt;
        await new Promise((resolve) => {
          const check = () => (board.dataset.fetchedAt !== before ? resolve() : setTimeout(check, 20));
          check();
        });
        polls.push(last());
      }
      return { full, polls, tickets: document.querySelector('.count-active .count-value').textContent };
    });
    assert.equal(renders.tickets, '100');
    figure(t, `re-render of 100 tickets: ${median(renders.full).toFixed(1)} ms built anew, ${median(renders.polls).toFixed(1)} ms for a poll (medians, layout included)`);
    await page.context().close();
  } finally {
    suite.stack.relay.orders = null;
  }

  suite.stack.relay.orders = menuOrders(12);
  try {
    const page = await openPage(suite.browser, { screen: 'tablet-landscape' });
    // The board as it polls: a service that refuses it a stream (as at its
    // stream limit) leaves it to the polls this counts.
    await page.route('**/kds/events', (route) => route.fulfill({ status: 503, contentType: 'text/plain', body: 'Too many open event streams (64)' }));
    await page.clock.install();
    await page.goto('/kds');
    await page.locator('.ticket').first().waitFor();
    const cdp = await page.context().newCDPSession(page);
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      return (await cdp.send('Runtime.getHeapUsage')).usedSize;
    };
    const poll = async () => {
      const before = await page.evaluate(() => document.querySelector('.board').dataset.fetchedAt);
      await page.clock.runFor(3000);
      await page.waitForFunction((b) => document.querySelector('.board').dataset.fetchedAt !== b, before, { polling: 20 });
    };
    const dom = async () => {
      const { nodes, jsEventListeners } = await cdp.send('Memory.getDOMCounters');
      return `${nodes} nodes, ${jsEventListeners} listeners`;
    };
    for (let i = 0; i < 10; i += 1) await poll();
    const after10 = await heap();
    const dom10 = await dom();
    const started = Date.now();
    for (let i = 10; i < 1000; i += 1) await poll();
    const after1000 = await heap();
    const dom1000 = await dom();
    const kib = (b) => (b / 1024).toFixed(0);
    figure(t, `JS heap after 10 polls ${kib(after10)} KiB, after 1,000 polls ${kib(after1000)} KiB (${after1000 >= after10 ? '+' : ''}${kib(after1000 - after10)} KiB); DOM ${dom10} → ${dom1000}; 990 polls in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    suite.stack.relay.orders = null;
  }
});
