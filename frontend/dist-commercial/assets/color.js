// Colour arithmetic for a kitchen screen: WCAG contrast ratios, and the text
// colour (black or white) that reads best on a brand colour. Pure functions.

export const MIN_CONTRAST = 7;

const HEX = /^#([0-9a-fA-F]{6})$/;

// '#RRGGBB' (either case) to {r, g, b} in 0..255; null for anything else.
export function parseHex(text) {
  const match = HEX.exec(String(text ?? '').trim());
  if (!match) return null;
  const n = Number.parseInt(match[1], 16);
  return { r: (n >> 16) & 255, g: (n >> 8) & 255, b: n & 255 };
}

export function toHex({ r, g, b }) {
  const part = (v) => Math.round(Math.min(255, Math.max(0, v))).toString(16).padStart(2, '0');
  return `#${part(r)}${part(g)}${part(b)}`.toUpperCase();
}

// 'rgb(1, 2, 3)' / 'rgba(1, 2, 3, 0.5)' as the browser reports computed colours.
export function parseCssColor(text) {
  const hex = parseHex(text);
  if (hex) return { ...hex, a: 1 };
  const match = /^rgba?\(\s*([\d.]+)[ ,]+([\d.]+)[ ,]+([\d.]+)(?:\s*[,/]\s*([\d.]+%?))?\s*\)$/.exec(String(text).trim());
  if (!match) return null;
  let a = 1;
  if (match[4] !== undefined) a = match[4].endsWith('%') ? Number.parseFloat(match[4]) / 100 : Number(match[4]);
  return { r: Number(match[1]), g: Number(match[2]), b: Number(match[3]), a };
}

function channel(v) {
  const s = v / 255;
  return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

export function relativeLuminance({ r, g, b }) {
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

// WCAG 2 contrast ratio of two colours (objects or '#RRGGBB'), 1..21.
export function contrastRatio(a, b) {
  const ca = typeof a === 'string' ? parseHex(a) : a;
  const cb = typeof b === 'string' ? parseHex(b) : b;
  if (!ca || !cb) return 1;
  const la = relativeLuminance(ca);
  const lb = relativeLuminance(cb);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// Black or white, whichever gives the higher contrast on the background.
export function bestTextColor(background) {
  const black = contrastRatio(background, '#000000');
  const white = contrastRatio(background, '#FFFFFF');
  return black >= white ? { text: '#000000', ratio: black } : { text: '#FFFFFF', ratio: white };
}

function mix(from, to, t) {
  return { r: from.r + (to.r - from.r) * t, g: from.g + (to.g - from.g) * t, b: from.b + (to.b - from.b) * t };
}

// The background to use for text on a brand colour, and that text colour.
// Black or white is picked by contrast; when neither reaches `min` (the
// default pink gives black 6.4:1), the colour is moved towards white (for
// black text) or black (for white text) just far enough, so the hue stays
// recognisable while the text stays legible from across a kitchen.
export function readablePair(background, min = MIN_CONTRAST) {
  const base = parseHex(background) ?? parseHex('#111118');
  const { text, ratio } = bestTextColor(base);
  if (ratio >= min) return { background: toHex(base), text, ratio, adjusted: false };
  const target = text === '#000000' ? { r: 255, g: 255, b: 255 } : { r: 0, g: 0, b: 0 };
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 24; i += 1) {
    const mid = (lo + hi) / 2;
    if (contrastRatio(toHex(mix(base, target, mid)), text) >= min) hi = mid;
    else lo = mid;
  }
  // Rounding to whole channels can land just below the bound: step on.
  let t = hi;
  let hex = toHex(mix(base, target, t));
  while (contrastRatio(hex, text) < min && t < 1) {
    t = Math.min(1, t + 0.01);
    hex = toHex(mix(base, target, t));
  }
  return { background: hex, text, ratio: contrastRatio(hex, text), adjusted: true };
}

export function formatRatio(ratio) {
  return `${(Math.floor(ratio * 10) / 10).toFixed(1)}:1`;
}
