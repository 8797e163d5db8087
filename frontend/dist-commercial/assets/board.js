// The kitchen board at /kds: follows the service's live feed of the listing
// (polling it where no stream can be had), lays the kitchen's taps over it
// at once, and says loudly when anything is wrong. Its state is one object
// that only board-state.js's update() changes, from the events that the
// poll, the feed, the sender of the kitchen's changes, the taps, the keys
// and the clock dispatch here; every view is drawn from it.
import { api } from './api.js';
import { h } from './dom.js';
import { mountAllDay, mountBanners, mountHeader, mountHelp, mountLater, mountNotConnected, mountToasts, mountToolbar } from './board-chrome.js';
import { mountTicketGrid } from './ticket-grid.js';
import { createChime } from './chime.js';
import { createPoller } from './poller.js';
import { createFeed } from './events.js';
import { loadPrefs, loadStation, savePrefs, saveStation } from './prefs.js';
import { stationChoice, stationName } from './stations.js';
import { applyTypeScale, askDiagonal, loadScreen, saveScreen, screenChoice } from './screen-size.js';
import { applyTheme } from './theme.js';
import { chargeLink, detectPlatform } from './pos.js';
import { countTickets, formatDuration, labelCounts } from './tickets.js';
import { loadBumps, loadQueue, loadVoids, saveBumps, saveQueue, saveVoids } from './pending.js';
import { BUMP_LOCK_MS, createStore, currentTickets, initialState, inView, MOVED_LOCK_MS, screenStation, streamRetryDelay, UNDO_DEPTH, waiting } from './board-state.js';
import { allDayRows, cardEntries, elsewhere, emptyText, laterEntries, movedCards, newestTicket, staleText, timerFor, unsentText } from './board-view.js';
import { createSender, failureText } from './board-sender.js';
import { bindKeys } from './board-keys.js';
import { mountPaceStrip } from './pace-strip.js';

const SETTINGS_EVERY_MS = 30_000;

// The board's parts, mounted once; `on` holds what the taps do.
function mountViews(root, on) {
  const toasts = mountToasts();
  const header = mountHeader({ onSound: on.sound, onAllDay: on.allDay, onCompleted: on.completed, onHelp: on.help });
  const toolbar = mountToolbar({ onFilter: on.filter, onUndo: on.undo, onPage: on.page, onJump: on.jump });
  header.pillSlot.append(toolbar.pill);
  // The pace strip takes the toolbar's room between the chips and its end.
  const pace = mountPaceStrip();
  toolbar.el.insertBefore(pace.el, toolbar.el.querySelector('.toolbar-end'));
  const banners = mountBanners();
  const later = mountLater();
  const notConnected = mountNotConnected();
  const grid = mountTicketGrid({
    onToggleItem: on.toggleItem, onBump: on.bump, onRecall: on.recall, onSelect: on.select, onCharge: on.charge, onLayout: on.layout, onAckVoid: on.ackVoid,
    onRetryReady: on.retryReady,
  });
  const allDay = mountAllDay({ onClose: on.closeAllDay });
  const help = mountHelp({ onClose: on.closeHelp });
  const lock = h('div', { class: 'bump-lock', hidden: true, 'aria-hidden': 'true' }, '✓');
  const main = h('main', { class: 'board-main' }, grid.el, notConnected.el, allDay.el);
  const board = h('div', { class: 'board', dataset: { alert: 'idle', view: 'active' } },
    header.el, toolbar.el, banners.el, later.el, main, help.el, lock, toasts.el);
  root.replaceChildren(board);
  return { board, toasts, header, toolbar, pace, banners, later, notConnected, grid, allDay, help, lock, firstTicketShown: false, look: null, settleTimer: null };
}

// Where every card's parts are on screen now ({page, scope, boxes}), to
// tell which moved since the last look.
function lookAtCards(v, state) {
  const boxes = new Map();
  for (const part of v.grid.el.querySelectorAll('article[data-id], article[data-part-of]')) {
    const id = part.dataset.id ?? part.dataset.partOf;
    const r = part.getBoundingClientRect();
    boxes.set(id, [...(boxes.get(id) ?? []), [r.left, r.top, r.width, r.height].map(Math.round)]);
  }
  return { page: v.grid.layout.page, scope: `${state.view}\n${state.prefs.filter}`, boxes };
}

// The cards that moved since the last look ignore taps for a while.
function noteMoves(v, store) {
  const look = lookAtCards(v, store.state);
  const ids = movedCards(v.look, look);
  v.look = look;
  if (ids.length) store.dispatch({ type: 'cards-moved', ids }, { quiet: true });
  markSettling(v, store);
}

// The cards that ignore taps for having just moved carry is-settling until
// they are still again.
function markSettling(v, store) {
  const at = performance.now();
  let wait = Infinity;
  for (const part of v.grid.el.querySelectorAll('article')) {
    const movedAt = store.state.moved.get(part.dataset.id ?? part.dataset.partOf);
    const settling = movedAt !== undefined && at - movedAt < MOVED_LOCK_MS;
    if (part.classList.contains('is-settling') !== settling) part.classList.toggle('is-settling', settling);
    if (settling) wait = Math.min(wait, movedAt + MOVED_LOCK_MS - at);
  }
  clearTimeout(v.settleTimer);
  if (wait < Infinity) v.settleTimer = setTimeout(() => markSettling(v, store), wait + 5);
}

// A refused tap: its card shakes.
function shake(v, id) {
  for (const part of v.grid.el.querySelectorAll('article')) {
    if ((part.dataset.id ?? part.dataset.partOf) !== id) continue;
    part.classList.remove('is-refused');
    void part.offsetWidth;
    part.classList.add('is-refused');
    part.addEventListener('animationend', () => part.classList.remove('is-refused'), { once: true });
  }
}

// Every second, and after every render: timers, clock, the stale check, the
// Later strip and the paging bar.
function renderTick(v, state, env, tickets = currentTickets(state)) {
  const at = performance.now();
  const wall = Date.now();
  const layout = v.grid.layout;
  const timers = new Map();
  for (const ticket of inView(state, wall, tickets)) timers.set(ticket.id, timerFor(state, ticket, { at, wall }));
  v.grid.tick(timers);
  v.toolbar.update({
    filter: state.prefs.filter, labelCounts: labelCounts(tickets), bumps: state.bumps, page: layout.page, pages: layout.pages,
    elsewhere: elsewhere(state, layout, timers, wall),
  });
  v.later.update(laterEntries(state, waiting(state, wall, tickets), { wall, clock: env.clock }));
  v.header.tick({ clockText: env.clock.format(new Date()) });
  v.toolbar.tick({ updatedText: state.lastSuccess === null ? '' : `↻ ${formatDuration((at - state.lastSuccess) / 1000)}` });
  const stale = staleText(state, at);
  v.board.dataset.stale = stale ? 'true' : 'false';
  v.banners.update({
    staleText: stale,
    unsentText: unsentText(state),
    squareProblem: state.unreachable ? null : state.problem,
    soundLocked: state.prefs.sound && !state.soundUnlocked,
  });
}

function renderChrome(v, state, env, tickets = currentTickets(state)) {
  v.header.update({
    settings: state.settings,
    counts: countTickets(tickets),
    soundOn: state.prefs.sound,
    soundLocked: state.prefs.sound && !state.soundUnlocked,
    allDayOpen: state.allDayOpen,
    view: state.view,
    stationName: screenStation(state) ? stationName(state.stations, screenStation(state)) : '',
  });
  renderTick(v, state, env, tickets);
}

function renderMarks(board, state) {
  const data = board.dataset;
  data.view = state.view;
  data.alert = state.ringing ? 'ringing' : 'idle';
  data.fetchedAt = state.fetchedAt ?? '';
  if (state.feedMode) data.feed = state.feedMode;
  if (state.lastSound) data.lastSound = state.lastSound;
  if (state.awake !== null) data.awake = state.awake ? 'true' : 'false';
}

// The whole board from the state. A start of its own: a render may run
// inside another (a sound that changes the chrome), and a shared mark would
// be gone by the outer end.
function render(v, store, env) {
  const started = performance.now();
  let state = store.state;
  const wall = Date.now();
  const tickets = currentTickets(state);
  const entries = cardEntries(state, { at: started, wall, ...env }, tickets);
  const layout = v.grid.update({ entries, page: state.page, emptyText: emptyText(state) });
  store.dispatch({ type: 'laid-out', page: layout.page }, { quiet: true });
  state = store.state;
  if (!v.firstTicketShown && entries.length > 0) {
    v.firstTicketShown = true;
    performance.mark('mirevo:first-ticket');
  }
  renderMarks(v.board, state);
  v.grid.el.hidden = Boolean(state.notConnected);
  v.notConnected.update({ notConnected: state.notConnected, setup: state.setup });
  v.allDay.update({ open: state.allDayOpen, sums: allDayRows(state, wall, tickets), filter: state.prefs.filter });
  v.help.update({ open: state.helpOpen });
  renderChrome(v, state, env, tickets);
  noteMoves(v, store);
  // Only the last measure is kept: the timeline would otherwise grow with
  // every poll of a board that runs all day.
  performance.clearMeasures('mirevo:render');
  performance.measure('mirevo:render', { start: started, end: performance.now() });
}

// A tick that only moved the clock (and the time marks have been on
// screen) redraws the timers, not the board.
const TICK_ONLY = new Set(['lastTick', 'seenMs']);
const onlyTicked = (prev, next) => Object.keys(next).every((k) => TICK_ONLY.has(k) || prev[k] === next[k]);

// Sounds for what happened to orders already on the board.
function soundFor(chime, name, data) {
  if (name !== 'order') return;
  if (data.change === 'cancelled') chime.alert('void');
  else if (data.change === 'changed') chime.alert('changed');
}

// The lock over the place where a bump happened, shown for BUMP_LOCK_MS.
function showLock(lock, rect, getState) {
  Object.assign(lock.style, { left: `${rect.left}px`, top: `${rect.top}px`, width: `${rect.width}px`, height: `${rect.height}px` });
  lock.hidden = false;
  setTimeout(() => { if (performance.now() >= getState().lockUntil - 1) lock.hidden = true; }, BUMP_LOCK_MS);
}

// Payments only: Square Point of Sale's settings are asked for when a
// payment is about to be taken, never on a plain load.
async function charge(ticket, { grid, toasts, platform }) {
  let config = null;
  try {
    config = await api.posConfig();
  } catch {
    config = null;
  }
  const link = chargeLink(ticket, config, { origin: location.origin, platform });
  if (link?.href) {
    grid.chargeLink(ticket.id, link);
    location.href = link.href;
    return;
  }
  toasts.show(config?.environment === 'sandbox'
    ? 'Square Point of Sale takes no payments in Square\'s sandbox: connect a production account to charge.'
    : 'Square Point of Sale payments are not set up for this kitchen: connect Square on the Connections page first.', 'info');
}

// The loads that fill the board's settings; a failure keeps what there is
// (defaults, or this screen's own options from a service that keeps none).
function createLoaders(dispatch, onFailure) {
  const load = async (call, type, key, after = () => {}) => {
    try {
      const reply = await call();
      dispatch({ type, [key]: reply });
      after(reply);
    } catch (error) {
      if (type === 'setup') dispatch({ type, setup: null });
      onFailure(error);
    }
  };
  return {
    setup: () => load(() => api.setup(), 'setup', 'setup'),
    boardSettings: () => load(() => api.boardSettings(), 'board-settings', 'data'),
    // A service that keeps no stations (404) has none: the whole board.
    stations: () => load(() => api.stations().catch((error) => {
      if (error.status === 404) return { stations: [] };
      throw error;
    }), 'stations', 'data'),
    settings: (getState) => load(() => api.settings(), 'settings', 'settings', () => {
      const { settings } = getState();
      applyTheme(settings);
      document.title = `${settings.title} · ${settings.brand}`;
    }),
  };
}

// The poll and the feed, each telling the board what it heard. Without a
// stream the board polls as before and tries the stream again later.
function connectSources(store, { sender, onFailure, chime, heard = () => {} }) {
  const { dispatch } = store;
  let streamRetry = null;
  const poller = createPoller({
    fetchOnce: () => api.orders(),
    onResult: ({ ok, value, error, generation }) => {
      if (store.state.live) return;
      if (!ok) onFailure(error);
      dispatch(ok ? { type: 'poll-answered', reply: value, generation } : { type: 'poll-failed', error });
      if (!ok) return;
      if (!store.state.streamOpen) feed.forget();
      sender.resume();
    },
  });
  const feed = createFeed({
    onOpen: () => dispatch({ type: 'feed-opened' }),
    onAlive: () => dispatch({ type: 'feed-alive' }),
    onEvent: (name, data) => {
      heard(name);
      if (name === 'stations') {
        dispatch({ type: 'stations', data });
        return;
      }
      const prev = store.state;
      dispatch({ type: 'feed-event', name, data });
      if (prev.live && store.state.feedListing !== prev.feedListing) soundFor(chime, name, data);
    },
    onFail: ({ opened }) => {
      const delay = streamRetryDelay(store.state.streamFailures, opened);
      dispatch({ type: 'feed-failed', opened });
      poller.start();
      poller.now();
      clearTimeout(streamRetry);
      streamRetry = setTimeout(() => feed.start(), delay);
    },
  });
  return { poller, feed };
}

// The VOID cards of a listing, as one text to compare.
const voidIds = (listing) => (listing ?? []).filter((t) => t.kds_mark === 'VOID').map((t) => t.id).join('\n');

// What a change of the state sets going besides the redraw.
function effects(prev, next, { chime, sender, poller, feed, loaders, v }) {
  if (next.prefs !== prev.prefs) savePrefs(next.prefs);
  if (next.bumps !== prev.bumps) saveBumps(next.bumps);
  if (next.listing && voidIds(next.listing) !== voidIds(prev.listing)) saveVoids(next.listing);
  if (next.refused && next.refused !== prev.refused) shake(v, next.refused.id);
  if (next.queue !== prev.queue) {
    saveQueue(next.queue);
    sender.pump();
  }
  if (next.streamOpen && !prev.streamOpen) sender.resume();
  if (next.live && !prev.live) {
    poller.stop();
    sender.resume();
  }
  if (next.wantWhole && !prev.wantWhole) feed.restart();
  if (next.notConnected && !prev.notConnected) loaders.setup();
  if (next.rings !== prev.rings) chime.ring();
}

export function mountBoard(root, { search = '', onFailure = () => {} } = {}) {
  // ?station=grill chooses the screen's station as its settings page would.
  const choice = stationChoice(search, loadStation());
  if (choice.fromAddress) saveStation(choice.station);
  // ?size=large&distance=2 likewise chooses the screen's type scale.
  const screen = screenChoice(search, loadScreen());
  if (screen.fromAddress) saveScreen(screen.choice);
  applyTypeScale(screen.choice);
  // Sized anew from the start: every card's measure depends on it.
  askDiagonal(screen.choice, { onAnswer: () => location.reload() });
  const store = createStore(initialState({
    prefs: loadPrefs(), queue: loadQueue(), bumps: loadBumps(UNDO_DEPTH), voids: loadVoids(), at: performance.now(), station: choice.station,
  }));
  const { dispatch } = store;
  const getState = () => store.state;
  const locale = navigator.language;
  const env = {
    platform: detectPlatform(navigator.userAgent, navigator.maxTouchPoints),
    locale,
    clock: new Intl.DateTimeFormat(locale, { hour: 'numeric', minute: '2-digit' }),
  };
  const chime = createChime({
    getVolume: () => store.state.prefs.volume,
    isMuted: () => !store.state.prefs.sound,
    onChange: ({ unlocked, ringing }) => dispatch({ type: 'sound', unlocked, ringing }),
    onAlert: (name) => dispatch({ type: 'alerted', name }),
  });
  const bump = (ticket, rect, fromKey = false) => {
    const before = store.state.lockUntil;
    dispatch({ type: 'bump', ticket, fromKey });
    if (rect && store.state.lockUntil !== before) showLock(v.lock, rect, getState);
  };
  const v = mountViews(root, {
    sound: () => dispatch({ type: 'toggle-sound' }),
    allDay: () => dispatch({ type: 'toggle-all-day' }),
    completed: () => dispatch({ type: 'view', view: store.state.view === 'completed' ? 'active' : 'completed' }),
    help: () => dispatch({ type: 'open-help' }),
    filter: (label) => dispatch({ type: 'filter', label }),
    undo: () => dispatch({ type: 'undo' }),
    page: (delta) => dispatch({ type: 'turn-page', delta }),
    jump: (page) => dispatch({ type: 'jump-page', page }),
    toggleItem: (ticket, item) => dispatch({ type: 'toggle-item', ticket, item }),
    bump: (ticket, { rect } = {}) => bump(ticket, rect),
    recall: (ticket) => dispatch({ type: 'recall', ticket }),
    retryReady: (ticket) => api.squareReadyRetry(ticket.id).catch((error) => v.toasts.show(`Square was not asked again: ${error?.detail ?? error?.message ?? error}`)),
    ackVoid: (ticket) => dispatch({ type: 'ack-void', ticket }),
    select: (ticket) => dispatch({ type: 'select', id: ticket.id }),
    charge: (ticket, event) => { event.preventDefault(); charge(ticket, { grid: v.grid, toasts: v.toasts, platform: env.platform }); },
    layout: (layout) => { dispatch({ type: 'laid-out', page: layout.page }, { quiet: true }); renderChrome(v, store.state, env); noteMoves(v, store); },
    closeAllDay: () => dispatch({ type: 'close-all-day' }),
    closeHelp: () => dispatch({ type: 'close-help' }),
  });
  let sources = null;
  const sender = createSender({
    api, getState, dispatch,
    generation: () => sources.poller.generation,
    onSent: () => { if (!store.state.live) sources.poller.now(); },
    onRefused: (change, error) => { v.toasts.show(failureText(change.what, error)); onFailure(error); },
  });
  sources = connectSources(store, { sender, onFailure, chime, heard: v.pace.heard });
  const loaders = createLoaders(dispatch, onFailure);
  store.listen((prev, next, event, quiet) => {
    if (quiet) {
      // drawn already
    } else if (event.type === 'tick' && onlyTicked(prev, next)) {
      renderTick(v, next, env);
    } else {
      render(v, store, env);
    }
    effects(prev, next, { chime, sender, poller: sources.poller, feed: sources.feed, loaders, v });
  });
  startBoard({ store, v, env, chime, sources, loaders, search, onKeyBump: bump });
  return sources;
}

// The screen stays on while the board is shown, where the browser can
// (the Screen Wake Lock API, in secure contexts only); it is given up when
// the page is hidden and asked again when it is shown.
async function keepAwake(dispatch) {
  if (!navigator.wakeLock || document.visibilityState !== 'visible') return;
  try {
    await navigator.wakeLock.request('screen');
    dispatch({ type: 'awake', awake: true });
  } catch {
    dispatch({ type: 'awake', awake: false });
  }
}

function startBoard({ store, v, env, chime, sources, loaders, search, onKeyBump }) {
  const { dispatch } = store;
  const getState = () => store.state;
  document.addEventListener('visibilitychange', () => keepAwake(dispatch));
  // The first touch unlocks sound and stops the ringing; NEW marks stay
  // until their tickets have been seen.
  const acknowledge = () => {
    chime.unlock();
    chime.acknowledge();
  };
  document.addEventListener('pointerdown', acknowledge, { capture: true });
  bindKeys({
    getState, dispatch, grid: v.grid, onKey: acknowledge,
    inView: () => inView(store.state, Date.now()),
    newest: () => newestTicket(store.state, Date.now()),
    onBump: (ticket) => onKeyBump(ticket, v.grid.doneRect(ticket.id), true),
  });
  const params = new URLSearchParams(search);
  if (params.get('square_connected') === '1') {
    v.toasts.show('Square is connected.', 'info');
    history.replaceState(null, '', '/kds');
  }
  applyTheme(store.state.settings);
  render(v, store, env);
  loaders.settings(getState);
  keepAwake(dispatch);
  loaders.boardSettings();
  if (store.state.stationChoice) loaders.stations();
  sources.poller.start();
  sources.feed.start();
  v.pace.start();
  const tick = () => dispatch({ type: 'tick', visibleIds: v.grid.layout.visibleIds, hidden: document.visibilityState === 'hidden' });
  setInterval(tick, 1000);
  setInterval(() => {
    loaders.settings(getState);
    // Without the stream, the kitchen's board settings come this way.
    if (!store.state.live) loaders.boardSettings();
    if (!store.state.live && store.state.stationChoice) loaders.stations();
  }, SETTINGS_EVERY_MS);
}
