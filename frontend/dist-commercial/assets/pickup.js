// The guests' pickup screen (/pickup): two large columns, Preparing and
// Ready, with the guests' names and nothing else. The board comes whole from
// GET /kds/pickup and then from the live feed's pickup events; a name that
// turns Ready is highlighted and chimes. The feed reconnects by itself, and
// the screen says so while it is away.
import { api } from './api.js';
import { h, setAttr, setClass, setHidden, setText } from './dom.js';
import { createChime } from './chime.js';
import { createFeed } from './events.js';
import { expireHighlights, nextState, retryDelay } from './pickup-board.js';

export const PICKUP_EVENTS_URL = '/kds/events?view=pickup';

function column(title, kind) {
  const list = h('ol', { class: 'pickup-names', 'aria-live': kind === 'ready' ? 'polite' : 'off' });
  const el = h('section', { class: `pickup-column pickup-${kind}`, 'aria-label': title }, h('h2', { class: 'pickup-title' }, title), list);
  return { el, list, items: new Map() };
}

// The column's names in the board's order, each element kept while its name stays.
function drawColumn(col, entries, highlighted) {
  const seen = new Set();
  const nodes = entries.map((entry) => {
    seen.add(entry.id);
    let li = col.items.get(entry.id);
    if (!li) {
      li = h('li', { class: 'pickup-name', dataset: { id: entry.id } });
      col.items.set(entry.id, li);
    }
    setText(li, entry.name);
    setClass(li, 'is-new', highlighted?.has(entry.id));
    return li;
  });
  for (const id of [...col.items.keys()]) if (!seen.has(id)) col.items.delete(id);
  const same = nodes.length === col.list.children.length && nodes.every((n, i) => col.list.children[i] === n);
  if (!same) col.list.replaceChildren(...nodes);
}

function mountStyles() {
  if (document.querySelector('link[data-pickup-css]')) return;
  document.head.append(h('link', { rel: 'stylesheet', href: '/assets/pickup.css', 'data-pickup-css': '' }));
}

// onFailure(error): told of a call of the page that failed (a screen not yet paired).
export function mountPickup(root, { onFailure = () => {}, timers = globalThis } = {}) {
  mountStyles();
  const preparing = column('Preparing', 'preparing');
  const ready = column('Ready', 'ready');
  const sound = h('button', { type: 'button', class: 'pickup-sound' }, 'Tap anywhere to turn on the chime');
  const away = h('p', { class: 'pickup-away', role: 'status', hidden: true }, 'Reconnecting…');
  const el = h('div', { class: 'pickup', dataset: { chimes: '0', live: 'false' } },
    h('main', { class: 'pickup-columns' }, preparing.el, ready.el), sound, away);
  root.replaceChildren(el);

  let state = null;
  const chime = createChime({
    getVolume: () => 1,
    isMuted: () => false,
    onChange: ({ unlocked }) => setHidden(sound, unlocked),
    onAlert: () => { el.dataset.chimes = String(Number(el.dataset.chimes) + 1); },
    timers,
  });
  const unlock = () => chime.unlock();
  document.addEventListener('pointerdown', unlock);
  document.addEventListener('keydown', unlock);

  function draw() {
    drawColumn(preparing, state.board.preparing, null);
    drawColumn(ready, state.board.ready, state.highlighted);
  }
  function show(json) {
    state = nextState(state, json, Date.now());
    if (state.fresh.length > 0) chime.alert('ready');
    draw();
  }

  let failures = 0;
  let retry = null;
  const feed = createFeed({
    url: PICKUP_EVENTS_URL,
    names: new Set(['pickup']),
    timers,
    onOpen: () => {
      failures = 0;
      el.dataset.live = 'true';
      setHidden(away, true);
    },
    onEvent: (_name, json) => show(json),
    onFail: () => {
      failures += 1;
      el.dataset.live = 'false';
      setHidden(away, failures < 2);
      timers.clearTimeout(retry);
      retry = timers.setTimeout(() => feed.start(), retryDelay(failures));
    },
  });
  api.pickup().then((json) => { if (!state) show(json); }, onFailure).finally(() => feed.start());

  const tick = timers.setInterval(() => {
    if (!el.isConnected) {
      timers.clearInterval(tick);
      feed.stop();
      return;
    }
    const next = expireHighlights(state, Date.now());
    if (next !== state) {
      state = next;
      draw();
    }
  }, 1000);
  setAttr(document.body, 'data-page', 'pickup');
}
