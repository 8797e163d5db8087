// The board's marks that wait to be seen and its guards against stray taps,
// in their pure parts: what a CHANGED card says changed, the pill's kinds on
// other pages, the ADDED timer, which cards moved, the undo stack's storage.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const v = await asset('board-view.js');
const s = await asset('board-state.js');
const { pillParts } = await asset('board-chrome.js');
const { parseBumps, loadBumps, saveBumps, UNDO_KEY, parseVoids, loadVoids, saveVoids, VOIDS_KEY } = await asset('pending.js');

const line = (id, quantity, mods = [], extra = {}) => ({ id, name: id, quantity, modifiers: mods.map((value) => ({ value })), ...extra });

test('a CHANGED card says what changed: quantities, modifiers added and taken away, lines removed', () => {
  const changed = (items, before, removed = []) => ({ id: 'square:a', kds_mark: 'CHANGED', items, kds_before: before, kds_removed: removed });
  const rows = [
    ['a quantity 2 → 4', changed([line('soup', 4)], { soup: line('soup', 2) }),
      { lines: { soup: { qtyBefore: '2×', addedMods: [], removedMods: [] } }, removed: [] }],
    ['a modifier added and one taken away; the quantity the same', changed([line('tea', 1, ['No onion'])], { tea: line('tea', 1, ['Milk']) }),
      { lines: { tea: { qtyBefore: null, addedMods: ['No onion'], removedMods: ['Milk'] } }, removed: [] }],
    ['an amount sold by measure', changed([line('rice', 1, [], { quantity_text: '0.5', quantity_unit: 'kg' })], { rice: line('rice', 1, [], { quantity_text: '0.25', quantity_unit: 'kg' }) }),
      { lines: { rice: { qtyBefore: '0.25 kg', addedMods: [], removedMods: [] } }, removed: [] }],
    ['a line removed', changed([line('soup', 1)], {}, [line('bread', 2, ['Butter'])]),
      { lines: {}, removed: [{ id: 'bread', name: 'bread', qty: '2×', mods: ['Butter'] }] }],
    ['nothing kept: nothing to say', changed([line('soup', 1)], {}), null],
    ['an ADDED card is no CHANGED card', { ...changed([line('soup', 4)], { soup: line('soup', 2) }), kds_mark: 'ADDED' }, null],
    ['no mark', { items: [line('soup', 1)] }, null],
  ];
  for (const [name, ticket, expected] of rows) assert.deepEqual(v.changeDetails(ticket), expected, name);
});

test('the pill counts NEW, LATE, CHANGED and VOID tickets on other pages, with their pages', () => {
  const state = { ...s.initialState({ at: 0 }), fresh: new Set(['n']), listing: [] };
  const t = (id, extra = {}) => ({ id, name: id, kds_status: 'active', created_at: id, items: [], ...extra });
  const tickets = [t('here', { kds_mark: 'CHANGED' }), t('n'), t('c', { kds_mark: 'CHANGED' }), t('x', { kds_mark: 'VOID' }), t('late'), t('added', { kds_mark: 'ADDED', added_item_ids: ['i'] })];
  const layout = { page: 0, pageOf: new Map([['here', 0], ['n', 1], ['c', 2], ['x', 3], ['late', 3], ['added', 2]]) };
  const timers = new Map([['late', { level: 'late' }]]);
  const found = v.elsewhere({ ...state, listing: tickets }, layout, timers, 0);
  assert.deepEqual(found, [
    { page: 1, fresh: 1, late: 0, changed: 0, void: 0 },
    { page: 2, fresh: 0, late: 0, changed: 1, void: 0 },
    { page: 3, fresh: 0, late: 1, changed: 0, void: 1 },
  ]);
  assert.deepEqual(pillParts(found).map((p) => [p.kind, p.text, p.pages[0]]),
    [['fresh', '1 NEW p2 ▶', 1], ['late', '1 LATE p4 ▶', 3], ['changed', '1 CHANGED p3 ▶', 2], ['void', '1 VOID p4 ▶', 3]]);
});

test('an ADDED ticket is timed from the addition, with the first order\'s age beside', () => {
  const base = { ...s.initialState({ at: 0 }), fetchedAt: '2030-05-01T12:10:00Z', receivedAt: 1000 };
  const added = (extra) => ({ id: 'a', kds_status: 'active', age_seconds: 1500, received_ms: 1000, added_item_ids: ['n'], kds_mark: 'ADDED', ...extra });
  const rows = [
    ['seen added here: from the feed\'s mark', added({ kds_mark_at: 31_000 }), 91_000, { text: '1:00', firstText: 'order 26:30' }],
    ['added before this page: from the reopening the service stamped', added({ kds_updated_at: '2030-05-01T12:08:00Z' }), 31_000, { text: '2:30', firstText: 'order 25:30' }],
    ['neither known: the order\'s age alone', added({}), 1000, { text: '25:00', firstText: undefined }],
    ['no addition: the order\'s age', { id: 'b', kds_status: 'active', age_seconds: 60, received_ms: 1000 }, 1000, { text: '1:00', firstText: undefined }],
  ];
  for (const [name, ticket, at, expected] of rows) {
    const timer = v.timerFor(base, ticket, { at, wall: 0 });
    assert.deepEqual({ text: timer.text, firstText: timer.firstText }, expected, name);
  }
});

test('cards that moved between two looks: a changed box, or a card new on the page in another\'s place', () => {
  const look = (page, boxes, scope = 'active\nALL') => ({ page, scope, boxes: new Map(Object.entries(boxes)) });
  const top = [[0, 0, 300, 200]];
  const below = [[0, 210, 300, 200]];
  const next = [[310, 0, 300, 200]];
  const rows = [
    ['the first look', null, look(0, { a: top }), []],
    ['nothing moved', look(0, { a: top, b: below }), look(0, { a: top, b: below }), []],
    ['the card below a bumped one slid up', look(0, { a: top, b: below }), look(0, { b: top }), ['b']],
    ['a card that grew where it stands pushed the one below', look(0, { a: top, b: below }), look(0, { a: [[0, 0, 300, 260]], b: [[0, 270, 300, 200]] }), ['b']],
    ['a continued card lost a part', look(0, { a: [...top, ...next] }), look(0, { a: top }), ['a']],
    ['a card came onto the page in the place of one that went', look(0, { a: top }), look(0, { z: top }), ['z']],
    ['a card came into an empty place', look(0, { a: top }), look(0, { a: top, n: below }), []],
    ['the first tickets on an empty board', look(0, {}), look(0, { a: top, b: below }), []],
    ['the cook turned the page', look(0, { a: top }), look(1, { z: top }), []],
    ['the cook chose another view', look(0, { a: top }), look(0, { z: top }, 'completed\nALL'), []],
  ];
  for (const [name, before, after, expected] of rows) assert.deepEqual(v.movedCards(before, after), expected, name);
});

test('the undo stack is kept across a reload; malformed entries are left out', () => {
  const data = new Map();
  const store = { getItem: (k) => data.get(k) ?? null, setItem: (k, x) => data.set(k, String(x)), removeItem: (k) => data.delete(k) };
  saveBumps([{ id: 'square:a', name: 'A' }, { id: 'square:b', name: 'B', station: 'grill' }], store);
  assert.deepEqual(loadBumps(10, store), [{ id: 'square:a', name: 'A' }, { id: 'square:b', name: 'B', station: 'grill' }]);
  saveBumps([], store);
  assert.equal(data.has(UNDO_KEY), false, 'nothing to undo, nothing kept');
  const rows = [
    ['not JSON', '[', 10, []],
    ['not a list', '{"id":"a"}', 10, []],
    ['no id, an empty id, no name, a station that is no text', JSON.stringify([{ name: 'x' }, { id: '', name: 'x' }, { id: 'a' }, { id: 'b', name: 'B', station: 3 }, { id: 'c', name: 'C', extra: 1 }]), 10, [{ id: 'c', name: 'C' }]],
    ['at most the depth, the newest kept', JSON.stringify([{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }, { id: 'c', name: 'C' }]), 2, [{ id: 'b', name: 'B' }, { id: 'c', name: 'C' }]],
  ];
  for (const [name, text, depth, expected] of rows) assert.deepEqual(parseBumps(text, depth), expected, name);
  assert.deepEqual(loadBumps(10, { getItem: () => { throw new Error('denied'); } }), []);
});

test('a VOID card outlasts a reload of its screen until it is acknowledged; stored cards are checked', () => {
  const NOW = Date.parse('2030-05-01T12:00:00Z');
  const card = (id, extra = {}) => ({ id, name: id, created_at: '1', kds_status: 'active', items: [], kds_mark: 'VOID', kds_mark_at: 5, ...extra });
  const data = new Map();
  const store = { getItem: (k) => data.get(k) ?? null, setItem: (k, x) => data.set(k, String(x)), removeItem: (k) => data.delete(k) };
  saveVoids([card('square:v'), { id: 'square:a', name: 'A', items: [], kds_status: 'active' }], store, NOW - 60_000);
  saveVoids([card('square:v'), card('square:w')], store, NOW);
  // Read back a minute after the first was kept, on a page whose clock reads 1,000.
  assert.deepEqual(loadVoids(NOW, store, 1000).map((t) => [t.id, t.kds_mark_at]), [['square:v', 1000 - 60_000], ['square:w', 1000]],
    'only the VOID cards, each timed from when it was first kept');
  saveVoids([{ id: 'square:a', name: 'A', items: [], kds_status: 'active' }], store);
  assert.equal(data.has(VOIDS_KEY), false, 'none left, nothing kept');
  const kept = (id, at, extra) => card(id, { void_kept_at: at, ...extra });
  const rows = [
    ['not JSON', '[', []],
    ['no id, not VOID, no time, no items', JSON.stringify([kept('', NOW), kept('square:b', NOW, { kds_mark: 'CHANGED' }), kept('square:c', 'x'), kept('square:d', NOW, { items: null })]), []],
    ['kept more than 12 hours ago', JSON.stringify([kept('square:old', NOW - 13 * 3600_000), kept('square:new', NOW - 1000)]), ['square:new']],
  ];
  for (const [name, text, expected] of rows) assert.deepEqual(parseVoids(text, NOW).map((t) => t.id), expected, name);
  assert.deepEqual(loadVoids(NOW, { getItem: () => { throw new Error('denied'); } }), []);

  // The first listing after the reload lacks the cancelled order: its card stays.
  const reply = { ok: true, fetched_at: '2030-05-01T12:00:00Z', orders: [{ id: 'square:a', name: 'A', created_at: '0', kds_status: 'active', items: [] }] };
  const loaded = s.update(s.initialState({ at: 0, voids: [card('square:v')] }), { type: 'poll-answered', reply, generation: 1, at: 10, wall: NOW });
  assert.deepEqual(s.currentTickets(loaded).map((t) => [t.id, t.kds_mark ?? null]), [['square:a', null], ['square:v', 'VOID']]);
});
