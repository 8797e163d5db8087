// The settings page's Pickup screen card: how long a guest's name stays
// Ready on every pickup screen (kept by the service), and where the screen is.
import { api } from './api.js';
import { h } from './dom.js';
import { mountNotice } from './page-frame.js';

export function pickupCard() {
  const minutes = h('input', { type: 'number', name: 'ready_minutes', min: '1', max: '120', step: '1', inputmode: 'numeric' });
  const notice = mountNotice();
  const form = h('form', { class: 'card settings-form', 'aria-label': 'Pickup screen', onsubmit: (e) => { e.preventDefault(); save(); } },
    h('h2', {}, 'Pickup screen (all screens)'),
    h('p', {}, 'A screen facing the guests shows their names, Preparing and Ready, and nothing else: open ',
      h('a', { href: '/pickup' }, '/pickup'), ' on it, or pair a tablet as a pickup screen. A name leaves Ready once handed over, or after:'),
    h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'Minutes a name stays Ready (1 to 120)'), minutes),
    notice.el, h('button', { type: 'submit', class: 'btn btn-primary' }, 'Save for every pickup screen'));

  async function save() {
    const value = Number(minutes.value);
    try {
      const saved = await api.savePickupSettings({ ready_minutes: Number.isInteger(value) ? value : minutes.value });
      minutes.value = String(saved.ready_minutes);
      notice.show('ok', `Saved: a name stays Ready for ${saved.ready_minutes} min unless handed over sooner.`);
    } catch (error) {
      notice.show('error', error.status === 422 ? 'Not saved: give a whole number of minutes from 1 to 120.' : `Not saved: ${error.detail || error.kind}`);
    }
  }

  function load() {
    api.pickupSettings().then((s) => { minutes.value = String(s.ready_minutes); },
      (error) => notice.show('error', `Could not load the pickup setting: ${error.detail || error.kind}`));
  }
  return { el: form, load };
}
