// The kitchen's changes on their way to the service, oldest first. A change
// waits here until the service has answered it; one made while the service
// cannot be reached stays (kept in the browser, so a reload keeps it too)
// and goes out, in order, once the service answers again. Pure but for
// load/save, which take the storage so tests can pass their own.

import { storage } from './prefs.js';

export const PENDING_KEY = 'mirevo.pending';
const KINDS = new Set(['complete', 'status', 'recall', 'item', 'station']);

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

// Changes read back from storage: anything malformed is left out.
export function parseQueue(text) {
  let value;
  try {
    value = JSON.parse(text ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.filter((c) => c && typeof c === 'object' && KINDS.has(c.kind) && typeof c.order_id === 'string' && c.order_id !== ''
    && Number.isInteger(c.seq) && (c.kind !== 'item' || typeof c.item_id === 'string')
    && (c.kind !== 'station' || typeof c.station_id === 'string'));
}

// The next sequence number after every change kept.
export function nextSeq(queue) {
  return queue.reduce((n, c) => Math.max(n, c.seq), 0) + 1;
}

export function loadQueue(store = storage()) {
  try {
    return parseQueue(store?.getItem(PENDING_KEY));
  } catch {
    return [];
  }
}

export function saveQueue(queue, store = storage()) {
  try {
    if (queue.length === 0) store?.removeItem(PENDING_KEY);
    else store?.setItem(PENDING_KEY, JSON.stringify(queue));
  } catch {
    // Private mode or a full quota: the changes wait in this page only.
  }
}
