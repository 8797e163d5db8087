// "Handed over" on a completed ticket of the board: the guest has the food,
// so the pickup screen drops the name. The ids handed over from this screen
// are kept so the button stays away however often the card is drawn.
import { api } from './api.js';
import { h, setHidden } from './dom.js';

const handedOver = new Set();

// The button for the card whose ticket current() gives; onFailure(error)
// hears a refused handoff.
export function handoffButton(current, { onFailure = () => {} } = {}) {
  const button = h('button', { type: 'button', class: 'btn btn-handoff', hidden: true }, 'Handed over');
  button.addEventListener('click', async (event) => {
    event.stopPropagation();
    const ticket = current();
    if (!ticket) return;
    button.disabled = true;
    try {
      await api.handoff(ticket.id);
      handedOver.add(ticket.id);
      setHidden(button, true);
    } catch (error) {
      onFailure(error);
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

// Shown on a ready ticket: completed, not voided, not yet handed over here.
export function showHandoff(button, ticket, ready) {
  setHidden(button, !ready || handedOver.has(ticket.id));
}
