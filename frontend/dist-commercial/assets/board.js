// The kitchen board at /kds: polls the listing, lays the kitchen's taps over
// it at once, and says loudly when anything is wrong.
import { api } from './api.js';
import { h } from './dom.js';
import { mountAllDay, mountBanners, mountHeader, mountHelp, mountNotConnected, mountToasts, mountToolbar } from './board-chrome.js';
import { mountTicketGrid } from './ticket-grid.js';
import { createChime } from './chime.js';
import { createPoller, isStale } from './poller.js';
import { loadPrefs, savePrefs } from './prefs.js';
import { applyTheme, normalizeSettings } from './theme.js';
import { describeFailure } from './problems.js';
import { applyOverlay, emptyOverlay, settle } from './overlay.js';
import { chargeLink, detectPlatform } from './pos.js';
import { ALL, allDaySums, countTickets, formatDuration, labelCounts, newTicketIds, secondsBetween, ticketAge, timerLevel, visibleTickets } from './tickets.js';
import { createActions } from './board-actions.js';
import { bindKeys } from './board-keys.js';

const SETTINGS_EVERY_MS = 30_000;
const POS_CONFIG_EVERY_MS = 300_000;

export function mountBoard(root, { search = '' } = {}) {
  const now = () => performance.now();
  const state = {
    settings: normalizeSettings(null),
    prefs: loadPrefs(),
    listing: null,
    fetchedAt: null,
    receivedAt: 0,
    startedAt: now(),
    lastSuccess: null,
    unreachable: false,
    problem: null,
    notConnected: null,
    overlay: emptyOverlay(),
    view: 'active',
    page: 0,
    selectedId: null,
    lastBumped: null,
    allDayOpen: false,
    helpOpen: false,
    known: null,
    fresh: new Set(),
    posConfig: null,
    soundUnlocked: false,
    firstTicketShown: false,
  };
  const platform = detectPlatform(navigator.userAgent, navigator.maxTouchPoints);
  const locale = navigator.language;
  const clockFormat = new Intl.DateTimeFormat(locale, { hour: 'numeric', minute: '2-digit' });

  const chime = createChime({
    getVolume: () => state.prefs.volume,
    isMuted: () => !state.prefs.sound,
    onChange: ({ unlocked, ringing }) => {
      state.soundUnlocked = unlocked;
      board.dataset.alert = ringing ? 'ringing' : 'idle';
      render();
    },
  });

  const toasts = mountToasts();
  const header = mountHeader({
    onSound: () => setPrefs({ sound: !state.prefs.sound }),
    onAllDay: () => { state.allDayOpen = !state.allDayOpen; render(); },
    onCompleted: () => setView(state.view === 'completed' ? 'active' : 'completed'),
    onHelp: () => { state.helpOpen = true; render(); },
  });
  const actions = createActions({ state, api, render, toasts, pollNow: () => poller.now(), generation: () => poller.generation });
  const toolbar = mountToolbar({
    onFilter: (label) => { setPrefs({ filter: label }); state.page = 0; render(); },
    onUndo: actions.undo,
    onPage: (delta) => turnPage(delta),
  });
  const banners = mountBanners({ onEnableSound: () => chime.unlock() });
  const notConnected = mountNotConnected();
  const grid = mountTicketGrid({
    onToggleItem: actions.toggleItem,
    onBump: actions.bump,
    onRecall: actions.recall,
    onSelect: (ticket) => { state.selectedId = ticket.id; render(); },
    onCharge: (ticket, event) => {
      if (platform === 'other') {
        event.preventDefault();
        toasts.show('Square Point of Sale opens from an iPad, iPhone or Android device: open this board on the device that runs it.', 'info');
      }
    },
    onLayout: (layout) => { state.page = layout.page; renderChrome(layout); },
  });
  const allDay = mountAllDay({ onClose: () => { state.allDayOpen = false; render(); } });
  const help = mountHelp({ onClose: () => { state.helpOpen = false; render(); } });
  const main = h('main', { class: 'board-main' }, grid.el, notConnected.el, allDay.el);
  const board = h('div', { class: 'board', dataset: { alert: 'idle', view: 'active' } },
    header.el, toolbar.el, banners.el, main, help.el, toasts.el);
  root.replaceChildren(board);

  function setPrefs(change) {
    state.prefs = savePrefs({ ...state.prefs, ...change });
    render();
  }

  function setView(view) {
    state.view = view;
    state.page = 0;
    state.selectedId = null;
    board.dataset.view = view;
    render();
  }

  function turnPage(delta) {
    state.page = Math.max(0, state.page + delta);
    render();
  }

  function currentTickets() {
    return applyOverlay(state.listing ?? [], state.overlay);
  }

  function inView(tickets = currentTickets()) {
    return visibleTickets(tickets, { view: state.view, label: state.prefs.filter });
  }

  function timerFor(ticket, at = now()) {
    if (ticket.kds_status === 'completed') {
      const since = secondsBetween(ticket.kds_updated_at, state.fetchedAt);
      const seconds = since === null ? null : since + Math.floor((at - state.receivedAt) / 1000);
      return { text: seconds === null ? 'done' : `done ${formatDuration(seconds)} ago`, level: 'done' };
    }
    const age = ticketAge(ticket, state.receivedAt, at);
    return { text: formatDuration(age), level: timerLevel(age, state.prefs) };
  }

  function emptyText() {
    if (state.listing === null) return state.unreachable || state.problem ? 'No tickets to show yet.' : 'Loading tickets…';
    const scope = state.prefs.filter === ALL ? '' : ` for ${state.prefs.filter}`;
    return state.view === 'completed' ? `No completed tickets${scope}.` : `No open tickets${scope}.`;
  }

  function render() {
    performance.mark('mirevo:render-start');
    const tickets = currentTickets();
    const shown = state.notConnected ? [] : inView(tickets);
    const entries = shown.map((ticket) => ({
      ticket,
      selected: ticket.id === state.selectedId,
      isNew: state.fresh.has(ticket.id),
      pending: state.overlay.orders.has(ticket.id),
      charge: chargeLink(ticket, state.posConfig, { origin: location.origin, platform }),
      locale,
      timer: timerFor(ticket),
    }));
    const layout = grid.update({ entries, page: state.page, emptyText: emptyText() });
    state.page = layout.page;
    if (!state.firstTicketShown && entries.length > 0) {
      state.firstTicketShown = true;
      performance.mark('mirevo:first-ticket');
    }
    grid.el.hidden = Boolean(state.notConnected);
    notConnected.update({ notConnected: state.notConnected });
    allDay.update({
      open: state.allDayOpen,
      sums: allDaySums(visibleTickets(tickets, { view: 'active', label: state.prefs.filter })),
      filter: state.prefs.filter,
    });
    help.update({ open: state.helpOpen });
    renderChrome(layout, tickets);
    // Only the last measure is kept: the timeline would otherwise grow with
    // every poll of a board that runs all day.
    performance.clearMeasures('mirevo:render');
    performance.measure('mirevo:render', 'mirevo:render-start');
    performance.clearMarks('mirevo:render-start');
  }

  function renderChrome(layout, tickets = currentTickets()) {
    header.update({
      settings: state.settings,
      counts: countTickets(tickets),
      soundOn: state.prefs.sound,
      soundLocked: state.prefs.sound && !state.soundUnlocked,
      allDayOpen: state.allDayOpen,
      view: state.view,
    });
    toolbar.update({ filter: state.prefs.filter, labelCounts: labelCounts(tickets), lastBumped: state.lastBumped, page: layout.page, pages: layout.pages });
    tick();
  }

  function staleText(at) {
    if (state.unreachable) return `${state.problem?.title ?? 'The kitchen service cannot be reached'}. Tickets on screen may be out of date; retrying.`;
    if (!isStale(state.lastSuccess, state.startedAt, at)) return null;
    if (state.lastSuccess === null) return 'No reply from the kitchen service yet. Tickets may be missing; retrying.';
    return `No update for ${formatDuration((at - state.lastSuccess) / 1000)}. Tickets on screen may be out of date; retrying.`;
  }

  // Every second: timers, clock and the stale check.
  function tick() {
    const at = now();
    const timers = new Map();
    for (const ticket of inView()) timers.set(ticket.id, timerFor(ticket, at));
    grid.tick(timers);
    const clock = clockFormat.format(new Date());
    const updated = state.lastSuccess === null ? '' : `↻ ${formatDuration((at - state.lastSuccess) / 1000)}`;
    header.tick({ clockText: clock });
    toolbar.tick({ updatedText: updated });
    const stale = staleText(at);
    board.dataset.stale = stale ? 'true' : 'false';
    banners.update({
      staleText: stale,
      squareProblem: state.unreachable ? null : state.problem,
      soundLocked: state.prefs.sound && !state.soundUnlocked,
    });
  }

  function onListing(reply, generation) {
    state.lastSuccess = now();
    state.unreachable = false;
    state.problem = null;
    state.overlay = settle(state.overlay, generation);
    if (reply.connected === false) {
      state.notConnected = { message: reply.message ?? '' };
      state.listing = [];
      return;
    }
    state.notConnected = null;
    state.listing = Array.isArray(reply.orders) ? reply.orders : [];
    state.fetchedAt = reply.fetched_at ?? null;
    state.receivedAt = now();
    board.dataset.fetchedAt = state.fetchedAt ?? '';
    if (state.known === null) {
      state.known = new Set(state.listing.map((t) => t.id));
      return;
    }
    const fresh = newTicketIds(state.known, state.listing);
    for (const t of state.listing) state.known.add(t.id);
    if (state.known.size > 5000) state.known = new Set(state.listing.map((t) => t.id));
    if (fresh.length > 0) {
      fresh.forEach((id) => state.fresh.add(id));
      chime.ring();
    }
  }

  function onFailure(error) {
    state.unreachable = error?.kind === 'network' || error?.kind === 'timeout';
    state.problem = describeFailure(error);
  }

  const poller = createPoller({
    fetchOnce: () => api.orders(),
    onResult: ({ ok, value, error, generation }) => {
      if (ok) onListing(value, generation);
      else onFailure(error);
      render();
    },
  });

  async function loadSettings() {
    try {
      state.settings = normalizeSettings(await api.settings());
      applyTheme(state.settings);
      document.title = `${state.settings.title} · ${state.settings.brand}`;
      render();
    } catch {
      // Defaults stay; the listing's banner already tells of a dead service.
    }
  }

  async function loadPosConfig() {
    try {
      state.posConfig = await api.posConfig();
    } catch {
      state.posConfig = null;
    }
    render();
  }

  // The first touch unlocks sound; every touch or key says "seen".
  const acknowledge = () => {
    chime.unlock();
    chime.acknowledge();
    if (state.fresh.size > 0) {
      state.fresh.clear();
      render();
    }
  };
  document.addEventListener('pointerdown', acknowledge, { capture: true });
  bindKeys({ state, grid, actions, render, setView, turnPage, setPrefs, inView, onKey: acknowledge });

  const params = new URLSearchParams(search);
  if (params.get('square_connected') === '1') {
    toasts.show('Square is connected.', 'info');
    history.replaceState(null, '', '/kds');
  }
  applyTheme(state.settings);
  render();
  loadSettings();
  loadPosConfig();
  poller.start();
  setInterval(tick, 1000);
  setInterval(loadSettings, SETTINGS_EVERY_MS);
  setInterval(loadPosConfig, POS_CONFIG_EVERY_MS);
  return { poller };
}
