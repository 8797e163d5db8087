// The page's files as the service hosts them: served as they are from
// /assets/ (any other path gets the HTML page from the catch-all), one
// module alone talks to the service, and no module imports its importer.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const FRONTEND = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../frontend/dist-commercial');

// The pages' entries: the kitchen's page and the API page (/docs, whose
// HTML the service writes).
const ENTRIES = ['app.js', 'docs.js'];

async function importGraph(dir) {
  const files = (await readdir(dir)).filter((f) => f.endsWith('.js'));
  const graph = new Map();
  for (const file of files) {
    const source = await readFile(path.join(dir, file), 'utf8');
    graph.set(file, [...source.matchAll(/^import [^'"]*['"]([^'"]+)['"]/gm)].map((m) => m[1]));
  }
  return graph;
}

function reachable(graph, from) {
  const seen = new Set();
  const visit = (file) => {
    if (seen.has(file)) return;
    seen.add(file);
    for (const target of graph.get(file) ?? []) visit(target.slice(2));
  };
  visit(from);
  return seen;
}

test('the page loads its files by absolute /assets/ paths that exist', async () => {
  const html = await readFile(path.join(FRONTEND, 'index-commercial.html'), 'utf8');
  const refs = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(refs.includes('/assets/app.js') && refs.includes('/assets/app.css'));
  for (const ref of refs) {
    assert.match(ref, /^\/assets\/(vendor\/)?[\w.-]+$/, ref);
    await assert.doesNotReject(readFile(path.join(FRONTEND, ref)), `${ref} exists`);
  }
  const graph = await importGraph(path.join(FRONTEND, 'assets'));
  const modules = [...reachable(graph, 'app.js')].filter((f) => f !== 'app.js');
  const preloaded = [...html.matchAll(/rel="modulepreload" href="\/assets\/([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(preloaded.sort(), modules.sort(), 'every module of the page is preloaded, so none waits for its importer');
  const used = new Set(ENTRIES.flatMap((entry) => [...reachable(graph, entry)]));
  assert.deepEqual([...graph.keys()].filter((f) => !used.has(f)), [], 'every module belongs to a page');
});

test('modules import each other by relative paths ending in .js, and only api.js and the API page call fetch', async () => {
  const dir = path.join(FRONTEND, 'assets');
  const files = (await readdir(dir)).filter((f) => f.endsWith('.js'));
  for (const file of files) {
    const source = await readFile(path.join(dir, file), 'utf8');
    for (const [, target] of source.matchAll(/^import [^'"]*['"]([^'"]+)['"]/gm)) {
      assert.match(target, /^\.\/(vendor\/)?[\w-]+\.js$/, `${file} imports ${target}`);
      await assert.doesNotReject(readFile(path.join(dir, target)), `${file} imports ${target}, which exists`);
    }
    // The API page reads the description and tries operations as they are.
    const fetches = /\bfetch\(/.test(source.replace(/\/\/.*$/gm, ''));
    assert.equal(fetches, file === 'api.js' || file === 'docs.js', `${file} ${fetches ? 'calls' : 'does not call'} fetch`);
  }
});

test('no module imports, through others, the module that imports it', async () => {
  const graph = await importGraph(path.join(FRONTEND, 'assets'));
  for (const file of graph.keys()) {
    const below = new Set((graph.get(file) ?? []).flatMap((t) => [...reachable(graph, t.slice(2))]));
    assert.equal(below.has(file), false, `${file} is in an import cycle`);
  }
});

test('the API page\'s HTML (written by the service) loads its style and script from /assets/, and they exist', async () => {
  const shell = await readFile(path.resolve(FRONTEND, '../../src/http/docs_page.cpp'), 'utf8');
  const scripts = [...shell.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(scripts, ['<script type="module" src="/assets/docs.js">'], 'one module script, nothing inline');
  assert.equal(/<style\b/.test(shell), false, 'no inline style');
  const refs = [...shell.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(refs.sort(), ['/assets/docs.css', '/assets/docs.js']);
  for (const ref of refs) await assert.doesNotReject(readFile(path.join(FRONTEND, ref)), `${ref} exists`);
  assert.ok(ENTRIES.includes('docs.js'));
});

// Third-party code is kept in assets/vendor/ exactly as its package ships it,
// at the version its licence file names: a hand edit or a silent upgrade
// shows as a changed hash.
test('each vendored module is its package\'s file unchanged, with its licence and version beside it', async () => {
  const { createHash } = await import('node:crypto');
  const dir = path.join(FRONTEND, 'assets', 'vendor');
  const modules = (await readdir(dir)).filter((f) => f.endsWith('.js'));
  assert.deepEqual(modules, ['qrcode-generator.js']);
  for (const file of modules) {
    const notice = await readFile(path.join(dir, file.replace(/\.js$/, '.LICENSE.txt')), 'utf8');
    assert.match(notice, /version \d+\.\d+\.\d+/, `${file}: its version`);
    assert.match(notice, /Permission is hereby granted|Apache License/, `${file}: its licence text`);
    const sha = createHash('sha256').update(await readFile(path.join(dir, file))).digest('hex');
    assert.ok(notice.includes(sha), `${file} is the file its notice names (sha256 ${sha})`);
  }
});
