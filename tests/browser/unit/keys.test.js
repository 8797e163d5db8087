import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { keyAction, moveSelection } = await asset('keys.js');

test('bump-bar and keyboard keys map to board actions', () => {
  const rows = [
    [{ key: '1' }, { type: 'select', index: 0 }],
    [{ key: '9' }, { type: 'select', index: 8 }],
    [{ key: '0' }, null],
    [{ key: 'Enter' }, { type: 'bump' }],
    [{ key: ' ' }, { type: 'bump' }],
    [{ key: 'ArrowRight' }, { type: 'move', delta: 1 }],
    [{ key: 'ArrowDown' }, { type: 'move', delta: 1 }],
    [{ key: 'ArrowLeft' }, { type: 'move', delta: -1 }],
    [{ key: 'ArrowUp' }, { type: 'move', delta: -1 }],
    [{ key: 'PageDown' }, { type: 'page', delta: 1 }],
    [{ key: 'u' }, { type: 'undo' }],
    [{ key: 'Backspace' }, { type: 'undo' }],
    [{ key: 'C' }, { type: 'completed' }],
    [{ key: 'n' }, { type: 'newest' }],
    [{ key: 'a' }, { type: 'allday' }],
    [{ key: 'm' }, { type: 'mute' }],
    [{ key: '?' }, { type: 'help' }],
    [{ key: 'Escape' }, { type: 'escape' }],
    [{ key: 'x' }, null],
    [{ key: '1', ctrlKey: true }, null],
    [{ key: 'r', metaKey: true }, null],
  ];
  for (const [event, expected] of rows) assert.deepEqual(keyAction(event), expected, JSON.stringify(event));
});

test('the selection moves within the tickets in view and stops at the ends', () => {
  const ids = ['a', 'b', 'c'];
  const rows = [
    [null, 1, 'a'],
    [null, -1, 'c'],
    ['a', 1, 'b'],
    ['c', 1, 'c'],
    ['a', -1, 'a'],
    ['gone', 1, 'a'],
  ];
  for (const [from, delta, to] of rows) assert.equal(moveSelection(ids, from, delta), to, `${from} ${delta}`);
  assert.equal(moveSelection([], 'a', 1), null);
});
