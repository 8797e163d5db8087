// The API page at /docs: reads /openapi.json from its own origin and shows
// every operation and schema, so it works on a kitchen PC without internet
// access and loads nothing from elsewhere. Everything taken from the
// description reaches the page through text nodes and properties only, never
// as markup. What it shows is worked out in openapi-doc.js.
import { canTry, groupOperations, replyText, sameOriginUrl, schemaAnchors, schemaRefs, text, versionText } from './openapi-doc.js';

const main = document.getElementById('content');
const statusBox = document.getElementById('status');
const tocList = document.getElementById('toc-list');
let schemaIds = new Map();

const pretty = (value) => JSON.stringify(value, null, 2);

function el(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  node.append(...children.filter((c) => c !== null && c !== undefined && c !== ''));
  return node;
}

function headerCell(label, scope) {
  const th = el('th', null, label);
  th.scope = scope;
  return th;
}

function link(label, id) {
  const a = el('a', null, label);
  a.href = `#${id}`;
  return a;
}

function schemaBlock(schema) {
  const block = el('div', 'schema', el('pre', null, el('code', null, pretty(schema))));
  const refs = [...schemaRefs(schema)].filter((name) => schemaIds.has(name));
  if (refs.length) {
    const line = el('p', 'muted', 'See: ');
    refs.forEach((name, i) => {
      if (i) line.append(', ');
      line.append(link(name, schemaIds.get(name)));
    });
    block.append(line);
  }
  return block;
}

function paramsTable(params) {
  const head = el('tr', null, ...['Name', 'In', 'Required', 'Schema', 'Description'].map((label) => headerCell(label, 'col')));
  const body = el('tbody', null);
  for (const p of params) {
    body.append(el('tr', null,
      headerCell(el('code', null, text(p.name)), 'row'),
      el('td', null, text(p.in)),
      el('td', null, p.required ? 'yes' : 'no'),
      el('td', null, el('code', null, JSON.stringify(p.schema ?? {}))),
      el('td', null, text(p.description))));
  }
  return el('div', 'table-wrap', el('table', null, el('caption', null, 'Parameters'), el('thead', null, head), body));
}

function mediaList(container, content) {
  for (const [type, media] of Object.entries(content || {})) {
    container.append(el('p', null, el('code', null, type)));
    const schema = media && media.schema;
    if (schema && typeof schema === 'object' && Object.keys(schema).length) container.append(schemaBlock(schema));
  }
}

function requestBodyPart(body) {
  const part = el('section', 'part', el('h3', null, 'Request body ', el('span', 'muted', body.required ? '(required)' : '(optional)')));
  mediaList(part, body.content);
  return part;
}

function responsesPart(responses) {
  const list = el('dl', 'responses');
  for (const [code, response] of Object.entries(responses || {})) {
    const dd = el('dd', null, el('p', null, text(response && response.description)));
    mediaList(dd, response && response.content);
    list.append(el('dt', null, code), dd);
  }
  return el('section', 'part', el('h3', null, 'Responses'), list);
}

function tryIt(path) {
  const url = sameOriginUrl(path, window.location.origin);
  if (!url) return null;
  const button = el('button', null, 'Try it');
  button.type = 'button';
  const out = el('pre', 'try-output');
  out.hidden = true;
  out.tabIndex = 0;
  out.setAttribute('aria-live', 'polite');
  let busy = false;
  button.addEventListener('click', async () => {
    if (busy) return;
    busy = true;
    out.hidden = false;
    out.textContent = `GET ${path} ...`;
    try {
      // A redirect would lead off this origin (Square's sign-in): show, don't follow.
      const res = await fetch(url, { headers: { Accept: 'application/json' }, redirect: 'manual', cache: 'no-store' });
      out.textContent = res.type === 'opaqueredirect' ? 'Redirect (not followed)' : replyText(res.status, res.statusText, await res.text());
    } catch (err) {
      out.textContent = `Request failed: ${text(err && err.message)}`;
    } finally {
      busy = false;
    }
  });
  return el('div', 'try-it', button, out);
}

function operationBlock(op, id) {
  const d = op.doc;
  const details = el('details', `op m-${op.method}`,
    el('summary', null, el('span', 'method', op.method.toUpperCase()), el('code', 'path', op.path), el('span', 'op-summary', text(d.summary))));
  details.id = id;
  const body = el('div', 'op-body');
  if (d.description) body.append(el('p', null, text(d.description)));
  if (d.operationId) body.append(el('p', 'muted', 'Operation ID: ', el('code', null, text(d.operationId))));
  const params = Array.isArray(d.parameters) ? d.parameters : [];
  if (params.length) body.append(paramsTable(params));
  if (d.requestBody) body.append(requestBodyPart(d.requestBody));
  body.append(responsesPart(d.responses));
  const tryBlock = canTry(op) ? tryIt(op.path) : null;
  if (tryBlock) body.append(tryBlock);
  details.append(body);
  return details;
}

function section(id, title, description) {
  const heading = el('h2', null, title);
  heading.id = `${id}-title`;
  const part = el('section', null, heading);
  part.id = id;
  part.setAttribute('aria-labelledby', heading.id);
  if (description) part.append(el('p', 'muted', description));
  tocList.append(el('li', null, link(title, id)));
  return part;
}

function render(doc) {
  document.getElementById('version').textContent = versionText(doc);
  const schemas = (doc.components && doc.components.schemas) || {};
  schemaIds = schemaAnchors(doc);
  let count = 0;
  groupOperations(doc).forEach((group, i) => {
    const part = section(`tag-${i}`, group.name, group.description);
    if (!group.ops.length) part.append(el('p', 'muted', 'No operations.'));
    for (const op of group.ops) part.append(operationBlock(op, `op-${count++}`));
    main.append(part);
  });
  if (schemaIds.size) {
    const part = section('schemas', 'Schemas', '');
    for (const [name, schema] of Object.entries(schemas)) {
      const details = el('details', 'schema-doc', el('summary', null, el('code', null, name)), schemaBlock(schema));
      details.id = schemaIds.get(name);
      part.append(details);
    }
    main.append(part);
  }
}

// A link to an operation or schema opens its section.
function openTarget() {
  const target = document.getElementById(decodeURIComponent(window.location.hash.slice(1)));
  if (target && target.tagName === 'DETAILS') target.open = true;
}

const setAll = (open) => main.querySelectorAll('details').forEach((d) => { d.open = open; });
document.getElementById('expand-all').addEventListener('click', () => setAll(true));
document.getElementById('collapse-all').addEventListener('click', () => setAll(false));
window.addEventListener('hashchange', openTarget);

async function load() {
  try {
    const res = await fetch('/openapi.json', { headers: { Accept: 'application/json' }, cache: 'no-store' });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    render(await res.json());
    statusBox.hidden = true;
    document.getElementById('controls').hidden = false;
    openTarget();
  } catch (err) {
    statusBox.textContent = `Could not load the API description (${text(err && err.message)}).`;
    statusBox.className = 'error';
    statusBox.setAttribute('role', 'alert');
  }
}
load();
