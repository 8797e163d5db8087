// The settings page's "what would route where": the service's routing rules
// followed over recent tickets, before the stations are saved; and the
// service's refusals read back by field.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const r = await asset('station-routing.js');
const { normalizeStations } = await asset('stations.js');
const { fieldProblems, fieldWords, idFromName } = await asset('settings-stations.js');

const doc = (stations, unrouted = 'all') => normalizeStations({ stations, unrouted });
const station = (id, ...rules) => ({ id, name: id, rules: rules.map(([match, value]) => ({ match, value })) });
const line = (name, extra = {}) => ({ id: name, name, modifiers: [], product_id: `VAR-${name}`, ...extra });
const mods = (...values) => values.map((value) => ({ key: '', value }));

test('names and modifiers match a pattern whole, trimmed, by case folding, * for any run', () => {
  const rows = [
    ['Cheeseburger', '*burger*', true], ['  BURGER ', 'burger', true], ['Burger deluxe', 'burger', false],
    ['Veggie Burger Deluxe', '*burger*', true], ['Burger', '*burger', true], ['Burg', 'burg*er', false],
    ['Fish Tacos', 'f*t*s', true], ['ab', 'a*b*b', false], ['ΟΔΟΣ', 'οδος', true], ['straße', 'STRAẞE', true], ['', '*', true],
  ];
  for (const [name, pattern, expected] of rows) assert.equal(r.matchesPattern(name, pattern), expected, `${name} ~ ${pattern}`);
});

test('one line\'s stations: every rule of every station tried, the unrouted where the document says', () => {
  const ticket = { fulfillment_method: 'TO GO' };
  const kitchen = doc([
    station('grill', ['name', '*burger*'], ['category', 'CAT-GRILL']),
    station('cold', ['modifier', 'side salad']),
    station('bar', ['variation', 'VAR-Latte'], ['fulfillment', 'DELIVERY']),
    station('pass', ['source', 'Square Online']),
  ]);
  const facts = { itemOf: (v) => (v === 'VAR-Steak' ? 'ITEM-STEAK' : null), categoriesOf: (i) => (i === 'ITEM-STEAK' ? ['CAT-GRILL'] : []), sourceOf: () => 'POS' };
  const rows = [
    ['by name', line('Cheeseburger'), kitchen, facts, { stations: ['grill'], unrouted: false, undecided: [] }],
    ['by name and by modifier: two stations', line('Cheeseburger', { modifiers: mods('Side Salad') }), kitchen, facts, { stations: ['grill', 'cold'], unrouted: false, undecided: [] }],
    ['by variation; the source is not known here', line('Latte'), kitchen, { ...facts, sourceOf: undefined }, { stations: ['bar'], unrouted: false, undecided: ['pass'] }],
    ['by the order\'s source', line('Soup', { product_id: null }), kitchen, { sourceOf: () => 'Square Online' }, { stations: ['pass'], unrouted: false, undecided: [] }],
    ['by category, with the catalog known', line('Steak'), kitchen, facts, { stations: ['grill'], unrouted: false, undecided: [] }],
    ['category and source not known here: left to the service', line('Soup'), kitchen, null, { stations: ['grill', 'cold', 'bar', 'pass'], unrouted: true, undecided: ['grill', 'pass'] }],
    ['unrouted to one station', line('Soup'), doc([station('grill', ['name', 'x']), station('pass')], 'pass'), null, { stations: ['pass'], unrouted: true, undecided: [] }],
    ['a custom amount: the rules that need no catalog', line('Cheeseburger', { product_id: null }), kitchen, null, { stations: ['grill'], unrouted: false, undecided: ['pass'] }],
    ['a variation the catalog lacks matches no category', line('Mystery'), kitchen, facts, { stations: ['grill', 'cold', 'bar', 'pass'], unrouted: true, undecided: [] }],
    ['by label', line('Water'), doc([station('bar', ['fulfillment', 'TO GO'])]), null, { stations: ['bar'], unrouted: false, undecided: [] }],
    ['no stations: nowhere', line('Water'), doc([]), null, { stations: [], unrouted: false, undecided: [] }],
  ];
  for (const [name, l, d, f, expected] of rows) assert.deepEqual(r.routeLine(l, ticket, d, f), expected, name);
});

test('the preview sums the last tickets\' lines per station; every line reaches a station', () => {
  const kitchen = doc([station('grill', ['name', '*burger*']), station('bar', ['name', '*latte*'])], 'grill');
  const tickets = [
    { items: [line('Cheeseburger'), line('Iced Latte'), line('Fries')] },
    { items: [line('Cheeseburger'), line('Iced Latte', { modifiers: mods('Oat milk') })] },
  ];
  const preview = r.previewRouting(tickets, kitchen);
  assert.deepEqual(preview.stations.map((s) => [s.id, s.lines.map((l) => `${l.count} ${l.name}${l.unrouted ? ' unrouted' : ''}`)]), [
    ['grill', ['2 Cheeseburger', '1 Fries unrouted']],
    ['bar', ['2 Iced Latte']],
  ]);
  const choices = r.ruleChoices(tickets);
  assert.deepEqual([choices.items.map((i) => i.name), choices.modifiers], [['Cheeseburger', 'Fries', 'Iced Latte'], ['Oat milk']]);
});

test('a refusal of the stations is read back by field; new ids come from names', () => {
  const detail = [
    { loc: ['body', 'stations', 0, 'name'], msg: 'String should have at most 40 characters', type: 'string_too_long' },
    { loc: ['body', 'stations', 1, 'rules', 0, 'match'], msg: 'Input should be one of ...', type: 'literal_error' },
    { loc: ['body', 'stations', 0, 'name'], msg: 'a second reason', type: 'x' },
    { loc: ['body', 'unrouted'], msg: 'not a station', type: 'value_error' },
  ];
  assert.deepEqual(fieldProblems(detail), {
    'stations.0.name': 'String should have at most 40 characters', 'stations.1.rules.0.match': 'Input should be one of ...', unrouted: 'not a station',
  });
  assert.deepEqual(fieldProblems('Unknown'), {});
  assert.deepEqual(['stations.0.name', 'stations.1.rules.0.match', 'auto_complete', ''].map(fieldWords),
    ['station 1, name', 'station 2, rule 1, match', 'auto complete', 'the stations']);
  const rows = [['Grill', [], 'grill'], ['Cold Line!', [], 'cold-line'], ['Grill', ['grill'], 'grill-2'], ['Expo', [], 's-expo'], ['***', [], 'station'], ['Café', [], 'cafe']];
  for (const [name, taken, expected] of rows) assert.equal(idFromName(name, new Set(taken)), expected, name);
});

test('the service\'s preview replaces the page\'s own: every rule decided, summed per station, a bad reply none', () => {
  const kitchen = doc([station('grill', ['category', 'CAT-GRILL']), station('web', ['source', 'Online'])], 'web');
  const reply = {
    ok: true,
    tickets: [
      { order_id: 'square:b', name: 'B', lines: [{ uid: 'b-1', name: 'Lemonade', stations: ['web'], unrouted: false }] },
      { order_id: 'square:a', name: 'A', lines: [
        { uid: 'a-1', name: 'Burger', stations: ['grill'], unrouted: false },
        { uid: 'a-2', name: 'Burger', stations: ['grill', 'web'], unrouted: false },
        { uid: 'a-3', name: 'Water', stations: ['web', 'gone'], unrouted: true },
        { uid: 'a-4', stations: 'grill' }] },
    ],
  };
  assert.deepEqual(r.servedPreview(reply, kitchen), {
    stations: [
      { id: 'grill', name: 'grill', lines: [{ name: 'Burger', count: 2, unrouted: false }] },
      { id: 'web', name: 'web', lines: [{ name: 'Burger', count: 1, unrouted: false }, { name: 'Lemonade', count: 1, unrouted: false },
        { name: 'Water', count: 1, unrouted: true }] },
    ],
    undecided: [],
    tickets: 2,
  });
  // The page's own preview of the same document leaves those rules to the service.
  const own = r.previewRouting([{ items: [line('Burger')] }], kitchen);
  assert.deepEqual(own.undecided, [{ name: 'Burger', count: 1, unrouted: false }]);
  assert.equal(own.tickets, 1);
  for (const bad of [null, {}, { ok: true, tickets: {} }, { detail: 'Not Found' }]) assert.equal(r.servedPreview(bad, kitchen), null);
});
