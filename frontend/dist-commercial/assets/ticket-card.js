// One ticket on the board. mountTicketCard gives {el, update(props), tick()};
// update() is idempotent and rebuilds the item rows only when their content
// changed, so a poll that brings nothing new touches no DOM.
import { h, setAttr, setClass, setHidden, setText, clear } from './dom.js';
import { formatMoney, itemQuantity } from './tickets.js';

const LEVEL_WORDS = { ok: '', warn: 'HURRY', late: 'LATE', done: '' };

function badgeClass(label) {
  return `badge badge-${String(label ?? 'none').toLowerCase().replace(/[^a-z]+/g, '-')}`;
}

function itemSignature(items) {
  return JSON.stringify(
    (items ?? []).map((i) => [i.id, i.name, i.quantity, i.quantity_text, i.variant_title, (i.modifiers ?? []).map((m) => m.value)]),
  );
}

function itemRow(item, onToggle) {
  const q = itemQuantity(item);
  const mods = (item.modifiers ?? []).map((m) => m?.value).filter((v) => typeof v === 'string' && v !== '');
  const button = h(
    'button',
    { type: 'button', class: 'item', 'aria-pressed': 'false', disabled: !item.id, onclick: onToggle },
    h('span', { class: q.measured ? 'qty qty-measured' : 'qty', title: q.measured ? 'Exact amount (sold by weight)' : null },
      q.measured ? [h('span', { class: 'qty-scale', 'aria-hidden': 'true' }, '⚖'), `${q.text}`] : `${q.text}×`),
    h('span', { class: 'item-text' },
      h('span', { class: 'item-name' }, item.name || item.title || 'Item'),
      item.variant_title ? h('span', { class: 'item-variant' }, item.variant_title) : null,
      mods.map((m) => h('span', { class: 'item-mod' }, `+ ${m}`))),
    h('span', { class: 'item-check', 'aria-hidden': 'true' }, '✓'),
  );
  return { item, button, li: h('li', {}, button) };
}

export function mountTicketCard({ onToggleItem, onBump, onRecall, onSelect, onCharge }) {
  let ticket = null;
  let rows = [];
  let signature = null;

  const key = h('span', { class: 'ticket-key', 'aria-hidden': 'true' });
  const name = h('h2', { class: 'ticket-name' });
  const fresh = h('span', { class: 'ticket-new', hidden: true }, 'NEW');
  const badge = h('span', { class: 'badge' });
  const levelWord = h('span', { class: 'ticket-level' });
  const timer = h('span', { class: 'ticket-timer', role: 'timer' });
  const head = h('header', { class: 'ticket-head', onclick: () => ticket && onSelect(ticket) },
    h('div', { class: 'ticket-row ticket-title' }, name, timer),
    h('div', { class: 'ticket-row ticket-meta' }, key, badge, levelWord, fresh));
  const list = h('ul', { class: 'items' });
  const more = h('div', { class: 'items-more', hidden: true, 'aria-hidden': 'true' }, '▼ more items: scroll');
  const total = h('span', { class: 'ticket-total' });
  const charge = h('a', { class: 'btn btn-charge', role: 'button', onclick: (e) => ticket && onCharge(ticket, e) }, 'Charge on Square POS');
  const bump = h('button', { type: 'button', class: 'btn btn-bump', onclick: () => ticket && onBump(ticket) }, 'Done');
  const recall = h('button', { type: 'button', class: 'btn btn-recall', onclick: () => ticket && onRecall(ticket) }, 'Recall');
  const foot = h('footer', { class: 'ticket-foot' }, total, charge, bump, recall);
  const el = h('article', { class: 'ticket' }, head, list, more, foot);

  function toggle(item) {
    if (ticket && ticket.kds_status !== 'completed') onToggleItem(ticket, item);
  }

  function renderItems(items) {
    const next = itemSignature(items);
    if (next === signature) {
      rows.forEach((row, i) => { row.item = items[i]; });
      return;
    }
    signature = next;
    clear(list);
    rows = items.map((item, index) => itemRow(item, () => toggle(rows[index].item)));
    for (const row of rows) list.append(row.li);
  }

  return {
    el,
    get id() {
      return ticket?.id;
    },
    update(props) {
      ticket = props.ticket;
      const completed = ticket.kds_status === 'completed';
      setAttr(el, 'data-id', ticket.id);
      setAttr(el, 'aria-label', `Ticket ${ticket.name}`);
      setText(name, ticket.name);
      setHidden(fresh, !props.isNew);
      setClass(el, 'is-new', props.isNew);
      setClass(el, 'is-selected', props.selected);
      setAttr(el, 'aria-current', props.selected ? 'true' : null);
      setClass(el, 'is-completed', completed);
      setClass(el, 'is-pending', props.pending);
      const badgeName = badgeClass(ticket.fulfillment_method);
      if (badge.className !== badgeName) badge.className = badgeName;
      setText(badge, ticket.fulfillment_method ?? 'NO LABEL');
      setHidden(badge, !ticket.fulfillment_method);
      setText(total, formatMoney(ticket.total, props.locale));
      renderItems(ticket.items ?? []);
      rows.forEach((row) => {
        const done = row.item.kds_status === 'completed';
        setClass(row.button, 'is-done', done);
        setAttr(row.button, 'aria-pressed', done ? 'true' : 'false');
        setAttr(row.button, 'disabled', completed || !row.item.id ? true : null);
      });
      const link = completed ? null : props.charge;
      setHidden(charge, !link);
      setAttr(charge, 'href', link?.href ?? null);
      setAttr(charge, 'data-platform', link?.platform ?? null);
      setHidden(bump, completed);
      setHidden(recall, !completed);
      this.tick(props.timer);
    },
    // Whether the items do not all fit (a layout read), and saying so (a
    // write): the grid does all reads before any write.
    overflowing() {
      return list.scrollHeight > list.clientHeight + 1;
    },
    showOverflow(hiddenItems) {
      setHidden(more, !hiddenItems);
      setClass(el, 'has-more', hiddenItems);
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
      for (const level of ['ok', 'warn', 'late', 'done']) setClass(el, `level-${level}`, timerProps.level === level);
    },
  };
}
