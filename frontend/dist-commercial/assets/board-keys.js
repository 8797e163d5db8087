// Keyboard and bump-bar handling for the board. The mapping itself lives in
// keys.js; this turns a key into the board's events.
import { keyAction, moveSelection } from './keys.js';

const TYPING = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

// getState() reads the board's state; dispatch(event) changes it; inView()
// gives the tickets in view; newest() the newest ticket in view (NEW first);
// onBump(ticket) bumps with the lock over its Done button; onKey() hears
// every key first.
export function bindKeys({ getState, dispatch, grid, inView, newest, onBump, onKey }) {
  const selected = () => inView().find((t) => t.id === getState().selectedId) ?? null;
  const select = (id) => dispatch({ type: 'select', id, page: id ? grid.pageOfTicket(id) : null });

  const handlers = {
    select: ({ index }) => {
      const id = grid.layout.visibleIds[index];
      if (id) select(id);
    },
    move: ({ delta }) => select(moveSelection(inView().map((t) => t.id), getState().selectedId, delta)),
    bump: () => {
      const ticket = selected();
      if (!ticket) return;
      if (getState().view === 'completed') dispatch({ type: 'recall', ticket });
      else onBump(ticket);
    },
    page: ({ delta }) => dispatch({ type: 'turn-page', delta }),
    newest: () => {
      const page = grid.pageOfTicket(newest()?.id);
      if (page !== null) dispatch({ type: 'jump-page', page });
    },
    undo: () => dispatch({ type: 'undo' }),
    completed: () => dispatch({ type: 'view', view: getState().view === 'completed' ? 'active' : 'completed' }),
    allday: () => dispatch({ type: 'toggle-all-day' }),
    mute: () => dispatch({ type: 'toggle-sound' }),
    help: () => dispatch({ type: 'toggle-help' }),
    escape: () => dispatch({ type: 'escape' }),
  };

  document.addEventListener('keydown', (event) => {
    if (TYPING.has(event.target?.tagName) || event.repeat) return;
    onKey();
    const action = keyAction(event);
    if (!action) return;
    // While help is open only the keys that close it count.
    if (getState().helpOpen && !['help', 'escape'].includes(action.type)) return;
    event.preventDefault();
    handlers[action.type](action);
  });
}
