// The kitchen's changes on their way to the service, oldest first. A change
// waits here until the service has answered it; one made while the service
// cannot be reached stays (kept in the browser, so a reload keeps it too)
// and goes out, in order, once the service answers again. Pure but for
// load/save, which take the storage so tests can pass their own.

import { storage } from './prefs.js';

export const PENDING_KEY = 'mirevo.pending';
export const UNDO_KEY = 'mirevo.undo';
export const VOIDS_KEY = 'mirevo.voids';
const KINDS = new Set(['complete', 'status', 'recall', 'item', 'station', 'void-ack']);

// change: {seq, kind, order_id, status?, item_id?, station_id?, name, what}
export function addChange(queue, change) {
  return [...queue, change];
}

export function dropChange(queue, seq) {
  return queue.filter((c) => c.seq !== seq);
}

// The change to send now: the oldest one not already on its way.
export function nextChange(queue, sending) {
  return sending === null ? (queue[0] ?? null) : null;
}

// A list kept in storage, read back: [] for text that is no JSON list.
function storedList(text) {
  let value;
  try {
    value = JSON.parse(text ?? '[]');
  } catch {
    return [];
  }
  return Array.isArray(value) ? value : [];
}

// A list read from storage by `key` (parse makes it safe), or [] where the
// storage cannot be read; kept again, an empty list leaves nothing behind.
function loadList(key, parse, store) {
  try {
    return parse(store?.getItem(key));
  } catch {
    return [];
  }
}

function saveList(key, list, store) {
  try {
    if (list.length === 0) store?.removeItem(key);
    else store?.setItem(key, JSON.stringify(list));
  } catch {
    // Private mode or a full quota: the list lasts as long as this page.
  }
}

// Changes read back from storage: anything malformed is left out.
export function parseQueue(text) {
  return storedList(text).filter((c) => c && typeof c === 'object' && KINDS.has(c.kind) && typeof c.order_id === 'string' && c.order_id !== ''
    && Number.isInteger(c.seq) && (c.kind !== 'item' || typeof c.item_id === 'string')
    && (c.kind !== 'station' || typeof c.station_id === 'string'));
}

// The next sequence number after every change kept.
export function nextSeq(queue) {
  return queue.reduce((n, c) => Math.max(n, c.seq), 0) + 1;
}

// The changes wait in the browser, so a reload keeps them.
export const loadQueue = (store = storage()) => loadList(PENDING_KEY, parseQueue, store);
export const saveQueue = (queue, store = storage()) => saveList(PENDING_KEY, queue, store);

// This screen's undo stack read back from storage, newest last, at most
// `depth` of them: anything malformed is left out.
export function parseBumps(text, depth) {
  const kept = storedList(text).filter((b) => b && typeof b === 'object' && typeof b.id === 'string' && b.id !== '' && typeof b.name === 'string'
    && (b.station === undefined || typeof b.station === 'string'));
  return kept.map((b) => (b.station === undefined ? { id: b.id, name: b.name } : { id: b.id, name: b.name, station: b.station })).slice(-depth);
}

// The undo stack is kept too: a reload loses none of its levels.
export const loadBumps = (depth, store = storage()) => loadList(UNDO_KEY, (text) => parseBumps(text, depth), store);
export const saveBumps = (bumps, store = storage()) => saveList(UNDO_KEY, bumps, store);

// The cancelled orders' cards this screen still shows, read back from
// storage: no listing holds a cancelled order, so a reload would lose them
// before anyone saw them. Only VOID cards first kept less than `keepMs` ago
// (by the wall clock: `void_kept_at`), at most `most`; anything malformed is
// left out. Their marks are timed on this page's clock (`pageNow`).
export function parseVoids(text, now, pageNow = 0, keepMs = 12 * 3600_000, most = 50) {
  return storedList(text).filter((t) => t && typeof t === 'object' && typeof t.id === 'string' && t.id !== ''
    && t.kds_mark === 'VOID' && Number.isFinite(t.void_kept_at) && now - t.void_kept_at < keepMs
    && Array.isArray(t.items)).slice(-most).map((t) => ({ ...t, kds_mark_at: pageNow - (now - t.void_kept_at) }));
}

export const loadVoids = (now = Date.now(), store = storage(), pageNow = globalThis.performance?.now() ?? 0) =>
  loadList(VOIDS_KEY, (text) => parseVoids(text, now, pageNow), store);

// Keeps the listing's VOID cards, each with the time it was first kept.
export function saveVoids(tickets, store = storage(), now = Date.now()) {
  const kept = new Map(loadList(VOIDS_KEY, (text) => storedList(text), store)
    .filter((t) => t && typeof t.id === 'string' && Number.isFinite(t.void_kept_at)).map((t) => [t.id, t.void_kept_at]));
  const voids = tickets.filter((t) => t.kds_mark === 'VOID').map((t) => ({ ...t, void_kept_at: kept.get(t.id) ?? t.void_kept_at ?? now }));
  saveList(VOIDS_KEY, voids, store);
}
