// The display settings (brand, title, two colours) as the page's theme. The
// brand colours are used with black or white text, whichever reads better,
// and are shaded just enough to keep 7:1 where neither does.
import { parseHex, readablePair } from './color.js';

export const DEFAULT_SETTINGS = Object.freeze({
  brand: 'KDS',
  title: 'KITCHEN DISPLAY',
  primary_color: '#FF2EA6',
  accent_color: '#111118',
});

// A settings reply (or nothing) to four usable values.
export function normalizeSettings(reply) {
  const pick = (key) => (typeof reply?.[key] === 'string' ? reply[key] : DEFAULT_SETTINGS[key]);
  const color = (key) => (parseHex(reply?.[key]) ? reply[key].toUpperCase() : DEFAULT_SETTINGS[key]);
  return { brand: pick('brand'), title: pick('title'), primary_color: color('primary_color'), accent_color: color('accent_color') };
}

// The CSS custom properties for a set of settings. Pure.
export function themeVariables(settings) {
  const s = normalizeSettings(settings);
  const primary = readablePair(s.primary_color);
  const accent = readablePair(s.accent_color);
  return {
    '--brand': primary.background,
    '--brand-text': primary.text,
    '--header': accent.background,
    '--header-text': accent.text,
    // The raw brand colour for lines and outlines that carry no text.
    '--brand-line': s.primary_color,
  };
}

export function applyTheme(settings, root = document.documentElement) {
  for (const [name, value] of Object.entries(themeVariables(settings))) {
    if (root.style.getPropertyValue(name) !== value) root.style.setProperty(name, value);
  }
}
