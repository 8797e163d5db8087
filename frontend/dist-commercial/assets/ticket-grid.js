// The tickets in columns, top to bottom and then left to right, oldest
// first: a ticket that fits in a column is never split, and the room left
// under a column's last ticket goes to the next ticket in age order that
// fits it. Only a ticket taller than a whole column is continued, at the top
// of the next column under a "continued" header, with a Done button on every
// part; it starts a page of its own rather than running over one it would
// fit, as long as younger tickets fill the columns it leaves. No column is
// left empty before the last page, and what does not fit goes on to further
// pages instead of being shrunk. Each card is measured once per change of
// its content, the columns are packed here, and only the current page is in
// the document: the timers change every second, and laying out every ticket
// of a long list for each change would cost a tablet most of that second.
import { h, reconcile, setHidden, setText } from './dom.js';
import { mountTicketCard } from './ticket-card.js';

// The narrowest column, unless the type scale (screen-size.js) sets --t-column.
export const MIN_COLUMN_WIDTH = 260;

// How many columns of at least minWidth fit, and how wide each is. Pure.
export function columnLayout(width, { minWidth = MIN_COLUMN_WIDTH, gap }) {
  const columns = Math.max(1, Math.floor((width + gap) / (minWidth + gap)));
  return { columns, columnWidth: (width - (columns - 1) * gap) / columns };
}

const sum = (list, from = 0, to = list.length) => list.slice(from, to).reduce((a, b) => a + b, 0);

// The height of a ticket laid out whole.
export const wholeHeight = (size) => size.chrome + size.head + sum(size.items) + size.foot;

// A ticket taller than a column in parts of a column each, between items:
// {from, to, first, last, height}. Every part but the last ends in the part
// foot (its Done button); a part holds one item at least.
function splitTicket(size, columnHeight) {
  const n = size.items.length;
  const partFoot = size.partFoot ?? size.foot;
  const out = [];
  for (let from = 0; ;) {
    const first = from === 0;
    const top = size.chrome + (first ? size.head : size.cont);
    const rest = top + sum(size.items, from) + size.foot;
    if (rest <= columnHeight || n - from <= 1) {
      out.push({ from, to: n, first, last: true, height: Math.min(rest, columnHeight) });
      return out;
    }
    let height = top + partFoot;
    let to = from;
    while (to < n - 1 && height + size.items[to] <= columnHeight) {
      height += size.items[to];
      to += 1;
    }
    if (to === from) {
      height += size.items[to]; // a column too short for even one item: it takes one
      to += 1;
    }
    out.push({ from, to, first, last: false, height: Math.min(height, columnHeight) });
    from = to;
  }
}

// Places tickets given their sizes ({head, cont, foot, partFoot, chrome,
// items: [heights]}) in age order. Gives parts {ticket, page, column, from,
// to, first, last} in the order they are placed (column by column, top to
// bottom) and the page count. Pure.
export function packTickets(sizes, { columnHeight, columns, gap }) {
  const whole = sizes.map(wholeHeight);
  const fits = (t, room) => whole[t] <= room;
  const pending = sizes.map((_, i) => i);
  const parts = [];
  let at = { page: 0, column: 0, used: 0 };
  const nextColumn = () => {
    at = at.column + 1 >= columns ? { page: at.page + 1, column: 0, used: 0 } : { page: at.page, column: at.column + 1, used: 0 };
  };
  const take = (k) => {
    const [t] = pending.splice(k, 1);
    const n = sizes[t].items.length;
    parts.push({ ticket: t, page: at.page, column: at.column, from: 0, to: n, first: true, last: true });
    at.used += (at.used > 0 ? gap : 0) + whole[t];
  };
  while (pending.length > 0) {
    if (at.used > 0) {
      const k = pending.findIndex((t) => fits(t, columnHeight - at.used - gap));
      if (k >= 0) take(k);
      else nextColumn();
      continue;
    }
    // An empty column: the oldest ticket, or its parts if it is too tall.
    const oldest = pending[0];
    if (fits(oldest, columnHeight)) {
      take(0);
      continue;
    }
    const pieces = splitTicket(sizes[oldest], columnHeight);
    if (at.column > 0 && at.column + pieces.length > columns && pieces.length <= columns) {
      const k = pending.findIndex((t) => fits(t, columnHeight));
      if (k >= 0) {
        take(k);
        continue;
      }
    }
    pending.shift();
    pieces.forEach((piece, i) => {
      if (i > 0) nextColumn();
      parts.push({ ticket: oldest, page: at.page, column: at.column, from: piece.from, to: piece.to, first: piece.first, last: piece.last });
      at.used = piece.height;
    });
  }
  const pages = parts.length ? parts.at(-1).page + 1 : 1;
  return { parts, pages };
}

// What changes a card's height; the running timer does not (its box is
// fixed), only its level word and its turning into h:mm:ss.
function sizeKey(entry) {
  const t = entry.ticket;
  const items = (t.items ?? []).map((i) => [i.name, i.quantity, i.quantity_text, i.quantity_unit, i.variant_title, (i.modifiers ?? []).map((m) => m?.value), i.note]);
  const timer = [entry.timer?.level, (entry.timer?.text ?? '').length > 5];
  return JSON.stringify([t.name, t.recipient_name, t.ticket_name, t.fulfillment_note, t.fulfillment_method, t.kds_status, t.total, items,
    Boolean(entry.chargeable), entry.isNew, entry.dueText, timer, entry.mark ?? null, Boolean(entry.unsent), entry.station ?? null, entry.changes ?? null]);
}

// The row's columns, as many and as wide as the geometry says.
function columnsFor(row, g) {
  while (row.childElementCount < g.columns) row.append(h('div', { class: 'grid-column' }));
  while (row.childElementCount > g.columns) row.lastElementChild.remove();
  for (const column of row.children) {
    const width = `${g.columnWidth}px`;
    if (column.style.width !== width) column.style.width = width;
  }
  return [...row.children];
}

export function mountTicketGrid(handlers) {
  const measure = h('div', { class: 'grid-measure', 'aria-hidden': 'true' });
  const row = h('div', { class: 'grid-columns' });
  const viewport = h('div', { class: 'grid-viewport' }, row, measure);
  const empty = h('div', { class: 'grid-empty', hidden: true });
  const el = h('section', { class: 'grid', 'aria-label': 'Tickets' }, viewport, empty);
  const cards = new Map();
  let entries = [];
  let page = 0;
  let geometry = null;
  let layout = { pages: 1, page: 0, visibleIds: [], pageOf: new Map(), wholeIds: [] };

  function cardFor(id) {
    let card = cards.get(id);
    if (!card) {
      card = mountTicketCard(handlers);
      card.measured = null;
      cards.set(id, card);
    }
    return card;
  }

  function currentGeometry() {
    const style = getComputedStyle(row);
    const gap = Number.parseFloat(style.columnGap) || 0;
    const minWidth = Number.parseFloat(style.getPropertyValue('--t-column')) || MIN_COLUMN_WIDTH;
    const { columns, columnWidth } = columnLayout(viewport.clientWidth, { gap, minWidth });
    return { gap, columns, columnWidth, columnHeight: viewport.clientHeight };
  }

  // One layout pass for every card whose content or width changed.
  function measureCards(list, g) {
    const stale = list.filter((c) => !c.measured || c.measured.key !== c.sizeKey || c.measured.width !== g.columnWidth);
    if (stale.length === 0) return;
    measure.style.width = `${g.columnWidth}px`;
    const boxes = stale.map(() => h('div', { class: 'grid-measure-box' }));
    measure.append(...boxes);
    stale.forEach((card, i) => card.placeForMeasure(boxes[i]));
    for (const card of stale) card.measured = { key: card.sizeKey, width: g.columnWidth, sizes: card.readMeasure() };
    for (const box of boxes) box.remove();
  }

  function relayout() {
    const g = currentGeometry();
    geometry = g;
    const height = `${g.columnHeight}px`;
    if (viewport.style.getPropertyValue('--col-h') !== height) viewport.style.setProperty('--col-h', height);
    const shown = entries.map((e) => cards.get(e.ticket.id));
    measureCards(shown, g);
    const { parts, pages } = packTickets(shown.map((c) => c.measured.sizes), g);
    page = Math.min(Math.max(0, page), pages - 1);
    const byTicket = shown.map(() => []);
    for (const part of parts) byTicket[part.ticket].push(part);
    const columnEls = columnsFor(row, g);
    const inColumns = columnEls.map(() => []);
    // In the order the page shows them, which a gap filled by a younger
    // ticket makes other than age order: the number keys follow it.
    const here = [];
    const whole = [];
    const arranged = new Map();
    for (const part of parts) {
      if (part.page !== page) continue;
      const card = shown[part.ticket];
      if (!arranged.has(part.ticket)) {
        const mine = byTicket[part.ticket];
        arranged.set(part.ticket, card.arrange(mine));
        here.push(card);
        if (mine.every((p) => p.page === page)) whole.push(card.id);
      }
      inColumns[part.column].push(arranged.get(part.ticket)[byTicket[part.ticket].indexOf(part)]);
    }
    columnEls.forEach((column, i) => reconcile(column, inColumns[i]));
    const visibleIds = here.map((c) => c.id);
    here.forEach((card, i) => card.setKey(i < 9 ? i + 1 : null));
    layout = { pages, page, visibleIds, wholeIds: whole, pageOf: new Map(shown.map((c, k) => [c.id, byTicket[k][0].page])) };
    return layout;
  }

  new ResizeObserver(() => {
    const g = currentGeometry();
    if (entries.length && (!geometry || g.columnWidth !== geometry.columnWidth || g.columnHeight !== geometry.columnHeight)) {
      handlers.onLayout(relayout());
    }
  }).observe(viewport);

  return {
    el,
    // entries: [{ticket, ...card props}] in display order.
    update({ entries: next, page: wantedPage, emptyText }) {
      entries = next;
      page = wantedPage;
      const ids = new Set(next.map((e) => e.ticket.id));
      for (const id of cards.keys()) if (!ids.has(id)) cards.delete(id);
      for (const entry of next) {
        const card = cardFor(entry.ticket.id);
        card.update(entry);
        card.sizeKey = sizeKey(entry);
      }
      setHidden(empty, next.length > 0);
      setText(empty, emptyText ?? '');
      return relayout();
    },
    tick(timers) {
      for (const id of layout.visibleIds) cards.get(id)?.tick(timers.get(id));
    },
    pageOfTicket(id) {
      return layout.pageOf.get(id) ?? null;
    },
    // The link a tapped charge button led to, kept on the button.
    chargeLink(id, link) {
      cards.get(id)?.setChargeLink(link);
    },
    doneRect(id) {
      return cards.get(id)?.doneRect() ?? null;
    },
    get layout() {
      return layout;
    },
  };
}
