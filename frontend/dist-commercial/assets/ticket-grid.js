// The tickets in columns, oldest first, top to bottom and then left to right,
// packed without holes: a ticket longer than the room left in a column goes
// on at the top of the next one under a "continued" header, its Done button
// at its end. A ticket never runs over into the next page (it starts that
// page instead), so its Done button is always on the page that shows it;
// what does not fit goes on to further pages instead of being shrunk. Each
// card is measured once per change of its content, the columns are packed
// here, and only the current page is in the document: the timers change
// every second, and laying out every ticket of a long list for each change
// would cost a tablet most of that second.
import { h, reconcile, setHidden, setText } from './dom.js';
import { mountTicketCard } from './ticket-card.js';

export const MIN_COLUMN_WIDTH = 300;

// How many columns of at least minWidth fit, and how wide each is. Pure.
export function columnLayout(width, { minWidth = MIN_COLUMN_WIDTH, gap }) {
  const columns = Math.max(1, Math.floor((width + gap) / (minWidth + gap)));
  return { columns, columnWidth: (width - (columns - 1) * gap) / columns };
}

// Places tickets given their sizes ({head, cont, foot, chrome, items: [heights]})
// in order, splitting a ticket between items where the column runs out.
// Gives parts {ticket, page, column, from, to, first, last} and the page
// count. Pure.
export function packTickets(sizes, { columnHeight, columns, gap }) {
  const nextColumn = (p) => (p.column + 1 >= columns ? { page: p.page + 1, column: 0, used: 0 } : { page: p.page, column: p.column + 1, used: 0 });

  function place(size, ticket, start) {
    const out = [];
    const n = size.items.length;
    let p = start;
    let from = 0;
    for (;;) {
      const first = from === 0 && out.length === 0;
      const lead = p.used > 0 ? gap : 0;
      const room = columnHeight - p.used - lead;
      const top = size.chrome + (first ? size.head : size.cont);
      let rest = top + size.foot;
      for (let k = from; k < n; k += 1) rest += size.items[k];
      if (rest <= room || (p.used === 0 && n - from <= 1)) {
        out.push({ ticket, page: p.page, column: p.column, from, to: n, first, last: true });
        return { out, p: { ...p, used: p.used + lead + Math.min(rest, room) } };
      }
      // As many items as fit, leaving at least one for the part with the foot.
      let height = top;
      let to = from;
      while (to < n - 1 && height + size.items[to] <= room) {
        height += size.items[to];
        to += 1;
      }
      if (to === from) {
        if (p.used > 0) {
          p = nextColumn(p);
          continue;
        }
        to = from + 1; // a column too short for even one item: it takes one
      }
      out.push({ ticket, page: p.page, column: p.column, from, to, first, last: false });
      from = to;
      p = nextColumn(p);
    }
  }

  const parts = [];
  let at = { page: 0, column: 0, used: 0 };
  sizes.forEach((size, ticket) => {
    let placed = place(size, ticket, at);
    const pageTop = at.column === 0 && at.used === 0;
    if (!pageTop && placed.out.at(-1).page !== at.page) placed = place(size, ticket, { page: at.page + 1, column: 0, used: 0 });
    parts.push(...placed.out);
    at = placed.p;
  });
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
    const gap = Number.parseFloat(getComputedStyle(row).columnGap) || 0;
    const { columns, columnWidth } = columnLayout(viewport.clientWidth, { gap });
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
    const here = [];
    const whole = [];
    shown.forEach((card, k) => {
      const mine = byTicket[k];
      const onPage = mine.filter((p) => p.page === page);
      if (onPage.length === 0) return;
      const els = card.arrange(mine);
      mine.forEach((p, i) => { if (p.page === page) inColumns[p.column].push(els[i]); });
      here.push(card);
      if (onPage.length === mine.length) whole.push(card.id);
    });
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
