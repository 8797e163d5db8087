// The pickup screen's picture, pure: the service's board (GET /kds/pickup or
// a `pickup` event, always the whole board) made safe to draw, and which
// names have just turned Ready, so the screen can chime and highlight them.

// How long a name that turned Ready stays highlighted.
export const HIGHLIGHT_MS = 30_000;

const entries = (list, time) => (Array.isArray(list) ? list : [])
  .filter((e) => e && typeof e.id === 'string')
  .map((e) => ({ id: e.id, name: typeof e.name === 'string' && e.name.trim() ? e.name.trim() : '—', at: typeof e[time] === 'string' ? e[time] : null }));

// The board as drawn: {preparing: [{id, name, at}], ready: [...], readyMinutes}.
export function readBoard(json) {
  return {
    preparing: entries(json?.preparing, 'since'),
    ready: entries(json?.ready, 'ready_at'),
    readyMinutes: Number.isInteger(json?.ready_minutes) ? json.ready_minutes : null,
  };
}

// The state after a board arrives at `now`: the board, and the ids that
// are highlighted with the time each turned Ready. The first board rings
// for nobody: those names were Ready before the screen looked.
export function nextState(state, json, now) {
  const board = readBoard(json);
  const highlighted = new Map();
  const wasReady = new Set(state ? state.board.ready.map((e) => e.id) : []);
  const fresh = [];
  for (const entry of board.ready) {
    const since = state?.highlighted.get(entry.id);
    if (since !== undefined && now - since < HIGHLIGHT_MS) highlighted.set(entry.id, since);
    else if (state && !wasReady.has(entry.id)) {
      highlighted.set(entry.id, now);
      fresh.push(entry.id);
    }
  }
  return { board, highlighted, fresh };
}

// The state with the highlights whose time is up dropped; the same object
// when none is.
export function expireHighlights(state, now) {
  if (!state) return state;
  const kept = new Map([...state.highlighted].filter(([, since]) => now - since < HIGHLIGHT_MS));
  return kept.size === state.highlighted.size ? state : { ...state, highlighted: kept, fresh: [] };
}

// How long before the next try after `failures` streams in a row failed: 1 s, doubling to 15 s.
export function retryDelay(failures) {
  return Math.min(15_000, 1000 * 2 ** Math.max(0, failures - 1));
}
