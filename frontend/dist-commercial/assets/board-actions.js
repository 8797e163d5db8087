// The kitchen's taps: bump, undo, recall and item marks. Each shows at once
// through the overlay. The calls go out one after another, in the order they
// were tapped, so a quick bump-and-undo reaches the service in that order. A
// change the service cannot be reached for waits (kept in the browser, shown
// as not sent on its ticket) and goes out once the service answers; one the
// service refuses is rolled back with a message.
import { confirmItem, confirmOrder, dropItem, dropOrder, setItem, setOrder } from './overlay.js';
import { describeFailure } from './problems.js';
import { visibleTickets } from './tickets.js';
import { addChange, dropChange, loadQueue, nextSeq, saveQueue } from './pending.js';

// While changes wait for an unreachable service, it is tried this often.
export const RETRY_MS = 3000;

const unreachable = (error) => error?.kind === 'network' || error?.kind === 'timeout';

export function createActions({ state, api, render, toasts, onSent, generation, onFailure = () => {}, timers = globalThis }) {
  state.queue = loadQueue();
  state.waiting = new Set(state.queue.map((c) => c.order_id));
  let seq = nextSeq(state.queue);
  let sending = null;
  let retry = null;

  const CALLS = {
    complete: (c) => api.complete(c.order_id),
    status: (c) => api.setStatus(c.order_id, c.status),
    recall: (c) => api.recall(c.order_id),
    item: (c) => api.setItemStatus(c.order_id, c.item_id, c.status),
  };

  // The change as the board shows it until the service has it.
  function lay(change) {
    state.overlay = change.kind === 'item'
      ? setItem(state.overlay, change.order_id, change.item_id, change.status, change.seq)
      : setOrder(state.overlay, change.order_id, change.status, change.seq, { clearItems: change.kind === 'recall' });
  }

  function failureText(what, error) {
    const { title, text } = describeFailure(error);
    return `${what} did not go through — ${title}${text ? `: ${text}` : ''}. The change was undone.`.replace(/\.\. /g, '. ');
  }

  // The bumps of this screen that undo can restore, newest last.
  const UNDO_DEPTH = 10;
  const forget = (id) => { state.bumps = state.bumps.filter((b) => b.id !== id); };

  function markWaiting() {
    state.waiting = new Set(state.queue.map((c) => c.order_id));
  }

  function done(change, error) {
    state.queue = dropChange(state.queue, change.seq);
    saveQueue(state.queue);
    markWaiting();
    if (error) {
      state.overlay = change.kind === 'item'
        ? dropItem(state.overlay, change.order_id, change.item_id, change.seq)
        : dropOrder(state.overlay, change.order_id, change.seq);
      if (change.kind === 'complete') forget(change.order_id);
      if (change.kind === 'status' && change.undo && !state.bumps.some((b) => b.id === change.order_id)) {
        state.bumps = [...state.bumps, { id: change.order_id, name: change.name }].slice(-UNDO_DEPTH);
      }
      toasts.show(failureText(change.what, error));
      onFailure(error);
    } else {
      state.overlay = change.kind === 'item'
        ? confirmItem(state.overlay, change.order_id, change.item_id, change.seq, generation())
        : confirmOrder(state.overlay, change.order_id, change.seq, generation());
      onSent();
    }
    render();
  }

  async function pump() {
    if (sending || state.queue.length === 0) return;
    const change = state.queue[0];
    sending = change;
    try {
      await CALLS[change.kind](change);
      sending = null;
      done(change, null);
    } catch (error) {
      sending = null;
      if (unreachable(error)) {
        // It stays first in line; everything after it waits behind it.
        state.unsent = true;
        render();
        timers.clearTimeout(retry);
        retry = timers.setTimeout(() => { retry = null; pump(); }, RETRY_MS);
        return;
      }
      done(change, error);
    }
    if (state.queue.length === 0) state.unsent = false;
    pump();
  }

  function submit(change) {
    const mine = { ...change, seq: seq++ };
    lay(mine);
    state.queue = addChange(state.queue, mine);
    saveQueue(state.queue);
    markWaiting();
    render();
    pump();
  }

  // The ticket that takes the bumped one's place keeps the selection.
  function selectNextAfter(ticket) {
    if (state.selectedId !== ticket.id) return;
    const ids = visibleTickets(state.listing ?? [], { view: state.view, label: state.prefs.filter }).map((t) => t.id);
    const at = ids.indexOf(ticket.id);
    const rest = ids.filter((id) => id !== ticket.id);
    state.selectedId = rest.length ? rest[Math.min(at, rest.length - 1)] : null;
  }

  function bump(ticket) {
    if (ticket.kds_status === 'completed') return;
    forget(ticket.id);
    state.bumps = [...state.bumps, { id: ticket.id, name: ticket.name }].slice(-UNDO_DEPTH);
    selectNextAfter(ticket);
    submit({ kind: 'complete', order_id: ticket.id, status: 'completed', name: ticket.name, what: `Bumping ${ticket.name}` });
  }

  // Undo restores the newest bump as the ticket was before it, item marks
  // included (a recall would forget them); again for the one before.
  function undo() {
    const last = state.bumps.at(-1);
    if (!last) return;
    state.bumps = state.bumps.slice(0, -1);
    submit({ kind: 'status', order_id: last.id, status: 'active', name: last.name, undo: true, what: `Undoing the bump of ${last.name}` });
  }

  function recall(ticket) {
    if (ticket.kds_status !== 'completed') return;
    forget(ticket.id);
    selectNextAfter(ticket);
    submit({ kind: 'recall', order_id: ticket.id, status: 'active', name: ticket.name, what: `Recalling ${ticket.name}` });
  }

  function toggleItem(ticket, item) {
    if (!item?.id || ticket.kds_status === 'completed') return;
    const status = item.kds_status === 'completed' ? 'active' : 'completed';
    const what = `Marking ${item.name ?? 'the item'} ${status === 'completed' ? 'done' : 'not done'}`;
    submit({ kind: 'item', order_id: ticket.id, item_id: item.id, status, name: ticket.name, what });
  }

  // Changes kept from before a reload show again at once.
  for (const change of state.queue) lay(change);
  state.unsent = state.queue.length > 0;

  // The service answers again: send what waits now rather than at the next try.
  function resume() {
    if (sending || state.queue.length === 0) return;
    timers.clearTimeout(retry);
    retry = null;
    pump();
  }

  return { bump, undo, recall, toggleItem, resume };
}
