// The connections page through the program's OAuth flow against the fake:
// connect, choose a location, charge from a ticket where Point of Sale is
// available, disconnect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { service } from './support/stack.js';
import { openPage, screenshot, skipWithout, useSuite } from './support/browser.js';

const IPAD = 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 Safari/604.1';
const ANDROID = 'Mozilla/5.0 (Linux; Android 14; SM-X200) AppleWebKit/537.36 Chrome/126.0 Safari/537.36';
const APP_ID = 'sq0idp-browser-test';
const PRODUCTION = { SQUARE_ENVIRONMENT: 'production', SQUARE_APPLICATION_ID: APP_ID };
const SQUARE = ['GET /square/connect', 'GET /square/oauth/callback', 'GET /square/connection', 'GET /square/locations',
  'POST /square/location', 'POST /square/disconnect', 'GET /square/pos-config', 'GET /kds/orders'];

const suite = useSuite({ env: PRODUCTION });

// From a disconnected state through Square's sign-in. A merchant that chose
// a location before keeps it and lands on the board; landing 'board' gets
// there either way.
async function connect(page, { landing = 'connections' } = {}) {
  await service('POST', '/square/disconnect');
  await page.goto('/connections');
  await page.locator('.conn-state', { hasText: 'not connected' }).waitFor();
  await page.locator('[data-action="connect"]').click();
  if (landing === 'connections') {
    await page.waitForURL(/\/connections\?square_connected=1&location_required=1$/);
    await page.locator('.location').first().waitFor();
    return;
  }
  await page.waitForURL(/\/(kds|connections\?square_connected=1&location_required=1)$/);
  if (page.url().endsWith('/kds')) return;
  await page.locator('.location', { hasText: 'Grant Park' }).click();
  await page.locator('.notice-ok', { hasText: 'Grant Park' }).waitFor();
  await page.goto('/kds?square_connected=1');
}

test('connect through Square\'s sign-in, choose a location, charge from a ticket, disconnect', async (t) => {
  if (skipWithout(t, suite.routes, ...SQUARE)) return;
  const page = await openPage(suite.browser, { userAgent: IPAD });
  await connect(page);
  const authorize = suite.stack.relay.requests.find((r) => r.path === '/oauth2/authorize');
  assert.equal(authorize.query.get('client_id'), APP_ID);
  assert.equal(authorize.query.get('code_challenge').length, 43);
  assert.match(await page.locator('.notice-ok').textContent(), /Square is connected/);
  assert.deepEqual(await page.locator('.location-name').allTextContents(), ['Grant Park', 'Midtown'], 'active locations only, in Square\'s order');
  await screenshot(page, 'connections-choose-location');
  assert.match(await page.locator('.facts').textContent(), /3MYCJG5GVYQ8Q.*none chosen yet.*production/s);

  await page.locator('.location', { hasText: 'Grant Park' }).click();
  await page.locator('.notice-ok', { hasText: 'Orders of Grant Park now show on the board.' }).waitFor();
  assert.match(await page.locator('.facts').textContent(), /Grant Park \(18YC4JDH91E1H\)/);
  assert.equal(page.url().endsWith('/connections'), true, 'the one-time query is gone');
  assert.equal((await service('GET', '/square/connection')).body.location_id, '18YC4JDH91E1H');

  await page.locator('a', { hasText: 'Back to the board' }).click();
  await page.locator('.ticket').first().waitFor();
  // The link is made when the charge is tapped, from the settings asked then.
  const charge = page.locator('.ticket', { hasText: 'WEB-10482' }).locator('.btn-charge');
  await charge.click();
  await page.waitForFunction(() => /^square-commerce-v1:/.test(document.querySelector('.btn-charge[data-platform]')?.getAttribute('href') ?? ''));
  const href = await page.locator('.btn-charge[data-platform]').getAttribute('href');
  assert.match(href, /^square-commerce-v1:\/\/payment\/create\?data=/);
  const data = JSON.parse(decodeURIComponent(href.split('?data=')[1]));
  assert.deepEqual(data.amount_money, { amount: 3300, currency_code: 'USD' });
  assert.equal(data.client_id, APP_ID);
  assert.equal(data.location_id, '18YC4JDH91E1H');
  assert.equal(data.callback_url, 'http://127.0.0.1:8003/square/pos-callback');
  await page.context().close();

  const android = await openPage(suite.browser, { userAgent: ANDROID });
  await android.goto('/kds');
  const intent = android.locator('.ticket', { hasText: 'WEB-10482' }).locator('.btn-charge');
  await intent.click();
  await android.waitForFunction(() => /^intent:/.test(document.querySelector('.btn-charge[data-platform]')?.getAttribute('href') ?? ''));
  assert.match(await android.locator('.btn-charge[data-platform]').getAttribute('href'), /^intent:#Intent;action=com\.squareup\.pos\.action\.CHARGE;.*i\.com\.squareup\.pos\.TOTAL_AMOUNT=3300;/);
  await android.context().close();

  const again = await openPage(suite.browser);
  await again.goto('/connections');
  await again.locator('.conn-state', { hasText: 'Connected to Square' }).waitFor();
  await again.locator('[data-action="disconnect"]').click();
  const confirm = again.locator('.confirm');
  assert.match(await confirm.textContent(), /Disconnect Square\?/);
  assert.equal((await service('GET', '/square/connection')).body.connected, true, 'nothing happens before the confirmation');
  await confirm.locator('[data-action="confirm-disconnect"]').click();
  await again.locator('.notice-ok', { hasText: 'Square is disconnected.' }).waitFor();
  await again.locator('.conn-state', { hasText: 'not connected' }).waitFor();
  assert.equal((await service('GET', '/square/connection')).body.connected, false);
  await again.goto('/kds');
  await again.locator('.panel-not-connected').waitFor();
  await again.context().close();
});

test('in the sandbox, where Point of Sale does not work, no ticket offers a charge', async (t) => {
  if (skipWithout(t, suite.routes, ...SQUARE)) return;
  await suite.stack.restart({ ...PRODUCTION, SQUARE_ENVIRONMENT: 'sandbox' });
  try {
    const page = await openPage(suite.browser, { userAgent: IPAD });
    await connect(page, { landing: 'board' });
    assert.match(await page.locator('.toast-info').textContent(), /Square is connected/);
    const config = (await service('GET', '/square/pos-config')).body;
    assert.equal(config.environment, 'sandbox');
    assert.equal(config.pos_supported, false);
    await page.locator('.ticket').first().waitFor();
    await page.locator('.toast-info').first().click();
    await page.locator('.ticket .btn-charge').first().click();
    await page.locator('.toast-info', { hasText: 'sandbox' }).waitFor();
    assert.equal(page.url().endsWith('/kds'), true, 'no payment starts');
    await service('POST', '/square/disconnect');
    await page.context().close();
  } finally {
    await suite.stack.restart(PRODUCTION);
  }
});

test('refusals are shown with the service\'s detail', async (t) => {
  if (skipWithout(t, suite.routes, ...SQUARE)) return;
  const page = await openPage(suite.browser);
  await connect(page, { landing: 'board' });
  await page.goto('/connections');
  await page.locator('button', { hasText: 'Change location' }).click();
  await page.locator('.location').first().waitFor();
  await page.route('**/square/location?*', (route) => route.fulfill({
    status: 502, contentType: 'application/json', body: JSON.stringify({ detail: 'Could not verify Square location: {"errors":[{"code":"NOT_FOUND"}]}' }),
  }));
  await page.locator('.location', { hasText: 'Midtown' }).click();
  const notice = page.locator('.notice-error');
  await notice.waitFor();
  assert.match(await notice.textContent(), /Could not choose Midtown: Could not verify Square location: \{"errors":\[\{"code":"NOT_FOUND"\}\]\}/);
  await page.unroute('**/square/location?*');
  await page.route('**/square/disconnect', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'Internal Server Error' }));
  await page.locator('[data-action="disconnect"]').click();
  await page.locator('[data-action="confirm-disconnect"]').click();
  await page.locator('.notice-error', { hasText: 'Could not disconnect: Internal Server Error' }).waitFor();
  assert.equal((await service('GET', '/square/connection')).body.connected, true);
  await service('POST', '/square/disconnect');
  await page.context().close();
});

test('an account whose catalog cannot be read is asked to reconnect', async (t) => {
  if (skipWithout(t, suite.routes, ...SQUARE)) return;
  const page = await openPage(suite.browser);
  await connect(page, { landing: 'board' });
  // The service's own reply with the member the catalog adds when Square
  // refuses it ITEMS_READ.
  await page.route('**/square/connection', async (route) => {
    const reply = await route.fetch();
    await route.fulfill({ response: reply, json: { ...(await reply.json()), catalog_available: false } });
  });
  await page.goto('/connections');
  const notice = page.locator('[data-role="catalog-notice"]');
  await notice.waitFor();
  assert.equal(await notice.textContent(), 'Reconnect Square to let Mirevo read your item categories');
  assert.equal(await page.locator('[data-action="connect"]').textContent(), 'Reconnect Square');
  assert.equal(await page.locator('[data-action="connect"]').getAttribute('href'), '/square/connect');
  await screenshot(page, 'connections-catalog-reconnect');
  await page.unroute('**/square/connection');
  await page.reload();
  await page.locator('.conn-state', { hasText: 'Connected to Square' }).waitFor();
  assert.equal(await notice.isHidden(), true);
  await service('POST', '/square/disconnect');
  await page.context().close();
});
