// The board's pace strip, in its toolbar: the last hour's tickets done,
// their median time and how many were late, from GET /kds/reports/live.
// Asked for every 30 s and, a moment after the kitchen's changes on the
// live feed, again (the changes of that moment ask once). It takes the
// room the toolbar has left and shows the longest of its forms that fits,
// so the toolbar never gets a second row; a service without the route
// (an older one answers 404) or a failed call hides it without a word.
import { api } from './api.js';
import { h, setAttr, setHidden, setText } from './dom.js';
import { paceForms } from './report-data.js';

export const PACE_EVERY_MS = 30_000;
export const PACE_SETTLE_MS = 2_000;
// Feed events after which the figures may have moved: the kitchen's changes
// and new or changed Square orders (open and late tickets).
const MOVING_EVENTS = new Set(['kitchen', 'order', 'orders']);

// fetchLive: () => Promise of the reply; timers: setTimeout and friends.
export function mountPaceStrip({ fetchLive = api.reportsLive, timers = globalThis } = {}) {
  const text = h('span', { class: 'pace-text' });
  const el = h('div', { class: 'pace-strip', role: 'status', 'aria-label': 'Pace, last hour', hidden: true }, text);
  let forms = [];
  let settle = null;
  let asking = false;
  let again = false;

  // The longest form that fits the strip's room; the shortest, cut, else.
  const fit = () => {
    if (el.hidden || forms.length === 0) return;
    for (const form of forms) {
      setText(text, form);
      if (text.scrollWidth <= text.clientWidth) return;
    }
  };
  const show = (live) => {
    forms = paceForms(live);
    setAttr(el, 'title', forms[0]);
    setAttr(el, 'data-late', (Number(live?.late_open) || 0) > 0 ? 'open' : null);
    setHidden(el, false);
    fit();
  };
  const refresh = async () => {
    if (asking) {
      again = true;
      return;
    }
    asking = true;
    try {
      show(await fetchLive());
    } catch {
      forms = [];
      setHidden(el, true);
    } finally {
      asking = false;
    }
    if (again) {
      again = false;
      refresh();
    }
  };
  if (typeof ResizeObserver === 'function') new ResizeObserver(fit).observe(el);
  let every = null;
  return {
    el,
    refresh,
    start() {
      refresh();
      timers.clearInterval(every);
      every = timers.setInterval(() => {
        if (globalThis.document?.visibilityState !== 'hidden') refresh();
      }, PACE_EVERY_MS);
    },
    // A feed event: one refresh a moment later for all the events heard by
    // then, so a busy kitchen still sees it move.
    heard(name) {
      if (!MOVING_EVENTS.has(name) || settle !== null) return;
      settle = timers.setTimeout(() => {
        settle = null;
        refresh();
      }, PACE_SETTLE_MS);
    },
  };
}
