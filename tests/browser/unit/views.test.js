// Small pure parts of the page modules: theme, paging, connection and
// settings wording.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { themeVariables, normalizeSettings } = await asset('theme.js');
const { contrastRatio } = await asset('color.js');
const { columnLayout, packTickets } = await asset('ticket-grid.js');
const { expiryWords, connectionState, catalogNotice } = await asset('connections.js');
const { pillParts } = await asset('board-chrome.js');
const { contrastWords } = await asset('settings.js');

test('brand colours always give 7:1 text, whatever the settings', () => {
  const rows = [
    normalizeSettings(null),
    { primary_color: '#FFFF00', accent_color: '#FFFFFF' },
    { primary_color: '#777777', accent_color: '#808080' },
    { primary_color: 'not a colour', accent_color: '#123' },
  ];
  for (const settings of rows) {
    const v = themeVariables(settings);
    assert.ok(contrastRatio(v['--brand'], v['--brand-text']) >= 7, JSON.stringify(settings));
    assert.ok(contrastRatio(v['--header'], v['--header-text']) >= 7, JSON.stringify(settings));
  }
  assert.deepEqual(normalizeSettings({ brand: 'Joe', primary_color: '#abcdef' }),
    { brand: 'Joe', title: 'KITCHEN DISPLAY', primary_color: '#ABCDEF', accent_color: '#111118' });
});

test('as many columns of 300 px as fit, never fewer than one', () => {
  const rows = [[1256, 4, 305], [776, 2, 382], [1896, 6, 306], [250, 1, 250]];
  for (const [width, columns, columnWidth] of rows) {
    const got = columnLayout(width, { gap: 12 });
    assert.equal(got.columns, columns, `${width} px`);
    assert.equal(Math.floor(got.columnWidth), columnWidth, `${width} px`);
  }
});

test('tickets are packed without holes, continued in the next column, never over a page', () => {
  const g = { columnHeight: 600, columns: 2, gap: 10 };
  // head 100, items of 100 each, foot 100, a continued header 40, no frame.
  const ticket = (items) => ({ head: 100, cont: 40, foot: 100, chrome: 0, items: Array(items).fill(100) });
  const parts = (sizes) => packTickets(sizes.map(ticket), g);
  const show = (got) => got.parts.map((p) => `${p.ticket}:${p.page}.${p.column}[${p.from}-${p.to}]${p.last ? '.' : ''}`);
  const rows = [
    ['two short ones share a column', [0, 1], ['0:0.0[0-0].', '1:0.0[0-1].'], 1],
    ['the second goes on in the next column', [1, 2], ['0:0.0[0-1].', '1:0.0[0-1]', '1:0.1[1-2].'], 1],
    ['a long one continues at the top of the next column', [8], ['0:0.0[0-5]', '0:0.1[5-8].'], 1],
    ['one that would run over the page starts the next page', [3, 8], ['0:0.0[0-3].', '1:1.0[0-5]', '1:1.1[5-8].'], 2],
    ['the foot keeps an item with it', [5], ['0:0.0[0-4]', '0:0.1[4-5].'], 1],
    ['no items', [0, 0], ['0:0.0[0-0].', '1:0.0[0-0].'], 1],
    ['taller than a page goes on over pages', [20], ['0:0.0[0-5]', '0:0.1[5-10]', '0:1.0[10-15]', '0:1.1[15-19]', '0:2.0[19-20].'], 3],
    ['nothing', [], [], 1],
  ];
  for (const [name, sizes, expected, pages] of rows) {
    const got = parts(sizes);
    assert.deepEqual(show(got), expected, name);
    assert.equal(got.pages, pages, name);
  }
});

test('the pill counts new and late tickets on other pages and names the pages', () => {
  assert.deepEqual(pillParts([]), []);
  assert.deepEqual(pillParts([{ page: 2, fresh: 1, late: 0 }]).map((p) => [p.text, p.pages]), [['1 NEW p3 ▶', [2]]]);
  const many = [{ page: 1, fresh: 0, late: 5 }, { page: 2, fresh: 2, late: 4 }, { page: 3, fresh: 0, late: 1 }, { page: 4, fresh: 0, late: 1 }, { page: 6, fresh: 1, late: 0 }];
  assert.deepEqual(pillParts(many).map((p) => [p.text, p.pages[0]]), [['3 NEW p3,7 ▶', 2], ['11 LATE p2,3,4… ▶', 1]]);
});

test('token expiry and contrast in words', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  assert.equal(expiryWords('2026-03-13T12:00:00+00:00', now), 'in 12 days');
  assert.equal(expiryWords('2026-03-01T17:30:00+00:00', now), 'in 5 hours');
  assert.equal(expiryWords('2026-02-27T12:00:00+00:00', now), 'expired 2 days ago');
  assert.equal(expiryWords(null, now), 'no expiry stored');
  assert.match(contrastWords('#FF2EA6'), /^Black text on #FF2EA6: 6\.\d:1, below 7:1: the board shows it as #[0-9A-F]{6} \(7\.\d:1\)\.$/);
  assert.match(contrastWords('#111118'), /^White text on #111118: 18\.\d:1, meets 7:1\.$/);
  assert.match(contrastWords('#12'), /Not a colour/);
});

test('the connection state names an account, the settings file\'s token, or nothing', () => {
  const rows = [
    [{ connected: true }, null, true, 'Connected to Square'],
    [{ connected: true, token_problem: 'The token key file token.key is not usable.' }, null, false,
      'Connected to Square, but its tokens cannot be used: The token key file token.key is not usable.'],
    [{ connected: false }, { source: 'settings', location_id: 'L9' }, true,
      'Using the access token from the settings file, location L9'],
    [{ connected: true }, { source: 'connection' }, true, 'Connected to Square'],
    [{ connected: false }, { source: null }, false, 'Square is not connected'],
    [null, null, false, 'Square is not connected'],
  ];
  for (const [connection, setup, on, text] of rows) {
    assert.deepEqual(connectionState(connection, setup), { on, text }, JSON.stringify([connection, setup]));
  }
});

test('the page asks for a reconnection only when the catalog cannot be read', () => {
  const reconnect = 'Reconnect Square to let Mirevo read your item categories';
  const rows = [
    [{ connected: true, catalog_available: false }, reconnect],
    [{ connected: false, catalog_available: false }, reconnect],
    [{ connected: true, catalog_available: true }, null],
    [{ connected: true }, null],
    [{ connected: true, catalog_available: 'false' }, null],
    [null, null],
  ];
  for (const [connection, text] of rows) {
    assert.equal(catalogNotice(connection), text, JSON.stringify(connection));
  }
});
