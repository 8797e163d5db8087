// Everything on the board around the tickets: header, station filter and
// paging bar, banners, and the all-day, help and message overlays. Each is
// mounted once and then driven through an idempotent update().
import { h, reconcile, setAttr, setClass, setHidden, setText } from './dom.js';
import { ALL, FULFILMENT_LABELS } from './tickets.js';
import { KEY_HELP } from './keys.js';

function toggleButton(label, onclick, extra = {}) {
  return h('button', { type: 'button', class: 'btn btn-tool', 'aria-pressed': 'false', onclick, ...extra }, label);
}

export function mountHeader({ onSound, onAllDay, onCompleted, onHelp }) {
  const brand = h('span', { class: 'brand' });
  const title = h('h1', { class: 'title' });
  // The station this screen works as, shown large: a cook sees at once
  // whose lines these are.
  const station = h('span', { class: 'head-station', hidden: true });
  const active = h('span', { class: 'count-value' });
  const done = h('span', { class: 'count-value' });
  const clock = h('time', { class: 'clock' });
  const sound = toggleButton('Sound', onSound, { 'data-action': 'sound' });
  const allDay = toggleButton('All day', onAllDay, { 'data-action': 'allday' });
  const completed = toggleButton('Completed', onCompleted, { 'data-action': 'completed' });
  const help = h('button', { type: 'button', class: 'btn btn-tool btn-square', 'aria-label': 'Keyboard help', onclick: onHelp }, '?');
  const settings = h('a', { class: 'btn btn-tool btn-square', href: '/settings', 'aria-label': 'Settings' }, '⚙');
  // Until the first touch (any tap or key turns the sound on): in the
  // header's own row, beside the title, so it covers nothing and its going
  // moves nothing.
  const soundPrompt = h('span', { class: 'banner-sound', role: 'status', hidden: true }, 'Tap anywhere to turn on the new-order sound');
  // Where the toolbar's pill (tickets on other pages) is shown: the same row,
  // in flow, never over the counts or the tools.
  const pillSlot = h('div', { class: 'head-pill' });
  const el = h('header', { class: 'board-header' },
    h('div', { class: 'head-brand' }, brand, station, soundPrompt, pillSlot, title),
    h('div', { class: 'head-counts' },
      h('span', { class: 'count count-active' }, active, h('span', { class: 'count-label' }, 'active')),
      h('span', { class: 'count count-done' }, done, h('span', { class: 'count-label' }, 'done'))),
    h('nav', { class: 'head-tools', 'aria-label': 'Board tools' }, sound, allDay, completed, help, settings),
    h('div', { class: 'head-time' }, clock));
  return {
    el,
    pillSlot,
    update({ settings: s, counts, soundOn, soundLocked = false, allDayOpen, view, stationName = '' }) {
      setHidden(soundPrompt, !soundLocked);
      setText(station, stationName.toUpperCase());
      setHidden(station, !stationName);
      setText(brand, s.brand);
      setHidden(brand, !s.brand);
      setText(title, s.title);
      setText(active, counts.active);
      setText(done, counts.completed);
      setText(sound, soundOn ? '♪ On' : '♪ Off');
      setAttr(sound, 'aria-label', soundOn ? 'New-order sound on' : 'New-order sound off');
      setAttr(sound, 'aria-pressed', soundOn ? 'true' : 'false');
      setAttr(allDay, 'aria-pressed', allDayOpen ? 'true' : 'false');
      setAttr(completed, 'aria-pressed', view === 'completed' ? 'true' : 'false');
      setText(completed, view === 'completed' ? 'Back to board' : 'Completed');
    },
    tick({ clockText }) {
      setText(clock, clockText);
    },
  };
}

// Each kind the pill counts (board-view.js's PILL_KINDS), its word, and
// the page its tap goes to: the newest for new tickets, the first else.
export const PILL_WORDS = Object.freeze([
  ['fresh', 'NEW', 'last'], ['late', 'LATE', 'first'], ['changed', 'CHANGED', 'first'], ['void', 'VOID', 'first'],
]);

// The pill's words: how many tickets of each kind, on which pages ("1 NEW
// p3", "9 LATE p2,3", "1 VOID p4"), and the page a tap goes to. Pure.
export function pillParts(elsewhere, words = PILL_WORDS) {
  return words.flatMap(([kind, word, goes]) => {
    const pages = elsewhere.filter((e) => e[kind] > 0).map((e) => e.page);
    if (pages.length === 0) return [];
    const count = elsewhere.reduce((n, e) => n + (e[kind] ?? 0), 0);
    const shown = pages.length > 3 ? `${pages.slice(0, 3).map((p) => p + 1).join(',')}…` : pages.map((p) => p + 1).join(',');
    return [{ kind, pages, target: goes === 'last' ? pages.at(-1) : pages[0], text: `${count} ${word} p${shown} ▶` }];
  });
}

export function mountToolbar({ onFilter, onUndo, onPage, onJump }) {
  const chips = new Map([ALL, ...FULFILMENT_LABELS].map((label) => {
    const count = h('span', { class: 'chip-count' });
    const chip = h('button', { type: 'button', class: 'chip', 'data-filter': label, 'aria-pressed': 'false', onclick: () => onFilter(label) },
      h('span', { class: 'chip-label' }, label === ALL ? 'All' : label), count);
    return [label, { chip, count }];
  }));
  // Two short lines in a box of fixed width: what it does, and whose bump.
  const undoWord = h('span', { class: 'undo-word' });
  const undoName = h('span', { class: 'undo-name' });
  const undo = h('button', { type: 'button', class: 'btn btn-undo is-idle', disabled: true, 'aria-hidden': 'true', onclick: onUndo }, undoWord, undoName);
  const prev = h('button', { type: 'button', class: 'btn btn-page', 'aria-label': 'Previous page', onclick: () => onPage(-1) }, '◀');
  const next = h('button', { type: 'button', class: 'btn btn-page', 'aria-label': 'Next page', onclick: () => onPage(1) }, '▶');
  const pageText = h('span', { class: 'page-text', 'aria-live': 'polite' });
  const pager = h('div', { class: 'pager' }, prev, pageText, next);
  // New and late tickets on other pages; the board shows it in the header's
  // pill slot.
  const pill = h('div', { class: 'pill', role: 'status', 'aria-live': 'polite', 'aria-label': 'Tickets on other pages', hidden: true });
  const updated = h('span', { class: 'updated', title: 'Time since the last update' });
  const el = h('div', { class: 'board-toolbar' },
    h('div', { class: 'filters', role: 'group', 'aria-label': 'Station filter' }, [...chips.values()].map((c) => c.chip)),
    h('div', { class: 'toolbar-end' }, updated, pill, undo, pager));
  let pillKey = '';
  return {
    el,
    pill,
    // bumps: the undo stack, newest last; elsewhere: [{page, fresh, late}].
    update({ filter, labelCounts, bumps, page, pages, elsewhere = [] }) {
      for (const [label, { chip, count }] of chips) {
        setAttr(chip, 'aria-pressed', label === filter ? 'true' : 'false');
        setText(count, labelCounts[label] ?? 0);
        // A label no ticket has takes no room; the chosen one stays, to be undone.
        setHidden(chip, label !== ALL && label !== filter && !labelCounts[label]);
      }
      const last = bumps.at(-1);
      // The button keeps its place when there is nothing to undo, so its
      // coming moves nothing under the cook's finger.
      setClass(undo, 'is-idle', !last);
      setAttr(undo, 'disabled', last ? null : true);
      setAttr(undo, 'aria-hidden', last ? null : 'true');
      setText(undoWord, last ? `↶ Undo${bumps.length > 1 ? ` (${bumps.length})` : ''}` : '');
      setText(undoName, last ? last.name : '');
      setAttr(undo, 'aria-label', last ? `Undo the bump of ${last.name}; ${bumps.length} to undo` : null);
      setHidden(pager, pages <= 1);
      setText(pageText, `${page + 1} / ${pages}`);
      setAttr(pageText, 'aria-label', `Page ${page + 1} of ${pages}`);
      setAttr(prev, 'disabled', page <= 0 ? true : null);
      setAttr(next, 'disabled', page >= pages - 1 ? true : null);
      const key = JSON.stringify(elsewhere);
      if (key !== pillKey) {
        pillKey = key;
        pill.replaceChildren(...pillParts(elsewhere).map((part) => h('button', {
          type: 'button', class: `pill-page pill-${part.kind}`, 'data-page': part.target + 1, onclick: () => onJump(part.target),
        }, part.text)));
      }
      setHidden(pill, elsewhere.length === 0);
    },
    tick({ updatedText }) {
      setText(updated, updatedText);
    },
  };
}

// Scheduled orders whose lead time has not begun: name and due time, in a
// strip above the board that scrolls sideways, with how many there are;
// they move onto the board on their own.
export function mountLater() {
  const list = h('ol', { class: 'later-list', tabindex: '0', 'aria-label': 'Scheduled orders' });
  const count = h('span', { class: 'later-count' });
  const el = h('section', { class: 'later', hidden: true, 'aria-label': 'Later' }, h('h2', { class: 'later-title' }, 'Later ', count), list);
  return {
    el,
    // entries: [{id, title, dueText, startsText}], soonest first.
    update(entries) {
      setHidden(el, entries.length === 0);
      setText(count, entries.length);
      reconcile(list, entries.map((e) => h('li', { class: 'later-item', 'data-id': e.id },
        h('span', { class: 'later-name' }, e.title), h('span', { class: 'later-due' }, e.dueText), h('span', { class: 'later-starts' }, e.startsText))));
    },
  };
}

// Banners stay until their cause is gone; they never hide the tickets. (The
// request for the first touch is the header's.)
export function mountBanners() {
  const stale = h('div', { class: 'banner banner-stale', role: 'alert', hidden: true });
  const square = h('div', { class: 'banner banner-square', role: 'alert', hidden: true });
  const unsent = h('div', { class: 'banner banner-unsent', role: 'status', hidden: true });
  const squareTitle = h('strong', {});
  const squareHint = h('span', {});
  const squareLink = h('a', { class: 'btn btn-inline', href: '/connections' }, 'Connections');
  const squareText = h('span', { class: 'banner-detail' });
  square.append(h('span', { class: 'banner-line' }, squareTitle, ' ', squareHint, squareLink), squareText);
  const el = h('div', { class: 'banners' }, stale, unsent, square);
  return {
    el,
    update({ staleText, unsentText = null, squareProblem }) {
      setHidden(stale, !staleText);
      setText(stale, staleText ?? '');
      setHidden(unsent, !unsentText);
      setText(unsent, unsentText ?? '');
      setHidden(square, !squareProblem);
      setText(squareTitle, squareProblem ? `${squareProblem.title}.` : '');
      setText(squareHint, squareProblem?.hint ?? '');
      setText(squareText, squareProblem?.text ?? '');
      setAttr(squareText, 'title', squareProblem?.text || null);
      setHidden(squareText, !squareProblem?.text);
      setHidden(squareLink, !squareProblem?.reconnect);
    },
  };
}

const WAY_TEXT = {
  application: ['With a Square application', 'Square asks the merchant to sign in and agree; set these, then use "Connect Square" on the Connections page.'],
  access_token: ['With an access token', 'Put the token and the location in the .env file beside the program, then restart it.'],
};

// Nothing connected: what Square said, and the first-run card with the two
// ways to connect and which of their settings are given (setup: the reply
// of GET /kds/setup, or null while it is not known).
export function mountNotConnected() {
  const message = h('p', { class: 'panel-message' });
  // Why the kitchen cannot tell Square its orders are ready (GET /kds/setup's write_problem).
  const writeProblem = h('p', { class: 'panel-message setup-write-problem', hidden: true });
  const ways = h('div', { class: 'setup-ways' });
  const el = h('section', { class: 'panel panel-not-connected setup-card', hidden: true, role: 'alert' },
    h('h2', {}, 'Square is not connected'),
    message,
    writeProblem,
    h('p', {}, 'Orders appear here once this kitchen is connected to Square and a location is chosen. There are two ways:'),
    ways,
    h('div', { class: 'actions setup-actions' },
      h('a', { class: 'btn btn-primary', href: '/connections' }, 'Open Connections'),
      h('a', { class: 'btn', href: '/docs' }, 'API docs (/docs)')));
  let shown = '';
  return {
    el,
    update({ notConnected, setup }) {
      setHidden(el, !notConnected);
      setText(message, notConnected?.message ?? '');
      setText(writeProblem, setup?.write_problem ?? '');
      setHidden(writeProblem, typeof setup?.write_problem !== 'string');
      const key = JSON.stringify(setup ?? null);
      if (key === shown) return;
      shown = key;
      const settings = new Map((setup?.settings ?? []).map((s) => [s.name, s]));
      ways.replaceChildren(...(setup?.ways ?? []).map((way) => {
        const [title, how] = WAY_TEXT[way.way] ?? [way.way, ''];
        return h('div', { class: `setup-way${way.ready ? ' is-ready' : ''}`, 'data-way': way.way },
          h('h3', {}, title, way.ready ? ' — ready' : ''),
          h('p', {}, how),
          h('ul', { class: 'setup-settings' }, way.settings.map((name) => {
            const s = settings.get(name) ?? {};
            const state = s.set ? 'set' : s.built_in ? 'built in' : 'missing';
            return h('li', { class: `setting is-${state.replace(' ', '-')}`, 'data-setting': name },
              h('span', { class: 'setting-mark', 'aria-hidden': 'true' }, s.set || s.built_in ? '✓' : '✗'),
              h('code', {}, name), h('span', { class: 'setting-state' }, state));
          })));
      }));
    },
  };
}

export function mountAllDay({ onClose }) {
  const list = h('ol', { class: 'allday-list' });
  const scope = h('p', { class: 'allday-scope' });
  const none = h('p', { class: 'allday-none' }, 'Nothing left to make.');
  const el = h('aside', { class: 'drawer allday', hidden: true, 'aria-label': 'All day' },
    h('div', { class: 'drawer-head' }, h('h2', {}, 'All day'),
      h('button', { type: 'button', class: 'btn btn-tool', onclick: onClose }, 'Close')),
    scope, list, none);
  const rows = new Map();
  return {
    el,
    update({ open, sums, filter }) {
      setHidden(el, !open);
      if (!open) return;
      setText(scope, filter === ALL ? 'Still to make, all active tickets' : `Still to make, ${filter} tickets`);
      const nodes = sums.map((s) => {
        let row = rows.get(s.key);
        if (!row) {
          row = { li: h('li', { class: 'allday-row' }), qty: h('span', { class: 'allday-qty' }), name: h('span', { class: 'allday-name' }) };
          row.li.append(row.qty, row.name);
          rows.set(s.key, row);
        }
        setText(row.qty, s.measured ? `⚖ ${s.text}` : `${s.text}×`);
        setText(row.name, s.variant ? `${s.name} · ${s.variant}` : s.name);
        setAttr(row.li, 'data-item', s.variant ? `${s.name} · ${s.variant}` : s.name);
        return row.li;
      });
      reconcile(list, nodes);
      setHidden(none, sums.length > 0);
    },
  };
}

export function mountHelp({ onClose }) {
  const rows = KEY_HELP.map(([keys, what]) => h('tr', {}, h('th', { scope: 'row' }, h('kbd', {}, keys)), h('td', {}, what)));
  const el = h('div', { class: 'overlay', hidden: true, role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Keyboard help' },
    h('div', { class: 'dialog' },
      h('h2', {}, 'Keys and bump bar'),
      h('table', { class: 'keys' }, h('tbody', {}, rows)),
      h('p', {}, 'Tap an item to mark it done; tap Done to bump the ticket.'),
      h('button', { type: 'button', class: 'btn btn-primary', onclick: onClose }, 'Close')));
  return {
    el,
    update({ open }) {
      setHidden(el, !open);
    },
  };
}

// Messages that must be seen (a change that was rolled back): they stay for
// 12 s or until tapped, over the header, where no Done button is; the
// newest covers the ones before it.
export function mountToasts(timers = globalThis) {
  const el = h('div', { class: 'toasts', 'aria-live': 'assertive' });
  return {
    el,
    show(text, kind = 'error') {
      const toast = h('button', { type: 'button', class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status', onclick: () => toast.remove() }, text);
      el.append(toast);
      while (el.childElementCount > 1) el.firstElementChild.remove();
      timers.setTimeout(() => toast.remove(), 12_000);
      return toast;
    },
  };
}

