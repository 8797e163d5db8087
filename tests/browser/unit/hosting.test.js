// The page's files as the service hosts them: served as they are from
// /assets/ (any other path gets the HTML page from the catch-all), and one
// module alone talks to the service.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const FRONTEND = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../frontend/dist-commercial');

test('the page loads its files by absolute /assets/ paths that exist', async () => {
  const html = await readFile(path.join(FRONTEND, 'index-commercial.html'), 'utf8');
  const refs = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(refs.includes('/assets/app.js') && refs.includes('/assets/app.css'));
  for (const ref of refs) {
    assert.match(ref, /^\/assets\/[\w.-]+$/, ref);
    await assert.doesNotReject(readFile(path.join(FRONTEND, ref)), `${ref} exists`);
  }
  const modules = (await readdir(path.join(FRONTEND, 'assets'))).filter((f) => f.endsWith('.js') && f !== 'app.js');
  const preloaded = [...html.matchAll(/rel="modulepreload" href="\/assets\/([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(preloaded.sort(), modules.sort(), 'every module is preloaded, so none waits for its importer');
});

test('modules import each other by relative paths ending in .js, and only api.js calls fetch', async () => {
  const dir = path.join(FRONTEND, 'assets');
  const files = (await readdir(dir)).filter((f) => f.endsWith('.js'));
  for (const file of files) {
    const source = await readFile(path.join(dir, file), 'utf8');
    for (const [, target] of source.matchAll(/^import [^'"]*['"]([^'"]+)['"]/gm)) {
      assert.match(target, /^\.\/[\w-]+\.js$/, `${file} imports ${target}`);
      assert.ok(files.includes(target.slice(2)), `${file} imports ${target}, which exists`);
    }
    const fetches = /\bfetch\(/.test(source.replace(/\/\/.*$/gm, ''));
    assert.equal(fetches, file === 'api.js', `${file} ${fetches ? 'calls' : 'does not call'} fetch`);
  }
});
