// Keyboard and bump-bar handling for the board. The mapping itself lives in
// keys.js; this applies it to the board's state.
import { keyAction, moveSelection } from './keys.js';

const TYPING = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

export function bindKeys({ state, grid, actions, render, setView, turnPage, setPrefs, inView, onKey }) {
  function selected() {
    return inView().find((t) => t.id === state.selectedId) ?? null;
  }

  function select(id) {
    state.selectedId = id;
    const page = id ? grid.pageOfTicket(id) : null;
    if (page !== null) state.page = page;
    render();
  }

  const handlers = {
    select: ({ index }) => {
      const id = grid.layout.visibleIds[index];
      if (id) select(id);
    },
    move: ({ delta }) => select(moveSelection(inView().map((t) => t.id), state.selectedId, delta)),
    bump: () => {
      const ticket = selected();
      if (!ticket) return;
      if (state.view === 'completed') actions.recall(ticket);
      else actions.bump(ticket);
    },
    page: ({ delta }) => turnPage(delta),
    undo: () => actions.undo(),
    completed: () => setView(state.view === 'completed' ? 'active' : 'completed'),
    allday: () => {
      state.allDayOpen = !state.allDayOpen;
      render();
    },
    mute: () => setPrefs({ sound: !state.prefs.sound }),
    help: () => {
      state.helpOpen = !state.helpOpen;
      render();
    },
    escape: () => {
      if (state.helpOpen || state.allDayOpen) {
        state.helpOpen = false;
        state.allDayOpen = false;
      } else {
        state.selectedId = null;
      }
      render();
    },
  };

  document.addEventListener('keydown', (event) => {
    if (TYPING.has(event.target?.tagName) || event.repeat) return;
    onKey();
    const action = keyAction(event);
    if (!action) return;
    // While help is open only the keys that close it count.
    if (state.helpOpen && !['help', 'escape'].includes(action.type)) return;
    event.preventDefault();
    handlers[action.type](action);
  });
}
