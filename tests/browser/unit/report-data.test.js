// The reports' pure parts: the pace strip's words, the page's date range,
// the tickets file read back, and the rows of its charts and tables.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const {
  paceForms, timeOfDay, rangeFrom, rangeQuery, checkRange, weekBefore, parseCsv, csvTickets, lateTickets, hourOf, hourSeries, slowestFirst, comparison,
} = await asset('report-data.js');

test('the pace strip\'s words, longest first, for the live reply and its gaps', () => {
  const rows = [
    [{ window_minutes: 60, done: 42, median_seconds: 460, late_done: 3, late_open: 0 },
      ['last 60 min: 42 done · median 7:40 · 3 late', 'last 60 min: 42 done · median 7:40 · 3 late', '60 min: 42 done · 7:40 · 3 late', '42 done · 7:40 · 3 late', '42 done · 7:40']],
    [{ window_minutes: 60, done: 0, median_seconds: null, late_done: 0, late_open: 2 },
      ['last 60 min: 0 done · median – · 0 late, 2 late now', 'last 60 min: 0 done · median – · 0 late', '60 min: 0 done · – · 0 late', '0 done · – · 0 late', '0 done · –']],
    [{ done: 7, median_seconds: 3725.4, late_done: 1 }, ['last 60 min: 7 done · median 1:02:05 · 1 late']],
  ];
  for (const [live, forms] of rows) assert.deepEqual(paceForms(live).slice(0, forms.length), forms, JSON.stringify(live));
});

test('a ticket\'s time of day in the PC\'s local time, given its offset from UTC', () => {
  const rows = [['2027-01-03T12:05:00Z', 0, /^12:05/], ['2027-01-03T12:05:00Z', -300, /^07:05/], ['2027-01-03T23:30:00Z', 90, /^01:00/], ['not a time', 0, /^$/]];
  for (const [iso, offset, want] of rows) assert.match(timeOfDay(iso, offset), want, `${iso} ${offset}`);
});

test('the range from the address: today by default, refused as the service would refuse it', () => {
  const rows = [
    ['', { from: '2027-01-03', to: '2027-01-03', days: 1, problem: null }],
    ['?from=2027-01-01', { from: '2027-01-01', to: '2027-01-01', days: 1, problem: null }],
    ['?from=2026-12-28&to=2027-01-03', { from: '2026-12-28', to: '2027-01-03', days: 7, problem: null }],
    ['?from=2026-03-28&to=2026-03-30', { from: '2026-03-28', to: '2026-03-30', days: 3, problem: null }],
    ['?from=2027-01-04&to=2027-01-03', { problem: 'The first day is after the last one.' }],
    ['?from=2027-02-30&to=2027-03-01', { problem: 'Give both dates as year-month-day.' }],
    ['?from=3%2F1%2F2027', { problem: 'Give both dates as year-month-day.' }],
    ['?from=2025-11-29&to=2027-01-03', { problem: 'A range is at most 400 days.' }],
    ['?from=2025-11-30&to=2027-01-03', { days: 400, problem: null }],
    ['?location=all', { all: true, problem: null }],
    ['?location=L2', { all: false, problem: null }],
  ];
  for (const [search, want] of rows) {
    const got = rangeFrom(search, '2027-01-03');
    for (const [key, value] of Object.entries(want)) assert.equal(got[key], value, `${search} ${key}`);
  }
  assert.deepEqual(weekBefore(checkRange('2027-01-01', '2027-01-03')), { from: '2026-12-25', to: '2026-12-27', all: false });
  assert.deepEqual(rangeQuery(weekBefore(checkRange('2027-01-01', '2027-01-01', { all: true }))), { from: '2026-12-25', to: '2026-12-25', location: 'all' });
  assert.deepEqual(weekBefore(checkRange('2026-03-03', '2026-03-03')), { from: '2026-02-24', to: '2026-02-24', all: false });
});

test('the tickets file read back as its quoting writes it', () => {
  const rows = [
    ['plain, LF', 'a,b\n1,2\n', [['a', 'b'], ['1', '2']]],
    ['CR LF, no last break', 'a,b\r\n1,2', [['a', 'b'], ['1', '2']]],
    ['quotes, commas and breaks inside', 'a,b\r\n"x, ""y""","l1\r\nl2"\r\n', [['a', 'b'], ['x, "y"', 'l1\r\nl2']]],
    ['empty fields', 'a,b,c\r\n,,\r\n', [['a', 'b', 'c'], ['', '', '']]],
    ['a byte order mark', '\uFEFFa\n1\n', [['a'], ['1']]],
    ['nothing', '', []],
  ];
  for (const [name, text, want] of rows) assert.deepEqual(parseCsv(text), want, name);

  const file = 'Order ID,Name,Label,Location,Created,Seen,Completed,Seconds,Late,Recalls,Station finishes\r\n'
    + 'o1,Ana,TO GO,L1,2027-01-03T12:00:00Z,2027-01-03T12:00:04Z,2027-01-03T12:09:00Z,540,false,0,Grill\r\n'
    + 'o2,"Bo, 2",,L1,2027-01-03T12:05:00Z,,2027-01-03T12:30:00Z,1500,true,2,\r\n'
    + 'o3,Cy,,L1,2027-01-03T12:10:00Z,,2027-01-03T12:50:00Z,2400,1,1,\r\n'
    + 'o4,Di,,L1,2027-01-03T12:20:00Z,,,,false,0,\r\n';
  const tickets = csvTickets(file);
  assert.deepEqual(tickets[1], {
    id: 'o2', name: 'Bo, 2', label: '', location: 'L1', created: '2027-01-03T12:05:00Z', seen: '', completed: '2027-01-03T12:30:00Z',
    stations: '', seconds: 1500, late: true, recalls: 2, undos: null,
  });
  assert.equal(tickets[3].seconds, null, 'an open ticket has no time');
  assert.deepEqual(lateTickets(tickets).map((t) => t.id), ['o3', 'o2'], 'late ones, longest first');
});

test('by hour: every hour from the first to the last, in the keys the service may give', () => {
  assert.deepEqual(['9', '09', '13:00', '2027-01-03T13', '2027-01-03 13:00', '24', 'x', null].map(hourOf), [9, 9, 13, 13, 13, null, null, null]);
  const series = hourSeries(
    [{ key: '11', tickets: 6, median_seconds: 380 }, { key: '14', tickets: 2, median_seconds: null }],
    [{ key: '10', tickets: 3, median_seconds: 300 }],
  );
  assert.deepEqual(series, { hours: [10, 11, 12, 13, 14], tickets: [0, 6, 0, 0, 2], median: [null, 6.3, null, null, null], before: [3, 0, 0, 0, 0] });
  assert.deepEqual(hourSeries([], []).hours, []);
  const days = hourSeries([
    { key: '2027-01-02 12', tickets: 3, median_seconds: 600 }, { key: '2027-01-03 12', tickets: 1, median_seconds: 200 },
    { key: '2027-01-03 13', tickets: 2, median_seconds: null },
  ]);
  assert.deepEqual(days, { hours: [12, 13], tickets: [4, 2], median: [8.3, null], before: [0, 0] }, 'the same hour of several days, weighed');
});

test('groups slowest first, and the totals against the week before', () => {
  const groups = [{ key: 'a', median_seconds: 100, tickets: 1 }, { key: 'b', median_seconds: null, tickets: 9 }, { key: 'c', median_seconds: 300, tickets: 2 }, { key: 'd', median_seconds: 300, tickets: 5 }];
  assert.deepEqual(slowestFirst(groups).map((g) => g.key), ['d', 'c', 'a', 'b']);
  const rows = comparison({ tickets: 30, median_seconds: 400, late: 0, recalls: 2 }, { tickets: 20, median_seconds: 500, late: 0, recalls: 0 });
  const by = Object.fromEntries(rows.map((r) => [r.key, r]));
  assert.deepEqual([by.tickets.change, by.tickets.worse], [50, null], 'more tickets is neither better nor worse');
  assert.deepEqual([by.median_seconds.now, by.median_seconds.change, by.median_seconds.worse], ['6:40', -20, false]);
  assert.deepEqual([by.late.change, by.late.worse], [null, null], '0 against 0');
  assert.deepEqual([by.recalls.change, by.recalls.worse], [null, null], 'nothing to compare with');
  assert.equal(by.p90_seconds.now, '–');
});
