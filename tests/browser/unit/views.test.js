// Small pure parts of the page modules: theme, paging, connection and
// settings wording.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { themeVariables, normalizeSettings } = await asset('theme.js');
const { contrastRatio } = await asset('color.js');
const { columnLayout, packColumns } = await asset('ticket-grid.js');
const { expiryWords } = await asset('connections.js');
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

test('cards go down a column while they fit, then on, then to the next page, in order', () => {
  const g = { columnHeight: 600, columns: 2, gap: 10 };
  const rows = [
    ['two short ones share a column', [290, 300], [[0, 0], [0, 0]], 1],
    ['the gap counts', [295, 300], [[0, 0], [0, 1]], 1],
    ['third column is the next page', [400, 400, 400], [[0, 0], [0, 1], [1, 0]], 2],
    ['too tall gets a column of its own', [100, 900, 100], [[0, 0], [0, 1], [1, 0]], 2],
    ['a small one never jumps back to fill a gap', [350, 400, 100], [[0, 0], [0, 1], [0, 1]], 1],
    ['nothing', [], [], 1],
  ];
  for (const [name, heights, expected, pages] of rows) {
    const got = packColumns(heights, g);
    assert.deepEqual(got.placed.map((p) => [p.page, p.column]), expected, name);
    assert.equal(got.pages, pages, name);
  }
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
