// The reports page and the board's pace strip against a seeded record
// (support/reports.js, served by request interception, so they need no
// report routes in the build): the hour chart drawn by the chart library,
// the late list, the range picker and the CSV link; the page on a phone
// and on one printed page; the strip on the toolbar's one row, following
// the feed and gone quietly where the service has no such route; and the
// figures of the page's load.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CONFIGURED, service } from './support/stack.js';
import { figure, openPage, screenshot, skipWithout, useSuite } from './support/browser.js';
import { menuOrders } from './support/orders.js';
import { LATE_BY_TIME, LIVE, OLDER_SERVICE, refusal, SEEDED, serveReports } from './support/reports.js';

const suite = useSuite({ env: CONFIGURED });

const localDay = (offsetDays = 0) => {
  const d = new Date();
  d.setDate(d.getDate() + offsetDays);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

const PHONE = { width: 375, height: 812 };

async function reportsPage({ screen = 'tablet-landscape', path = '/reports', ...options } = {}) {
  const page = await openPage(suite.browser, { screen: screen === 'phone' ? undefined : screen, hasTouch: screen === 'phone' });
  if (screen === 'phone') await page.setViewportSize(PHONE);
  const asked = await serveReports(page, { before: localDay(-7), ...options });
  await page.goto(path);
  return { page, asked };
}

const drawnChart = (page, name) => page.locator(`.report-chart[data-chart="${name}"][data-drawn="true"]`).waitFor();

// Whether a canvas holds anything but its background: a drawn chart does.
const canvasInked = (page, name) => page.locator(`.report-chart[data-chart="${name}"] canvas`).evaluate((canvas) => {
  const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
  let inked = 0;
  for (let i = 3; i < data.length; i += 4) if (data[i] > 0) inked += 1;
  return { inked, width: canvas.width, height: canvas.height };
});

test('the reports page draws the hour chart and lists the late tickets, longest first, from the record', async () => {
  const { page, asked } = await reportsPage();
  await drawnChart(page, 'hour');
  const ink = await canvasInked(page, 'hour');
  assert.ok(ink.width > 400 && ink.inked > 1000, `the hour chart is drawn: ${JSON.stringify(ink)}`);
  assert.equal(await page.locator('.report-chart[data-chart="hour"] .u-series').count(), 4, 'hour, tickets, median, week before');

  const late = page.locator('.report-late-row');
  assert.deepEqual(await late.locator('.late-name').allTextContents(), LATE_BY_TIME);
  assert.deepEqual(await late.locator('.late-time').allTextContents(), ['25:00', '21:40', '17:00', '16:00', '15:00']);
  assert.match(await page.locator('.report-card h2', { hasText: 'Late tickets' }).textContent(), /\(5\)/);

  const today = localDay();
  assert.deepEqual(asked.summary.map((u) => u.searchParams.get('group')).sort(), ['channel', 'hour', 'hour', 'item', 'station']);
  assert.ok(asked.summary.every((u) => u.searchParams.get('to') === u.searchParams.get('from')));
  assert.deepEqual([...new Set(asked.summary.map((u) => u.searchParams.get('from')))].sort(), [localDay(-7), today]);

  const compare = await page.locator('.report-compare tbody tr').evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(compare.slice(0, 2), [['Tickets', '35', '18', '+94%'], ['Median time', '7:40', '6:50', '+12%']]);
  assert.equal(await page.locator('.report-compare tbody tr', { hasText: 'Median time' }).locator('.change').getAttribute('class'), 'change is-worse');

  const items = await page.locator('.report-items tbody tr td:first-child').allTextContents();
  assert.deepEqual(items, ['Ramen "tonkotsu", large', 'Burger', 'Fries', 'Soda'], 'slowest first, no time last');
  await drawnChart(page, 'Station');
  assert.deepEqual(await page.locator('.report-card', { hasText: 'By station' }).locator('tbody td:first-child').allTextContents(), ['Expo', 'Grill', 'Fry']);
  assert.equal(await page.locator('[data-fact="recalls"]').textContent(), String(SEEDED.totals.recalls));
  assert.match(await page.locator('.report-excluded').textContent(), /^2 ticket times/);

  const csv = page.locator('a.report-csv');
  assert.equal(await csv.getAttribute('href'), `/kds/reports/tickets.csv?from=${today}&to=${today}`);
  await screenshot(page, 'reports-1280x800');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the range picker asks for the days and locations chosen, keeps them in the address, and refuses a range the service would', async () => {
  const { page, asked } = await reportsPage();
  await drawnChart(page, 'hour');
  const yesterday = localDay(-1);
  asked.summary.length = 0;
  await page.locator('.report-presets button', { hasText: 'Yesterday' }).click();
  await page.waitForFunction(() => document.querySelector('.report-presets [aria-pressed="true"]')?.textContent === 'Yesterday');
  await page.locator('.report-chart[data-chart="hour"][data-drawn="true"]').waitFor();
  assert.ok(asked.summary.length >= 5 && asked.summary.every((u) => [yesterday, localDay(-8)].includes(u.searchParams.get('from'))));
  assert.equal(new URL(page.url()).search, `?from=${yesterday}&to=${yesterday}`);
  assert.equal(await page.locator('a.report-csv').getAttribute('href'), `/kds/reports/tickets.csv?from=${yesterday}&to=${yesterday}`);

  // Every location of a shared database: asked of every call, with a card of its own.
  asked.summary.length = 0;
  asked.tickets.length = 0;
  assert.equal(await page.locator('.report-card', { hasText: 'By location' }).isHidden(), true);
  await page.locator('input[name="all_locations"]').check();
  await page.locator('button', { hasText: 'Show' }).click();
  await drawnChart(page, 'Location');
  assert.ok(asked.summary.length === 6 && [...asked.summary, ...asked.tickets].every((u) => u.searchParams.get('location') === 'all'));
  assert.ok(asked.summary.some((u) => u.searchParams.get('group') === 'location'));
  assert.equal(new URL(page.url()).searchParams.get('location'), 'all');
  assert.match(await page.locator('a.report-csv').getAttribute('href'), /&location=all$/);
  assert.deepEqual(await page.locator('.report-card', { hasText: 'By location' }).locator('tbody td:first-child').allTextContents(), ['L2', 'L1']);

  const rows = [
    ['the first day after the last', '2027-01-05', '2027-01-04', 'The first day is after the last one.'],
    ['over 400 days', '2025-01-01', '2027-01-04', 'A range is at most 400 days.'],
  ];
  for (const [name, from, to, words] of rows) {
    const before = asked.summary.length;
    await page.locator('input[name="from"]').fill(from);
    await page.locator('input[name="to"]').fill(to);
    await page.locator('button', { hasText: 'Show' }).click();
    await page.locator('.notice-error', { hasText: words }).waitFor();
    assert.equal(asked.summary.length, before, `${name}: nothing asked`);
  }
  await page.context().close();
});

test('a service without reports, or one that refuses the range, is told plainly', async () => {
  const rows = [
    ['an older service (catch-all Not Found)', OLDER_SERVICE, 'keeps no reports yet'],
    ['a refused range', refusal('from is after to'), 'from is after to'],
    ['a failing database', { status: 503, contentType: 'application/json', body: JSON.stringify({ detail: 'The database does not answer.' }) }, 'The database does not answer.'],
  ];
  for (const [name, reply, words] of rows) {
    const { page } = await reportsPage({ answer: (kind) => (kind === 'summary' ? reply : undefined) });
    await page.locator('.notice-error', { hasText: words }).waitFor();
    assert.equal(await page.locator('.report-chart[data-drawn="true"]').count(), 0, name);
    await page.context().close();
  }
});

test('on a phone (375×812) the page scrolls down only, with its charts drawn to its width', async () => {
  const { page } = await reportsPage({ screen: 'phone' });
  await drawnChart(page, 'hour');
  await drawnChart(page, 'Channel');
  const widths = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    view: innerWidth,
    wider: [...document.querySelectorAll('body *')].filter((el) => el.getBoundingClientRect().right > innerWidth + 0.5 && !el.closest('.report-table-wrap'))
      .map((el) => el.className || el.tagName).slice(0, 5),
  }));
  assert.equal(widths.view, 375);
  assert.ok(widths.page <= widths.view, `no horizontal overflow: ${JSON.stringify(widths)}`);
  assert.deepEqual(widths.wider, []);
  await screenshot(page, 'reports-375x812');
  await page.context().close();
});

test('printed, the page is one page of paper with its charts', async () => {
  const { page } = await reportsPage();
  await drawnChart(page, 'hour');
  await page.emulateMedia({ media: 'print' });
  await page.evaluate(() => window.dispatchEvent(new Event('beforeprint')));
  const pdf = await page.pdf({ format: 'A4', printBackground: true, preferCSSPageSize: true });
  const pages = (pdf.toString('latin1').match(/\/Type\s*\/Page\b/g) ?? []).length;
  assert.equal(pages, 1, `${pages} pages printed`);
  assert.equal(await page.locator('.report-chart[data-chart="hour"] canvas').count(), 1);
  await page.context().close();
});

// The board with twelve tickets (a pager) at 1280×800, the strip served.
async function board({ live = () => undefined } = {}) {
  const page = await openPage(suite.browser);
  const asked = await serveReports(page, { answer: (kind, url) => (kind === 'live' ? live(url) : undefined) });
  await page.goto('/kds');
  await page.locator('.ticket').first().waitFor();
  return { page, asked };
}

// The toolbar's children that show, each with its middle: one row when all
// share it.
const toolbarRows = (page) => page.locator('.board-toolbar').evaluate((bar) => {
  const middles = [...bar.querySelectorAll('.chip, .pace-strip, .toolbar-end')]
    .filter((el) => el.offsetParent !== null).map((el) => el.getBoundingClientRect()).map((b) => Math.round((b.top + b.bottom) / 2));
  return { rows: new Set(middles).size, height: Math.round(bar.getBoundingClientRect().height) };
});

test('the pace strip shows the last hour on the toolbar\'s one row, shortened rather than wrapped', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders')) return;
  suite.stack.relay.orders = menuOrders(12);
  try {
    const { page } = await board();
    const strip = page.locator('.pace-strip');
    await strip.waitFor();
    assert.equal(await strip.getAttribute('title'), 'last 60 min: 42 done · median 7:40 · 3 late');
    const shown = await strip.locator('.pace-text').textContent();
    const forms = ['last 60 min: 42 done · median 7:40 · 3 late', '60 min: 42 done · 7:40 · 3 late', '42 done · 7:40 · 3 late', '42 done · 7:40'];
    assert.ok(forms.includes(shown), shown);
    const cut = await strip.locator('.pace-text').evaluate((el) => el.scrollWidth > el.clientWidth);
    assert.ok(!cut || shown === forms.at(-1), `"${shown}" is the longest form that fits, cut only when none does`);
    const withStrip = await toolbarRows(page);
    assert.equal(withStrip.rows, 1, JSON.stringify(withStrip));

    await screenshot(page, 'board-pace-strip-1280x800');
    // However little room is left (an undo beside the pager), the strip
    // takes no more than that: the toolbar is as tall with it as without.
    await page.locator('.ticket .btn-bump').first().click();
    await page.locator('.btn-undo').waitFor();
    for (const name of [null, 'A LONGER TICKET NAME', 'A VERY MUCH LONGER TICKET NAME THAN ANY']) {
      if (name) await page.locator('.btn-undo').evaluate((el, text) => { el.textContent = `↶ Undo ${text}`; }, name);
      await page.waitForTimeout(50);
      const withIt = await toolbarRows(page);
      await strip.evaluate((el) => { el.hidden = true; });
      const without = await toolbarRows(page);
      await strip.evaluate((el) => { el.hidden = false; });
      assert.equal(withIt.height, without.height, `${name ?? 'the undo'}: the strip adds no row`);
    }
    await page.context().close();
  } finally {
    suite.stack.relay.orders = null;
  }
});

test('the pace strip asks again after the kitchen\'s changes on the feed, and hides where the route fails', async (t) => {
  if (skipWithout(t, suite.routes, 'GET /kds/orders', 'GET /kds/events')) return;
  suite.stack.relay.orders = menuOrders(4);
  try {
    let reply = LIVE;
    const { page, asked } = await board({ live: () => ({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) }) });
    await page.locator('.pace-strip').waitFor();
    await page.waitForFunction(() => document.querySelector('.board')?.dataset.feed === 'stream');
    const before = asked.live.length;
    reply = { ...LIVE, done: 43, late_open: 2 };
    const bumped = await page.locator('.ticket .ticket-name').first().textContent();
    await service('POST', '/kds/complete', { order_id: (await page.locator('.ticket').first().getAttribute('data-id')) });
    await page.waitForFunction(() => /43 done/.test(document.querySelector('.pace-text')?.textContent ?? ''), null, { timeout: 10_000 });
    assert.ok(asked.live.length > before, `asked again after the completion of ${bumped}`);
    assert.equal(await page.locator('.pace-strip').getAttribute('data-late'), 'open');
    await page.context().close();

    for (const [name, failure] of [['an older service', OLDER_SERVICE], ['a server error', { status: 500, body: '' }]]) {
      const other = await board({ live: () => failure });
      await other.page.waitForFunction(() => document.querySelector('.board')?.dataset.fetchedAt);
      await other.page.waitForTimeout(200);
      assert.equal(await other.page.locator('.pace-strip').isHidden(), true, name);
      assert.ok(other.asked.live.length >= 1, name);
      assert.deepEqual(other.page.errors, [], name);
      await other.page.context().close();
    }
  } finally {
    suite.stack.relay.orders = null;
  }
});

test('figures: the reports page, load to the first chart drawn, and its bytes', async (t) => {
  const loads = [];
  let bytes = null;
  for (let i = 0; i < 5; i += 1) {
    const { page, asked } = await reportsPage();
    await drawnChart(page, 'hour');
    const measured = await page.evaluate(() => {
      const chart = performance.getEntriesByName('mirevo:first-chart')[0]?.startTime ?? null;
      const nav = performance.getEntriesByType('navigation')[0];
      const files = performance.getEntriesByType('resource').filter((r) => r.name.includes('/assets/'));
      const sum = (list, key) => list.reduce((a, r) => a + (r[key] || 0), 0);
      const vendor = files.filter((r) => r.name.includes('/vendor/'));
      const own = files.filter((r) => /\/(reports|report-data|charts)\.(js|css)$/.test(r.name));
      return {
        chart, page: nav.transferSize, files: sum(files, 'transferSize'), decoded: sum(files, 'decodedBodySize') + nav.decodedBodySize,
        vendor: sum(vendor, 'transferSize'), own: sum(own, 'transferSize'), count: files.length,
      };
    });
    loads.push(measured.chart);
    if (i === 0) bytes = { ...measured, replies: asked.bytes };
    await page.context().close();
  }
  const sorted = [...loads].sort((a, b) => a - b);
  figure(t, `reports page, navigation to first chart drawn: ${sorted[2].toFixed(0)} ms (median of 5, loopback, seeded replies; ${loads.map((l) => l.toFixed(0)).join(', ')})`);
  figure(t, `reports page bytes, first load: ${bytes.page + bytes.files} B sent (page ${bytes.page} B, ${bytes.count} files ${bytes.files} B of which the chart library ${bytes.vendor} B and the page's own modules and style ${bytes.own} B; ${bytes.decoded} B decoded), plus ${bytes.replies} B of seeded report replies`);
  assert.ok(loads.every((l) => Number.isFinite(l)));
});
