// The board's live feed: GET /kds/events keeps one listing up to date from
// the service's pushed changes, so a bump on one screen shows on the others
// at once. When no stream can be opened (an old service, a proxy that
// buffers), the board polls as before. applyEvent is pure; createFeed takes
// the EventSource constructor so tests can pass their own.

export const EVENTS_URL = '/kds/events';
// A cancelled order stays on the board struck through this long.
export const VOID_MS = 60_000;

function byCreated(a, b) {
  const x = a.created_at ?? '';
  const y = b.created_at ?? '';
  return x < y ? -1 : x > y ? 1 : 0;
}

function counted(listing, orders) {
  const active = orders.filter((t) => t.kds_status === 'active').length;
  return { ...listing, orders, active_count: active, completed_count: orders.length - active };
}

// The listing after one event; the same object when the event changes nothing.
// `now` stamps marks: CHANGED (with its lines), VOID (until VOID_MS later).
export function applyEvent(listing, name, data, now = Date.now()) {
  if (name === 'orders') return data;
  if (!listing || !Array.isArray(listing.orders)) return listing;
  if (name === 'order') {
    const others = listing.orders.filter((t) => t.id !== data.id);
    if (data.change === 'cancelled') {
      const was = listing.orders.find((t) => t.id === data.id);
      if (!was) return listing;
      return counted(listing, [...others, { ...was, kds_mark: 'VOID', kds_mark_until: now + VOID_MS }].sort(byCreated));
    }
    if (data.change === 'removed' || !data.ticket) return counted(listing, others);
    const ticket = { ...data.ticket };
    if (data.change === 'changed') {
      ticket.kds_mark = 'CHANGED';
      ticket.kds_changed_lines = [...(data.added_lines ?? []), ...(data.changed_lines ?? [])];
    }
    return counted(listing, [...others, ticket].sort(byCreated));
  }
  if (name === 'kitchen') {
    let touched = false;
    const orders = listing.orders.map((t) => {
      if (t.id !== data.order_id) return t;
      touched = true;
      if (data.change === 'item') {
        const items = (t.items ?? []).map((i) => (i.id === data.item_id ? { ...i, kds_status: data.status } : i));
        return { ...t, items };
      }
      const marks = data.item_statuses ?? {};
      const items = (t.items ?? []).map((i) => ({ ...i, kds_status: marks[i.id]?.status === 'completed' ? 'completed' : 'active' }));
      return { ...t, kds_status: data.status, kds_updated_at: data.updated_at ?? null, items };
    });
    return touched ? counted(listing, orders) : listing;
  }
  return listing;
}

// Drops VOID cards whose time is up.
export function expireMarks(listing, now = Date.now()) {
  if (!listing || !Array.isArray(listing.orders)) return listing;
  const kept = listing.orders.filter((t) => !(t.kds_mark === 'VOID' && t.kds_mark_until <= now));
  return kept.length === listing.orders.length ? listing : counted(listing, kept);
}

// onListing(listing) after every change of the listing; onConnection(state)
// with the service's {square, message, last_good_poll, time}; onBoardSettings;
// onDown() when an open stream breaks (the browser reconnects by itself);
// onUnavailable() once, when the stream cannot be used (the caller polls).
// `generation` counts the listings given out, for the board's overlay.
export function createFeed({ EventSourceType = globalThis.EventSource, url = EVENTS_URL, onListing, onConnection = () => {}, onBoardSettings = () => {}, onDown = () => {}, onUnavailable, clock = () => Date.now() }) {
  let source = null;
  let listing = null;
  let opened = false;
  let gaveUp = false;
  const feed = { generation: 0, live: false };

  function emit(next) {
    if (next === listing) return;
    listing = next;
    feed.generation += 1;
    onListing(listing);
  }
  function giveUp() {
    if (gaveUp) return;
    gaveUp = true;
    feed.live = false;
    source?.close();
    onUnavailable();
  }
  const parsed = (handler) => (event) => {
    let data;
    try {
      data = JSON.parse(event.data);
    } catch {
      return;
    }
    handler(data);
  };

  feed.start = () => {
    if (typeof EventSourceType !== 'function') {
      giveUp();
      return feed;
    }
    source = new EventSourceType(url);
    source.addEventListener('open', () => {
      opened = true;
      feed.live = true;
    });
    // Before the first open, an error means no stream here (a 503, a 404):
    // poll instead. Later ones are dropped connections the browser retries.
    source.addEventListener('error', () => {
      if (!opened || source.readyState === 2) giveUp();
      else onDown();
    });
    for (const name of ['orders', 'order', 'kitchen']) {
      source.addEventListener(name, parsed((data) => emit(applyEvent(listing, name, data, clock()))));
    }
    source.addEventListener('connection', parsed((data) => onConnection(data)));
    source.addEventListener('board-settings', parsed((data) => onBoardSettings(data)));
    return feed;
  };
  feed.tick = () => emit(expireMarks(listing, clock()));
  feed.stop = () => {
    feed.live = false;
    source?.close();
  };
  return feed;
}
