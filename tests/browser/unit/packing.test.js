// The rules of the board's use of the screen: columns, packing tickets into
// them, the type sizes a screen's size setting and viewing distance give,
// and what the pill counts on other pages.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { columnLayout, packTickets, wholeHeight } = await asset('ticket-grid.js');
const screenSize = await asset('screen-size.js');
const { capHeightMm, defaultDiagonal, normalizeScreen, pixelPitch, screenChoice, typeSizes, typeVariables } = screenSize;

test('as many columns of 260 px as fit, never fewer than one', () => {
  const rows = [[1256, 4, 305], [776, 2, 382], [1896, 7, 260], [250, 1, 250]];
  for (const [width, columns, columnWidth] of rows) {
    const got = columnLayout(width, { gap: 12 });
    assert.equal(got.columns, columns, `${width} px`);
    assert.equal(Math.floor(got.columnWidth), columnWidth, `${width} px`);
  }
  assert.equal(columnLayout(1256, { gap: 12, minWidth: 608 }).columns, 2, 'the type scale sets the narrowest column');
});

// head 100, items of 100 each, foot 100, a part's Done 60, a continued header 40, no frame.
const ticket = (items) => ({ head: 100, cont: 40, foot: 100, partFoot: 60, chrome: 0, items: Array(items).fill(100) });
const show = (got) => got.parts.map((p) => `${p.ticket}:${p.page}.${p.column}[${p.from}-${p.to}]${p.last ? '.' : ''}`);

test('tickets that fit a column stay whole, gaps take the next that fits, only taller ones go on', () => {
  const g = { columnHeight: 600, columns: 2, gap: 10 };
  const rows = [
    ['two short ones share a column', [0, 1], ['0:0.0[0-0].', '1:0.0[0-1].'], 1],
    ['one that fits a column is never split: it starts the next', [1, 2], ['0:0.0[0-1].', '1:0.1[0-2].'], 1],
    ['the gap goes to the next ticket, in age order, that fits it', [1, 3, 1, 0], ['0:0.0[0-1].', '3:0.0[0-0].', '1:0.1[0-3].', '2:1.0[0-1].'], 2],
    ['one taller than a column goes on at the top of the next', [6], ['0:0.0[0-4]', '0:0.1[4-6].'], 1],
    ['the room under its last part takes the next that fits', [6, 2, 0], ['0:0.0[0-4]', '0:0.1[4-6].', '2:0.1[0-0].', '1:1.0[0-2].'], 2],
    ['rather than run over a page it would fit, it waits while a younger one fills the column', [4, 6, 1],
      ['0:0.0[0-4].', '2:0.1[0-1].', '1:1.0[0-4]', '1:1.1[4-6].'], 2],
    ['with nothing to fill the column, it runs over the page', [4, 6], ['0:0.0[0-4].', '1:0.1[0-4]', '1:1.0[4-6].'], 2],
    ['the foot keeps an item with it', [5], ['0:0.0[0-4]', '0:0.1[4-5].'], 1],
    ['taller than a page goes on over pages', [20], ['0:0.0[0-4]', '0:0.1[4-9]', '0:1.0[9-14]', '0:1.1[14-19]', '0:2.0[19-20].'], 3],
    ['no items', [0, 0], ['0:0.0[0-0].', '1:0.0[0-0].'], 1],
    ['nothing', [], [], 1],
  ];
  for (const [name, items, expected, pages] of rows) {
    const got = packTickets(items.map(ticket), g);
    assert.deepEqual(show(got), expected, name);
    assert.equal(got.pages, pages, name);
  }
  const short = packTickets([ticket(2)], { columnHeight: 150, columns: 2, gap: 10 });
  assert.deepEqual(show(short), ['0:0.0[0-1]', '0:0.1[1-2].'], 'a column too short for one item still takes one');
});

// A small deterministic generator, so a failing board can be found again.
function boards(count, seed = 7) {
  let x = seed;
  const next = (n) => {
    x = (x * 1103515245 + 12345) % 2147483648;
    return x % n;
  };
  return Array.from({ length: count }, () => Array.from({ length: 1 + next(40) }, () => ({
    head: 60 + next(80), cont: 30, foot: 60 + next(30), partFoot: 56, chrome: 8, items: Array.from({ length: next(14) }, () => 50 + next(60)),
  })));
}

test('on any board: every item placed once, no column over-full or empty before the last page, nothing that fits split', () => {
  for (const [k, sizes] of boards(300).entries()) {
    const g = { columnHeight: 500 + (k % 5) * 100, columns: 1 + (k % 6), gap: 12 };
    const { parts, pages } = packTickets(sizes, g);
    const where = `board ${k}`;
    const used = new Map();
    sizes.forEach((size, t) => {
      const mine = parts.filter((p) => p.ticket === t);
      assert.ok(mine.length >= 1, `${where}: ticket ${t} placed`);
      if (wholeHeight(size) <= g.columnHeight) assert.equal(mine.length, 1, `${where}: ticket ${t} fits and is split`);
      assert.deepEqual(mine.map((p) => [p.from, p.first, p.last]), mine.map((p, i) => [i === 0 ? 0 : mine[i - 1].to, i === 0, i === mine.length - 1]), `${where}: ticket ${t}'s parts`);
      assert.equal(mine.at(-1).to, size.items.length, `${where}: ticket ${t} all items`);
      for (const p of mine) {
        const top = size.chrome + (p.first ? size.head : size.cont);
        const height = top + size.items.slice(p.from, p.to).reduce((a, b) => a + b, 0) + (p.last ? size.foot : size.partFoot);
        const key = p.page * g.columns + p.column;
        const single = p.to - p.from <= 1;
        used.set(key, (used.get(key) ?? -g.gap) + g.gap + (single ? Math.min(height, g.columnHeight) : height));
      }
    });
    for (const [key, h] of used) assert.ok(h <= g.columnHeight, `${where}: column ${key} holds ${h}`);
    for (let key = 0; key < (pages - 1) * g.columns; key += 1) assert.ok(used.has(key), `${where}: column ${key} empty before the last page`);
  }
});

test('a viewing distance gives the least cap height of 16 minutes of arc on the screen\'s size', () => {
  assert.equal(capHeightMm(2).toFixed(2), '9.31');
  assert.equal(capHeightMm(1).toFixed(2), '4.65');
  assert.equal(pixelPitch(10, { width: 1280, height: 800 }).toFixed(4), '0.1683');
  const rows = [
    [{ width: 1280, height: 800 }, 10],
    [{ width: 800, height: 1280 }, 10],
    [{ width: 1600, height: 900 }, 10],
    [{ width: 1920, height: 1080 }, 24],
    [{ width: 1080, height: 1920 }, 24],
  ];
  for (const [screen, inches] of rows) assert.equal(defaultDiagonal(screen), inches, JSON.stringify(screen));
});

test('type sizes: the size setting alone without a distance; with one, the floor, scaled up from there', () => {
  const tablet = { width: 1280, height: 800 };
  const desktop = { width: 1920, height: 1080 };
  // [choice, screen, item px, small px, name px, narrowest column px]
  const rows = [
    ['Normal', {}, tablet, 22, 20, 30, 260],
    ['Compact', { size: 'compact' }, tablet, 19, 17, 26, 240],
    ['Large', { size: 'large' }, tablet, 26, 24, 36, 285],
    ['2 m on a 10-inch tablet', { distance: 2 }, tablet, 77, 77, 77, 616],
    ['Compact never goes below the floor', { size: 'compact', distance: 2 }, tablet, 77, 77, 77, 616],
    ['Large at 2 m scales from the floor', { size: 'large', distance: 2 }, tablet, 92, 84, 92, 736],
    ['1 m on a 10-inch tablet', { distance: 1 }, tablet, 39, 39, 39, 312],
    ['1 m on the 24 inches of a desktop screen', { distance: 1 }, desktop, 24, 24, 30, 260],
    ['3 m on a 13-inch screen given', { distance: 3, diagonal: 13 }, tablet, 89, 89, 89, 712],
  ];
  for (const [name, choice, screen, item, small, title, column] of rows) {
    const got = typeSizes(normalizeScreen(choice), screen);
    assert.deepEqual([got.item, got.small, got.name, got.column], [item, small, title, column], name);
    assert.ok(got.alert >= got.item && got.name >= got.item && got.timer >= got.item, `${name}: allergy, name and timer at least the item size`);
    if (choice.distance) {
      const pitch = pixelPitch(choice.diagonal ?? defaultDiagonal(screen), screen);
      assert.ok(got.small * 0.72 * pitch >= capHeightMm(choice.distance), `${name}: cap height`);
    }
  }
  const sizes = ['compact', 'normal', 'large', 'xlarge'].map((size) => typeSizes({ size }, tablet).item);
  assert.deepEqual(sizes, [...sizes].sort((a, b) => a - b), 'each setting at least the one before');
  assert.equal(typeVariables(typeSizes({}, tablet))['--t-item'], '22px');
});

test('the address chooses size and distance over the stored choice; what it gets wrong is ignored', () => {
  const stored = { size: 'large', distance: 3, diagonal: 12 };
  const rows = [
    ['', null, { size: 'normal', distance: null, diagonal: null }, false],
    ['', stored, stored, false],
    ['?size=compact', null, { size: 'compact', distance: null, diagonal: null }, true],
    ['?station=grill&size=XLarge&distance=2', null, { size: 'xlarge', distance: 2, diagonal: null }, true],
    ['?distance=2m', stored, { ...stored, distance: 2 }, true],
    ['?distance=none', stored, { ...stored, distance: null }, true],
    ['?size=huge&distance=5', stored, stored, false],
    ['?station=grill', stored, stored, false],
  ];
  for (const [search, kept, choice, fromAddress] of rows) {
    assert.deepEqual(screenChoice(search, kept), { choice, fromAddress }, `${search} over ${JSON.stringify(kept)}`);
  }
  const bad = [null, 'text', { size: 'giant', distance: 4, diagonal: 'x' }, { diagonal: 500 }, { distance: '2' }];
  assert.deepEqual(bad.map(normalizeScreen).map((c) => [c.size, c.distance, c.diagonal]),
    [['normal', null, null], ['normal', null, null], ['normal', null, null], ['normal', null, null], ['normal', 2, null]]);
});

test('the screen\'s choice is kept in its own storage and read back whatever was stored', () => {
  const { loadScreen, saveScreen, SCREEN_KEY } = screenSize;
  const map = new Map();
  const store = { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => map.set(k, v) };
  assert.deepEqual(saveScreen({ size: 'large', distance: 2, diagonal: 10 }, store), { size: 'large', distance: 2, diagonal: 10 });
  assert.deepEqual(loadScreen(store), { size: 'large', distance: 2, diagonal: 10 });
  map.set(SCREEN_KEY, '{not json');
  assert.deepEqual(loadScreen(store), { size: 'normal', distance: null, diagonal: null });
  const full = { getItem: () => null, setItem: () => { throw new Error('QuotaExceededError'); } };
  assert.deepEqual(saveScreen({ size: 'compact' }, full), { size: 'compact', distance: null, diagonal: null });
});

test('the pill counts each kind of ticket on other pages, takes more kinds, and the newest is the newest NEW one', async () => {
  const { elsewhere, newestTicket, PILL_KINDS } = await asset('board-view.js');
  const { initialState } = await asset('board-state.js');
  const t = (id, minute, more = {}) => ({ id, created_at: `2026-03-01T12:0${minute}:00Z`, kds_status: 'open', items: [], ...more });
  const listing = [t('a', 0), t('b', 1), t('c', 2, { kds_mark: 'CHANGED' }), t('d', 3), t('e', 4)];
  const state = { ...initialState(), listing, fresh: new Set(['b', 'd']) };
  const layout = { page: 0, pageOf: new Map([['a', 0], ['b', 1], ['c', 1], ['d', 2], ['e', 2]]) };
  const timers = new Map([['a', { level: 'late' }], ['c', { level: 'late' }]]);
  assert.deepEqual(elsewhere(state, layout, timers, 0), [{ page: 1, fresh: 1, late: 1, changed: 1, void: 0 }, { page: 2, fresh: 1, late: 0, changed: 0, void: 0 }], 'page 1 in view is left out');
  const kinds = [...PILL_KINDS, ['early', (s, ticket) => ticket.id === 'e']];
  assert.deepEqual(elsewhere(state, layout, timers, 0, kinds), [{ page: 1, fresh: 1, late: 1, changed: 1, void: 0, early: 0 }, { page: 2, fresh: 1, late: 0, changed: 0, void: 0, early: 1 }]);
  assert.equal(newestTicket(state, 0).id, 'd');
  assert.equal(newestTicket({ ...state, fresh: new Set() }, 0).id, 'e', 'with none NEW, the newest of all');
  assert.equal(newestTicket({ ...state, listing: [] }, 0), null);
});
