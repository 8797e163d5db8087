// What a cook must read and cannot mis-tap, against the real program and
// the Square fake: allergy notes, a double tap, tickets packed and continued,
// type sizes, new orders on other pages, scheduled orders, the first-run
// card, assets answered with 304; and the figures of the board's use of the
// screen and of a second load.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONFIGURED, service, ticketsKept } from './support/stack.js';
import { cardsStill, figure, openPage, SCREENS, screenshot, skipWithout, useSuite, withOrders } from './support/browser.js';
import { squareOrder } from './support/orders.js';

const suite = useSuite({ env: CONFIGURED });
const DISHES = ['Cheeseburger', 'Fries', 'Chicken Wrap', 'Caesar Salad', 'Iced Latte', 'Veggie Bowl', 'Fish Tacos', 'Onion Rings'];
const ALLERGY = 'ALLERGY: PEANUTS - NO PEANUT OIL';
const LONG_NOTE = 'Cut in four, sauce in a separate pot, no salt on the fries, and please call the guest when it is ready: they wait outside in a blue car by the side door';

// count tickets of `items` lines each (one modifier each), oldest first.
function tickets(count, items, { now = Date.now(), spacing = 20, first = 0 } = {}) {
  return Array.from({ length: count }, (_, i) => squareOrder({
    id: `K${String(first + i).padStart(3, '0')}ZY`,
    ageSeconds: 60 + (count - i) * spacing,
    name: `#${2000 + first + i}`,
    now,
    lines: Array.from({ length: items }, (_, j) => ({ name: DISHES[(i + j) % DISHES.length], modifiers: ['No onions'] })),
  }));
}

async function board(options = {}) {
  const page = await openPage(suite.browser, options);
  await page.goto('/kds');
  await page.locator('.ticket').first().waitFor();
  return page;
}

async function resetState() {
  for (const ticket of (await ticketsKept()).values()) await service('POST', '/kds/recall', { order_id: ticket.id });
}

// Tickets on the page in view with every part and the Done button inside
// the window.
function wholeTickets(page) {
  return page.evaluate(() => {
    const inside = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.top >= -0.5 && r.left >= -0.5 && r.bottom <= innerHeight + 0.5 && r.right <= innerWidth + 0.5;
    };
    return [...document.querySelectorAll('.grid-columns .ticket[data-id]')].filter((first) => {
      const id = first.dataset.id;
      const parts = [first, ...document.querySelectorAll(`.grid-columns .ticket-part[data-part-of="${id}"]`)];
      const done = document.querySelector(`.grid-columns .btn-bump[data-ticket="${id}"]`);
      return done && inside(done) && parts.every(inside);
    }).map((el) => el.dataset.id);
  });
}

test('a note that names an allergen is a warning above its item, and no note is cut', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  const order = squareOrder({
    id: 'NOTEZY', ageSeconds: 60, name: '#3001',
    lines: [
      { name: 'Pad Thai', modifiers: ['Tofu', 'Sesame dressing'], note: `  ${ALLERGY} ` },
      { name: 'Spring Rolls', note: LONG_NOTE },
    ],
    fulfilment: { fulfillments: [{ uid: 'f', type: 'PICKUP', state: 'PROPOSED', pickup_details: { recipient: { display_name: 'Priya' }, schedule_type: 'ASAP', note: 'Side door' } }] },
  });
  // The Screen Wake Lock API as a browser in a secure context offers it.
  const wakeLock = () => {
    window.wakeRequests = [];
    Object.defineProperty(navigator, 'wakeLock', { value: { request: async (type) => { window.wakeRequests.push(type); return { release: async () => {} }; } } });
  };
  await withOrders(suite, [order], async () => {
    const page = await board({ initScript: wakeLock });
    assert.deepEqual(await page.evaluate(() => window.wakeRequests), ['screen'], 'the screen is kept awake');
    const item = page.locator('.grid-columns li', { hasText: 'Pad Thai' });
    const alerts = item.locator('.item-alert');
    assert.deepEqual(await alerts.locator('.alert-text').allTextContents(), ['+ Sesame dressing', ALLERGY], 'modifier and note, each once');
    assert.equal(await alerts.first().locator('.alert-icon').textContent(), '⚠');
    const look = await alerts.first().evaluate(async (el) => {
      const { contrastRatio, parseCssColor } = await import('/assets/color.js');
      const s = getComputedStyle(el);
      const button = el.parentElement.querySelector('.item').getBoundingClientRect();
      return { ratio: contrastRatio(parseCssColor(s.color), parseCssColor(s.backgroundColor)), above: el.getBoundingClientRect().bottom <= button.top + 0.5 };
    });
    assert.ok(look.ratio >= 7 && look.above, JSON.stringify(look));
    assert.equal(await item.locator('.item-mod').allTextContents().then((m) => m.join()), '+ Tofu', 'the other modifier stays in its place');
    const plain = page.locator('.grid-columns li', { hasText: 'Spring Rolls' }).locator('.item-note');
    assert.equal((await plain.textContent()).trim(), LONG_NOTE);
    const cut = await page.evaluate(() => [...document.querySelectorAll('.item-alert, .item-note, .ticket-note')]
      .filter((el) => el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1 || getComputedStyle(el).textOverflow === 'ellipsis')
      .map((el) => el.textContent));
    assert.deepEqual(cut, [], 'never truncated');
    assert.match(await page.locator('.ticket-note').textContent(), /Side door/);
    assert.equal(await page.locator('.ticket-name').textContent(), 'Priya');
    await screenshot(page, 'board-allergy-note');
    await page.context().close();
  });
});

test('a double tap on Done bumps one ticket; U, U, U restores three, newest first', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders', 'POST /kds/complete', 'POST /kds/status')) return;
  const orders = tickets(5, 1);
  await withOrders(suite, orders, async () => {
    await resetState();
    const page = await board();
    const ids = await page.locator('.ticket[data-id]').evaluateAll((els) => els.map((el) => el.dataset.id));
    await page.locator(`.btn-bump[data-ticket="${ids[0]}"]`).dblclick();
    assert.ok(await page.locator('.bump-lock').isVisible(), 'the lock shows where the bump was');
    await page.waitForTimeout(1000);
    const completed = async () => [...(await ticketsKept()).values()].filter((x) => x.kds_status === 'completed').map((x) => x.id);
    assert.deepEqual(await completed(), [ids[0]], 'one tap bumped, the second fell on the lock');
    assert.equal(await page.locator('.bump-lock').isVisible(), false, 'the lock is gone after 800 ms');

    // Enter twice on the selected ticket bumps it alone.
    await page.keyboard.press('1');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await page.waitForTimeout(900);
    assert.deepEqual((await completed()).sort(), [ids[0], ids[1]].sort());
    await cardsStill(page);
    await page.locator(`.btn-bump[data-ticket="${ids[2]}"]`).click();
    await page.waitForFunction(() => document.querySelector('.btn-undo')?.textContent.includes('(3)'));
    for (const back of [ids[2], ids[1], ids[0]]) {
      await page.keyboard.press('u');
      await page.locator(`.ticket[data-id="${back}"]`).waitFor();
      for (let i = 0; i < 40 && (await completed()).includes(back); i += 1) await page.waitForTimeout(50);
      assert.equal((await completed()).includes(back), false, `${back} restored`);
    }
    assert.deepEqual(await completed(), []);
    assert.equal(await page.locator('.btn-undo').isVisible(), false, 'nothing left to undo');
    await page.context().close();
  });
});

test('eight three-item tickets on one 1280×800 page, and a 20-item ticket continued with a Done on every part', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  await withOrders(suite, tickets(10, 3), async () => {
    const page = await board();
    const whole = await wholeTickets(page);
    assert.ok(whole.length >= 8, `${whole.length} tickets wholly on page 1`);
    await screenshot(page, 'board-eight-tickets');
    // The sound banner and a message cover no Done button.
    const covered = (selector) => page.evaluate((sel) => {
      const over = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const boxes = [...document.querySelectorAll(sel)].filter((el) => !el.hidden).map((el) => el.getBoundingClientRect());
      return boxes.length === 0 ? null : [...document.querySelectorAll('.btn-bump')].filter((b) => boxes.some((box) => over(box, b.getBoundingClientRect()))).length;
    }, selector);
    assert.equal(await covered('.banner-sound'), 0);
    await page.route('**/kds/complete', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'Internal Server Error' }));
    await page.locator('.btn-bump').first().click();
    await page.locator('.toast-error').waitFor();
    assert.equal(await covered('.toast'), 0);
    await page.context().close();
  });
  const now = Date.now();
  const long = squareOrder({ id: 'LONGZY', ageSeconds: 900, name: '#4000', now,
    lines: Array.from({ length: 20 }, (_, j) => ({ name: DISHES[j % DISHES.length], modifiers: j % 2 ? ['Extra sauce'] : [] })) });
  await withOrders(suite, [long, ...tickets(2, 2, { now })], async () => {
    const page = await board();
    const cont = page.locator('.ticket-part[data-part-of="square:LONGZY"]');
    assert.ok(await cont.count() >= 1, 'continued in the next column');
    assert.match(await cont.first().locator('.ticket-cont-head').textContent(), /#4000.*continued/);
    const first = await page.locator('.ticket[data-id="square:LONGZY"]').boundingBox();
    const next = await cont.first().boundingBox();
    assert.ok(next.x > first.x && Math.abs(next.y - first.y) < 1, 'at the top of the next column');
    assert.ok((await wholeTickets(page)).includes('square:LONGZY'), 'every part and its Done on screen');
    const dones = page.locator('.btn-bump[data-ticket="square:LONGZY"]');
    assert.equal(await dones.count(), 1 + await cont.count(), 'a Done on every part');
    for (const done of await dones.all()) assert.equal(await done.isVisible(), true);
    assert.equal(await page.locator('.ticket li').count() + await cont.locator('li').count() >= 20, true);
    await screenshot(page, 'board-continued-ticket');
    await page.context().close();
  });
});

test('type at 1280×800 Normal: title and timer 30 px, items 22 px, modifiers, notes and badges 20 px', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  const order = (id, fulfilment) => squareOrder({ id, ageSeconds: 90, name: `#${id}`, fulfilment,
    lines: [{ name: 'Burger', modifiers: ['No pickles'], note: 'Well done' }, { name: 'Shake', note: 'Allergic to nuts' }] });
  await withOrders(suite, [order('A1ZY', { dining_option: 'To Go' }), order('A2ZY', { dining_option: 'Dine In' })], async () => {
    const page = await board();
    const sizes = await page.evaluate(() => {
      const px = (selector) => [...document.querySelectorAll(selector)].map((el) => Number.parseFloat(getComputedStyle(el).fontSize));
      return { title: px('.ticket-name'), timer: px('.ticket-timer'), item: px('.item'), modifier: px('.item-mod'),
        note: [...px('.item-note'), ...px('.item-alert')], badge: px('.badge:not([hidden])') };
    });
    // Normal with no viewing distance is for a tablet at arm's length (the
    // smallest text 16' of arc at 0.5 m on 10 inches); a distance makes it larger.
    const least = { title: 30, timer: 30, item: 22, modifier: 20, note: 20, badge: 20 };
    for (const [what, min] of Object.entries(least)) {
      assert.ok(sizes[what].length > 0, `${what} measured`);
      assert.ok(Math.min(...sizes[what]) >= min, `${what}: ${sizes[what].join(', ')} px`);
    }
    figure(t, `type at 1280×800: title ${Math.min(...sizes.title)} px, timer ${Math.min(...sizes.timer)} px, item ${Math.min(...sizes.item)} px, modifier ${Math.min(...sizes.modifier)} px, note ${Math.min(...sizes.note)} px, badge ${Math.min(...sizes.badge)} px`);
    await page.context().close();
  });
});

test('a new order on page 3 is announced on page 1, N and the pill go there, and it is still NEW when reached', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  const now = Date.now();
  const orders = tickets(30, 3, { now, spacing: 30 });
  await withOrders(suite, orders, async () => {
    const page = await board();
    await page.mouse.click(1200, 36);
    const perPage = [];
    for (let p = 0; p < 2; p += 1) {
      perPage.push(await page.locator('.ticket[data-id]').count());
      await page.keyboard.press('PageDown');
    }
    await page.keyboard.press('PageUp');
    await page.keyboard.press('PageUp');
    // Created between the first and second ticket of page 3, as an order
    // from an offline till arrives late.
    const at = perPage[0] + perPage[1];
    const before = Date.parse(orders[at].created_at);
    const after = Date.parse(orders[at + 1].created_at);
    const late = squareOrder({ id: 'LATEARRIVALZY', ageSeconds: (now - (before + after) / 2) / 1000, name: '#LATE', now,
      lines: [{ name: 'Soup', modifiers: ['Hot'] }] });
    suite.stack.relay.orders = [...orders, late];
    const pill = page.locator('.pill-fresh[data-page="3"]');
    await pill.waitFor({ timeout: 10_000 });
    assert.equal(await pill.textContent(), '1 NEW p3 ▶');
    await screenshot(page, 'board-pill');
    await page.keyboard.press('PageDown');
    await page.mouse.click(1200, 36);
    await page.keyboard.press('PageUp');
    assert.equal(await pill.textContent(), '1 NEW p3 ▶', 'touches and keys elsewhere do not clear it');
    // The newest key goes there too.
    await page.keyboard.press('n');
    await page.locator('.ticket[data-id="square:LATEARRIVALZY"]').waitFor();
    for (let p = 0; p < 2; p += 1) await page.keyboard.press('PageUp');
    await pill.waitFor();
    await pill.click();
    const ticket = page.locator('.ticket[data-id="square:LATEARRIVALZY"]');
    await ticket.waitFor();
    assert.equal(await page.locator('.page-text').textContent(), `3 / ${(await page.locator('.page-text').textContent()).split(' / ')[1]}`);
    assert.equal(await ticket.locator('.ticket-new').isVisible(), true, 'still NEW when reached');
    await page.waitForFunction(() => document.querySelector('.ticket[data-id="square:LATEARRIVALZY"] .ticket-new')?.hidden, null, { timeout: 6000 });
    await page.context().close();
  });
});

test('a pickup scheduled 2 h ahead waits in Later, and goes on the board when its lead time begins', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  const now = Date.now();
  const due = new Date(now + 2 * 3600_000).toISOString();
  const scheduled = squareOrder({ id: 'LATERZY', ageSeconds: 30, name: 'Q7', now, lines: [{ name: 'Birthday Cake' }],
    fulfilment: { fulfillments: [{ uid: 'f', type: 'PICKUP', state: 'PROPOSED', pickup_details: { recipient: { display_name: 'Dana Fox' }, schedule_type: 'SCHEDULED', pickup_at: due } }] } });
  const asap = squareOrder({ id: 'NOWZY', ageSeconds: 60, name: 'Q6', now, lines: [{ name: 'Coffee' }] });
  await withOrders(suite, [asap, scheduled], async () => {
    const page = await openPage(suite.browser);
    await page.clock.install({ time: now });
    await page.goto('/kds');
    await page.locator('.ticket').first().waitFor();
    await page.mouse.click(1200, 36);
    const later = page.locator('.later-item[data-id="square:LATERZY"]');
    await later.waitFor();
    assert.match(await later.textContent(), /Dana Fox.*DUE .*on the board in 1:44:/);
    assert.equal(await page.locator('[data-action="sound"]').getAttribute('aria-pressed'), 'true', 'the tap on the clock changed nothing');
    assert.equal(await page.locator('.ticket[data-id="square:LATERZY"]').count(), 0, 'not on the board yet');
    await screenshot(page, 'board-later');
    // 15 min before it is due (the kitchen's lead time, as Square gives no prep time).
    await page.clock.fastForward(2 * 3600_000 - 15 * 60_000 - 2000);
    await page.clock.runFor(3000);
    const ticket = page.locator('.ticket[data-id="square:LATERZY"]');
    await ticket.waitFor({ timeout: 10_000 });
    assert.equal(await later.count(), 0);
    assert.equal(await ticket.locator('.ticket-new').isVisible(), true);
    assert.equal(await page.evaluate(() => document.querySelector('.board').dataset.alert), 'ringing', 'with the new-order sound');
    assert.match(await ticket.locator('.ticket-timer').textContent(), /^-14:5\d$/, 'counting towards the due time');
    assert.equal(await ticket.evaluate((el) => el.classList.contains('level-ok')), true);
    await page.context().close();
  });
});

test('with nothing set, the setup card names the settings of both ways, and never a secret', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders', 'GET /kds/setup')) return;
  try {
    await suite.stack.restart({ SQUARE_ENVIRONMENT: 'sandbox' });
    const page = await openPage(suite.browser);
    await page.goto('/kds');
    const card = page.locator('.setup-card');
    await card.locator('.setting').first().waitFor();
    const states = Object.fromEntries(await card.locator('.setting').evaluateAll((els) => els.map((el) => [el.dataset.setting, el.querySelector('.setting-state').textContent])));
    assert.deepEqual(states, {
      SQUARE_APPLICATION_ID: 'missing', SQUARE_OAUTH_REDIRECT_URI: 'built in', SQUARE_ACCESS_TOKEN: 'missing', SQUARE_LOCATION_ID: 'missing',
    });
    assert.match(await card.textContent(), /With a Square application.*With an access token.*\.env file beside the program/s);
    assert.ok(await card.locator('a[href="/docs"]').isVisible());
    assert.ok(await card.locator('a[href="/connections"]').isVisible());
    await screenshot(page, 'board-setup-card');
    await page.context().close();

    const secret = 'EAAAl-setup-card-secret-token';
    await suite.stack.restart({ SQUARE_ENVIRONMENT: 'sandbox', SQUARE_ACCESS_TOKEN: secret });
    const reply = await fetch('http://127.0.0.1:8003/kds/setup').then((r) => r.text());
    assert.equal(reply.includes(secret), false);
    assert.deepEqual(JSON.parse(reply).ways.map((w) => [w.way, w.ready]), [['application', false], ['access_token', false]]);
    const second = await openPage(suite.browser);
    await second.goto('/kds');
    await second.locator('.setting[data-setting="SQUARE_ACCESS_TOKEN"] .setting-state', { hasText: 'set' }).waitFor();
    assert.equal(await second.locator('.setting[data-setting="SQUARE_LOCATION_ID"] .setting-state').textContent(), 'missing');
    assert.equal((await second.content()).includes(secret), false);
    await second.context().close();
  } finally {
    await suite.stack.restart(CONFIGURED);
  }
});

test('assets are answered with validators, and 304 when the copy is current', async () => {
  const url = 'http://127.0.0.1:8003/assets/app.js';
  const first = await fetch(url);
  const body = await first.text();
  const etag = first.headers.get('etag');
  const modified = first.headers.get('last-modified');
  assert.equal(first.status, 200);
  assert.match(etag, /^"[0-9a-f]+-[0-9a-f]+"$/);
  assert.match(modified, /^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$/);
  assert.equal(first.headers.get('cache-control'), 'no-cache');
  const rows = [
    ['If-None-Match', { 'If-None-Match': etag }, 304],
    ['a list with a weak tag', { 'If-None-Match': `"other", W/${etag}` }, 304],
    ['another tag', { 'If-None-Match': '"other"' }, 200],
    ['If-Modified-Since', { 'If-Modified-Since': modified }, 304],
    ['an older date', { 'If-Modified-Since': 'Mon, 01 Jan 2001 00:00:00 GMT' }, 200],
    ['a date that does not read', { 'If-Modified-Since': 'yesterday' }, 200],
    ['tags win over a date', { 'If-None-Match': '"other"', 'If-Modified-Since': modified }, 200],
  ];
  for (const [name, headers, status] of rows) {
    for (const method of ['GET', 'HEAD']) {
      const reply = await fetch(url, { method, headers });
      const text = await reply.text();
      assert.equal(reply.status, status, `${method} ${name}`);
      assert.equal(reply.headers.get('etag'), etag, `${method} ${name}`);
      assert.equal(text.length, status === 200 && method === 'GET' ? body.length : 0, `${method} ${name}`);
    }
  }
});

// Bytes the board sends the browser on a load, by kind, from chromium's own
// network accounting.
async function loadBytes(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const seen = new Map();
  cdp.on('Network.responseReceived', ({ requestId, response }) => seen.set(requestId, { url: response.url, status: response.status, bytes: 0 }));
  cdp.on('Network.loadingFinished', ({ requestId, encodedDataLength }) => { if (seen.has(requestId)) seen.get(requestId).bytes = encodedDataLength; });
  return {
    async measure(action) {
      seen.clear();
      await action();
      await page.waitForTimeout(300);
      const list = [...seen.values()];
      return { total: list.reduce((a, r) => a + r.bytes, 0), list };
    },
  };
}

test('figures: tickets wholly on one page, and the bytes of a second load', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  const rows = [];
  // The rushes of the figures: 60 three-item tickets, 30 eight-item ones.
  for (const [number, items] of [[60, 3], [30, 8]]) {
    await withOrders(suite, tickets(number, items), async () => {
      for (const screen of Object.keys(SCREENS)) {
        const page = await board({ screen });
        await page.waitForTimeout(300);
        const count = (await wholeTickets(page)).length;
        rows.push([screen, items, count]);
        figure(t, `tickets wholly on one page, ${SCREENS[screen].width}×${SCREENS[screen].height}, ${items}-item tickets: ${count}`);
        if (items === 3 && screen === 'desktop-1080p') assert.ok(count >= 14, `${count} at 1920×1080`);
        if (items === 3 && screen === 'tablet-landscape') assert.ok(count >= 8, `${count} at 1280×800`);
        if (items === 8 && screen === 'tablet-landscape') assert.ok(count >= 4, `${count} eight-item tickets at 1280×800`);
        await page.context().close();
      }
    });
  }
  const page = await openPage(suite.browser);
  const bytes = await loadBytes(page);
  const firstLoad = await bytes.measure(async () => {
    await page.goto('/kds');
    await page.locator('.ticket').first().waitFor();
  });
  const second = await bytes.measure(async () => {
    await page.reload();
    await page.locator('.ticket').first().waitFor();
  });
  const assets = second.list.filter((r) => r.url.includes('/assets/'));
  const api = second.list.filter((r) => !r.url.includes('/assets/') && !r.url.endsWith('/kds'));
  const sum = (list) => list.reduce((a, r) => a + r.bytes, 0);
  // Chromium fetches the favicon by its own rules, not always asking again.
  const revalidated = assets.filter((r) => !r.url.endsWith('/favicon.svg'));
  assert.ok(revalidated.length > 0 && revalidated.every((r) => r.status === 304), JSON.stringify(assets.map((r) => [r.url, r.status])));
  const full = assets.filter((r) => r.status !== 304);
  figure(t, `bytes on a load of the board: first ${firstLoad.total} B; second ${second.total} B (${assets.length - full.length} assets as 304s and ${full.length} sent whole, ${sum(assets)} B; page ${sum(second.list) - sum(assets) - sum(api)} B; API replies ${sum(api)} B)`);
  await page.context().close();
});
