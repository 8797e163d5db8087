// Which stations a line goes to, under a stations document being edited:
// the settings page's "what would route where" preview over recent tickets,
// before the document is saved. The service decides for real; this follows
// its rules for what a ticket shows (the line's name, modifiers and catalog
// id, the ticket's label). Rules that need what a ticket does not carry
// (the catalog's items and categories, the order's source) are decided
// here only when the caller knows those facts; else the line says which
// stations are left to the service. The page shows the service's own
// preview once it answers, and this one while it waits or cannot. Pure.

// Unicode simple case folding where it differs from lower case; the rest
// is lower case of one code point to one.
const FOLDS = new Map([['ς', 'σ'], ['ſ', 's'], ['ϐ', 'β'], ['ϑ', 'θ'], ['ϕ', 'φ'], ['ϖ', 'π'], ['ϰ', 'κ'], ['ϱ', 'ρ'], ['ϵ', 'ε'], ['ẛ', 'ṡ'], ['ι', 'ι'], ['ẞ', 'ß']]);

export function foldCase(value) {
  let out = '';
  for (const c of String(value ?? '')) {
    const lower = c.toLowerCase();
    const one = [...lower].length === 1 ? lower : c;
    out += FOLDS.get(one) ?? one;
  }
  return out;
}

// The whole name against a pattern in which `*` is any run of characters;
// both trimmed and compared by case folding.
export function matchesPattern(name, pattern) {
  const subject = foldCase(String(name ?? '').trim());
  const parts = foldCase(String(pattern ?? '').trim()).split('*');
  if (parts.length === 1) return subject === parts[0];
  const first = parts[0];
  const last = parts.at(-1);
  if (!subject.startsWith(first) || subject.length < first.length + last.length || !subject.endsWith(last)) return false;
  let at = first.length;
  const end = subject.length - last.length;
  for (const middle of parts.slice(1, -1)) {
    const found = subject.indexOf(middle, at);
    if (found < 0 || found + middle.length > end) return false;
    at = found + middle.length;
  }
  return true;
}

const text = (value) => (typeof value === 'string' ? value : '');
const modifierNames = (line) => (line.modifiers ?? []).map((m) => text(m?.value ?? m?.name)).filter(Boolean);

// What a rule is tested on, for one line of one ticket. facts (optional):
// itemOf(variationId) → the catalog item's id (null: the catalog lacks
// it), categoriesOf(itemId) → its category ids, sourceOf(ticket) → the
// order's source name; each undefined where not known.
function ruleMatch(rule, line, ticket, facts) {
  const variation = text(line.product_id ?? line.catalog_object_id);
  switch (rule.match) {
    case 'variation': return variation !== '' && variation === rule.value;
    case 'name': return matchesPattern(line.name ?? line.title, rule.value);
    case 'modifier': return modifierNames(line).some((m) => matchesPattern(m, rule.value));
    case 'fulfillment': return text(ticket.fulfillment_method) === rule.value;
    case 'item':
    case 'category': {
      if (variation === '') return false;
      const item = line.catalog_item_id ?? facts?.itemOf?.(variation);
      if (item === undefined) return undefined;
      if (item === null) return false; // a variation the catalog lacks
      if (rule.match === 'item') return item === rule.value;
      const categories = line.category_ids ?? facts?.categoriesOf?.(item);
      return categories === undefined ? undefined : categories.includes(rule.value);
    }
    case 'source': {
      const source = ticket.source ?? facts?.sourceOf?.(ticket);
      return source === undefined ? undefined : source === rule.value;
    }
    default: return false;
  }
}

// One line: {stations: ids in the document's order, unrouted, undecided:
// ids whose rules could not be told here}. Every rule of every station is
// tried; a line no rule matches goes where the document's `unrouted` says
// ("all": every station).
export function routeLine(line, ticket, doc, facts = null) {
  const stations = [];
  const undecided = [];
  for (const station of doc.stations) {
    let open = false;
    let hit = false;
    for (const rule of station.rules) {
      const m = ruleMatch(rule, line, ticket, facts);
      if (m === true) {
        hit = true;
        break;
      }
      if (m === undefined) open = true;
    }
    if (hit) stations.push(station.id);
    else if (open) undecided.push(station.id);
  }
  if (stations.length > 0 || doc.stations.length === 0) return { stations, unrouted: false, undecided };
  const to = doc.unrouted === 'all' ? doc.stations.map((s) => s.id) : doc.stations.filter((s) => s.id === doc.unrouted).map((s) => s.id);
  return { stations: to, unrouted: true, undecided };
}

// Per station (in the document's order) its lines summed by name
// ({name, count, unrouted}), most first; routed: [{name, stations, unrouted}].
function summed(doc, routed) {
  const per = new Map(doc.stations.map((s) => [s.id, new Map()]));
  for (const { name, stations, unrouted } of routed) {
    for (const id of stations) {
      const map = per.get(id);
      if (!map) continue;
      const key = `${name}\n${unrouted}`;
      const entry = map.get(key) ?? { name, count: 0, unrouted };
      entry.count += 1;
      map.set(key, entry);
    }
  }
  return doc.stations.map((s) => ({ id: s.id, name: s.name, lines: sortedLines(per.get(s.id)) }));
}

const sortedLines = (map) => [...map.values()].sort((a, b) => b.count - a.count || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));

// The preview: per station the recent lines it would get, summed by name
// ({name, count, unrouted}), and the lines whose routing waits on the
// service's catalog.
export function previewRouting(tickets, doc, facts = null) {
  const routed = [];
  const undecided = new Map();
  for (const ticket of tickets) {
    for (const line of ticket.items ?? []) {
      const name = text(line.name) || text(line.title) || 'Item';
      const route = routeLine(line, ticket, doc, facts);
      routed.push({ name, stations: route.stations, unrouted: route.unrouted });
      if (route.undecided.length > 0) {
        const entry = undecided.get(name) ?? { name, count: 0, unrouted: false };
        entry.count += 1;
        undecided.set(name, entry);
      }
    }
  }
  return { stations: summed(doc, routed), undecided: sortedLines(undecided), tickets: tickets.length };
}

// The same preview from the service's answer to POST /kds/stations/preview
// ({tickets: [{lines: [{name, stations, unrouted}]}]}), which decides every
// rule; null for a reply that is not one.
export function servedPreview(reply, doc) {
  if (!Array.isArray(reply?.tickets)) return null;
  const routed = [];
  for (const ticket of reply.tickets) {
    for (const line of Array.isArray(ticket?.lines) ? ticket.lines : []) {
      const stations = Array.isArray(line?.stations) ? line.stations.filter((id) => typeof id === 'string') : [];
      routed.push({ name: text(line?.name) || 'Item', stations, unrouted: line?.unrouted === true });
    }
  }
  return { stations: summed(doc, routed), undecided: [], tickets: reply.tickets.length };
}

// What the settings page offers to pick for rules, from recent tickets:
// the items (by catalog id where they have one, else by name), the
// modifiers' names, and the labels.
export function ruleChoices(tickets) {
  const items = new Map();
  const modifiers = new Set();
  for (const ticket of tickets) {
    for (const line of ticket.items ?? []) {
      const name = text(line.name) || text(line.title);
      const variation = text(line.product_id);
      if (name && !items.has(variation || `name:${name}`)) items.set(variation || `name:${name}`, { name, variation: variation || null });
      for (const m of modifierNames(line)) modifiers.add(m);
    }
  }
  const byName = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  return {
    items: [...items.values()].sort((a, b) => byName(a.name, b.name)),
    modifiers: [...modifiers].sort(byName),
  };
}
