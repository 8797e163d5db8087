// The settings page's Stations card: the kitchen's stations (kept by the
// service for every screen), their rules picked from the catalog's
// categories, the items and modifiers of recent tickets, the labels or a
// name pattern, and a preview of where the last tickets' lines would go.
// Saved whole; the service's refusals show beside the fields they are about.
import { api } from './api.js';
import { h } from './dom.js';
import { mountNotice } from './page-frame.js';
import { normalizeStations, parseStation, STATION_ID } from './stations.js';
import { previewRouting, ruleChoices, servedPreview } from './station-routing.js';
import { FULFILMENT_LABELS } from './tickets.js';

const PREVIEW_TICKETS = 50;
const PREVIEW_DELAY_MS = 300; // after the last edit

// How a rule reads on the page.
const RULE_WORDS = {
  category: 'Category', item: 'Catalog item', variation: 'Item', name: 'Name', modifier: 'Modifier', fulfillment: 'Label', source: 'Source',
};

// The kinds of rule offered, and what each picks from.
const PICKS = [
  ['category', 'a category'], ['variation', 'an item from recent tickets'], ['modifier', 'a modifier'],
  ['fulfillment', 'a label'], ['name', 'a name pattern (* for any text)'], ['source', 'an order source'],
];

// A refusal's place ([body, stations, 0, rules, 1, value]) as the page's
// key ("stations.0.rules.1.value"). Pure.
export function locKey(loc) {
  const parts = Array.isArray(loc) ? loc.filter((p) => p !== 'body') : [];
  return parts.join('.');
}

// The service's 422 detail as {key: message}, each field once (the first
// reason). Pure.
export function fieldProblems(detail) {
  const out = {};
  for (const d of Array.isArray(detail) ? detail : []) {
    const key = locKey(d?.loc);
    if (!(key in out)) out[key] = typeof d?.msg === 'string' ? d.msg : 'not accepted';
  }
  return out;
}

// A refusal's key in the page's words: "stations.0.rules.1.value" →
// "station 1, rule 2, value". Pure.
export function fieldWords(key) {
  const words = [];
  const parts = key.split('.');
  for (let i = 0; i < parts.length; i += 1) {
    const next = parts[i + 1];
    if ((parts[i] === 'stations' || parts[i] === 'rules') && /^\d+$/.test(next ?? '')) {
      words.push(`${parts[i] === 'stations' ? 'station' : 'rule'} ${Number(next) + 1}`);
      i += 1;
    } else {
      words.push(parts[i].replace(/_/g, ' '));
    }
  }
  return words.join(', ') || 'the stations';
}

// The id a new station gets from its name: lower case letters, digits and
// dashes, unique in the document. Pure.
export function idFromName(name, taken) {
  const base = String(name ?? '').toLowerCase().normalize('NFKD').replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 28) || 'station';
  const start = STATION_ID.test(base) && !['expo', 'all'].includes(base) ? base : `s-${base}`.slice(0, 28);
  let id = start;
  for (let n = 2; taken.has(id); n += 1) id = `${start}-${n}`;
  return id;
}

// The document as it is sent: what the page edits, the service's catalog
// member left out.
const forSaving = (doc) => ({
  stations: doc.stations.map((s) => ({ id: s.id, name: s.name, rules: s.rules.map((r) => ({ match: r.match, value: r.value })) })),
  unrouted: doc.unrouted,
  auto_complete: doc.auto_complete,
});

function errorSlot(key, problems) {
  const text = problems[key];
  return text ? h('span', { class: 'field-error', role: 'alert', dataset: { loc: key } }, text) : null;
}

// The value picker of the rule being added, for its kind.
function valuePicker(kind, choices) {
  const options = (list) => h('select', { name: 'rule-value', class: 'rule-value' }, list.map(([value, label]) => h('option', { value }, label)));
  if (kind === 'category') {
    return choices.categories.length
      ? options(choices.categories.map((c) => [c.id, c.name || c.id]))
      : h('input', { type: 'text', name: 'rule-value', class: 'rule-value', placeholder: 'Category id (no categories from Square yet)' });
  }
  if (kind === 'variation') return options(choices.items.map((i) => [i.variation ? `variation:${i.variation}` : `name:${i.name}`, i.name]));
  if (kind === 'modifier') return options(choices.modifiers.map((m) => [m, m]));
  if (kind === 'fulfillment') return options(FULFILMENT_LABELS.map((l) => [l, l]));
  return h('input', { type: 'text', name: 'rule-value', class: 'rule-value', maxlength: '200', placeholder: kind === 'name' ? '*burger*' : 'Square Online' });
}

// A picked value to the rule: an item seen without a catalog id is
// matched by its whole name.
function pickedRule(kind, value) {
  if (kind !== 'variation') return { match: kind, value };
  return value.startsWith('variation:') ? { match: 'variation', value: value.slice(10) } : { match: 'name', value: value.slice(5) };
}

function ruleText(rule, choices) {
  const category = rule.match === 'category' ? choices.categories.find((c) => c.id === rule.value)?.name : null;
  const item = rule.match === 'variation' ? choices.items.find((i) => i.variation === rule.value)?.name : null;
  return `${RULE_WORDS[rule.match] ?? rule.match}: ${category ?? item ?? rule.value}`;
}

// One station's block: name, order, removal, rules and the rule to add.
function stationBlock(doc, i, { choices, problems, change }) {
  const station = doc.stations[i];
  const edit = (fn) => change((d) => { fn(d.stations[i], d); });
  const move = (delta) => change((d) => {
    const j = i + delta;
    if (j < 0 || j >= d.stations.length) return;
    [d.stations[i], d.stations[j]] = [d.stations[j], d.stations[i]];
  });
  const name = h('input', { type: 'text', name: `station-name-${i}`, value: station.name, maxlength: '40', 'aria-label': `Station ${i + 1} name` });
  name.addEventListener('change', () => edit((s) => { s.name = name.value; }));
  const rules = station.rules.map((rule, r) => h('li', { class: 'rule', dataset: { loc: `stations.${i}.rules.${r}` } },
    h('span', {}, ruleText(rule, choices)),
    h('button', { type: 'button', class: 'btn btn-inline', 'aria-label': `Remove rule ${r + 1} of ${station.name}`, onclick: () => edit((s) => { s.rules.splice(r, 1); }) }, '✕'),
    errorSlot(`stations.${i}.rules.${r}.value`, problems), errorSlot(`stations.${i}.rules.${r}.match`, problems), errorSlot(`stations.${i}.rules.${r}`, problems)));
  const kind = h('select', { name: `rule-kind-${i}`, 'aria-label': `Rule kind for ${station.name}` }, PICKS.map(([k, label]) => h('option', { value: k }, `By ${label}`)));
  const slot = h('span', { class: 'rule-pick' }, valuePicker(kind.value, choices));
  kind.addEventListener('change', () => slot.replaceChildren(valuePicker(kind.value, choices)));
  const add = () => {
    const value = slot.querySelector('.rule-value')?.value?.trim() ?? '';
    if (value) edit((s) => { s.rules.push(pickedRule(kind.value, value)); });
  };
  return h('fieldset', { class: 'station', dataset: { loc: `stations.${i}`, station: station.id } },
    h('legend', {}, `${station.name || 'New station'} (${station.id})`),
    h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'Name'), name),
    errorSlot(`stations.${i}.name`, problems), errorSlot(`stations.${i}.id`, problems), errorSlot(`stations.${i}`, problems),
    errorSlot(`stations.${i}.rules`, problems),
    h('div', { class: 'field-row' },
      h('button', { type: 'button', class: 'btn', disabled: i === 0, onclick: () => move(-1) }, '↑ Up'),
      h('button', { type: 'button', class: 'btn', disabled: i === doc.stations.length - 1, onclick: () => move(1) }, '↓ Down'),
      h('button', { type: 'button', class: 'btn btn-danger', onclick: () => change((d) => {
        d.stations.splice(i, 1);
        if (d.unrouted === station.id) d.unrouted = 'all';
      }) }, `Remove ${station.name || 'station'}`)),
    h('ul', { class: 'rules' }, rules),
    h('div', { class: 'field-row rule-add' }, kind, slot, h('button', { type: 'button', class: 'btn', onclick: add }, 'Add rule')));
}

// "what would route where" from the last tickets, under the document as
// edited: the service's answer for this very document (served: {key,
// reply}) when there is one, else the page's own reading of the tickets.
function previewBlock(doc, tickets, served) {
  if (doc.stations.length === 0) return h('p', { class: 'station-preview' }, 'No stations: every screen shows every line.');
  const fromService = served?.key === previewKey(doc) ? servedPreview(served.reply, doc) : null;
  const preview = fromService ?? previewRouting(tickets, doc);
  const lines = (list) => (list.length
    ? h('ul', {}, list.map((l) => h('li', {}, `${l.count}× ${l.name}${l.unrouted ? ' (unrouted)' : ''}`)))
    : h('p', {}, 'Nothing from the last tickets.'));
  return h('div', { class: 'station-preview', 'aria-label': 'What would route where', dataset: { previewFrom: fromService ? 'service' : 'page' } },
    h('h3', {}, `What would route where (last ${preview.tickets} tickets)`),
    preview.stations.map((s) => h('section', { dataset: { previewStation: s.id } }, h('h4', {}, s.name), lines(s.lines))),
    preview.undecided.length
      ? h('p', {}, `Routed by the catalog once saved (category and catalog-item rules): ${preview.undecided.map((l) => l.name).join(', ')}.`)
      : null);
}

const previewKey = (doc) => JSON.stringify(forSaving(doc));

// Asks the service's preview of a document PREVIEW_DELAY_MS after the last
// ask; answered(key, reply) gets only the answer to the latest ask, and
// none when the service refuses it (an older service, a document half
// edited): the page's own preview then stays. The same document is asked
// once, until forget().
function previewAsker(answered) {
  let timer = null;
  let latest = '';
  const ask = (doc) => {
    const key = previewKey(doc);
    if (key === latest) return;
    latest = key;
    clearTimeout(timer);
    if (doc.stations.length === 0) return;
    const sent = forSaving(doc);
    timer = setTimeout(async () => {
      try {
        const reply = await api.previewStations(sent);
        if (key === latest) answered(key, reply);
      } catch {
        // The page's own preview stays.
      }
    }, PREVIEW_DELAY_MS);
  };
  ask.forget = () => { latest = ''; };
  return ask;
}

export function stationsCard() {
  const notice = mountNotice();
  const body = h('div', { class: 'stations-body' });
  const form = h('form', { class: 'card settings-form', 'aria-label': 'Stations', onsubmit: (e) => { e.preventDefault(); save(); } },
    h('h2', {}, 'Stations (all screens)'),
    h('p', {}, 'Each station screen shows only the lines routed to it; the expo screen sees every station\'s progress. A screen picks its station below, under This screen, or by its address: /kds?station=grill.'),
    body, notice.el, h('button', { type: 'submit', class: 'btn btn-primary' }, 'Save the stations for all screens'));
  let doc = normalizeStations(null);
  let tickets = [];
  let choices = { categories: [], items: [], modifiers: [] };
  let problems = {};
  let served = null;
  const previewSlot = h('div');
  const ask = previewAsker((key, reply) => {
    served = { key, reply };
    previewSlot.replaceChildren(previewBlock(doc, tickets, served));
  });
  const change = (fn) => {
    const next = structuredClone(doc);
    fn(next);
    doc = next;
    draw();
  };

  function draw() {
    const newName = h('input', { type: 'text', name: 'new-station', maxlength: '40', placeholder: 'Grill', 'aria-label': 'New station name' });
    const addStation = () => {
      const name = newName.value.trim();
      if (!name) return;
      change((d) => { d.stations.push({ id: idFromName(name, new Set(d.stations.map((s) => s.id))), name, rules: [] }); });
    };
    const unrouted = h('select', { name: 'unrouted' },
      h('option', { value: 'all' }, 'Every station (marked unrouted)'),
      doc.stations.map((s) => h('option', { value: s.id }, s.name)));
    unrouted.value = doc.unrouted;
    unrouted.addEventListener('change', () => change((d) => { d.unrouted = unrouted.value; }));
    const auto = h('input', { type: 'checkbox', name: 'auto_complete', checked: doc.auto_complete });
    auto.addEventListener('change', () => change((d) => { d.auto_complete = auto.checked; }));
    const parts = [
      ...doc.stations.map((_, i) => stationBlock(doc, i, { choices, problems, change })),
      errorSlot('stations', problems),
      h('div', { class: 'field-row' }, h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'Add a station'), newName),
        h('button', { type: 'button', class: 'btn', onclick: addStation }, 'Add station')),
      h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'Lines no rule routes go to'), unrouted),
      errorSlot('unrouted', problems),
      h('label', { class: 'field field-check' }, auto, h('span', {}, 'Complete a ticket once every station has finished its part')),
      errorSlot('auto_complete', problems),
      previewSlot];
    previewSlot.replaceChildren(previewBlock(doc, tickets, served));
    body.replaceChildren(...parts.filter(Boolean));
    ask(doc);
  }

  async function save() {
    try {
      doc = normalizeStations(await api.saveStations(forSaving(doc)));
      problems = {};
      draw();
      notice.show('ok', `Saved for every screen: ${doc.stations.length} ${doc.stations.length === 1 ? 'station' : 'stations'}.`);
    } catch (error) {
      const detail = error.body?.detail;
      problems = error.status === 422 ? fieldProblems(detail) : {};
      draw();
      const listed = Object.entries(problems).map(([key, msg]) => `${fieldWords(key)}: ${msg}`);
      notice.show('error', listed.length ? `Not saved (marked above): ${listed.join('; ')}` : `Not saved: ${error.detail || error.kind}`);
    }
  }

  async function load() {
    draw();
    try {
      doc = normalizeStations(await api.stations());
    } catch (error) {
      // A service that keeps no stations: no card.
      if (error.status === 404) form.hidden = true;
      else notice.show('error', `Could not load the stations: ${error.detail || error.kind}`);
      return;
    }
    draw();
    const [categories, orders] = await Promise.allSettled([api.catalogCategories(), api.orders({ first: PREVIEW_TICKETS })]);
    tickets = orders.status === 'fulfilled' && Array.isArray(orders.value.orders) ? orders.value.orders.slice(0, PREVIEW_TICKETS) : [];
    const cats = categories.status === 'fulfilled' && Array.isArray(categories.value.categories) ? categories.value.categories : [];
    choices = { categories: cats.filter((c) => typeof c?.id === 'string'), ...ruleChoices(tickets) };
    ask.forget(); // the kitchen has seen the tickets now
    draw();
  }
  return { el: form, load };
}

// This screen's station, for the settings page's "This screen" card: none,
// the expo, or one of the kitchen's stations; value() is the one picked.
export function stationPicker(current) {
  const select = h('select', { name: 'station' }, h('option', { value: '' }, 'None: every line (as without stations)'), h('option', { value: 'expo' }, 'Expo: every line, a check per station'));
  const fill = (doc) => {
    const known = new Set(['', 'expo']);
    for (const s of doc.stations) {
      select.append(h('option', { value: s.id }, s.name));
      known.add(s.id);
    }
    if (current && !known.has(current)) select.append(h('option', { value: current }, `${current} (not a station now)`));
    select.value = current ?? '';
  };
  select.value = current ?? '';
  api.stations().then((doc) => fill(normalizeStations(doc)), () => fill(normalizeStations(null)));
  return {
    el: h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'Station'), select),
    value: () => parseStation(select.value),
  };
}
