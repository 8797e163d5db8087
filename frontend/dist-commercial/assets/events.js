// The board's live feed: GET /kds/events pushes the service's changes, so a
// bump on one screen shows on the others at once; applyEvent keeps a listing
// up to date from them. The stream is read with fetch rather than EventSource: the board
// must see the heartbeats (comments, which EventSource hides) to know the
// stream is alive, and the status of a refused stream (503 with its reason).
// parseStream and applyEvent are pure; createFeed, the stream itself, takes
// fetch and timers so tests can pass their own.

import { applyStationChange, withStationParts } from './stations.js';

export const EVENTS_URL = '/kds/events';
// The service sends a heartbeat every 15 s: a stream silent for this long is
// dead even if its connection never says so.
export const SILENCE_MS = 40_000;

// Server-Sent Events text to messages, fed in pieces as they arrive:
// push(text) calls onMessage({event, data, id}) for each complete event and
// onMessage({comment}) for each comment line (the heartbeats).
export function parseStream(onMessage) {
  let rest = '';
  let event = '';
  let data = [];
  let id = null;
  function line(text) {
    if (text === '') {
      if (data.length > 0) onMessage({ event: event || 'message', data: data.join('\n'), id });
      event = '';
      data = [];
      return;
    }
    if (text.startsWith(':')) {
      onMessage({ comment: text.slice(1).trim() });
      return;
    }
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    const value = colon < 0 ? '' : text.slice(colon + 1).replace(/^ /, '');
    if (field === 'event') event = value;
    else if (field === 'data') data.push(value);
    else if (field === 'id' && !value.includes('\0')) id = value;
  }
  return {
    push(text) {
      rest += text;
      const lines = rest.split(/\r\n|\r|\n/);
      rest = lines.pop();
      lines.forEach(line);
    },
  };
}

function byCreated(a, b) {
  const x = a.created_at ?? '';
  const y = b.created_at ?? '';
  return x < y ? -1 : x > y ? 1 : 0;
}

// The VOID cards among `previous` (tickets) that `orders` lacks, kept: no
// listing holds a cancelled order, and its card stays until a screen has
// acknowledged it.
export function keepVoids(orders, previous) {
  const listed = new Set(orders.map((t) => t.id));
  const voids = (previous ?? []).filter((t) => t.kds_mark === 'VOID' && !listed.has(t.id));
  return voids.length ? [...orders, ...voids].sort(byCreated) : orders;
}

function counted(listing, orders) {
  const active = orders.filter((t) => t.kds_status === 'active').length;
  return { ...listing, orders, active_count: active, completed_count: orders.length - active };
}

// A ticket as it arrived, with the local time of its arrival (its age_seconds
// count from then).
const arrived = (ticket, now) => ({ ...ticket, received_ms: now });

const addedIds = (ticket) => (Array.isArray(ticket?.added_item_ids) ? ticket.added_item_ids : []);

// The marks a ticket keeps from its earlier self when a newer copy arrives.
function keepMark(ticket, was) {
  if (!was?.kds_mark || was.kds_mark === 'VOID') return ticket;
  if (was.kds_mark === 'ADDED' && addedIds(ticket).length === 0) return ticket;
  const kept = { ...ticket, kds_mark: was.kds_mark, kds_changed_lines: was.kds_changed_lines, kds_mark_at: was.kds_mark_at };
  return was.kds_before ? { ...kept, kds_before: was.kds_before, kds_removed: was.kds_removed } : kept;
}

// What a changed order's lines were before the change, so the card can say
// what changed: kds_before holds each changed line as it was (by its id),
// kds_removed the lines that went. A change on top of one not yet seen
// keeps the older before, so the card shows what the kitchen last saw.
export function beforeChange(was, ticket, data) {
  const old = new Map((was?.items ?? []).map((i) => [i.id, i]));
  const now = new Set((ticket.items ?? []).map((i) => i.id));
  const before = { ...(was?.kds_mark === 'CHANGED' ? was.kds_before : null) };
  for (const id of data.changed_lines ?? []) {
    if (old.has(id) && !(id in before)) before[id] = old.get(id);
  }
  const removedIds = new Set(data.removed_lines ?? []);
  const removed = [...(was?.kds_mark === 'CHANGED' ? was.kds_removed ?? [] : [])];
  for (const item of was?.items ?? []) {
    if (removedIds.has(item.id) && !now.has(item.id) && !removed.some((r) => r.id === item.id)) removed.push(item);
  }
  return { kds_before: before, kds_removed: removed.filter((r) => !now.has(r.id)) };
}

// The listing after one event; the same object when the event changes nothing.
// `now` stamps arrivals and marks: CHANGED (with its lines and what they
// were), ADDED (with the new items), VOID (until a screen acknowledges it).
export function applyEvent(listing, name, data, now = Date.now()) {
  if (name === 'orders') {
    if (!data || !Array.isArray(data.orders)) return data;
    const before = new Map((listing?.orders ?? []).map((t) => [t.id, t]));
    const orders = data.orders.map((t) => keepMark(arrived(t, now), before.get(t.id)));
    return { ...data, orders: keepVoids(orders, listing?.orders) };
  }
  if (!listing || !Array.isArray(listing.orders)) return listing;
  if (name === 'order') {
    const was = listing.orders.find((t) => t.id === data.id);
    const others = listing.orders.filter((t) => t.id !== data.id);
    if (data.change === 'cancelled') {
      if (!was) return listing;
      return counted(listing, [...others, { ...was, kds_mark: 'VOID', kds_mark_at: now }].sort(byCreated));
    }
    if (data.change === 'removed' || !data.ticket) return counted(listing, others);
    let ticket = arrived(data.ticket, now);
    const added = addedIds(ticket);
    if (data.change === 'changed' && added.length > 0 && ticket.kds_status === 'active') {
      ticket = { ...ticket, kds_mark: 'ADDED', kds_changed_lines: added, kds_mark_at: now };
    } else if (data.change === 'changed') {
      const lines = [...(data.added_lines ?? []), ...(data.changed_lines ?? [])];
      const earlier = was?.kds_mark === 'CHANGED' ? was.kds_changed_lines ?? [] : [];
      ticket = {
        ...ticket, kds_mark: 'CHANGED', kds_changed_lines: [...new Set([...earlier, ...lines])], kds_mark_at: now, ...beforeChange(was, ticket, data),
      };
    } else {
      ticket = keepMark(ticket, was);
    }
    return counted(listing, [...others, ticket].sort(byCreated));
  }
  if (name === 'square-ready') {
    if (!listing.orders.some((t) => t.id === data?.order_id)) return listing;
    return { ...listing, orders: listing.orders.map((t) => (t.id === data.order_id ? { ...t, square_ready: data.square_ready } : t)) };
  }
  if (name === 'kitchen' && data.change === 'void-ack') {
    // A screen has seen the cancelled order: its card goes everywhere.
    const kept = listing.orders.filter((t) => !(t.id === data.order_id && t.kds_mark === 'VOID'));
    return kept.length === listing.orders.length ? listing : counted(listing, kept);
  }
  if (name === 'kitchen') {
    let touched = false;
    const orders = listing.orders.map((was) => {
      if (was.id !== data.order_id) return was;
      touched = true;
      const t = withStationParts(was, data);
      if (data.change === 'item') {
        const items = (t.items ?? []).map((i) => (i.id === data.item_id ? { ...i, kds_status: data.status } : i));
        return { ...t, items };
      }
      if (data.change === 'station') return applyStationChange(t, data);
      const marks = data.item_statuses ?? {};
      const items = (t.items ?? []).map((i) => ({ ...i, kds_status: marks[i.id]?.status === 'completed' ? 'completed' : 'active' }));
      const next = { ...t, kds_status: data.status, kds_updated_at: data.updated_at ?? null, items };
      // A bumped ticket is made: what was added to it is no longer news.
      if (data.status === 'completed' && next.kds_mark === 'ADDED') {
        delete next.kds_mark;
        delete next.kds_changed_lines;
        next.added_item_ids = [];
      }
      return next;
    });
    return touched ? counted(listing, orders) : listing;
  }
  return listing;
}

// The listing without the CHANGED mark of one ticket (it has been seen).
export function clearMark(listing, id) {
  if (!listing || !Array.isArray(listing.orders)) return listing;
  let touched = false;
  const orders = listing.orders.map((t) => {
    if (t.id !== id || t.kds_mark !== 'CHANGED') return t;
    touched = true;
    const { kds_mark: _m, kds_changed_lines: _l, kds_mark_at: _a, kds_before: _b, kds_removed: _r, ...rest } = t;
    return rest;
  });
  return touched ? { ...listing, orders } : listing;
}

// The event names the board reads; any other is left out.
export const EVENT_NAMES = new Set(['orders', 'order', 'kitchen', 'connection', 'board-settings', 'stations', 'square-ready']);

// One stream at a time; `names` are the events it hands on. Callbacks: onOpen(), onEvent(name, data) for every
// event the board reads, onAlive() for every byte that arrives (heartbeats
// included), onFail({status, reason, opened}) once per stream that cannot
// be opened or that ends; the caller decides when to start() again. A new
// start() after a drop asks for what was missed with Last-Event-ID.
export function createFeed({
  fetchImpl = globalThis.fetch?.bind(globalThis), url = EVENTS_URL, onOpen = () => {}, onEvent, onAlive = () => {}, onFail,
  timers = globalThis, names = EVENT_NAMES,
}) {
  let lastId = null;
  let current = null;
  const feed = { live: false };

  function handle(message) {
    if (message.comment !== undefined) return;
    if (message.id) lastId = message.id;
    let data;
    try {
      data = JSON.parse(message.data);
    } catch {
      return;
    }
    if (names.has(message.event)) onEvent(message.event, data);
  }

  async function run(me) {
    let opened = false;
    let silence = null;
    const quiet = () => {
      timers.clearTimeout(silence);
      silence = timers.setTimeout(() => me.controller.abort(), SILENCE_MS);
    };
    const end = (failure) => {
      timers.clearTimeout(silence);
      if (current !== me) return;
      current = null;
      feed.live = false;
      onFail({ ...failure, opened });
    };
    try {
      const headers = { Accept: 'text/event-stream' };
      if (lastId) headers['Last-Event-ID'] = lastId;
      quiet();
      const response = await fetchImpl(url, { headers, cache: 'no-store', signal: me.controller.signal });
      const type = response.headers?.get?.('Content-Type') ?? '';
      if (!response.ok || !type.startsWith('text/event-stream') || !response.body) {
        let reason = '';
        try {
          reason = (await response.text()).slice(0, 300);
        } catch {
          reason = '';
        }
        end({ status: response.status, reason });
        return;
      }
      if (current !== me) return;
      opened = true;
      feed.live = true;
      onOpen();
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      const parser = parseStream(handle);
      for (;;) {
        const { value, done } = await reader.read();
        if (current !== me) {
          reader.cancel().catch(() => {});
          return;
        }
        if (done) break;
        quiet();
        onAlive();
        try {
          parser.push(decoder.decode(value, { stream: true }));
        } catch (error) {
          // The board's own fault while showing an event: thrown on its own
          // (so it is reported as any page error is) and the stream kept,
          // since the next event or whole list puts the board right.
          timers.setTimeout(() => { throw error; }, 0);
        }
      }
      end({ status: 0, reason: 'the stream ended' });
    } catch (error) {
      end({ status: 0, reason: String(error?.message ?? error) });
    }
  }

  feed.start = () => {
    if (current) return feed;
    if (typeof fetchImpl !== 'function' || typeof TextDecoder !== 'function') {
      timers.setTimeout(() => onFail({ status: 0, reason: 'no streams in this browser', opened: false }), 0);
      return feed;
    }
    current = { controller: new AbortController() };
    run(current);
    return feed;
  };
  // The caller's listing came from elsewhere (a poll): the next stream starts
  // from a whole list rather than from what it missed.
  feed.forget = () => {
    lastId = null;
  };
  // The board missed an event: a new stream, from a whole list.
  feed.restart = () => {
    feed.forget();
    feed.stop();
    feed.start();
  };
  feed.stop = () => {
    const was = current;
    current = null;
    feed.live = false;
    was?.controller.abort();
  };
  return feed;
}
