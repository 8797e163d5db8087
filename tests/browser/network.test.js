// What a web page and a device on the network can do with a real browser: a
// page of another site posts a form and sends text/plain to the service, a
// page at a name that resolves to the PC (DNS rebinding) loads, and a second
// screen at a network address pairs with the code the PC shows, then bumps.
// Chromium resolves every *.localhost name to this machine, so those play
// the foreign sites; run.sh gives the namespace a second address
// (MIREVO_SECOND_ADDRESS) for the tablet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { CONFIGURED, service, ticketsKept } from './support/stack.js';
import { SCREENS, openPage, screenshot, skipWithout, useSuite } from './support/browser.js';

const suite = useSuite({ env: CONFIGURED });
const SERVICE = 'http://127.0.0.1:8003';

const card = (page, name) => page.locator('.ticket', { has: page.locator('.ticket-name', { hasText: new RegExp(`^${name}$`) }) });

// A page of another site, which tries to change the kitchen as soon as it loads.
const ATTACK = `<!doctype html><title>Prize</title>
<form id="f" method="POST" action="${SERVICE}/kds/status" target="sink">
  <input name="order_id" value="square:ATTACKED"><input name="status" value="completed">
</form>
<iframe name="sink"></iframe>
<script>
  window.sent = Promise.allSettled([
    fetch('${SERVICE}/kds/complete', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ order_id: 'square:ATTACKED' }) }),
    fetch('${SERVICE}/square/disconnect', { method: 'POST', mode: 'no-cors' }),
    fetch('${SERVICE}/kds-settings', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: '{"brand":"PWNED"}' }),
  ]).then((all) => all.map((r) => r.status));
  document.getElementById('f').submit();
</script>`;

async function serveAttack() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(ATTACK);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

test('a page of another site cannot change anything: form post, text/plain, disconnect, a settings change', async (t) => {
  if (skipWithout(t, suite.routes, 'POST /kds/status', 'POST /kds/complete')) return;
  const attack = await serveAttack();
  const page = await openPage(suite.browser);
  const statuses = new Map();
  page.on('response', (r) => {
    if (r.url().startsWith(SERVICE)) statuses.set(`${r.request().method()} ${new URL(r.url()).pathname}`, r.status());
  });
  try {
    await page.goto(`http://prize.localhost:${attack.port}/`);
    const settled = await page.evaluate(() => window.sent);
    await page.waitForFunction(() => {
      try {
        return window.frames.sink.location.href !== 'about:blank';
      } catch {
        return true; // the reply from the service arrived: another origin
      }
    });
    assert.equal(statuses.get('POST /kds/status'), 403, 'the form post reached the service and was refused');
    assert.equal(statuses.get('POST /kds/complete'), 403, 'the text/plain bump was refused');
    assert.equal(statuses.get('POST /square/disconnect'), 403);
    assert.deepEqual(settled.slice(0, 2), ['fulfilled', 'fulfilled'], 'no-cors requests were sent');
    assert.equal(settled[2], 'rejected', 'the JSON change needs a preflight, which another site does not get');
  } finally {
    await page.context().close();
    await attack.close();
  }
  const kept = await ticketsKept();
  assert.ok(![...kept.values()].some((ticket) => ticket.kds_status === 'completed'), 'no ticket completed');
  assert.equal((await service('GET', '/kds-settings')).body.brand, 'KDS');
  assert.equal((await service('GET', '/square/connection')).status, 200);
});

test('a page at a name that was made to point at the PC gets nothing', async () => {
  const page = await openPage(suite.browser);
  try {
    const reply = await page.goto('http://rebound.localhost:8003/kds');
    assert.equal(reply.status(), 421);
    assert.match(await page.textContent('body'), /answers only to its own addresses and names/);
  } finally {
    await page.context().close();
  }
});

test('a tablet on the network pairs with the code from the PC, bumps, and is refused once unpaired', async (t) => {
  const second = process.env.MIREVO_SECOND_ADDRESS;
  if (!second) {
    t.skip('no second address in this namespace (run through run.sh)');
    return;
  }
  if (skipWithout(t, suite.routes, 'GET /pairing/status', 'POST /pairing/pair', 'POST /kds/complete')) return;
  const pc = await openPage(suite.browser);
  const tabletContext = await suite.browser.newContext({ viewport: SCREENS['tablet-landscape'], baseURL: `http://${second}:8003` });
  const tablet = await tabletContext.newPage();
  try {
    await tablet.goto('/kds');
    await tablet.locator('.pairing-screen').waitFor();
    assert.equal(await tablet.locator('.ticket').count(), 0, 'no ticket shows before pairing');
    await screenshot(tablet, 'pairing-screen');

    await pc.goto('/settings');
    const codeText = pc.locator('[data-pairing-code]');
    await pc.waitForFunction(() => /^\d{6}$/.test(document.querySelector('[data-pairing-code]')?.textContent ?? ''));
    const code = await codeText.textContent();
    await codeText.scrollIntoViewIfNeeded();
    await screenshot(pc, 'settings-pairing');

    await tablet.locator('input[name="code"]').fill(code === '000000' ? '000001' : '000000');
    await tablet.locator('.pairing-screen button[type="submit"]').click();
    await tablet.locator('.pairing-screen .notice-error', { hasText: 'wrong' }).waitFor();
    await tablet.locator('input[name="code"]').fill(code);
    await tablet.locator('input[name="name"]').fill('Grill tablet');
    await tablet.locator('.pairing-screen button[type="submit"]').click();
    await card(tablet, 'Table 7').waitFor();
    assert.equal(await tablet.locator('.pairing-screen').count(), 0);
    const cookies = await tabletContext.cookies();
    const device = cookies.find((c) => c.name === 'mirevo_device');
    assert.ok(device?.httpOnly, 'the device token is an HttpOnly cookie');
    assert.equal(device.sameSite, 'Lax');

    const id = await card(tablet, 'Table 7').getAttribute('data-id');
    await card(tablet, 'Table 7').locator('.btn-bump').click();
    for (let i = 0; i < 50 && (await ticketsKept()).get(id)?.kds_status !== 'completed'; i += 1) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal((await ticketsKept()).get(id)?.kds_status, 'completed', 'the paired tablet\'s bump landed');

    const listed = pc.locator('.paired-device', { hasText: 'Grill tablet' });
    await listed.waitFor({ timeout: 10_000 });
    await listed.locator('button', { hasText: 'Unpair' }).click();
    await listed.waitFor({ state: 'detached' });
    await tablet.reload();
    await tablet.locator('.pairing-screen').waitFor();
  } finally {
    await tabletContext.close();
    await pc.context().close();
  }
});
