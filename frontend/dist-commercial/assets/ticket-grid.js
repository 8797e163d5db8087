// The tickets in columns, oldest first, top to bottom and then left to right;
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

// Places cards of the given heights in order: down a column while they fit,
// then the next column, then the next page. A card taller than a column
// gets a column of its own (it scrolls its items). Pure.
export function packColumns(heights, { columnHeight, columns, gap }) {
  const placed = [];
  let page = 0;
  let column = 0;
  let used = 0;
  for (const raw of heights) {
    const height = Math.min(raw, columnHeight);
    if (used > 0 && used + gap + height > columnHeight) {
      column += 1;
      used = 0;
      if (column >= columns) {
        page += 1;
        column = 0;
      }
    }
    placed.push({ page, column });
    used += (used > 0 ? gap : 0) + height;
  }
  return { placed, pages: page + 1 };
}

// What changes a card's height; the running timer does not (its box is
// fixed), only its level word and its turning into h:mm:ss.
function sizeKey(entry) {
  const t = entry.ticket;
  const items = (t.items ?? []).map((i) => [i.name, i.quantity, i.quantity_text, i.variant_title, (i.modifiers ?? []).length]);
  const timer = [entry.timer?.level, (entry.timer?.text ?? '').length > 5];
  return JSON.stringify([t.name, t.fulfillment_method, t.kds_status, t.total, items, Boolean(entry.charge), entry.isNew, timer]);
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
  let layout = { pages: 1, page: 0, visibleIds: [], pageOf: new Map() };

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
    for (const card of stale) measure.append(card.el);
    for (const card of stale) card.measured = { key: card.sizeKey, width: g.columnWidth, height: card.el.offsetHeight };
  }

  function columnsFor(g) {
    while (row.childElementCount < g.columns) row.append(h('div', { class: 'grid-column' }));
    while (row.childElementCount > g.columns) row.lastElementChild.remove();
    for (const column of row.children) {
      const width = `${g.columnWidth}px`;
      if (column.style.width !== width) column.style.width = width;
    }
    return [...row.children];
  }

  function relayout() {
    const g = currentGeometry();
    geometry = g;
    const height = `${g.columnHeight}px`;
    if (viewport.style.getPropertyValue('--col-h') !== height) viewport.style.setProperty('--col-h', height);
    const shown = entries.map((e) => cards.get(e.ticket.id));
    measureCards(shown, g);
    const { placed, pages } = packColumns(shown.map((c) => c.measured.height), g);
    page = Math.min(Math.max(0, page), pages - 1);
    const columnEls = columnsFor(g);
    columnEls.forEach((column, i) => reconcile(column, shown.filter((c, k) => placed[k].page === page && placed[k].column === i).map((c) => c.el)));
    for (const child of [...measure.children]) child.remove();
    const here = shown.filter((c, k) => placed[k].page === page);
    const visibleIds = here.map((c) => c.id);
    here.forEach((card, i) => card.setKey(i < 9 ? i + 1 : null));
    const overflowing = here.map((card) => card.overflowing());
    here.forEach((card, i) => card.showOverflow(overflowing[i]));
    layout = { pages, page, visibleIds, pageOf: new Map(shown.map((c, k) => [c.id, placed[k].page])) };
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
    get layout() {
      return layout;
    },
  };
}
