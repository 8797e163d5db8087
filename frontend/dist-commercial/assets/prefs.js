// Board options kept in this browser (each screen its own): timer thresholds,
// the lead time of scheduled orders, sound, and the station filter. parsePrefs is pure; load/save take the
// storage so tests can pass their own.
import { ALL, DEFAULT_LEAD_MINUTES, FULFILMENT_LABELS } from './tickets.js';

export const PREFS_KEY = 'mirevo.board';
export const DEFAULT_PREFS = Object.freeze({ warnMinutes: 5, lateMinutes: 10, leadMinutes: DEFAULT_LEAD_MINUTES, sound: true, volume: 0.8, filter: ALL });
export const MINUTES_RANGE = Object.freeze({ min: 1, max: 240 });

function minutes(value, fallback) {
  const n = Number(value);
  return Number.isInteger(n) && n >= MINUTES_RANGE.min && n <= MINUTES_RANGE.max ? n : fallback;
}

// Anything (stored text, a form's values) to valid prefs; each field falls
// back to its default by itself, and late is always after warn.
export function normalizePrefs(raw) {
  const value = raw && typeof raw === 'object' ? raw : {};
  let warnMinutes = minutes(value.warnMinutes, DEFAULT_PREFS.warnMinutes);
  let lateMinutes = minutes(value.lateMinutes, DEFAULT_PREFS.lateMinutes);
  if (lateMinutes <= warnMinutes) {
    warnMinutes = DEFAULT_PREFS.warnMinutes;
    lateMinutes = DEFAULT_PREFS.lateMinutes;
  }
  const volume = Number(value.volume);
  const lead = Number(value.leadMinutes);
  return {
    warnMinutes,
    lateMinutes,
    leadMinutes: Number.isInteger(lead) && lead >= 0 && lead <= MINUTES_RANGE.max ? lead : DEFAULT_PREFS.leadMinutes,
    sound: typeof value.sound === 'boolean' ? value.sound : DEFAULT_PREFS.sound,
    volume: Number.isFinite(volume) && volume >= 0 && volume <= 1 ? volume : DEFAULT_PREFS.volume,
    filter: [ALL, ...FULFILMENT_LABELS].includes(value.filter) ? value.filter : DEFAULT_PREFS.filter,
  };
}

export function parsePrefs(text) {
  try {
    return normalizePrefs(JSON.parse(text ?? 'null'));
  } catch {
    return normalizePrefs(null);
  }
}

// A warn/late pair as typed on the settings page: the problem in words, or ''.
export function thresholdProblem(warn, late) {
  const { min, max } = MINUTES_RANGE;
  const ok = (n) => Number.isInteger(n) && n >= min && n <= max;
  if (!ok(warn) || !ok(late)) return `Minutes must be whole numbers from ${min} to ${max}.`;
  if (late <= warn) return 'The late time must be after the warning time.';
  return '';
}

// The browser's localStorage, or null where it may not be used.
export function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function loadPrefs(store = storage()) {
  try {
    return parsePrefs(store?.getItem(PREFS_KEY));
  } catch {
    return normalizePrefs(null);
  }
}

export function savePrefs(prefs, store = storage()) {
  const value = normalizePrefs(prefs);
  try {
    store?.setItem(PREFS_KEY, JSON.stringify(value));
  } catch {
    // Private mode or a full quota: the options hold for this page only.
  }
  return value;
}

// The station this screen works as (stations.js: a station's id, 'expo',
// or none for the whole board), kept beside the other options under a key
// of its own.
export const STATION_KEY = 'mirevo.station';

export function loadStation(store = storage()) {
  try {
    return store?.getItem(STATION_KEY) ?? null;
  } catch {
    return null;
  }
}

export function saveStation(station, store = storage()) {
  try {
    if (station) store?.setItem(STATION_KEY, station);
    else store?.removeItem(STATION_KEY);
  } catch {
    // Private mode or a full quota: the choice holds for this page only.
  }
}
