// One ticket on the board, in one or more parts: the first with the head,
// each further one under a "continued" header, the last with the foot (the
// total, Done, Charge) and every other with a Done button of its own, so a
// ticket in parts is bumped from any of them; the grid says which items go
// in which part. mountTicketCard gives
// {update(props), placeForMeasure(into), readMeasure(), arrange(parts),
// tick(), ...}; update() is idempotent and rebuilds the item rows only when
// their content changed, so a poll that brings nothing new touches no DOM.
import { h, setAttr, setClass, setHidden, setText, clear } from './dom.js';
import { formatMoney, itemQuantity, ticketTitle } from './tickets.js';
import { mentionsAllergen } from './allergens.js';
import { handoffButton, showHandoff } from './handoff.js';

const LEVEL_WORDS = { ok: '', warn: 'HURRY', late: 'LATE', done: '' };
const LEVELS = ['ok', 'warn', 'late', 'done'];

function badgeClass(label) {
  return `badge badge-${String(label ?? 'none').toLowerCase().replace(/[^a-z]+/g, '-')}`;
}

const modifierTexts = (item) => (item.modifiers ?? []).map((m) => m?.value).filter((v) => typeof v === 'string' && v !== '');
const noteText = (value) => (typeof value === 'string' ? value.trim() : '');

function itemSignature(items, tags, changes) {
  return JSON.stringify([(items ?? []).map((i) => [i.id, i.name, i.quantity, i.quantity_text, i.quantity_unit, i.variant_title, modifierTexts(i), i.note, tags?.[i.id] ?? '']), changes ?? null]);
}

// An allergy warning: high contrast, an icon, the whole text.
function alertBlock(text) {
  return h('div', { class: 'item-alert', role: 'note' }, h('span', { class: 'alert-icon', 'aria-hidden': 'true' }, '⚠'), h('span', { class: 'alert-text' }, text));
}

// tag: the line's station words on a station screen (UNROUTED; the expo's
// station names), or ''; change: what a CHANGED order's line was
// ({qtyBefore, addedMods, removedMods}, board-view.js), or null.
function itemRow(item, onToggle, tag = '', change = null) {
  const q = itemQuantity(item);
  const mods = modifierTexts(item);
  const modClass = (m) => (change?.addedMods.includes(m) ? 'item-mod is-added' : 'item-mod');
  const note = noteText(item.note);
  // Warnings go above the item, each once; the rest stay in their places.
  const alerts = [...mods.filter(mentionsAllergen).map((m) => `+ ${m}`), ...(note && mentionsAllergen(note) ? [note] : [])];
  const button = h(
    'button',
    { type: 'button', class: 'item', 'aria-pressed': 'false', disabled: !item.id, onclick: onToggle },
    h('span', { class: q.measured ? 'qty qty-measured' : 'qty', title: q.measured ? 'Exact amount (sold by measure)' : null },
      change?.qtyBefore ? h('span', { class: 'qty-before' }, `${change.qtyBefore} → `) : null, q.label),
    h('span', { class: 'item-text' },
      h('span', { class: 'item-name' }, item.name || item.title || 'Item'),
      item.variant_title ? h('span', { class: 'item-variant' }, item.variant_title) : null,
      mods.filter((m) => !mentionsAllergen(m)).map((m) => h('span', { class: modClass(m) }, `+ ${m}`)),
      (change?.removedMods ?? []).map((m) => h('s', { class: 'item-mod is-removed' }, `+ ${m}`)),
      note && !mentionsAllergen(note) ? h('span', { class: 'item-note' }, note) : null,
      tag ? h('span', { class: tag.startsWith('UNROUTED') ? 'item-station is-unrouted' : 'item-station' }, tag) : null),
    h('span', { class: 'item-check', 'aria-hidden': 'true' }, '✓'),
  );
  const li = h('li', { class: alerts.length ? 'has-alert' : null }, alerts.map(alertBlock), button);
  return { item, button, li };
}

// A line the order's change took away: struck through, nothing to tap.
function removedRow(line) {
  const button = h('button', { type: 'button', class: 'item is-removed', disabled: true, 'aria-label': `Removed: ${line.qty} ${line.name}` },
    h('s', { class: 'qty' }, line.qty),
    h('span', { class: 'item-text' }, h('s', { class: 'item-name' }, line.name), line.mods.map((m) => h('s', { class: 'item-mod' }, `+ ${m}`))));
  return { item: { id: null, removed: true }, button, li: h('li', { class: 'is-removed-line' }, button) };
}

// The card's elements; current() is the ticket it shows now.
function cardElements(current, { onBump, onRecall, onSelect, onCharge, onRetryReady = () => {}, onAckVoid = () => {} }) {
  const bump = (e) => current() && onBump(current(), { rect: e.currentTarget.closest('article')?.getBoundingClientRect() });
  const recall = () => current() && onRecall(current());
  const p = {
    key: h('span', { class: 'ticket-key', 'aria-hidden': 'true' }),
    name: h('h2', { class: 'ticket-name' }),
    code: h('span', { class: 'ticket-code', hidden: true }),
    fresh: h('span', { class: 'ticket-new', hidden: true }, 'NEW'),
    // CHANGED, ADDED or VOID: what happened to the order since it came.
    markWord: h('span', { class: 'ticket-mark', hidden: true }),
    // A change of this ticket that the service has not had yet.
    unsentWord: h('span', { class: 'ticket-unsent', hidden: true }, 'NOT SENT'),
    badge: h('span', { class: 'badge' }),
    levelWord: h('span', { class: 'ticket-level' }),
    due: h('span', { class: 'ticket-due', hidden: true }),
    timer: h('span', { class: 'ticket-timer', role: 'timer' }),
    // An ADDED ticket's first order's age, small beside the new lines' timer.
    firstAge: h('span', { class: 'ticket-first-age', hidden: true }),
    fulfilmentNote: h('div', { class: 'ticket-note', hidden: true }),
    total: h('span', { class: 'ticket-total' }),
    charge: h('a', { class: 'btn btn-charge', role: 'button', href: '#', onclick: (e) => current() && onCharge(current(), e) }, 'Charge on Square POS'),
    bump: h('button', { type: 'button', class: 'btn btn-bump', onclick: bump }, 'Done'),
    recall: h('button', { type: 'button', class: 'btn btn-recall', onclick: recall }, 'Recall'),
    // What Square was told of the finished order, and a new try of a refused one.
    told: h('div', { class: 'ticket-told', hidden: true }),
    retry: h('button', { type: 'button', class: 'btn btn-retry', hidden: true, onclick: () => current() && onRetryReady(current()) }, 'Try again'),
    handoff: handoffButton(current),
    // A cancelled order's card stays until a screen says it was seen.
    ack: h('button', { type: 'button', class: 'btn btn-ack', hidden: true, onclick: () => current() && onAckVoid(current()) }, 'Seen'),
    firstList: h('ul', { class: 'items' }),
    // The expo's check per station, and ALL READY once every one is done.
    checks: h('div', { class: 'station-checks', hidden: true }),
    ready: h('div', { class: 'station-ready', hidden: true, role: 'status' }, 'ALL READY'),
  };
  p.head = h('header', { class: 'ticket-head', onclick: () => current() && onSelect(current()) },
    h('div', { class: 'ticket-row ticket-title' }, p.name, p.code, p.fresh, p.markWord, p.unsentWord),
    h('div', { class: 'ticket-row ticket-meta' }, p.key, p.levelWord, p.timer, p.firstAge, p.badge, p.due),
    p.fulfilmentNote, p.told, p.checks, p.ready);
  p.foot = h('footer', { class: 'ticket-foot' }, p.total, p.charge, p.bump, p.recall, p.retry, p.handoff, p.ack);
  p.doneButton = () => h('button', { type: 'button', class: 'btn btn-bump', onclick: bump }, 'Done');
  p.recallButton = () => h('button', { type: 'button', class: 'btn btn-recall', onclick: recall }, 'Recall');
  p.el = h('article', { class: 'ticket' }, p.head, p.firstList);
  return p;
}

// The head's words and the card's state classes, on every part.
function showTicket(p, shells, ticket, props) {
  const { title, code: receipt } = ticketTitle(ticket);
  const mark = props.mark ?? null;
  setAttr(p.el, 'data-id', ticket.id);
  setAttr(p.bump, 'data-ticket', ticket.id);
  setAttr(p.el, 'aria-label', `Ticket ${title}`);
  setText(p.name, title);
  setText(p.code, receipt);
  setHidden(p.code, !receipt);
  setHidden(p.fresh, !props.isNew);
  setText(p.markWord, mark ?? '');
  setHidden(p.markWord, !mark);
  setAttr(p.el, 'data-mark', mark);
  setHidden(p.unsentWord, !props.unsent);
  const noteTextValue = noteText(ticket.fulfillment_note);
  setText(p.fulfilmentNote, noteTextValue ? `${mentionsAllergen(noteTextValue) ? '⚠ ' : '✎ '}${noteTextValue}` : '');
  setHidden(p.fulfilmentNote, !noteTextValue);
  setClass(p.fulfilmentNote, 'is-alert', mentionsAllergen(noteTextValue));
  setText(p.due, props.dueText ?? '');
  setHidden(p.due, !props.dueText);
  for (const s of shells) {
    setClass(s.el, 'is-new', props.isNew);
    setClass(s.el, 'is-selected', props.selected);
    setClass(s.el, 'is-completed', ticket.kds_status === 'completed');
    setClass(s.el, 'is-pending', props.pending);
    setClass(s.el, 'is-unsent', Boolean(props.unsent));
    for (const m of ['CHANGED', 'ADDED', 'VOID']) setClass(s.el, `is-${m.toLowerCase()}`, mark === m);
  }
  setAttr(p.el, 'aria-current', props.selected ? 'true' : null);
  const badgeName = badgeClass(ticket.fulfillment_method);
  if (p.badge.className !== badgeName) p.badge.className = badgeName;
  setText(p.badge, ticket.fulfillment_method ?? 'NO LABEL');
  setHidden(p.badge, !ticket.fulfillment_method);
  setText(p.total, formatMoney(ticket.total, props.locale));
  showStation(p, shells, props.station);
}

// The expo's checks; a station screen's cards carry its id.
function showStation(p, shells, station) {
  const checks = station?.checks ?? [];
  const key = JSON.stringify(checks);
  if (p.checks.dataset.key !== key) {
    p.checks.dataset.key = key;
    p.checks.replaceChildren(...checks.map((c) => h('span', { class: c.finished ? 'station-check is-done' : 'station-check', dataset: { station: c.id } }, c.text)));
  }
  setHidden(p.checks, checks.length === 0);
  setHidden(p.ready, !station?.allReady);
  setAttr(p.el, 'data-station', station?.id ?? null);
  for (const s of shells) setClass(s.el, 'is-ready', Boolean(station?.allReady));
}

// The item rows' marks, and which buttons a ticket in this state offers.
function showRows(p, rows, ticket, props) {
  const mark = props.mark ?? null;
  const completed = ticket.kds_status === 'completed';
  // The lines the mark is about: changed, added, or the new ones to make.
  const marked = new Set(mark === 'ADDED' ? (ticket.kds_changed_lines ?? ticket.added_item_ids ?? []) : mark === 'CHANGED' ? (ticket.kds_changed_lines ?? []) : []);
  const voided = mark === 'VOID';
  rows.forEach((row) => {
    if (row.item.removed) return;
    const done = row.item.kds_status === 'completed';
    setClass(row.li, 'is-marked', marked.has(row.item.id));
    setClass(row.button, 'is-done', done);
    setAttr(row.button, 'aria-pressed', done ? 'true' : 'false');
    setAttr(row.button, 'disabled', completed || voided || !row.item.id ? true : null);
  });
  setHidden(p.charge, completed || voided || !props.chargeable);
  setHidden(p.bump, completed || voided);
  setHidden(p.recall, !completed || voided);
  const told = completed || ticket.square_ready?.reason === 'recalled' ? readyWords(ticket.square_ready) : null;
  setText(p.told, told ?? '');
  setHidden(p.told, !told);
  setHidden(p.retry, !completed || voided || ticket.square_ready?.status !== 'failed');
  showHandoff(p.handoff, ticket, completed && !voided);
  setHidden(p.ack, !voided);
}

const twoDigits = (n) => String(n).padStart(2, '0');

// What a ticket's square_ready says on the card: "Guest told 12:03" once
// Square has it, "Square refused: …" when it was refused or given up; null
// otherwise. Pure (the time in the screen's own zone).
export function readyWords(ready) {
  if (ready?.status === 'sent') {
    const at = new Date(ready.at ?? '');
    return Number.isFinite(at.getTime()) ? `Guest told ${twoDigits(at.getHours())}:${twoDigits(at.getMinutes())}` : 'Guest told';
  }
  if (ready?.status === 'failed') return `Square refused: ${ready.reason === 'no_permission' ? 'no permission, reconnect Square' : ready.reason ?? 'no reason given'}`;
  return null;
}

// The foot of a part that is not the last: its own Done (or Recall) button.
function partFoot(p) {
  const bump = p.doneButton();
  const recall = p.recallButton();
  return { el: h('footer', { class: 'ticket-foot part-foot' }, bump, recall), bump, recall };
}

// The part feet's buttons as the last part's.
function syncPartFoot(p, s, ticket) {
  setAttr(s.foot.bump, 'data-ticket', ticket?.id ?? null);
  setHidden(s.foot.bump, p.bump.hidden);
  setHidden(s.foot.recall, p.recall.hidden);
}

// Part shells: the first is the ticket itself, the others continuations,
// made as the layout needs them.
function partShell(p, shells, i, ticket, onSelect) {
  while (shells.length <= i) {
    const contName = h('span', { class: 'cont-name' });
    const list = h('ul', { class: 'items' });
    const part = h('article', { class: 'ticket-part ticket-cont' },
      h('header', { class: 'ticket-cont-head', onclick: onSelect }, contName, h('span', { class: 'cont-word' }, 'continued')),
      list);
    shells.push({ el: part, list, contName, foot: partFoot(p) });
  }
  const s = shells[i];
  if (s.contName) {
    setText(s.contName, ticketTitle(ticket).title);
    setAttr(s.el, 'data-part-of', ticket.id);
  }
  syncPartFoot(p, s, ticket);
  return s;
}

// Puts the rows from..to of each part into its shell, the foot into the
// last and a part foot into every other; gives the shells in use.
function arrangeParts(parts, rows, shell, foot, level) {
  return parts.map((part, i) => {
    const s = shell(i);
    const wanted = rows.slice(part.from, part.to).map((r) => r.li);
    const current = [...s.list.children];
    if (current.length !== wanted.length || current.some((node, k) => node !== wanted[k])) {
      clear(s.list);
      for (const node of wanted) s.list.append(node);
    }
    if (part.last) {
      s.foot.el.remove();
      if (s.el.lastChild !== foot) s.el.append(foot);
    } else if (s.el.lastChild !== s.foot.el) {
      s.el.append(s.foot.el);
    }
    for (const l of LEVELS) setClass(s.el, `level-${l}`, level === l);
    setClass(s.el, 'is-continued', !part.last);
    return s.el;
  });
}

export function mountTicketCard(handlers) {
  const { onToggleItem, onSelect } = handlers;
  let ticket = null;
  let rows = [];
  let signature = null;
  let level = null;
  const p = cardElements(() => ticket, handlers);
  const { key, levelWord, timer, firstAge, head, foot, firstList, el } = p;

  const shells = [{ el, list: firstList, foot: partFoot(p) }];
  const shell = (i) => partShell(p, shells, i, ticket, () => ticket && onSelect(ticket));

  function toggle(item) {
    if (ticket && ticket.kds_status !== 'completed') onToggleItem(ticket, item);
  }

  function renderItems(items, tags, changes) {
    const next = itemSignature(items, tags, changes);
    if (next === signature) {
      items.forEach((item, i) => { rows[i].item = item; });
      return;
    }
    signature = next;
    rows = items.map((item, index) => itemRow(item, () => toggle(rows[index].item), tags?.[item.id] ?? '', changes?.lines[item.id] ?? null));
    rows.push(...(changes?.removed ?? []).map(removedRow));
  }

  function setLevel(next) {
    if (next === level) return;
    level = next;
    for (const s of shells) for (const l of LEVELS) setClass(s.el, `level-${l}`, next === l);
  }

  // Gives the shells in use for these parts.
  const arrange = (parts) => arrangeParts(parts, rows, shell, foot, level);

  return {
    el,
    get id() {
      return ticket?.id;
    },
    update(props) {
      ticket = props.ticket;
      showTicket(p, shells, ticket, props);
      renderItems(ticket.items ?? [], props.station?.tags, props.changes);
      showRows(p, rows, ticket, props);
      for (const s of shells) syncPartFoot(p, s, ticket);
      this.tick(props.timer);
    },
    // Heights of the ticket laid out whole in `into` (a column's width):
    // head, each item, foot, a continued header, a part's foot, and the
    // part's own frame.
    // Placing (a write) and reading (a layout) are apart, so the grid can
    // place every card before it reads any: one layout for all of them.
    placeForMeasure(into) {
      clear(firstList);
      for (const row of rows) firstList.append(row.li);
      shells[0].foot.el.remove();
      el.append(foot);
      const cont = shell(1);
      clear(cont.list);
      cont.el.append(cont.foot.el);
      into.append(el, cont.el);
    },
    readMeasure() {
      const cont = shell(1);
      const items = rows.map((row) => row.li.offsetHeight);
      const inner = head.offsetHeight + items.reduce((a, b) => a + b, 0) + foot.offsetHeight;
      const chrome = Math.max(0, el.offsetHeight - inner);
      const partFootHeight = cont.foot.el.offsetHeight;
      return { head: head.offsetHeight, items, foot: foot.offsetHeight, partFoot: partFootHeight, cont: cont.el.offsetHeight - chrome - partFootHeight, chrome };
    },
    arrange,
    setChargeLink(link) {
      setAttr(p.charge, 'href', link.href);
      setAttr(p.charge, 'data-platform', link.platform);
    },
    // Where the Done button is: the box of the part that holds it.
    doneRect() {
      const holder = foot.closest('article');
      return holder?.isConnected ? holder.getBoundingClientRect() : null;
    },
    // The number key (1-9) that selects this ticket on the current page.
    setKey(n) {
      setText(key, n ?? '');
      // Hidden but still taking its place, so numbering never moves the row.
      const visibility = n ? '' : 'hidden';
      if (key.style.visibility !== visibility) key.style.visibility = visibility;
    },
    // {text, level}: the running timer, every second.
    tick(timerProps) {
      if (!timerProps) return;
      setText(timer, timerProps.text);
      setClass(timer, 'is-long', timerProps.text.length > 5);
      setText(levelWord, LEVEL_WORDS[timerProps.level] ?? '');
      setText(firstAge, timerProps.firstText ?? '');
      setHidden(firstAge, !timerProps.firstText);
      setLevel(timerProps.level);
    },
  };
}
