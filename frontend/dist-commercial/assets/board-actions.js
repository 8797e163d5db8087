// The kitchen's taps: bump, undo, recall and item marks. Each shows at once
// through the overlay and is rolled back, with a message, if its call fails.
// Calls for one order go out one after another, so a quick bump-and-undo
// reaches the service in the order it was tapped.
import { confirmItem, confirmOrder, dropItem, dropOrder, setItem, setOrder } from './overlay.js';
import { describeFailure } from './problems.js';
import { visibleTickets } from './tickets.js';

export function createActions({ state, api, render, toasts, pollNow, generation }) {
  const chains = new Map();
  let seq = 0;

  function enqueue(orderId, call) {
    const previous = chains.get(orderId) ?? Promise.resolve();
    const next = previous.catch(() => {}).then(call);
    chains.set(orderId, next);
    next.finally(() => {
      if (chains.get(orderId) === next) chains.delete(orderId);
    }).catch(() => {});
    return next;
  }

  function failureText(what, error) {
    const { title, text } = describeFailure(error);
    return `${what} did not go through — ${title}${text ? `: ${text}` : ''}. The change was undone.`.replace(/\.\. /g, '. ');
  }

  function orderChange(ticket, status, call, { clearItems = false, what, onFail } = {}) {
    const mine = ++seq;
    state.overlay = setOrder(state.overlay, ticket.id, status, mine, { clearItems });
    render();
    return enqueue(ticket.id, call).then(
      () => {
        state.overlay = confirmOrder(state.overlay, ticket.id, mine, generation());
        pollNow();
      },
      (error) => {
        state.overlay = dropOrder(state.overlay, ticket.id, mine);
        onFail?.();
        toasts.show(failureText(what, error));
        render();
      },
    );
  }

  // The ticket that takes the bumped one's place keeps the selection.
  function selectNextAfter(ticket) {
    if (state.selectedId !== ticket.id) return;
    const ids = visibleTickets(state.listing ?? [], { view: state.view, label: state.prefs.filter }).map((t) => t.id);
    const at = ids.indexOf(ticket.id);
    const rest = ids.filter((id) => id !== ticket.id);
    state.selectedId = rest.length ? rest[Math.min(at, rest.length - 1)] : null;
  }

  // The bumps of this screen that undo can restore, newest last.
  const UNDO_DEPTH = 10;
  const forget = (id) => { state.bumps = state.bumps.filter((b) => b.id !== id); };

  function bump(ticket) {
    if (ticket.kds_status === 'completed') return;
    forget(ticket.id);
    state.bumps = [...state.bumps, { id: ticket.id, name: ticket.name }].slice(-UNDO_DEPTH);
    selectNextAfter(ticket);
    orderChange(ticket, 'completed', () => api.complete(ticket.id), {
      what: `Bumping ${ticket.name}`,
      onFail: () => forget(ticket.id),
    });
  }

  // Undo restores the newest bump as the ticket was before it, item marks
  // included (a recall would forget them); again for the one before.
  function undo() {
    const last = state.bumps.at(-1);
    if (!last) return;
    state.bumps = state.bumps.slice(0, -1);
    orderChange({ id: last.id, name: last.name }, 'active', () => api.setStatus(last.id, 'active'), {
      what: `Undoing the bump of ${last.name}`,
      onFail: () => {
        if (!state.bumps.some((b) => b.id === last.id)) state.bumps = [...state.bumps, last].slice(-UNDO_DEPTH);
      },
    });
  }

  function recall(ticket) {
    if (ticket.kds_status !== 'completed') return;
    forget(ticket.id);
    selectNextAfter(ticket);
    orderChange(ticket, 'active', () => api.recall(ticket.id), { clearItems: true, what: `Recalling ${ticket.name}` });
  }

  function toggleItem(ticket, item) {
    if (!item?.id || ticket.kds_status === 'completed') return;
    const status = item.kds_status === 'completed' ? 'active' : 'completed';
    const mine = ++seq;
    state.overlay = setItem(state.overlay, ticket.id, item.id, status, mine);
    render();
    enqueue(ticket.id, () => api.setItemStatus(ticket.id, item.id, status)).then(
      () => {
        state.overlay = confirmItem(state.overlay, ticket.id, item.id, mine, generation());
        pollNow();
      },
      (error) => {
        state.overlay = dropItem(state.overlay, ticket.id, item.id, mine);
        const what = `Marking ${item.name ?? 'the item'} ${status === 'completed' ? 'done' : 'not done'}`;
        toasts.show(failureText(what, error));
        render();
      },
    );
  }

  return { bump, undo, recall, toggleItem };
}
