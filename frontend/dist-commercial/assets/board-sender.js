// The kitchen's changes on their way to the service. A tap becomes a change
// in the board's state (board-state.js), shown at once through the overlay;
// this sends the waiting changes one after another, in the order they were
// tapped, so a quick bump-and-undo reaches the service in that order, and
// tells the board how each went. A change the service cannot be reached for
// waits (kept in the browser, shown as not sent on its ticket) and goes out
// once the service answers; one the service refuses is rolled back with a
// message.
import { describeFailure, isUnreachable } from './problems.js';

// While changes wait for an unreachable service, it is tried this often.
export const RETRY_MS = 3000;

export function failureText(what, error) {
  const { title, text } = describeFailure(error);
  return `${what} did not go through — ${title}${text ? `: ${text}` : ''}. The change was undone.`.replace(/\.\. /g, '. ');
}

// getState() reads the board's state, dispatch(event) changes it;
// generation() is the number of polls asked for so far; onRefused(change,
// error) is told of a change the service refused.
export function createSender({ api, getState, dispatch, generation, onSent = () => {}, onRefused = () => {}, timers = globalThis }) {
  let sending = null;
  let retry = null;

  const CALLS = {
    complete: (c) => api.complete(c.order_id),
    status: (c) => api.setStatus(c.order_id, c.status),
    recall: (c) => api.recall(c.order_id),
    item: (c) => api.setItemStatus(c.order_id, c.item_id, c.status),
    station: (c) => api.stationDone(c.order_id, c.station_id, c.status),
    'void-ack': (c) => api.voidAck(c.order_id),
  };

  async function pump() {
    const change = getState().queue[0];
    if (sending || !change) return;
    sending = change;
    try {
      await CALLS[change.kind](change);
      sending = null;
      dispatch({ type: 'change-sent', seq: change.seq, generation: generation() });
      onSent();
    } catch (error) {
      sending = null;
      if (isUnreachable(error)) {
        // It stays first in line; everything after it waits behind it.
        dispatch({ type: 'change-unsent' });
        timers.clearTimeout(retry);
        retry = timers.setTimeout(() => { retry = null; pump(); }, RETRY_MS);
        return;
      }
      dispatch({ type: 'change-refused', seq: change.seq, error });
      onRefused(change, error);
    }
    pump();
  }

  return {
    // Send what waits, unless a change is on its way (a new change tries a
    // waiting one again at once).
    pump,
    // The service answers again: send what waits now rather than at the next try.
    resume() {
      if (sending || getState().queue.length === 0) return;
      timers.clearTimeout(retry);
      retry = null;
      pump();
    },
  };
}
