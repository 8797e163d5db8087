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

test('items sold by weight show their exact amount, with Square\'s unit where it gives one', () => {
  const rows = [
    ['whole', { quantity: 3 }, { value: 3, text: '3', measured: false, unit: '', label: '3×' }],
    ['by weight, no unit', { quantity: 2, quantity_text: '1.5' }, { value: 1.5, text: '1.5', measured: true, unit: '', label: '×1.5' }],
    ['by weight in pounds', { quantity: 2, quantity_text: '1.5', quantity_unit: 'lb' }, { value: 1.5, text: '1.5', measured: true, unit: 'lb', label: '1.5 lb' }],
    ['small weight', { quantity: 1, quantity_text: '0.125', quantity_unit: ' kg ' }, { value: 0.125, text: '0.125', measured: true, unit: 'kg', label: '0.125 kg' }],
    ['unreadable text falls back', { quantity: 2, quantity_text: 'abc', quantity_unit: 'lb' }, { value: 2, text: '2', measured: false, unit: '', label: '2×' }],
    ['no quantity', { quantity: undefined }, { value: 1, text: '1', measured: false, unit: '', label: '1×' }],
  ];
  for (const [name, fields, expected] of rows) assert.deepEqual(t.itemQuantity(item('x', fields)), expected, name);
});

test('the guest\'s name is the title when there is no ticket name, the receipt code beside it', () => {
  const rows = [
    ['ticket name wins', { name: 'Table 7', ticket_name: 'Table 7', recipient_name: 'Ana' }, { title: 'Table 7', code: '' }],
    ['guest over receipt code', { name: 'Rt5Y', ticket_name: null, recipient_name: 'Alex Chen' }, { title: 'Alex Chen', code: 'Rt5Y' }],
    ['no guest', { name: 'Rt5Y', ticket_name: null, recipient_name: null }, { title: 'Rt5Y', code: '' }],
    ['blank guest', { name: 'Rt5Y', recipient_name: '  ' }, { title: 'Rt5Y', code: '' }],
    ['same text once', { name: 'Ana', recipient_name: 'Ana' }, { title: 'Ana', code: '' }],
  ];
  for (const [name, fields, expected] of rows) assert.deepEqual(t.ticketTitle(ticket('x', fields)), expected, name);
});

test('a scheduled order waits until its lead time begins, then counts towards its due time', () => {
  const due = Date.parse('2026-03-14T20:00:00Z');
  const at = (minutes) => due + minutes * 60_000;
  const scheduled = (fields = {}) => ticket('s', { schedule: 'SCHEDULED', due_at: '2026-03-14T20:00:00Z', prep_minutes: null, ...fields });
  const rows = [
    ['kitchen lead time: held before', scheduled(), at(-16), 15, true],
    ['kitchen lead time: on the board from its start', scheduled(), at(-15), 15, false],
    ['its own prep time wins', scheduled({ prep_minutes: 30 }), at(-20), 15, false],
    ['a prep time of 0 holds until due', scheduled({ prep_minutes: 0 }), at(-1), 15, true],
    ['ASAP is never held', scheduled({ schedule: 'ASAP' }), at(-120), 15, false],
    ['no schedule is never held', scheduled({ schedule: null }), at(-120), 15, false],
    ['an unreadable due time is never held', scheduled({ due_at: 'soon' }), at(-120), 15, false],
    ['a completed ticket is never held', scheduled({ kds_status: 'completed' }), at(-120), 15, false],
  ];
  for (const [name, tk, now, lead, held] of rows) assert.equal(t.isHeld(tk, now, lead), held, name);
  const prefs = { warnMinutes: 5, lateMinutes: 10, leadMinutes: 15 };
  assert.deepEqual(t.dueTimer(scheduled(), at(-15), prefs), { text: '-15:00', level: 'ok' });
  assert.deepEqual(t.dueTimer(scheduled(), at(-9), prefs), { text: '-9:00', level: 'warn' });
  assert.deepEqual(t.dueTimer(scheduled(), at(0.5), prefs), { text: '+0:30', level: 'late' });
  assert.equal(t.dueTimer(scheduled({ schedule: 'ASAP' }), at(0), prefs), null);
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
