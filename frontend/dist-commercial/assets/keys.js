// Keyboard and bump-bar keys of the board. A bump bar is a keyboard that
// sends digits, Enter, arrows and a few letters. Pure.

export const KEY_HELP = [
  ['1 – 9', 'Select ticket 1 to 9 on this page'],
  ['← → ↑ ↓', 'Move the selection'],
  ['Enter or Space', 'Bump the selected ticket (recall it in the completed view)'],
  ['U or Backspace', 'Undo the last bump'],
  ['Page Up / Page Down', 'Previous / next page of tickets'],
  ['N', 'The page of the newest ticket (the newest NEW one first)'],
  ['C', 'Completed tickets / back to the board'],
  ['A', 'All-day totals'],
  ['M', 'Sound on / off'],
  ['?', 'This help'],
  ['Esc', 'Close a panel, clear the selection'],
];

// The action of one keydown, or null when the board does not use the key.
export function keyAction({ key, ctrlKey = false, altKey = false, metaKey = false }) {
  if (ctrlKey || altKey || metaKey) return null;
  if (/^[1-9]$/.test(key)) return { type: 'select', index: Number(key) - 1 };
  switch (key) {
    case 'Enter':
    case ' ':
    case 'Spacebar':
      return { type: 'bump' };
    case 'ArrowLeft':
    case 'ArrowUp':
      return { type: 'move', delta: -1 };
    case 'ArrowRight':
    case 'ArrowDown':
      return { type: 'move', delta: 1 };
    case 'PageUp':
      return { type: 'page', delta: -1 };
    case 'PageDown':
      return { type: 'page', delta: 1 };
    case 'u':
    case 'U':
    case 'Backspace':
      return { type: 'undo' };
    case 'n':
    case 'N':
      return { type: 'newest' };
    case 'c':
    case 'C':
      return { type: 'completed' };
    case 'a':
    case 'A':
      return { type: 'allday' };
    case 'm':
    case 'M':
      return { type: 'mute' };
    case '?':
      return { type: 'help' };
    case 'Escape':
      return { type: 'escape' };
    default:
      return null;
  }
}

// The selection after moving by delta through the tickets in view; the first
// ticket when nothing (or a ticket no longer in view) was selected.
export function moveSelection(ids, selectedId, delta) {
  if (ids.length === 0) return null;
  const at = ids.indexOf(selectedId);
  if (at < 0) return delta < 0 ? ids[ids.length - 1] : ids[0];
  return ids[Math.min(ids.length - 1, Math.max(0, at + delta))];
}
