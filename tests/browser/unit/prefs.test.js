import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { DEFAULT_PREFS, loadPrefs, normalizePrefs, parsePrefs, PREFS_KEY, savePrefs, thresholdProblem } = await asset('prefs.js');

test('stored options are checked field by field', () => {
  const rows = [
    ['nothing', null, DEFAULT_PREFS],
    ['all set', { warnMinutes: 3, lateMinutes: 7, leadMinutes: 0, sound: false, volume: 0.2, filter: 'TO GO' },
      { warnMinutes: 3, lateMinutes: 7, leadMinutes: 0, sound: false, volume: 0.2, filter: 'TO GO' }],
    ['lead time: whole minutes up to 240', { leadMinutes: 241 }, DEFAULT_PREFS],
    ['lead time: no fraction', { leadMinutes: 7.5 }, DEFAULT_PREFS],
    ['late not after warn resets both', { warnMinutes: 8, lateMinutes: 8 }, DEFAULT_PREFS],
    ['fractions and text are not minutes', { warnMinutes: 2.5, lateMinutes: '12' }, { ...DEFAULT_PREFS, lateMinutes: 12 }],
    ['out of range', { warnMinutes: 0, lateMinutes: 999 }, DEFAULT_PREFS],
    ['unknown filter and bad volume', { filter: 'BAR', volume: 3, sound: 'yes' }, DEFAULT_PREFS],
  ];
  for (const [name, raw, expected] of rows) assert.deepEqual(normalizePrefs(raw), { ...expected }, name);
  assert.deepEqual(parsePrefs('{not json'), { ...DEFAULT_PREFS });
});

test('threshold problems are said in words', () => {
  assert.equal(thresholdProblem(5, 10), '');
  assert.match(thresholdProblem(10, 5), /after/);
  assert.match(thresholdProblem(0, 5), /whole numbers/);
  assert.match(thresholdProblem(2.5, 5), /whole numbers/);
});

test('options survive a reload and a broken storage', () => {
  const data = new Map();
  const store = { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => data.set(k, v) };
  savePrefs({ ...DEFAULT_PREFS, warnMinutes: 2, lateMinutes: 4 }, store);
  assert.equal(JSON.parse(data.get(PREFS_KEY)).lateMinutes, 4);
  assert.equal(loadPrefs(store).warnMinutes, 2);
  const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('quota'); } };
  assert.deepEqual(loadPrefs(broken), { ...DEFAULT_PREFS });
  assert.equal(savePrefs({ warnMinutes: 2, lateMinutes: 4 }, broken).lateMinutes, 4, 'still applies to this page');
});
