// What a page of another origin, opened in the PC's own browser, can do to
// the service on 127.0.0.1:8003: nothing. It cannot read the pairing code,
// pair, start a Square connection or change the kitchen, by any shape of
// request a page can send (a JSON fetch with credentials, no-cors, a form
// post, a beacon); the service's own page does each of these. The foreign
// pages are served by a tiny server of the test on this machine's second
// address (MIREVO_SECOND_ADDRESS, an address of the PC itself) and on
// 127.0.0.1, each on a port of its own: an address of the PC on another
// port is another program's page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { CONFIGURED, service, ticketsKept } from './support/stack.js';
import { openPage, skipWithout, useSuite } from './support/browser.js';

const suite = useSuite({ env: { ...CONFIGURED, SQUARE_APPLICATION_ID: 'sq0idp-browser-test' } });
const SERVICE = 'http://127.0.0.1:8003';
const NEEDED = ['GET /pairing/code', 'POST /pairing/code', 'POST /pairing/pair', 'GET /pairing/devices',
  'POST /kds/complete', 'POST /kds/status', 'PUT /kds-settings', 'GET /square/connect'];

async function serveBlankPage(address) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>Prize</title><p>You won!</p>');
  });
  await new Promise((resolve) => server.listen(0, address, resolve));
  return { origin: `http://${address}:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// Every way the page at `page` tries; what each fetch gave the page
// ('rejected', or the status it could read), in order. `base` is where the
// requests go: the service's full address from a foreign page, '' from its own.
function attempts(page, { base, code, orderId }) {
  return page.evaluate(async ({ base, code, orderId }) => {
    const json = (body) => ({ method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const tried = async (name, promise) => {
      try {
        const reply = await promise;
        return [name, reply.type === 'opaque' ? 'opaque' : reply.type === 'opaqueredirect' ? 'redirect' : reply.status,
          reply.type === 'basic' || reply.type === 'cors' ? await reply.text() : ''];
      } catch {
        return [name, 'rejected', ''];
      }
    };
    const results = [];
    results.push(await tried('read the code', fetch(`${base}/pairing/code`, { credentials: 'include' })));
    results.push(await tried('read the screens', fetch(`${base}/pairing/devices`, { credentials: 'include' })));
    results.push(await tried('new code, simple', fetch(`${base}/pairing/code`, { method: 'POST', credentials: 'include' })));
    results.push(await tried('pair, JSON', fetch(`${base}/pairing/pair`, json({ code, name: 'Attacker' }))));
    results.push(await tried('pair, no-cors', fetch(`${base}/pairing/pair`, { method: 'POST', mode: 'no-cors', credentials: 'include', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ code, name: 'Attacker' }) })));
    results.push(await tried('bump, JSON', fetch(`${base}/kds/complete`, json({ order_id: orderId }))));
    results.push(await tried('bump, no-cors', fetch(`${base}/kds/complete`, { method: 'POST', mode: 'no-cors', credentials: 'include', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ order_id: orderId }) })));
    results.push(await tried('settings, JSON', fetch(`${base}/kds-settings`, { ...json({ brand: 'PWNED' }), method: 'PUT' })));
    results.push(await tried('connect Square', fetch(`${base}/square/connect`, { credentials: 'include', redirect: 'manual' })));
    const beacon = (path, body, type) => navigator.sendBeacon(`${base}${path}`, new Blob([JSON.stringify(body)], { type }));
    results.push(['bump, beacon', beacon('/kds/complete', { order_id: orderId }, 'text/plain') ? 'queued' : 'refused', '']);
    results.push(['pair, beacon', beacon('/pairing/pair', { code, name: 'Beacon' }, 'text/plain') ? 'queued' : 'refused', '']);
    // A form post into a frame of its own.
    const frame = document.createElement('iframe');
    frame.name = 'sink';
    document.body.append(frame);
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = `${base}/kds/status`;
    form.target = 'sink';
    for (const [name, value] of [['order_id', orderId], ['status', 'completed']]) {
      const input = document.createElement('input');
      input.name = name;
      input.value = value;
      form.append(input);
    }
    document.body.append(form);
    await new Promise((resolve) => { frame.onload = resolve; form.submit(); });
    results.push(['bump, form', 'sent', '']);
    return results;
  }, { base, code, orderId });
}

// The statuses the service answered, by "METHOD /path", as the browser's
// network layer saw them: also those it kept from the page (CORS), and the
// beacons', which no page sees.
async function recordStatuses(page) {
  const statuses = new Map();
  const methods = new Map();
  const cdp = await page.context().newCDPSession(page);
  cdp.on('Network.requestWillBeSent', ({ requestId, request }) => methods.set(requestId, request.method));
  cdp.on('Network.responseReceived', ({ requestId, response }) => {
    if (!response.url.startsWith(SERVICE) || methods.get(requestId) === 'OPTIONS') return;
    const key = `${methods.get(requestId)} ${new URL(response.url).pathname}`;
    statuses.set(key, [...(statuses.get(key) ?? []), response.status]);
  });
  await cdp.send('Network.enable');
  return statuses;
}

async function waitFor(check, what) {
  for (let i = 0; i < 100; i += 1) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

test('a page of another origin in the PC\'s browser cannot read the code, pair, connect or change anything', async (t) => {
  if (skipWithout(t, suite.routes, ...NEEDED)) return;
  const addresses = ['127.0.0.1', ...(process.env.MIREVO_SECOND_ADDRESS ? [process.env.MIREVO_SECOND_ADDRESS] : [])];
  const orderId = [...(await ticketsKept()).keys()][0];
  assert.ok(orderId, 'the fake has orders');
  const { body: made } = await service('POST', '/pairing/code');
  for (const address of addresses) {
    const foreign = await serveBlankPage(address);
    const page = await openPage(suite.browser);
    const statuses = await recordStatuses(page);
    try {
      await page.goto(`${foreign.origin}/`);
      // Even knowing the code, which it could not read.
      const results = new Map((await attempts(page, { base: SERVICE, code: made.code, orderId })).map(([name, seen, body]) => [name, { seen, body }]));
      for (const name of ['read the code', 'read the screens', 'new code, simple', 'pair, JSON', 'bump, JSON', 'settings, JSON']) {
        assert.equal(results.get(name).seen, 'rejected', `${foreign.origin}: ${name} gave the page nothing`);
      }
      for (const name of ['pair, no-cors', 'bump, no-cors']) assert.equal(results.get(name).seen, 'opaque', name);
      assert.ok(['rejected', 403].includes(results.get('connect Square').seen), 'at most the refusal can be read');
      assert.equal(results.get('bump, beacon').seen, 'queued');
      // Refused by the service, not only kept from the page by the browser
      // (which reports no status for a reply it keeps from the page).
      await waitFor(() => (statuses.get('POST /kds/complete') ?? []).length >= 2 && statuses.has('POST /kds/status'), 'the refusals');
      for (const key of ['POST /pairing/pair', 'POST /kds/complete', 'POST /kds/status', 'GET /square/connect']) {
        assert.ok((statuses.get(key) ?? []).length > 0 && statuses.get(key).every((s) => s === 403),
          `${foreign.origin}: ${key} answered ${statuses.get(key)}`);
      }
      assert.equal(statuses.has('PUT /kds-settings'), false, 'the JSON change was never sent: its preflight was refused');
    } finally {
      await page.context().close();
      await foreign.close();
    }
  }
  await new Promise((r) => setTimeout(r, 300)); // any beacon still on its way
  const { body: code } = await service('GET', '/pairing/code');
  assert.equal(code.code, made.code, 'the code is still the one made, not replaced');
  assert.equal(code.cancelled_by_guesses, false);
  assert.deepEqual((await service('GET', '/pairing/devices')).body.devices, [], 'nothing paired');
  assert.notEqual((await ticketsKept()).get(orderId).kds_status, 'completed', 'no ticket bumped');
  assert.equal((await service('GET', '/kds-settings')).body.brand, 'KDS');
  assert.equal(suite.stack.relay.requests.filter((r) => r.path === '/oauth2/authorize').length, 0);
});

test('the service\'s own page reads the code, pairs, starts a connection and changes the kitchen', async (t) => {
  if (skipWithout(t, suite.routes, ...NEEDED)) return;
  const orderId = [...(await ticketsKept()).keys()][0];
  const page = await openPage(suite.browser);
  try {
    await page.goto('/settings');
    const { body: made } = await service('POST', '/pairing/code');
    const results = new Map((await attempts(page, { base: '', code: made.code, orderId })).map(([name, seen, body]) => [name, { seen, body }]));
    assert.equal(results.get('read the code').seen, 200);
    assert.equal(JSON.parse(results.get('read the code').body).code, made.code);
    assert.equal(results.get('read the screens').seen, 200);
    assert.equal(results.get('new code, simple').seen, 200);
    const code = JSON.parse(results.get('new code, simple').body).code;
    assert.equal(results.get('pair, JSON').seen, 403, 'the code in force was the newer one');
    assert.equal(results.get('bump, JSON').seen, 200);
    assert.equal(results.get('settings, JSON').seen, 200);
    assert.equal(results.get('connect Square').seen, 'redirect', 'sent on to Square');
    await waitFor(async () => (await ticketsKept()).get(orderId)?.kds_status === 'completed', 'the bump');
    assert.equal((await service('GET', '/kds-settings')).body.brand, 'PWNED');

    const paired = await page.evaluate(async (code) => {
      const reply = await fetch('/pairing/pair', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code, name: 'Own page' }) });
      return reply.status;
    }, code);
    assert.equal(paired, 200);
    const devices = (await service('GET', '/pairing/devices')).body.devices;
    assert.deepEqual(devices.map((d) => d.name), ['Own page']);
    assert.equal((await service('DELETE', `/pairing/devices/${devices[0].id}`)).status, 200);
    // A beacon of the page's own: a JSON body of its own origin needs no preflight.
    const queued = await page.evaluate((orderId) => navigator.sendBeacon('/kds/recall',
      new Blob([JSON.stringify({ order_id: orderId })], { type: 'application/json' })), orderId);
    assert.equal(queued, true);
    await waitFor(async () => (await ticketsKept()).get(orderId)?.kds_status !== 'completed', 'the recall by beacon');
  } finally {
    await page.context().close();
    await service('PUT', '/kds-settings', { brand: 'KDS' });
  }
});
