// /connections: the Square connection, the choice of location after the
// OAuth return, and disconnecting. Every refusal is shown with the service's
// detail.
import { api } from './api.js';
import { h, setHidden, setText } from './dom.js';
import { mountFrame, mountNotice } from './page-frame.js';

const DAY_MS = 86_400_000;

// What the state line says: an account connected through Square, the access
// token of the settings file, or nothing. `setup` is GET /kds/setup's reply
// (null when unknown). Pure.
export function connectionState(connection, setup) {
  if (connection?.connected === true) {
    if (connection.token_problem) return { on: false, text: `Connected to Square, but its tokens cannot be used: ${connection.token_problem}` };
    return { on: true, text: 'Connected to Square' };
  }
  if (setup?.source === 'settings') {
    return { on: true, text: `Using the access token from the settings file, location ${setup.location_id}` };
  }
  return { on: false, text: 'Square is not connected' };
}

// What the page says when the kitchen's catalog cannot be read with the
// token in use (GET /square/connection's catalog_available false): station
// rules by item or category then match nothing until Square is connected
// again with the permission. null otherwise. Pure.
export function catalogNotice(connection) {
  return connection?.catalog_available === false ? 'Reconnect Square to let Mirevo read your item categories' : null;
}

// What the page says when the kitchen tells Square its orders are ready but
// the connected token may not write them (GET /square/connection's
// orders_write false, or GET /kds/setup's write_problem for the access
// token of the settings file). null otherwise. Pure.
export function readyNotice(connection, setup) {
  if (connection?.orders_write === false) return 'Reconnect Square to let Mirevo tell guests their order is ready';
  return typeof setup?.write_problem === 'string' ? setup.write_problem : null;
}

// "in 12 days", "in 5 hours", "expired 2 days ago". Pure.
export function expiryWords(expiresAt, nowMs) {
  const at = Date.parse(expiresAt ?? '');
  if (!Number.isFinite(at)) return 'no expiry stored';
  const diff = at - nowMs;
  const days = Math.floor(Math.abs(diff) / DAY_MS);
  const hours = Math.floor(Math.abs(diff) / 3_600_000);
  const span = days >= 1 ? `${days} day${days === 1 ? '' : 's'}` : `${hours} hour${hours === 1 ? '' : 's'}`;
  return diff >= 0 ? `in ${span}` : `expired ${span} ago`;
}

function fact(label, value) {
  const dd = h('dd', {}, value);
  return { dd, nodes: [h('dt', {}, label), dd] };
}

export function mountConnections(root, { search = '', onFailure = () => {} } = {}) {
  const params = new URLSearchParams(search);
  const content = mountFrame(root, { title: 'Square connection', current: '/connections', onFailure });
  const notice = mountNotice();
  const state = h('p', { class: 'conn-state' });
  const catalogLine = h('p', { class: 'conn-catalog', 'data-role': 'catalog-notice', hidden: true });
  const readyLine = h('p', { class: 'conn-catalog', 'data-role': 'ready-notice', hidden: true });
  const merchant = fact('Merchant', '');
  const locationFact = fact('Location', '');
  const environment = fact('Environment', '');
  const expiry = fact('Token expires', '');
  const facts = h('dl', { class: 'facts' }, merchant.nodes, locationFact.nodes, environment.nodes, expiry.nodes);
  const connect = h('a', { class: 'btn btn-primary', href: '/square/connect', 'data-action': 'connect' }, 'Connect Square');
  const change = h('button', { type: 'button', class: 'btn', onclick: () => showLocations() }, 'Change location');
  const disconnect = h('button', { type: 'button', class: 'btn btn-danger', 'data-action': 'disconnect', onclick: () => setHidden(confirm, false) }, 'Disconnect');
  const confirm = h('div', { class: 'confirm', hidden: true, role: 'alertdialog', 'aria-label': 'Confirm disconnect' },
    h('p', {}, 'Disconnect Square? The board stops showing this merchant\'s orders until Square is connected again.'),
    h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'btn btn-danger', 'data-action': 'confirm-disconnect', onclick: () => doDisconnect() }, 'Yes, disconnect'),
      h('button', { type: 'button', class: 'btn', onclick: () => setHidden(confirm, true) }, 'Keep connected')));
  const chooserList = h('div', { class: 'locations' });
  const chooserHint = h('p', {});
  const chooser = h('section', { class: 'card chooser', hidden: true, 'aria-label': 'Choose a location' },
    h('h2', {}, 'Choose the location whose orders the kitchen sees'), chooserHint, chooserList);
  const card = h('section', { class: 'card conn-card', 'aria-label': 'Connection' }, state, catalogLine, readyLine, facts,
    h('div', { class: 'actions' }, connect, change, disconnect), confirm);
  content.append(notice.el, card, chooser, h('p', {}, h('a', { class: 'btn', href: '/kds' }, 'Back to the board')));

  let current = null;
  let setup = null;

  function render() {
    const on = current?.connected === true;
    const shown = connectionState(current, setup);
    setText(state, shown.text);
    state.className = `conn-state ${shown.on ? 'is-on' : 'is-off'}`;
    const catalogText = catalogNotice(current);
    setText(catalogLine, catalogText ?? '');
    setHidden(catalogLine, catalogText === null);
    const readyText = readyNotice(current, setup);
    setText(readyLine, readyText ?? '');
    setHidden(readyLine, readyText === null);
    setHidden(facts, !on);
    setHidden(change, !on);
    setHidden(disconnect, !on);
    if (!on) setHidden(confirm, true);
    setText(connect, on ? 'Reconnect Square' : 'Connect Square');
    if (!on) return;
    setText(merchant.dd, current.merchant_id ?? '');
    setText(locationFact.dd, current.location_id ? `${current.location_name ?? 'Unnamed'} (${current.location_id})` : 'none chosen yet');
    setText(environment.dd, current.environment ?? '');
    const when = current.token_expires_at ? new Date(current.token_expires_at).toLocaleString() : '';
    setText(expiry.dd, [when, expiryWords(current.token_expires_at, Date.now())].filter(Boolean).join(', '));
  }

  async function refresh() {
    try {
      current = await api.connection();
    } catch (error) {
      current = null;
      notice.show('error', `Could not read the Square connection: ${error.detail || error.kind}`);
      onFailure(error);
    }
    try {
      setup = await api.setup();
    } catch {
      setup = null;  // only improves the state line
    }
    render();
    return current;
  }

  async function showLocations() {
    setHidden(chooser, false);
    setText(chooserHint, 'Loading the active locations from Square…');
    chooserList.replaceChildren();
    try {
      const { locations } = await api.locations();
      setText(chooserHint, locations.length ? 'Tap a location.' : 'Square lists no active location for this merchant.');
      chooserList.replaceChildren(...locations.map((loc) => h('button', {
        type: 'button', class: 'btn location', 'data-location-id': loc.id ?? '', onclick: () => choose(loc),
      }, h('span', { class: 'location-name' }, loc.name ?? 'Unnamed location'), h('span', { class: 'location-id' }, loc.id ?? ''))));
    } catch (error) {
      setText(chooserHint, '');
      notice.show('error', `Could not load the Square locations: ${error.detail || error.kind}`);
    }
  }

  async function choose(loc) {
    try {
      const reply = await api.chooseLocation(loc.id);
      setHidden(chooser, true);
      history.replaceState(null, '', '/connections');
      // The facts first, so that the notice never stands beside the old location.
      await refresh();
      notice.show('ok', `Orders of ${reply.location_name ?? reply.location_id} now show on the board.`);
    } catch (error) {
      notice.show('error', `Could not choose ${loc.name ?? loc.id}: ${error.detail || error.kind}`);
    }
  }

  async function doDisconnect() {
    setHidden(confirm, true);
    try {
      await api.disconnect();
      notice.show('ok', 'Square is disconnected.');
      setHidden(chooser, true);
    } catch (error) {
      notice.show('error', `Could not disconnect: ${error.detail || error.kind}`);
    }
    await refresh();
  }

  refresh().then((conn) => {
    if (params.get('square_connected') === '1') notice.show('ok', 'Square is connected.');
    const needsLocation = params.get('location_required') === '1' || (conn?.connected && !conn.location_id);
    if (conn?.connected && needsLocation) showLocations();
  });
}
