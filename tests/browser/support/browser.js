// Debian's chromium driven by playwright-core (whose own browser download is
// not used), the screens the board must fit, and the routes this build
// serves, so tests that need routes still missing from it are skipped.
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { startStack } from './stack.js';
import { chromium } from 'playwright-core';
import { BASE, BUILD } from './stack.js';

export const ARTIFACTS = path.join(BUILD, 'browser-artifacts');
export const SCREENS = Object.freeze({
  'tablet-landscape': { width: 1280, height: 800 },
  'tablet-portrait': { width: 800, height: 1280 },
  'desktop-1080p': { width: 1920, height: 1080 },
});

// Without the background-networking flags chromium keeps calling out to a
// network this machine does not have. Playwright adds --no-sandbox itself.
const FLAGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--enable-precise-memory-info'];

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('No chromium on PATH (Debian package chromium), and CHROMIUM is not set.');
}

export function launch() {
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: FLAGS });
}

// viewport: a size of its own ({width, height}) in place of the screen's.
export async function openPage(browser, { screen = 'tablet-landscape', viewport, userAgent, hasTouch = false, initScript } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? SCREENS[screen], baseURL: BASE, userAgent, hasTouch });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.errors = errors;
  return page;
}

// A page's init script that counts the chime's tones in window.chimeTones:
// every tone is an oscillator of the page's audio.
export function countChimeTones() {
  window.chimeTones = 0;
  const Base = window.AudioContext;
  window.AudioContext = class extends Base {
    createOscillator() {
      window.chimeTones += 1;
      return super.createOscillator();
    }
  };
}

// Waits until no card on the board is still settling after a move (a card
// that just moved ignores taps for a moment, as a cook's finger would land
// on it by mistake).
export async function cardsStill(page) {
  await page.waitForFunction(() => !document.querySelector('.is-settling'), null, { timeout: 5000 });
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// A figure: printed in the test output and kept in figures.txt for run.sh.
export function figure(t, text) {
  t.diagnostic(text);
  mkdirSync(ARTIFACTS, { recursive: true });
  appendFileSync(path.join(ARTIFACTS, 'figures.txt'), `${text}\n`);
}

// "GET /kds/orders" etc., from the build's own API description.
export async function servedRoutes() {
  const reply = await fetch(`${BASE}/openapi.json`);
  const description = await reply.json();
  const routes = new Set();
  for (const [route, methods] of Object.entries(description.paths ?? {})) {
    for (const method of Object.keys(methods)) routes.add(`${method.toUpperCase()} ${route}`);
  }
  return routes;
}

// Skips the test when the build lacks a route it needs; with
// MIREVO_REQUIRE_ROUTES=1 a missing route fails it instead.
export function skipWithout(t, routes, ...needed) {
  const missing = needed.filter((r) => !routes.has(r));
  if (missing.length === 0) return false;
  const reason = `needs ${missing.join(', ')}, not in this build`;
  if (process.env.MIREVO_REQUIRE_ROUTES === '1') throw new Error(reason);
  t.skip(reason);
  return true;
}

// One test file's program, Square fake and browser, started before its tests
// and stopped after them: `const suite = useSuite({ env })`, then
// `suite.stack`, `suite.browser` and `suite.routes` inside the tests.
export function useSuite({ env }) {
  const suite = { stack: undefined, browser: undefined, routes: undefined };
  before(async () => {
    suite.stack = await startStack({ env });
    suite.routes = await servedRoutes();
    suite.browser = await launch();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.stack?.stop();
  });
  return suite;
}

// Runs body while the Square fake answers with these orders (and the
// program has read them), then goes back to the fake's own.
export async function withOrders(suite, orders, body) {
  suite.stack.relay.orders = orders;
  try {
    await suite.stack.relay.settled();
    await body();
  } finally {
    suite.stack.relay.orders = null;
  }
}
