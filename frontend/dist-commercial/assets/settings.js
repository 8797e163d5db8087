// /settings: the display's brand, title and colours with a live preview and
// its contrast, and the board's timer thresholds and scheduled-order lead
// time, both kept by the service for every screen; and this screen's own
// sound options, kept in the browser.
import { api } from './api.js';
import { h, setText } from './dom.js';
import { bestTextColor, formatRatio, MIN_CONTRAST, parseHex, readablePair } from './color.js';
import { mountFrame, mountNotice } from './page-frame.js';
import { applyTheme, normalizeSettings, themeVariables } from './theme.js';
import { loadPrefs, loadStation, savePrefs, saveStation } from './prefs.js';
import { stationPicker, stationsCard } from './settings-stations.js';
import { createChime } from './chime.js';
import { mountPairingSettings } from './pairing.js';
import { pickupCard } from './settings-pickup.js';
import { defaultDiagonal, DIAGONAL_RANGE, DISTANCES, loadScreen, saveScreen, SIZE_NAMES } from './screen-size.js';

// The contrast of text on a colour, in words. Pure.
export function contrastWords(hex) {
  const color = parseHex(hex);
  if (!color) return 'Not a colour: use # and six hexadecimal digits.';
  const best = bestTextColor(hex);
  const name = best.text === '#000000' ? 'Black' : 'White';
  const base = `${name} text on ${hex.toUpperCase()}: ${formatRatio(best.ratio)}`;
  if (best.ratio >= MIN_CONTRAST) return `${base}, meets ${MIN_CONTRAST}:1.`;
  const pair = readablePair(hex);
  return `${base}, below ${MIN_CONTRAST}:1: the board shows it as ${pair.background} (${formatRatio(pair.ratio)}).`;
}

function colourField(label, name) {
  const picker = h('input', { type: 'color', class: 'color-picker', 'aria-label': `${label} picker` });
  const text = h('input', { type: 'text', name, class: 'color-text', maxlength: '7', spellcheck: 'false', autocomplete: 'off' });
  const ratio = h('p', { class: 'ratio', 'data-ratio-for': name });
  const el = h('label', { class: 'field' }, h('span', { class: 'field-label' }, label), h('span', { class: 'color-row' }, picker, text), ratio);
  return { el, picker, text, ratio };
}

function textField(label, name) {
  const input = h('input', { type: 'text', name, autocomplete: 'off' });
  return { el: h('label', { class: 'field' }, h('span', { class: 'field-label' }, label), input), input };
}

// The board settings' members as the form names them.
const BOARD_FIELDS = { amber_minutes: 'Amber after', red_minutes: 'Red after', scheduled_lead_minutes: 'Scheduled orders\' lead time' };

// A refusal of the board settings in the form's words. Pure.
export function boardProblemText(error) {
  const detail = error?.detail;
  if (error?.status === 422 && Array.isArray(detail)) {
    return detail.map((d) => {
      const field = Array.isArray(d?.loc) ? d.loc.at(-1) : '';
      return `${BOARD_FIELDS[field] ?? field}: ${d?.msg ?? 'not accepted'}`;
    }).join('; ');
  }
  return typeof detail === 'string' && detail ? detail : error?.kind ?? 'unknown error';
}

// A typed number as sent: the whole number, else the text as typed, for the
// service to refuse in its own words.
function typed(input) {
  const text = input.value.trim();
  const n = Number(text);
  return text !== '' && Number.isFinite(n) ? n : text;
}

function numberField(label, name) {
  const input = h('input', { type: 'number', name, min: '1', max: '240', step: '1', inputmode: 'numeric' });
  return { el: h('label', { class: 'field field-narrow' }, h('span', { class: 'field-label' }, label), input), input };
}

// The display settings, kept by the service for every screen, with a live
// preview and the contrast of its colours.
function displayCard() {
  const brand = textField('Brand', 'brand');
  const title = textField('Title', 'title');
  const primary = colourField('Brand colour', 'primary_color');
  const accent = colourField('Header colour', 'accent_color');
  const previewBrand = h('span', { class: 'brand' });
  const previewTitle = h('span', { class: 'title' });
  const preview = h('div', { class: 'preview', 'aria-label': 'Preview' },
    h('div', { class: 'board-header preview-header' }, h('div', { class: 'head-brand' }, previewBrand, previewTitle)),
    h('div', { class: 'preview-body' }, h('span', { class: 'btn btn-bump preview-bump' }, 'Done')));
  const displayNotice = mountNotice();
  const saveDisplay = h('button', { type: 'submit', class: 'btn btn-primary' }, 'Save for all screens');
  const displayForm = h('form', { class: 'card settings-form', 'aria-label': 'Display settings', onsubmit: (e) => { e.preventDefault(); save(); } },
    h('h2', {}, 'Display (all screens)'), brand.el, title.el, primary.el, accent.el, preview, displayNotice.el, saveDisplay);

  function values() {
    return { brand: brand.input.value, title: title.input.value, primary_color: primary.text.value.trim(), accent_color: accent.text.value.trim() };
  }

  function fill(settings) {
    brand.input.value = settings.brand;
    title.input.value = settings.title;
    for (const [field, value] of [[primary, settings.primary_color], [accent, settings.accent_color]]) {
      field.text.value = value;
      field.picker.value = value.toLowerCase();
    }
    showPreview();
  }

  function showPreview() {
    const v = values();
    setText(previewBrand, v.brand.trim() || 'KDS');
    setText(previewTitle, v.title.trim() || 'KITCHEN DISPLAY');
    setText(primary.ratio, contrastWords(v.primary_color));
    setText(accent.ratio, contrastWords(v.accent_color));
    for (const [name, value] of Object.entries(themeVariables(normalizeSettings(v)))) preview.style.setProperty(name, value);
  }

  for (const field of [primary, accent]) {
    field.picker.addEventListener('input', () => { field.text.value = field.picker.value.toUpperCase(); showPreview(); });
    field.text.addEventListener('input', () => {
      if (parseHex(field.text.value)) field.picker.value = field.text.value.trim().toLowerCase();
      showPreview();
    });
  }
  brand.input.addEventListener('input', showPreview);
  title.input.addEventListener('input', showPreview);

  async function save() {
    const v = values();
    const bad = [['Brand colour', v.primary_color], ['Header colour', v.accent_color]].filter(([, c]) => !parseHex(c)).map(([n]) => n);
    if (bad.length) {
      displayNotice.show('error', `${bad.join(' and ')}: use # and six hexadecimal digits, such as #FF2EA6.`);
      return;
    }
    try {
      const saved = normalizeSettings(await api.saveSettings(v));
      fill(saved);
      applyTheme(saved);
      displayNotice.show('ok', 'Saved. Every board shows it within half a minute.');
    } catch (error) {
      displayNotice.show('error', `Not saved: ${error.detail || error.kind}`);
    }
  }

  function load() {
    fill(normalizeSettings(null));
    api.settings().then((reply) => fill(normalizeSettings(reply)), (error) => {
      displayNotice.show('error', `Could not load the display settings: ${error.detail || error.kind}`);
    });
  }
  return { el: displayForm, load };
}

// The timers, kept by the service: every screen colours a ticket at the
// same age. prefs: this screen's own, shown until the service's arrive.
function timersCard(prefs) {
  const warn = numberField('Amber after (minutes)', 'warn_minutes');
  const late = numberField('Red after (minutes)', 'late_minutes');
  const lead = numberField('Scheduled orders: on the board this many minutes before due, unless Square gives a prep time', 'lead_minutes');
  const timersNotice = mountNotice();
  const timersForm = h('form', { class: 'card settings-form', 'aria-label': 'Board timers', onsubmit: (e) => { e.preventDefault(); saveTimers(); } },
    h('h2', {}, 'Timers (all screens)'),
    h('p', {}, 'Kept by the kitchen service: every screen turns a ticket amber and red at the same age.'),
    h('div', { class: 'field-row' }, warn.el, late.el),
    lead.el,
    timersNotice.el, h('button', { type: 'submit', class: 'btn btn-primary' }, 'Save the timers for all screens'));
  warn.input.value = String(prefs.warnMinutes);
  late.input.value = String(prefs.lateMinutes);
  lead.input.value = String(prefs.leadMinutes);
  lead.input.min = '0';

  function fillTimers(b) {
    warn.input.value = String(b.amber_minutes);
    late.input.value = String(b.red_minutes);
    lead.input.value = String(b.scheduled_lead_minutes);
  }

  async function saveTimers() {
    const body = { amber_minutes: typed(warn.input), red_minutes: typed(late.input), scheduled_lead_minutes: typed(lead.input) };
    try {
      const saved = await api.saveBoardSettings(body);
      fillTimers(saved);
      timersNotice.show('ok', `Saved for every screen: amber after ${saved.amber_minutes} min, red after ${saved.red_minutes} min, scheduled orders on the board ${saved.scheduled_lead_minutes} min before due.`);
    } catch (error) {
      const detail = error.body?.detail ?? error.detail;
      timersNotice.show('error', `Not saved: ${boardProblemText({ kind: error.kind, status: error.status, detail })}`);
    }
  }

  function load() {
    api.boardSettings().then(fillTimers, (error) => {
      timersNotice.show('error', `Could not load the timers: ${error.detail || error.kind}`);
    });
  }
  return { el: timersForm, load };
}

// The screen's type scale: its size setting, the distance it is read from,
// and its diagonal (asked here once, the usual one for its pixels shown).
function sizeFields(current) {
  const size = h('select', { name: 'size' }, Object.entries(SIZE_NAMES).map(([value, name]) => h('option', { value }, name)));
  const distance = h('select', { name: 'distance' }, h('option', { value: '' }, 'Not set'), DISTANCES.map((m) => h('option', { value: String(m) }, `${m} m`)));
  const usual = defaultDiagonal({ width: screen.width || innerWidth, height: screen.height || innerHeight });
  const diagonal = h('input', { type: 'number', name: 'diagonal', min: String(DIAGONAL_RANGE.min), max: String(DIAGONAL_RANGE.max), step: '0.1', inputmode: 'decimal' });
  size.value = current.size;
  distance.value = current.distance ? String(current.distance) : '';
  diagonal.value = String(current.diagonal ?? usual);
  const el = h('div', { class: 'field-row' },
    h('label', { class: 'field field-narrow' }, h('span', { class: 'field-label' }, 'Ticket size'), size),
    h('label', { class: 'field field-narrow' }, h('span', { class: 'field-label' }, 'Viewing distance'), distance),
    h('label', { class: 'field field-narrow' }, h('span', { class: 'field-label' }, 'Screen diagonal (inches)'), diagonal));
  return { el, value: () => ({ size: size.value, distance: distance.value, diagonal: diagonal.value }) };
}

// This screen's own options, kept in this browser: the chime and its
// volume, the station it works as, and its ticket size.
function screenCard(prefs) {
  const sound = h('input', { type: 'checkbox', name: 'sound' });
  const volume = h('input', { type: 'range', name: 'volume', min: '0', max: '1', step: '0.05' });
  const chime = createChime({ getVolume: () => Number(volume.value), isMuted: () => !sound.checked });
  const test = h('button', { type: 'button', class: 'btn', onclick: () => { chime.unlock(); setTimeout(() => chime.test(), 50); } }, 'Play the chime');
  const boardNotice = mountNotice();
  const station = stationPicker(loadStation());
  const sizes = sizeFields(loadScreen());
  const boardForm = h('form', { class: 'card settings-form', 'aria-label': 'Board options', onsubmit: (e) => { e.preventDefault(); saveBoard(); } },
    h('h2', {}, 'This screen'),
    h('p', {}, 'Kept in this browser only: each kitchen screen has its own.'),
    h('label', { class: 'field field-check' }, sound, h('span', {}, 'New-order chime')),
    h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'Volume'), volume),
    station.el,
    sizes.el,
    h('p', {}, 'A viewing distance makes the item, modifier and note text large enough to read at it on a screen of this size; the ticket size scales from there.'),
    test, boardNotice.el, h('button', { type: 'submit', class: 'btn btn-primary' }, 'Save for this screen'));
  sound.checked = prefs.sound;
  volume.value = String(prefs.volume);

  function saveBoard() {
    const inches = Number(sizes.value().diagonal);
    if (!(inches >= DIAGONAL_RANGE.min && inches <= DIAGONAL_RANGE.max)) {
      boardNotice.show('error', `Not saved: the screen diagonal must be a number of inches from ${DIAGONAL_RANGE.min} to ${DIAGONAL_RANGE.max}.`);
      return;
    }
    savePrefs({ ...loadPrefs(), sound: sound.checked, volume: Number(volume.value) });
    saveStation(station.value());
    const kept = saveScreen(sizes.value());
    const where = station.value() ? `, station ${station.value()}` : '';
    const size = `${SIZE_NAMES[kept.size]} tickets${kept.distance ? ` for ${kept.distance} m` : ''}`;
    boardNotice.show('ok', `Saved for this screen: chime ${sound.checked ? 'on' : 'off'}${where}, ${size}.`);
  }
  return { el: boardForm };
}

export function mountSettings(root, { onFailure } = {}) {
  const content = mountFrame(root, { title: 'Settings', current: '/settings', onFailure });
  const prefs = loadPrefs();
  const display = displayCard();
  const timers = timersCard(prefs);
  const screen = screenCard(prefs);
  const stations = stationsCard();
  const pickup = pickupCard();
  // First: a new tablet is what someone opening Settings on the PC most often needs.
  mountPairingSettings(content);
  content.append(display.el, timers.el, screen.el, stations.el, pickup.el);
  timers.load();
  pickup.load();
  display.load();
  stations.load();
}
