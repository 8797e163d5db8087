// How large a screen's ticket type is. Each screen has a size setting
// (Compact, Normal, Large, Extra large) and may have a viewing distance.
// Without a distance the size setting alone decides, from the Normal sizes
// below. With one, the item, modifier and note text get a cap height of at
// least 16 minutes of arc at that distance on the screen's physical size
// (the smallest text a cook can read at a glance), the allergy text at
// least the item size, and the size setting scales up from there; it never
// goes below that floor. The choice is kept in this browser, each screen
// its own, and may be made by the address (/kds?size=large&distance=2).
// Everything but applyTypeScale, askDiagonal and the storage is pure.
import { h } from './dom.js';
import { storage } from './prefs.js';

export const SCREEN_KEY = 'mirevo.screen';
export const SIZE_FACTORS = Object.freeze({ compact: 0.85, normal: 1, large: 1.2, xlarge: 1.45 });
export const SIZE_NAMES = Object.freeze({ compact: 'Compact', normal: 'Normal', large: 'Large', xlarge: 'Extra large' });
export const DISTANCES = Object.freeze([1, 2, 3]);
export const MIN_ARC_MINUTES = 16;
export const DIAGONAL_RANGE = Object.freeze({ min: 5, max: 100 });
// The cap height of the board's sans-serif over its font size, where the
// browser cannot measure its own font.
export const CAP_RATIO = 0.72;

// Normal with no distance, in CSS px: a 10-inch tablet read at arm's length
// (the small text's cap height is 16' of arc at 0.5 m there). The column is
// the narrowest a ticket gets: twelve characters of item text and more.
export const NORMAL_TYPE = Object.freeze({ name: 30, timer: 30, item: 22, small: 20, label: 20, done: 24, column: 260 });

const isSize = (v) => Object.hasOwn(SIZE_FACTORS, v);
const distanceOf = (v) => (DISTANCES.includes(Number(v)) ? Number(v) : null);
const diagonalOf = (v) => {
  const n = Number(v);
  return Number.isFinite(n) && n >= DIAGONAL_RANGE.min && n <= DIAGONAL_RANGE.max ? n : null;
};

// Anything stored or typed to {size, distance, diagonal}: each falls back
// by itself (Normal, no distance, the diagonal not asked yet).
export function normalizeScreen(raw) {
  const value = raw && typeof raw === 'object' ? raw : {};
  return { size: isSize(value.size) ? value.size : 'normal', distance: distanceOf(value.distance), diagonal: diagonalOf(value.diagonal) };
}

// The screen's choice with the address's ?size= and ?distance= over the
// stored one; fromAddress says whether to keep it as if chosen. A value the
// address gets wrong is ignored, and 'none' clears the distance.
export function screenChoice(search, stored) {
  const params = new URLSearchParams(search ?? '');
  const choice = normalizeScreen(stored);
  let fromAddress = false;
  const size = params.get('size')?.trim().toLowerCase();
  if (size !== undefined && isSize(size)) {
    choice.size = size;
    fromAddress = true;
  }
  const distance = params.get('distance')?.trim().toLowerCase().replace(/\s*m$/, '');
  if (distance !== undefined && (distanceOf(distance) !== null || distance === 'none')) {
    choice.distance = distanceOf(distance);
    fromAddress = true;
  }
  return { choice, fromAddress };
}

// The diagonal to assume until the screen's own is given: 24 inches for a
// screen more than 1600 px on its long side, 10 (a tablet) otherwise.
export function defaultDiagonal({ width, height }) {
  return Math.max(width, height) > 1600 ? 24 : 10;
}

// Millimetres per CSS px of a screen of this diagonal and size in CSS px.
export function pixelPitch(diagonalInches, { width, height }) {
  return (diagonalInches * 25.4) / Math.hypot(width, height);
}

// The least cap height, in mm, that subtends `arcMinutes` at `metres`.
export function capHeightMm(metres, arcMinutes = MIN_ARC_MINUTES) {
  return 2000 * metres * Math.tan((arcMinutes / 60 / 2) * (Math.PI / 180));
}

// The font size, in whole CSS px, whose cap height reaches that at this distance.
export function distanceFloor({ distance, diagonal, screen, capRatio = CAP_RATIO }) {
  if (!distance) return 0;
  const pitch = pixelPitch(diagonal ?? defaultDiagonal(screen), screen);
  return Math.ceil(capHeightMm(distance) / pitch / capRatio);
}

// The card's type sizes in CSS px for a choice on a screen ({width, height}
// in CSS px). Without a distance: Normal times the size factor. With one,
// the item, small and allergy text start at the floor, scaled up from there
// and never below it; name and timer are never smaller than the items. The
// labels, the continued header and Done keep their Normal sizes times the
// factor: colour says what they say, and Done is read by the hand on it.
export function typeSizes({ size = 'normal', distance = null, diagonal = null } = {}, screen, capRatio = CAP_RATIO) {
  const factor = SIZE_FACTORS[size] ?? 1;
  const floor = distanceFloor({ distance, diagonal, screen, capRatio });
  const unit = Math.max(NORMAL_TYPE.item, floor) * factor;
  const times = (base) => Math.round(base * factor);
  const item = Math.max(Math.round(unit), floor);
  return {
    name: Math.max(times(NORMAL_TYPE.name), item),
    timer: Math.max(times(NORMAL_TYPE.timer), item),
    item,
    small: Math.max(Math.round((NORMAL_TYPE.small / NORMAL_TYPE.item) * unit), floor),
    alert: item,
    label: times(NORMAL_TYPE.label),
    done: times(NORMAL_TYPE.done),
    // Columns widen more slowly than the type, holding twelve characters of
    // item text; for a distance, eight item widths (long words may break),
    // so that a tablet keeps two columns at 2 m.
    column: Math.max(Math.round(NORMAL_TYPE.column * Math.sqrt(factor)), distance ? 8 * item : 0),
  };
}

// The sizes as the stylesheet's variables (app.css, the type scale block).
export function typeVariables(sizes) {
  return Object.fromEntries(Object.entries(sizes).map(([k, v]) => [`--t-${k}`, `${v}px`]));
}

export function loadScreen(store = storage()) {
  try {
    return normalizeScreen(JSON.parse(store?.getItem(SCREEN_KEY) ?? 'null'));
  } catch {
    return normalizeScreen(null);
  }
}

export function saveScreen(choice, store = storage()) {
  const value = normalizeScreen(choice);
  try {
    store?.setItem(SCREEN_KEY, JSON.stringify(value));
  } catch {
    // Private mode or a full quota: the choice holds for this page only.
  }
  return value;
}

// The cap height of the page's own font over its size, or CAP_RATIO.
export function measuredCapRatio(doc = document) {
  try {
    const ctx = doc.createElement('canvas').getContext('2d');
    ctx.font = `700 100px ${getComputedStyle(doc.body).fontFamily}`;
    const ratio = ctx.measureText('H').actualBoundingBoxAscent / 100;
    return ratio > 0.5 && ratio < 0.9 ? ratio : CAP_RATIO;
  } catch {
    return CAP_RATIO;
  }
}

// The whole screen's size in CSS px.
function screenOf(doc) {
  const win = doc.defaultView;
  return { width: win.screen.width || win.innerWidth, height: win.screen.height || win.innerHeight };
}

// Sets this screen's type sizes on the page; gives them.
export function applyTypeScale(choice, doc = document) {
  const sizes = typeSizes(choice, screenOf(doc), measuredCapRatio(doc));
  for (const [name, value] of Object.entries(typeVariables(sizes))) doc.documentElement.style.setProperty(name, value);
  doc.documentElement.dataset.size = choice.size;
  if (choice.distance) doc.documentElement.dataset.distance = String(choice.distance);
  return sizes;
}

// A screen given a distance asks its diagonal once, the usual one for its
// pixels filled in; what it is given is kept, and onAnswer(choice) hears it.
// Nothing is asked without a distance or once a diagonal is kept.
export function askDiagonal(choice, { onAnswer, doc = document }) {
  if (!choice.distance || choice.diagonal) return null;
  const usual = defaultDiagonal(screenOf(doc));
  const input = h('input', {
    type: 'number', name: 'diagonal', min: String(DIAGONAL_RANGE.min), max: String(DIAGONAL_RANGE.max), step: '0.1', inputmode: 'decimal', value: String(usual),
  });
  const el = h('div', { class: 'overlay', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Screen size' });
  const answer = (event) => {
    event.preventDefault();
    const kept = saveScreen({ ...choice, diagonal: diagonalOf(input.value) ?? usual });
    el.remove();
    onAnswer(kept);
  };
  el.append(h('form', { class: 'dialog settings-form', onsubmit: answer },
    h('h2', {}, 'How big is this screen?'),
    h('p', {}, `Its tickets are sized for reading at ${choice.distance} m, which needs the screen's size: ${usual} inches is usual for one like it.`),
    h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'Diagonal (inches)'), input),
    h('button', { type: 'submit', class: 'btn btn-primary' }, 'Use this size')));
  doc.body.append(el);
  input.focus();
  return el;
}
