// Optimistic changes laid over the service's last listing, so a tap shows at
// once. A change stays until a listing that was requested after the service
// confirmed it has arrived (an older listing in flight would otherwise flash
// the old state back), or until its call fails, which rolls it back.
// Pure: every function returns a new overlay.

export function emptyOverlay() {
  return { orders: new Map(), items: new Map() };
}

const itemKey = (orderId, itemId) => `${orderId}\n${itemId}`;

// status 'completed' | 'active'; clearItems for a recall, which the service
// answers by forgetting the order's item marks.
export function setOrder(overlay, orderId, status, seq, { clearItems = false } = {}) {
  const orders = new Map(overlay.orders);
  orders.set(orderId, { status, seq, clearItems, confirmedAt: null });
  let items = overlay.items;
  if (clearItems) {
    items = new Map([...items].filter(([key]) => !key.startsWith(`${orderId}\n`)));
  }
  return { orders, items };
}

export function setItem(overlay, orderId, itemId, status, seq) {
  const items = new Map(overlay.items);
  items.set(itemKey(orderId, itemId), { status, seq, confirmedAt: null });
  return { orders: overlay.orders, items };
}

function mapEntry(map, key, seq, change) {
  const entry = map.get(key);
  if (!entry || entry.seq !== seq) return map;
  const next = new Map(map);
  const changed = change(entry);
  if (changed) next.set(key, changed);
  else next.delete(key);
  return next;
}

// The call behind change `seq` succeeded; `pollGeneration` is the number of
// listings requested so far.
export function confirmOrder(overlay, orderId, seq, pollGeneration) {
  return { ...overlay, orders: mapEntry(overlay.orders, orderId, seq, (e) => ({ ...e, confirmedAt: pollGeneration })) };
}

export function confirmItem(overlay, orderId, itemId, seq, pollGeneration) {
  return { ...overlay, items: mapEntry(overlay.items, itemKey(orderId, itemId), seq, (e) => ({ ...e, confirmedAt: pollGeneration })) };
}

// The call failed: drop the change, unless a later change replaced it.
export function dropOrder(overlay, orderId, seq) {
  return { ...overlay, orders: mapEntry(overlay.orders, orderId, seq, () => null) };
}

export function dropItem(overlay, orderId, itemId, seq) {
  return { ...overlay, items: mapEntry(overlay.items, itemKey(orderId, itemId), seq, () => null) };
}

// A listing requested as number `generation` has arrived: confirmed changes
// that it already reflects are no longer needed.
export function settle(overlay, generation) {
  const keep = ([, e]) => e.confirmedAt === null || generation <= e.confirmedAt;
  return { orders: new Map([...overlay.orders].filter(keep)), items: new Map([...overlay.items].filter(keep)) };
}

export function isEmpty(overlay) {
  return overlay.orders.size === 0 && overlay.items.size === 0;
}

export function applyOverlay(tickets, overlay) {
  if (isEmpty(overlay)) return tickets;
  return tickets.map((ticket) => {
    const order = overlay.orders.get(ticket.id);
    const touched = order || (ticket.items ?? []).some((i) => overlay.items.has(itemKey(ticket.id, i.id)));
    if (!touched) return ticket;
    const items = (ticket.items ?? []).map((item) => {
      const mark = overlay.items.get(itemKey(ticket.id, item.id));
      if (mark) return { ...item, kds_status: mark.status };
      if (order?.clearItems) return { ...item, kds_status: 'active' };
      return item;
    });
    return { ...ticket, kds_status: order ? order.status : ticket.kds_status, items };
  });
}

// With the live feed: the confirmed changes a listing from the feed makes
// unneeded. The service publishes a change once it is saved, so a whole list,
// or any kitchen event for an order, that arrives after the service confirmed
// a change of that order already reflects it (`orderId` null: every order).
export function settleOrder(overlay, orderId = null) {
  const keep = (key) => ([k, e]) => e.confirmedAt === null || (orderId !== null && key(k) !== orderId);
  return {
    orders: new Map([...overlay.orders].filter(keep((k) => k))),
    items: new Map([...overlay.items].filter(keep((k) => k.split('\n')[0]))),
  };
}
