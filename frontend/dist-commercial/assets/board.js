// The kitchen board at /kds: follows the service's live feed of the listing
// (polling it where no stream can be had), lays the kitchen's taps over it
// at once, and says loudly when anything is wrong.
import { api } from './api.js';
import { h } from './dom.js';
import { mountAllDay, mountBanners, mountHeader, mountHelp, mountLater, mountNotConnected, mountToasts, mountToolbar } from './board-chrome.js';
import { mountTicketGrid } from './ticket-grid.js';
import { createChime } from './chime.js';
import { createPoller, isStale } from './poller.js';
import { createFeed } from './events.js';
import { loadPrefs, savePrefs } from './prefs.js';
import { applyTheme, normalizeSettings } from './theme.js';
import { describeFailure, describeSquareProblem } from './problems.js';
import { applyOverlay, emptyOverlay, settle, settleOrder } from './overlay.js';
import { chargeAmount, chargeLink, detectPlatform } from './pos.js';
import {
  ALL, allDaySums, countTickets, dueTimer, formatDuration, isCompleted, isHeld, labelCounts, matchesLabel, releaseAt,
  secondsBetween, ticketAge, ticketTitle, timerLevel, visibleTickets,
} from './tickets.js';
import { createActions } from './board-actions.js';
import { bindKeys } from './board-keys.js';

const SETTINGS_EVERY_MS = 30_000;
// A new ticket keeps its NEW mark until it has been on screen this long.
const NEW_SEEN_MS = 3000;
// A ticket whose order changed at Square keeps its CHANGED mark this long on screen.
const CHANGED_SEEN_MS = 10_000;
// After a stream could not be opened, the next try waits this long, doubling
// up to the most; after an open stream broke, the first try is at once.
const STREAM_RETRY_MS = 5000;
const STREAM_RETRY_MAX_MS = 60_000;
// After a bump, the place where it happened ignores taps and Enter this long,
// so a double tap bumps one ticket, not the one that slides under the finger.
export const BUMP_LOCK_MS = 800;

// The mark a ticket carries: VOID (cancelled at Square), ADDED (bumped,
// then given more items), CHANGED (its order changed at Square), or null.
export function ticketMark(ticket) {
  if (ticket.kds_mark === 'VOID') return 'VOID';
  const added = Array.isArray(ticket.added_item_ids) && ticket.added_item_ids.length > 0;
  if (ticket.kds_status !== 'completed' && (ticket.kds_mark === 'ADDED' || added)) return 'ADDED';
  return ticket.kds_mark === 'CHANGED' ? 'CHANGED' : null;
}

export function mountBoard(root, { search = '', onFailure = () => {} } = {}) {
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
    setup: null,
    overlay: emptyOverlay(),
    view: 'active',
    page: 0,
    selectedId: null,
    bumps: [],
    allDayOpen: false,
    helpOpen: false,
    known: null,
    fresh: new Set(),
    seenMs: new Map(),
    lastTick: now(),
    heldKey: '',
    lockUntil: 0,
    soundUnlocked: false,
    firstTicketShown: false,
    // The kitchen-wide thresholds and lead time, once the service gave them.
    board: null,
    // live: the feed shows the board; until it has caught up with the last
    // listing a poll gave (its first whole list is the shared poll's last,
    // which may be older than a page just loaded), the poll's listing stays.
    live: false,
    streamOpen: false,
    streamOpenedAt: 0,
    pollTarget: null,
    pollAnswered: false,
    feedTime: null,
    streamFailures: 0,
    unsent: false,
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
    onAlert: (name) => { board.dataset.lastSound = name; },
  });

  const toasts = mountToasts();
  const header = mountHeader({
    onSound: () => setPrefs({ sound: !state.prefs.sound }),
    onAllDay: () => { state.allDayOpen = !state.allDayOpen; render(); },
    onCompleted: () => setView(state.view === 'completed' ? 'active' : 'completed'),
    onHelp: () => { state.helpOpen = true; render(); },
  });
  const actions = createActions({
    state, api, render, toasts, onFailure,
    onSent: () => { if (!state.live) poller.now(); },
    generation: () => poller.generation,
  });
  const toolbar = mountToolbar({
    onFilter: (label) => { setPrefs({ filter: label }); state.page = 0; render(); },
    onUndo: actions.undo,
    onPage: (delta) => turnPage(delta),
    onJump: (page) => { state.page = page; render(); },
  });
  const banners = mountBanners({ onEnableSound: () => chime.unlock() });
  const later = mountLater();
  const notConnected = mountNotConnected();
  const grid = mountTicketGrid({
    onToggleItem: actions.toggleItem,
    onBump: (ticket, { rect } = {}) => bumpLocked(ticket, rect),
    onRecall: actions.recall,
    onSelect: (ticket) => { state.selectedId = ticket.id; render(); },
    onCharge: (ticket, event) => { event.preventDefault(); charge(ticket); },
    onLayout: (layout) => { state.page = layout.page; renderChrome(layout); },
  });
  const allDay = mountAllDay({ onClose: () => { state.allDayOpen = false; render(); } });
  const help = mountHelp({ onClose: () => { state.helpOpen = false; render(); } });
  const lock = h('div', { class: 'bump-lock', hidden: true, 'aria-hidden': 'true' }, '✓');
  const main = h('main', { class: 'board-main' }, grid.el, notConnected.el, allDay.el);
  const board = h('div', { class: 'board', dataset: { alert: 'idle', view: 'active' } },
    header.el, toolbar.el, banners.el, later.el, main, help.el, lock, toasts.el);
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

  // The bump, then a short lock over the place where it happened: the lock
  // takes the taps that land there, and Enter waits it out.
  function bumpLocked(ticket, rect, { fromKey = false } = {}) {
    if (fromKey && now() < state.lockUntil) return;
    state.lockUntil = now() + BUMP_LOCK_MS;
    if (rect) {
      Object.assign(lock.style, { left: `${rect.left}px`, top: `${rect.top}px`, width: `${rect.width}px`, height: `${rect.height}px` });
      lock.hidden = false;
      setTimeout(() => { if (now() >= state.lockUntil - 1) lock.hidden = true; }, BUMP_LOCK_MS);
    }
    actions.bump(ticket);
  }

  // Payments only: Square Point of Sale's settings are asked for when a
  // payment is about to be taken, never on a plain load.
  async function charge(ticket) {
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

  const wallNow = () => Date.now();

  function currentTickets() {
    return applyOverlay(state.listing ?? [], state.overlay);
  }

  // The timer thresholds and the lead time of scheduled orders: the
  // kitchen's, from the service; this screen's own only from a service that
  // keeps none.
  function limits() {
    const b = state.board;
    if (!b) return state.prefs;
    return { warnMinutes: b.amber_minutes, lateMinutes: b.red_minutes, leadMinutes: b.scheduled_lead_minutes };
  }

  // Scheduled orders whose lead time has not begun wait in "Later".
  const held = (ticket, at = wallNow()) => isHeld(ticket, at, limits().leadMinutes);

  function inView(tickets = currentTickets()) {
    const wanted = visibleTickets(tickets, { view: state.view, label: state.prefs.filter });
    return state.view === 'completed' ? wanted : wanted.filter((t) => !held(t));
  }

  function waiting(tickets) {
    return tickets.filter((t) => matchesLabel(t, state.prefs.filter) && held(t))
      .sort((a, b) => releaseAt(a, limits().leadMinutes) - releaseAt(b, limits().leadMinutes));
  }

  function timerFor(ticket, at = now()) {
    if (ticket.kds_status === 'completed') {
      const since = secondsBetween(ticket.kds_updated_at, state.fetchedAt);
      const seconds = since === null ? null : since + Math.floor((at - state.receivedAt) / 1000);
      return { text: seconds === null ? 'done' : `done ${formatDuration(seconds)} ago`, level: 'done' };
    }
    if (ticket.kds_mark === 'VOID') return { text: 'VOID', level: 'done' };
    const scheduled = dueTimer(ticket, wallNow(), limits());
    if (scheduled) return scheduled;
    const age = ticketAge(ticket, ticket.received_ms ?? state.receivedAt, at);
    return { text: formatDuration(age), level: timerLevel(age, limits()) };
  }

  const dueText = (ticket) => {
    if (releaseAt(ticket, limits().leadMinutes) === null) return '';
    return `DUE ${clockFormat.format(new Date(Date.parse(ticket.due_at)))}`;
  };

  function emptyText() {
    if (state.listing === null) return state.unreachable || state.problem ? 'No tickets to show yet.' : 'Loading tickets…';
    const scope = state.prefs.filter === ALL ? '' : ` for ${state.prefs.filter}`;
    return state.view === 'completed' ? `No completed tickets${scope}.` : `No open tickets${scope}.`;
  }

  // Tickets that have just come onto the board (a new order, or a scheduled
  // one whose lead time began) are marked NEW and ring the chime.
  function noticeArrivals(tickets) {
    if (state.listing === null || state.notConnected) return;
    const onBoard = tickets.filter((t) => !held(t));
    // A NEW mark whose ticket has gone (bumped elsewhere, cancelled) goes too.
    const listed = new Set(tickets.map((t) => t.id));
    for (const id of state.fresh) {
      if (!listed.has(id)) {
        state.fresh.delete(id);
        state.seenMs.delete(id);
      }
    }
    if (state.known === null) {
      state.known = new Set(onBoard.map((t) => t.id));
      return;
    }
    const fresh = onBoard.filter((t) => !isCompleted(t) && !state.known.has(t.id)).map((t) => t.id);
    for (const t of onBoard) state.known.add(t.id);
    if (state.known.size > 5000) state.known = new Set(onBoard.map((t) => t.id));
    if (fresh.length > 0) {
      fresh.forEach((id) => state.fresh.add(id));
      chime.ring();
    }
  }

  function render() {
    // A start of its own: a render may run inside another (a sound that
    // changes the chrome), and a shared mark would be gone by the outer end.
    const started = performance.now();
    const tickets = currentTickets();
    noticeArrivals(tickets);
    const shown = state.notConnected ? [] : inView(tickets);
    const entries = shown.map((ticket) => ({
      ticket,
      selected: ticket.id === state.selectedId,
      isNew: state.fresh.has(ticket.id),
      pending: state.overlay.orders.has(ticket.id),
      unsent: state.unsent && state.waiting.has(ticket.id),
      mark: ticketMark(ticket),
      chargeable: platform !== 'other' && chargeAmount(ticket.total) !== null,
      dueText: dueText(ticket),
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
    notConnected.update({ notConnected: state.notConnected, setup: state.setup });
    allDay.update({
      open: state.allDayOpen,
      // What is on the board now: scheduled orders still in Later wait.
      sums: allDaySums(visibleTickets(tickets, { view: 'active', label: state.prefs.filter }).filter((t) => !held(t))),
      filter: state.prefs.filter,
    });
    help.update({ open: state.helpOpen });
    renderChrome(layout, tickets);
    // Only the last measure is kept: the timeline would otherwise grow with
    // every poll of a board that runs all day.
    performance.clearMeasures('mirevo:render');
    performance.measure('mirevo:render', { start: started, end: performance.now() });
  }

  // New and late tickets on pages other than the one in view.
  function elsewhere(layout, timers) {
    const pages = new Map();
    for (const ticket of inView()) {
      const page = layout.pageOf.get(ticket.id);
      if (page === undefined || page === layout.page) continue;
      const fresh = state.fresh.has(ticket.id) ? 1 : 0;
      const late = timers.get(ticket.id)?.level === 'late' ? 1 : 0;
      if (!fresh && !late) continue;
      const entry = pages.get(page) ?? { page, fresh: 0, late: 0 };
      entry.fresh += fresh;
      entry.late += late;
      pages.set(page, entry);
    }
    return [...pages.values()].sort((a, b) => a.page - b.page);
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
    tick();
  }

  function staleText(at) {
    if (state.unreachable) return `${state.problem?.title ?? 'The kitchen service cannot be reached'}. Tickets on screen may be out of date; retrying.`;
    if (!isStale(state.lastSuccess, state.startedAt, at)) return null;
    if (state.lastSuccess === null) return 'No reply from the kitchen service yet. Tickets may be missing; retrying.';
    return `No update for ${formatDuration((at - state.lastSuccess) / 1000)}. Tickets on screen may be out of date; retrying.`;
  }

  function unsentText() {
    if (!state.unsent || state.queue.length === 0) return null;
    const n = state.queue.length;
    return `${n} ${n === 1 ? 'change' : 'changes'} not sent yet: the kitchen service cannot be reached. ${n === 1 ? 'It goes' : 'They go'} out, in order, as soon as it answers.`;
  }

  // A NEW mark goes once its ticket has been on screen for NEW_SEEN_MS, a
  // CHANGED mark once it has been for CHANGED_SEEN_MS.
  function countSeen(at, layout) {
    const spent = at - state.lastTick;
    state.lastTick = at;
    if (document.visibilityState === 'hidden') return false;
    let changed = false;
    for (const ticket of state.listing ?? []) {
      if (ticket.kds_mark !== 'CHANGED' || !layout.visibleIds.includes(ticket.id)) continue;
      const key = `changed\n${ticket.id}\n${ticket.kds_mark_at}`;
      const seen = (state.seenMs.get(key) ?? 0) + spent;
      if (seen >= CHANGED_SEEN_MS) {
        state.seenMs.delete(key);
        feed.clearMark(ticket.id);
        changed = true;
      } else {
        state.seenMs.set(key, seen);
      }
    }
    for (const id of state.fresh) {
      if (!layout.visibleIds.includes(id)) continue;
      const seen = (state.seenMs.get(id) ?? 0) + spent;
      if (seen >= NEW_SEEN_MS) {
        state.fresh.delete(id);
        state.seenMs.delete(id);
        changed = true;
      } else {
        state.seenMs.set(id, seen);
      }
    }
    return changed;
  }

  // Every second: timers, clock, the stale check, the Later strip and the
  // scheduled orders that are due on the board.
  function tick() {
    const at = now();
    const tickets = currentTickets();
    const waitingNow = state.notConnected || state.view === 'completed' ? [] : waiting(tickets);
    const heldKey = waitingNow.map((t) => t.id).join('\n');
    const layout = grid.layout;
    if (heldKey !== state.heldKey || countSeen(at, layout)) {
      state.heldKey = heldKey;
      render();
      return;
    }
    const timers = new Map();
    for (const ticket of inView(tickets)) timers.set(ticket.id, timerFor(ticket, at));
    grid.tick(timers);
    toolbar.update({ filter: state.prefs.filter, labelCounts: labelCounts(tickets), bumps: state.bumps, page: layout.page, pages: layout.pages, elsewhere: elsewhere(layout, timers) });
    const wall = wallNow();
    later.update(waitingNow.map((t) => ({
      id: t.id,
      title: ticketTitle(t).title,
      dueText: dueText(t),
      startsText: `on the board in ${formatDuration((releaseAt(t, limits().leadMinutes) - wall) / 1000)}`,
    })));
    const clock = clockFormat.format(new Date());
    const updated = state.lastSuccess === null ? '' : `↻ ${formatDuration((at - state.lastSuccess) / 1000)}`;
    header.tick({ clockText: clock });
    toolbar.tick({ updatedText: updated });
    const stale = staleText(at);
    board.dataset.stale = stale ? 'true' : 'false';
    banners.update({
      staleText: stale,
      unsentText: unsentText(),
      squareProblem: state.unreachable ? null : state.problem,
      soundLocked: state.prefs.sound && !state.soundUnlocked,
    });
  }

  async function loadSetup() {
    try {
      state.setup = await api.setup();
    } catch {
      state.setup = null;
    }
    render();
  }

  // A listing from a poll (generation: the poll's number) or from the feed
  // (generation null: the feed settles the overlay itself).
  function onListing(reply, generation, { whole = true } = {}) {
    if (generation !== null) {
      state.lastSuccess = now();
      state.unreachable = false;
      state.problem = null;
      state.overlay = settle(state.overlay, generation);
    }
    if (reply.connected === false) {
      if (!state.notConnected) loadSetup();
      state.notConnected = { message: reply.message ?? '' };
      state.listing = [];
      return;
    }
    state.notConnected = null;
    state.listing = Array.isArray(reply.orders) ? reply.orders : [];
    if (whole) serviceClock(reply.fetched_at ?? null);
  }

  function onPollFailure(error) {
    onFailure(error);
    state.unreachable = error?.kind === 'network' || error?.kind === 'timeout';
    state.problem = describeFailure(error);
  }

  const poller = createPoller({
    fetchOnce: () => api.orders(),
    onResult: ({ ok, value, error, generation }) => {
      // A reply that was on its way when the feed took over is older than it.
      if (state.live) return;
      state.pollAnswered = true;
      if (ok) {
        onListing(value, generation);
        state.pollTarget = typeof value.fetched_at === 'string' ? value.fetched_at : null;
        if (!state.streamOpen) feed.reset(null);
        actions.resume();
      } else {
        onPollFailure(error);
      }
      takeOver();
      render();
    },
  });

  // The service's clock as last read, and when: the time since a bump counts
  // from it.
  function serviceClock(text) {
    state.fetchedAt = text;
    state.receivedAt = now();
    board.dataset.fetchedAt = text ?? '';
  }

  // The service's own view of Square: the stale banner counts from its last
  // good poll (by the service's clock, so a tablet's wrong clock is no matter).
  function onConnection(data) {
    state.unreachable = false;
    if (typeof data.time === 'string') serviceClock(data.time);
    if (data.square === 'not_connected') {
      state.lastSuccess = now();
      state.problem = null;
      return;
    }
    const last = Date.parse(data.last_good_poll ?? '');
    const at = Date.parse(data.time ?? '');
    if (Number.isFinite(last)) state.lastSuccess = now() - (Number.isFinite(at) ? Math.max(0, at - last) : 0);
    state.problem = data.square === 'unreachable' ? describeSquareProblem(data.message ?? '') : null;
  }

  function onBoardSettings(data) {
    if (!data || !Number.isInteger(data.amber_minutes) || !Number.isInteger(data.red_minutes)) return;
    state.board = {
      amber_minutes: data.amber_minutes,
      red_minutes: data.red_minutes,
      scheduled_lead_minutes: Number.isInteger(data.scheduled_lead_minutes) ? data.scheduled_lead_minutes : limits().leadMinutes,
    };
  }

  // Sounds for what happened to orders already on the board.
  function soundFor(event) {
    if (event?.name !== 'order') return;
    if (event.data.change === 'cancelled') chime.alert('void');
    else if (event.data.change === 'changed') chime.alert('changed');
  }

  // The feed shows the board once it is at least as new as the last poll's
  // listing: a poll of Square that ended (by the service's clock) after that
  // listing was made. Without a poll's answer it waits a little for one.
  const TAKE_OVER_WAIT_MS = 5000;
  function takeOver() {
    const listing = feed.listing;
    if (state.live || !state.streamOpen || !listing) return;
    const target = Date.parse(state.pollTarget ?? '');
    const caughtUp = Number.isFinite(target)
      ? state.feedTime !== null && state.feedTime >= target
      : state.pollAnswered || now() - state.streamOpenedAt >= TAKE_OVER_WAIT_MS;
    if (!caughtUp) return;
    state.live = true;
    board.dataset.feed = 'stream';
    poller.stop();
    state.overlay = settleOrder(state.overlay);
    onListing(listing, null);
    actions.resume();
  }

  let streamRetry = null;
  const feed = createFeed({
    clock: now,
    onOpen: () => {
      state.streamOpen = true;
      state.streamOpenedAt = now();
      state.feedTime = null;
      state.streamFailures = 0;
      state.unreachable = false;
      actions.resume();
    },
    onAlive: () => {
      if (state.unreachable) {
        state.unreachable = false;
        render();
      }
    },
    onListing: (listing, event) => {
      if (!state.live) {
        takeOver();
        render();
        return;
      }
      const name = event?.name;
      if (name === 'orders') state.overlay = settleOrder(state.overlay);
      else if (name === 'kitchen') state.overlay = settleOrder(state.overlay, event.data.order_id);
      onListing(listing, null, { whole: name === 'orders' });
      soundFor(event);
      render();
    },
    onConnection: (data) => {
      const at = Date.parse(data.time ?? '');
      if (Number.isFinite(at)) state.feedTime = at;
      if (state.live) onConnection(data);
      else takeOver();
      render();
    },
    onBoardSettings: (data) => { onBoardSettings(data); render(); },
    // No stream (refused, an old service, a dead connection): poll as before
    // and try the stream again later.
    onFail: ({ opened }) => {
      state.live = false;
      state.streamOpen = false;
      board.dataset.feed = 'poll';
      const delay = opened ? 0 : Math.min(STREAM_RETRY_MAX_MS, STREAM_RETRY_MS * 2 ** state.streamFailures);
      state.streamFailures = opened ? 0 : state.streamFailures + 1;
      poller.start();
      poller.now();
      clearTimeout(streamRetry);
      streamRetry = setTimeout(() => feed.start(), Math.max(delay, opened ? 1000 : 0));
      render();
    },
  });

  async function loadBoardSettings() {
    try {
      onBoardSettings(await api.boardSettings());
      render();
    } catch {
      // An older service keeps none: this screen's own options hold.
    }
  }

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

  // The screen stays on while the board is shown, where the browser can
  // (the Screen Wake Lock API, in secure contexts only); it is given up when
  // the page is hidden and asked again when it is shown.
  async function keepAwake() {
    if (!navigator.wakeLock || document.visibilityState !== 'visible') return;
    try {
      await navigator.wakeLock.request('screen');
      board.dataset.awake = 'true';
    } catch {
      board.dataset.awake = 'false';
    }
  }
  document.addEventListener('visibilitychange', keepAwake);

  // The first touch unlocks sound and stops the ringing; NEW marks stay
  // until their tickets have been seen.
  const acknowledge = () => {
    chime.unlock();
    chime.acknowledge();
  };
  document.addEventListener('pointerdown', acknowledge, { capture: true });
  bindKeys({ state, grid, actions: { ...actions, bump: (ticket) => bumpLocked(ticket, grid.doneRect(ticket.id), { fromKey: true }) }, render, setView, turnPage, setPrefs, inView, onKey: acknowledge });

  const params = new URLSearchParams(search);
  if (params.get('square_connected') === '1') {
    toasts.show('Square is connected.', 'info');
    history.replaceState(null, '', '/kds');
  }
  applyTheme(state.settings);
  render();
  loadSettings();
  keepAwake();
  loadBoardSettings();
  poller.start();
  feed.start();
  setInterval(() => { feed.tick(); takeOver(); tick(); }, 1000);
  setInterval(() => {
    loadSettings();
    // Without the stream, the kitchen's board settings come this way.
    if (!state.live) loadBoardSettings();
  }, SETTINGS_EVERY_MS);
  return { poller, feed };
}
