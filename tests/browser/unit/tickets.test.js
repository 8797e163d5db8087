import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const t = await asset('tickets.js');

const ticket = (id, fields = {}) => ({ id, name: id, kds_status: 'active', items: [], fulfillment_method: null, ...fields });
const item = (name, fields = {}) => ({ id: `${name}-id`, name, title: name, quantity: 1, variant_title: null, kds_status: 'active', ...fields });

test('tickets sort oldest first by created_at text, missing first, ties kept in order', () => {
  const list = [
    ticket('b', { created_at: '2026-01-02T10:00:00Z' }),
    ticket('a', { created_at: '2026-01-02T09:00:00Z' }),
    ticket('none', { created_at: null }),
    ticket('tie1', { created_at: '2026-01-02T09:30:00Z' }),
    ticket('tie2', { created_at: '2026-01-02T09:30:00Z' }),
  ];
  assert.deepEqual(t.sortTickets(list).map((x) => x.id), ['none', 'a', 'tie1', 'tie2', 'b']);
  const done = [
    ticket('old', { kds_updated_at: '2026-01-02T09:00:00+00:00' }),
    ticket('new', { kds_updated_at: '2026-01-02T11:00:00+00:00' }),
  ];
  assert.deepEqual(t.sortCompleted(done).map((x) => x.id), ['new', 'old']);
});

test('ages run on from the service age and turn amber and red at the thresholds', () => {
  assert.equal(t.ticketAge({ age_seconds: 100 }, 5000, 7500), 102);
  assert.equal(t.ticketAge({ age_seconds: 100 }, 5000, 4000), 100, 'a clock that steps back never lowers the age');
  assert.equal(t.ticketAge({}, 0, 1000), 1);
  const limits = { warnMinutes: 5, lateMinutes: 10 };
  const rows = [[0, 'ok'], [299, 'ok'], [300, 'warn'], [599, 'warn'], [600, 'late'], [7200, 'late']];
  for (const [age, level] of rows) assert.equal(t.timerLevel(age, limits), level, `${age} s`);
  assert.equal(t.timerLevel(120, { warnMinutes: 1, lateMinutes: 2 }), 'late', 'thresholds are the settings, not fixed');
});

test('durations read as m:ss under an hour and h:mm:ss above', () => {
  const rows = [[0, '0:00'], [7, '0:07'], [245, '4:05'], [3599, '59:59'], [3723, '1:02:03'], [-5, '0:00'], [59.9, '0:59']];
  for (const [seconds, text] of rows) assert.equal(t.formatDuration(seconds), text, `${seconds}`);
});

test('views, labels and counts', () => {
  const list = [
    ticket('here', { fulfillment_method: 'FOR HERE', created_at: '1' }),
    ticket('go', { fulfillment_method: 'TO GO', created_at: '2' }),
    ticket('go-done', { fulfillment_method: 'TO GO', kds_status: 'completed', created_at: '3' }),
    ticket('none', { created_at: '4' }),
  ];
  assert.deepEqual(t.countTickets(list), { active: 3, completed: 1 });
  assert.deepEqual(t.visibleTickets(list, { view: 'active', label: t.ALL }).map((x) => x.id), ['here', 'go', 'none']);
  assert.deepEqual(t.visibleTickets(list, { view: 'active', label: 'TO GO' }).map((x) => x.id), ['go']);
  assert.deepEqual(t.visibleTickets(list, { view: 'completed', label: 'TO GO' }).map((x) => x.id), ['go-done']);
  assert.deepEqual(t.visibleTickets(list, { view: 'active', label: 'DELIVERY' }), []);
  assert.deepEqual(t.labelCounts(list), { ALL: 3, 'FOR HERE': 1, 'TO GO': 1, 'PICK UP': 0, DELIVERY: 0, SHIPMENT: 0 });
});

test('items sold by weight show their exact amount', () => {
  const rows = [
    ['whole', { quantity: 3 }, { value: 3, text: '3', measured: false }],
    ['by weight', { quantity: 2, quantity_text: '1.5' }, { value: 1.5, text: '1.5', measured: true }],
    ['small weight', { quantity: 1, quantity_text: '0.125' }, { value: 0.125, text: '0.125', measured: true }],
    ['unreadable text falls back', { quantity: 2, quantity_text: 'abc' }, { value: 2, text: '2', measured: false }],
    ['no quantity', { quantity: undefined }, { value: 1, text: '1', measured: false }],
  ];
  for (const [name, fields, expected] of rows) assert.deepEqual(t.itemQuantity(item('x', fields)), expected, name);
});

test('all-day sums what is still to make, per item and variant', () => {
  const list = [
    ticket('1', { items: [item('Fries', { quantity: 2, variant_title: 'Large' }), item('Burger'), item('Brisket', { quantity: 1, quantity_text: '0.75' })] }),
    ticket('2', { items: [item('Fries', { quantity: 3, variant_title: 'Large' }), item('Fries', { variant_title: 'Small' }), item('Brisket', { quantity: 2, quantity_text: '1.5' })] }),
    ticket('3', { items: [item('Burger', { quantity: 4, kds_status: 'completed' }), item('Soda', { quantity: 1 })] }),
    ticket('done', { kds_status: 'completed', items: [item('Fries', { quantity: 9, variant_title: 'Large' })] }),
  ];
  const sums = Object.fromEntries(t.allDaySums(list).map((s) => [`${s.name}|${s.variant}`, s.text]));
  assert.deepEqual(sums, { 'Fries|Large': '5', 'Brisket|': '2.25', 'Burger|': '1', 'Fries|Small': '1', 'Soda|': '1' });
  assert.deepEqual(t.allDaySums(list).map((s) => s.name).slice(0, 2), ['Fries', 'Brisket'], 'largest first');
  const noise = t.allDaySums([ticket('n', { items: [item('W', { quantity_text: '0.1' }), item('W', { quantity_text: '0.2' })] })]);
  assert.equal(noise[0].text, '0.3', 'no floating-point noise');
});

test('money in the ticket currency', () => {
  assert.equal(t.formatMoney({ amount: 33, currency_code: 'USD' }, 'en-US'), '$33.00');
  assert.equal(t.formatMoney({ amount: 8.5, currency_code: 'EUR' }, 'en-US'), '€8.50');
  assert.equal(t.formatMoney({ amount: null, currency_code: 'USD' }, 'en-US'), '');
  assert.equal(t.formatMoney({ amount: 5, currency_code: null }, 'en-US'), '5.00');
  assert.equal(t.formatMoney(undefined, 'en-US'), '');
});

test('new tickets are active ones not seen before', () => {
  const known = new Set(['a']);
  const list = [ticket('a'), ticket('b'), ticket('c', { kds_status: 'completed' })];
  assert.deepEqual(t.newTicketIds(known, list), ['b']);
});
