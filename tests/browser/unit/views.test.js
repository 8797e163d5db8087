// Small pure parts of the page modules: theme, paging, connection and
// settings wording.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { themeVariables, normalizeSettings } = await asset('theme.js');
const { contrastRatio } = await asset('color.js');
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

test('the pill counts new and late tickets on other pages and names the pages', () => {
  assert.deepEqual(pillParts([]), []);
  assert.deepEqual(pillParts([{ page: 2, fresh: 1, late: 0 }]).map((p) => [p.text, p.pages]), [['1 NEW p3 ▶', [2]]]);
  const many = [{ page: 1, fresh: 0, late: 5 }, { page: 2, fresh: 2, late: 4 }, { page: 3, fresh: 0, late: 1 }, { page: 4, fresh: 0, late: 1 }, { page: 6, fresh: 1, late: 0 }];
  // A tap on NEW goes to the newest of them, on LATE to the first.
  assert.deepEqual(pillParts(many).map((p) => [p.text, p.target]), [['3 NEW p3,7 ▶', 6], ['11 LATE p2,3,4… ▶', 1]]);
  // Another kind is one more row of words.
  const words = [['fresh', 'NEW', 'last'], ['void', 'VOID', 'first']];
  assert.deepEqual(pillParts([{ page: 4, fresh: 0, void: 2 }], words).map((p) => p.text), ['2 VOID p5 ▶']);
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
