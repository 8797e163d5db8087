// The API page's reading of the description: groups, schema links, what may
// be tried, how a reply is shown; and that docs.js puts no description text
// on the page as markup.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { asset } from './assets.js';

const d = await asset('openapi-doc.js');
const ASSETS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../frontend/dist-commercial/assets');

const doc = {
  openapi: '3.1.0',
  info: { version: '1.1.0' },
  tags: [{ name: 'Kitchen', description: 'The board' }, { name: 'Unused' }, { description: 'no name' }],
  paths: {
    '/kds/orders': { get: { tags: ['Kitchen'], parameters: [{ name: 'first', in: 'query' }] }, brew: { tags: ['Kitchen'] } },
    '/kds/complete': { post: { tags: ['Kitchen', 'Extra', 7] } },
    '/health': { get: {} },
    '/broken': { get: null, put: 'text' },
  },
  components: { schemas: { Order: {}, Ticket: {} } },
};

test('operations go under their tags in the description\'s order, untagged ones under Other', () => {
  const shown = d.groupOperations(doc).map((g) => [g.name, g.description, g.ops.map((o) => `${o.method} ${o.path}`)]);
  assert.deepEqual(shown, [
    ['Kitchen', 'The board', ['get /kds/orders', 'post /kds/complete']],
    ['Unused', '', []],
    ['Extra', '', ['post /kds/complete']],
    ['Other', '', ['get /health']],
  ]);
  assert.deepEqual(d.groupOperations({}), [], 'an empty description');
  assert.equal(d.versionText(doc), 'Version 1.1.0 \u00b7 OpenAPI 3.1.0');
  assert.equal(d.versionText({}), 'Version  \u00b7 OpenAPI ');
  assert.deepEqual([...d.schemaAnchors(doc)], [['Order', 'schema-0'], ['Ticket', 'schema-1']]);
});

test('schema references are found at any depth, once each', () => {
  const schema = { $ref: '#/components/schemas/Order', items: [{ allOf: [{ $ref: '#/components/schemas/Ticket' }, { $ref: '#/components/schemas/Order' }] }], other: { $ref: 'https://elsewhere/x' } };
  assert.deepEqual([...d.schemaRefs(schema)], ['Order', 'Ticket']);
  assert.deepEqual([...d.schemaRefs(null)], []);
});

test('only plain same-origin GET paths without parameters can be tried', () => {
  const origin = 'http://127.0.0.1:8003';
  const rows = [
    ['/health', `${origin}/health`],
    ['/pairing/devices/{id}', null],
    ['//evil.example/x', null],
    ['https://evil.example/x', null],
    ['health', null],
  ];
  for (const [p, expected] of rows) assert.equal(d.sameOriginUrl(p, origin)?.href ?? null, expected, p);
  assert.equal(d.canTry({ method: 'get', doc: {} }), true);
  assert.equal(d.canTry({ method: 'get', doc: { parameters: [{ name: 'first' }] } }), false);
  assert.equal(d.canTry({ method: 'post', doc: {} }), false);
});

test('a tried reply shows JSON pretty-printed and other text as it came', () => {
  assert.equal(d.replyText(200, 'OK', '{"ok":true}'), 'HTTP 200 OK\n\n{\n  "ok": true\n}');
  assert.equal(d.replyText(404, 'Not Found', '<p>no</p>'), 'HTTP 404 Not Found\n\n<p>no</p>');
});

test('the page script puts description text on the page as text only', async () => {
  for (const file of ['docs.js', 'openapi-doc.js']) {
    const source = await readFile(path.join(ASSETS, file), 'utf8');
    for (const needle of ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write', 'eval(', 'http://', 'https://']) {
      assert.equal(source.includes(needle), false, `${file} uses ${needle}`);
    }
  }
});
