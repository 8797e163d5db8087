// The pickup screen's picture: only names drawn, and a chime and highlight
// for exactly the names that turned Ready since the last board.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { readBoard, nextState, expireHighlights, retryDelay, HIGHLIGHT_MS } = await asset('pickup-board.js');

const board = (preparing, ready) => ({
  preparing: preparing.map((id) => ({ id, name: `Guest ${id}`, since: '2026-01-02T03:04:05Z' })),
  ready: ready.map((id) => ({ id, name: `Guest ${id}`, ready_at: '2026-01-02T03:10:00Z' })),
  ready_minutes: 10,
});

test('a board is read as names alone, whatever else arrives', () => {
  const got = readBoard({
    preparing: [{ id: 'square:a', name: '  Ann ', since: 'T', note: 'no salt' }, { name: 'no id' }, null],
    ready: [{ id: 'square:b', name: '', ready_at: 5 }],
    ready_minutes: 'ten',
  });
  assert.deepEqual(got, {
    preparing: [{ id: 'square:a', name: 'Ann', at: 'T' }],
    ready: [{ id: 'square:b', name: '—', at: null }],
    readyMinutes: null,
  });
  assert.deepEqual(readBoard(null), { preparing: [], ready: [], readyMinutes: null });
});

test('only a name that turns Ready after the first board chimes, and its highlight ends', () => {
  const steps = [
    // [preparing, ready, names that chime]
    [['a', 'b'], ['c'], []],          // the first board: c was Ready already
    [['b'], ['a', 'c'], ['a']],
    [['b'], ['a', 'c'], []],          // the same board again
    [[], ['b', 'a'], ['b']],
    [[], ['a'], []],                  // b handed over
    [['b'], ['a'], []],               // b recalled
    [[], ['b', 'a'], ['b']],          // and ready anew
  ];
  let state = null;
  let now = 1_000;
  for (const [preparing, ready, chimes] of steps) {
    state = nextState(state, board(preparing, ready), now);
    assert.deepEqual(state.fresh, chimes.map((id) => id), JSON.stringify([preparing, ready]));
    now += 1000;
  }
  assert.deepEqual([...state.highlighted.keys()].sort(), ['a', 'b']);
  assert.equal(expireHighlights(state, now), state, 'nothing expired yet');
  const later = expireHighlights(state, now + HIGHLIGHT_MS);
  assert.deepEqual([...later.highlighted.keys()], []);
  assert.deepEqual(nextState(later, board([], ['b', 'a']), now + HIGHLIGHT_MS).fresh, [], 'no second chime');
});

test('a lost feed is tried again after 1 s, doubling to 15 s', () => {
  assert.deepEqual([1, 2, 3, 4, 5, 9].map(retryDelay), [1000, 2000, 4000, 8000, 15000, 15000]);
});
