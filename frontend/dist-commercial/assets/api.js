// The one module that talks to the service. Every call resolves with the
// reply's JSON object ({ok: true, ...}) or throws an ApiError that says what
// failed: no connection, no answer in time, or an HTTP status with the
// service's detail text. A screen the kitchen PC has not paired yet gets a
// PairingRequiredError; what to show for it is the page's choice.
import { detailText } from './problems.js';

export class ApiError extends Error {
  constructor(kind, { status = 0, detail = '', body = null, retryAfter = null } = {}) {
    super(detail || kind);
    this.name = 'ApiError';
    this.kind = kind; // 'network' | 'timeout' | 'http'
    this.status = status;
    this.detail = detail;
    this.body = body; // the reply's JSON, where it had one
    this.retryAfter = retryAfter; // seconds, from a refusal's Retry-After
  }
}

// The service refused this screen until it is paired (401 with
// pairing_required). Still an ApiError, so a caller that only shows failures
// shows this one as any other.
export class PairingRequiredError extends ApiError {
  constructor({ detail = '', body = null } = {}) {
    super('http', { status: 401, detail, body });
    this.name = 'PairingRequiredError';
  }
}

const LISTING_TIMEOUT_MS = 45_000; // the service may wait 2 × 20 s for Square
const ACTION_TIMEOUT_MS = 15_000;

async function readBody(response) {
  const raw = await response.text();
  try {
    return { json: JSON.parse(raw), raw };
  } catch {
    return { json: null, raw };
  }
}

const failed = (error, status = 0) =>
  new ApiError(error?.name === 'TimeoutError' ? 'timeout' : 'network', { status, detail: String(error?.message ?? '') });

// The time limit is a timer of our own, cleared as soon as the reply is
// read: AbortSignal.timeout would keep one alive per request for its whole
// span, a pile-up on a board that polls every 3 s.
async function send(url, init, timeoutMs) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new DOMException('The service did not answer in time.', 'TimeoutError')), timeoutMs);
  try {
    let response;
    try {
      response = await fetch(url, { ...init, signal: controller.signal });
    } catch (error) {
      throw failed(error);
    }
    try {
      return { response, ...(await readBody(response)) };
    } catch (error) {
      throw failed(error, response.status);
    }
  } finally {
    clearTimeout(timer);
  }
}

// document: the member a reply that is a document rather than an answer
// ({ok: true, ...}) must have, as an array; or a test of the reply.
async function call(method, path, { query, body, timeoutMs = ACTION_TIMEOUT_MS, document = null } = {}) {
  const url = query ? `${path}?${new URLSearchParams(query)}` : path;
  const init = { method, cache: 'no-store', headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const { response, json, raw } = await send(url, init, timeoutMs);
  if (!response.ok) {
    const detail = json && 'detail' in json ? detailText(json.detail) : raw.trim();
    // A screen on the network that the kitchen PC has not paired yet.
    if (response.status === 401 && json?.pairing_required === true) throw new PairingRequiredError({ detail: detail || response.statusText, body: json });
    const wait = Number.parseInt(response.headers?.get?.('Retry-After') ?? '', 10);
    throw new ApiError('http', { status: response.status, detail: detail || response.statusText, body: json, retryAfter: Number.isFinite(wait) && wait >= 0 ? wait : null });
  }
  // The catch-all answers unknown API paths with 200 {"detail": "Not Found"}.
  if (typeof document === 'function' ? document(json) : document !== null && Array.isArray(json?.[document])) return json;
  if (!json || json.ok !== true) {
    const detail = json && 'detail' in json ? detailText(json.detail) : 'The service gave an unexpected reply.';
    throw new ApiError('http', { status: 404, detail });
  }
  return json;
}

const post = (path, body) => call('POST', path, { body });
const hasReadyMinutes = (json) => Number.isInteger(json?.ready_minutes);

// A reply that is text rather than JSON (a CSV file): its text, or the same
// ApiErrors as call(). The catch-all's 200 JSON "Not Found" is a 404 here too.
async function callText(path, { query, timeoutMs = ACTION_TIMEOUT_MS } = {}) {
  const url = query ? `${path}?${new URLSearchParams(query)}` : path;
  const { response, json, raw } = await send(url, { method: 'GET', cache: 'no-store', headers: { Accept: 'text/csv' } }, timeoutMs);
  if (response.status === 401 && json?.pairing_required === true) throw new PairingRequiredError({ detail: detailText(json.detail), body: json });
  if (!response.ok || (json && typeof json === 'object' && 'detail' in json)) {
    const detail = json && 'detail' in json ? detailText(json.detail) : raw.trim();
    throw new ApiError('http', { status: response.ok ? 404 : response.status, detail: detail || response.statusText, body: json });
  }
  return raw;
}

export const api = {
  orders: ({ first = 100 } = {}) => call('GET', '/kds/orders', { query: { first, include_completed: 'true' }, timeoutMs: LISTING_TIMEOUT_MS }),
  complete: (orderId) => post('/kds/complete', { order_id: orderId }),
  recall: (orderId) => post('/kds/recall', { order_id: orderId }),
  squareReadyRetry: (orderId) => post('/kds/square-ready/retry', { order_id: orderId }),
  handoff: (orderId) => post('/kds/handoff', { order_id: orderId }),
  pickup: () => call('GET', '/kds/pickup', { document: 'preparing', timeoutMs: LISTING_TIMEOUT_MS }),
  pickupSettings: () => call('GET', '/kds/pickup-settings', { document: hasReadyMinutes }),
  savePickupSettings: (settings) => call('PUT', '/kds/pickup-settings', { body: settings, document: hasReadyMinutes }),
  setStatus: (orderId, status) => post('/kds/status', { order_id: orderId, status }),
  setItemStatus: (orderId, itemId, status) => post('/kds/item-status', { order_id: orderId, item_id: itemId, status }),
  voidAck: (orderId) => post('/kds/void-ack', { order_id: orderId }),
  stationDone: (orderId, stationId, status) => post('/kds/station-done', { order_id: orderId, station_id: stationId, status }),
  stations: () => call('GET', '/kds/stations', { document: 'stations' }),
  saveStations: (doc) => call('PUT', '/kds/stations', { body: doc, document: 'stations' }),
  previewStations: (doc) => post('/kds/stations/preview', doc),
  catalogCategories: () => call('GET', '/kds/catalog/categories', { document: 'categories', timeoutMs: LISTING_TIMEOUT_MS }),
  settings: () => call('GET', '/kds-settings'),
  saveSettings: (settings) => call('PUT', '/kds-settings', { body: settings }),
  boardSettings: () => call('GET', '/kds/board-settings'),
  saveBoardSettings: (settings) => call('PUT', '/kds/board-settings', { body: settings }),
  connection: () => call('GET', '/square/connection'),
  locations: () => call('GET', '/square/locations', { timeoutMs: LISTING_TIMEOUT_MS }),
  chooseLocation: (locationId) => call('POST', '/square/location', { query: { location_id: locationId }, timeoutMs: LISTING_TIMEOUT_MS }),
  disconnect: () => call('POST', '/square/disconnect'),
  posConfig: () => call('GET', '/square/pos-config'),
  setup: () => call('GET', '/kds/setup'),
  pairingStatus: () => call('GET', '/pairing/status'),
  pair: (code, name, role = 'kitchen') => post('/pairing/pair', { code, name, role }),
  pairingCode: () => call('GET', '/pairing/code'),
  pairingAddresses: () => call('GET', '/pairing/addresses'),
  newPairingCode: () => call('POST', '/pairing/code'),
  pairedDevices: () => call('GET', '/pairing/devices'),
  unpair: (id) => call('DELETE', `/pairing/devices/${encodeURIComponent(id)}`),
  reportsLive: () => call('GET', '/kds/reports/live'),
  // query: {from, to, group[, location]}; tickets: {from, to[, location]}.
  reportsSummary: (query) => call('GET', '/kds/reports/summary', { query, timeoutMs: LISTING_TIMEOUT_MS }),
  reportsTickets: (query) => callText('/kds/reports/tickets.csv', { query, timeoutMs: LISTING_TIMEOUT_MS }),
};
