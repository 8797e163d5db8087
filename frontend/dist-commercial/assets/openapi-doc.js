// What the API page shows of the service's OpenAPI description, as plain
// data: the operations grouped by tag, the schemas an operation refers to,
// and which paths the page may try from the browser. Pure; docs.js puts it
// on the page.

export const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
export const SCHEMA_PREFIX = '#/components/schemas/';

export const text = (v) => (v === undefined || v === null ? '' : String(v));

// The names of the component schemas a value refers to, anywhere inside it.
export function schemaRefs(value, found = new Set()) {
  if (Array.isArray(value)) {
    value.forEach((v) => schemaRefs(v, found));
  } else if (value && typeof value === 'object') {
    for (const [key, v] of Object.entries(value)) {
      if (key === '$ref' && typeof v === 'string' && v.startsWith(SCHEMA_PREFIX)) {
        found.add(v.slice(SCHEMA_PREFIX.length));
      } else {
        schemaRefs(v, found);
      }
    }
  }
  return found;
}

// The operations under their tags, in the description's order of tags, then
// of paths; an operation with several tags shows under each, one with none
// under "Other" (last, only when there is one).
export function groupOperations(doc) {
  const groups = new Map();
  const add = (name, description) => {
    if (!groups.has(name)) groups.set(name, { name, description: text(description), ops: [] });
    return groups.get(name);
  };
  for (const tag of Array.isArray(doc.tags) ? doc.tags : []) {
    if (tag && typeof tag.name === 'string') add(tag.name, tag.description);
  }
  const untagged = { name: 'Other', description: '', ops: [] };
  for (const [path, item] of Object.entries(doc.paths || {})) {
    for (const [method, opDoc] of Object.entries(item || {})) {
      if (!METHODS.includes(method) || !opDoc || typeof opDoc !== 'object') continue;
      const op = { path, method, doc: opDoc };
      const tags = Array.isArray(opDoc.tags) ? opDoc.tags.filter((t) => typeof t === 'string') : [];
      if (!tags.length) untagged.ops.push(op);
      for (const t of tags) add(t, '').ops.push(op);
    }
  }
  const list = [...groups.values()];
  if (untagged.ops.length) list.push(untagged);
  return list;
}

// Only same-origin paths without a template: the page talks to nothing else.
export function sameOriginUrl(path, origin) {
  if (!path.startsWith('/') || path.startsWith('//') || path.includes('{')) return null;
  const url = new URL(path, origin);
  return url.origin === origin ? url : null;
}

// A GET without parameters can be tried from the page.
export function canTry(op) {
  const params = Array.isArray(op.doc.parameters) ? op.doc.parameters : [];
  return op.method === 'get' && !params.length;
}

export function versionText(doc) {
  const info = doc.info || {};
  return `Version ${text(info.version)} \u00b7 OpenAPI ${text(doc.openapi)}`;
}

// The schemas' anchors on the page, by name, in the description's order.
export function schemaAnchors(doc) {
  const schemas = (doc.components && doc.components.schemas) || {};
  return new Map(Object.keys(schemas).map((name, i) => [name, `schema-${i}`]));
}

// A reply as the "Try it" box shows it: JSON pretty-printed, other text as
// it came.
export function replyText(status, statusText, body) {
  let shown = body;
  try {
    shown = JSON.stringify(JSON.parse(body), null, 2);
  } catch {
    // not JSON: shown as it is
  }
  return `HTTP ${status} ${statusText}\n\n${shown}`;
}
