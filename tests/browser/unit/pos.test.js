import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const pos = await asset('pos.js');

const IPAD = 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 Safari/604.1';
const IPADOS_DESKTOP = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15';
const ANDROID = 'Mozilla/5.0 (Linux; Android 14; SM-X200) AppleWebKit/537.36 Chrome/126.0 Safari/537.36';
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/126.0 Safari/537.36';
const config = { pos_supported: true, application_id: 'sq0idp-APP', location_id: 'L1', environment: 'production' };
const ticket = { id: 'square:O1', name: 'Table 7', total: { amount: 33.1, currency_code: 'USD' } };

test('the platform decides the link form', () => {
  const rows = [[IPAD, 0, 'ios'], [IPADOS_DESKTOP, 5, 'ios'], [IPADOS_DESKTOP, 0, 'other'], [ANDROID, 5, 'android'], [LINUX, 0, 'other']];
  for (const [ua, touch, expected] of rows) assert.equal(pos.detectPlatform(ua, touch), expected, ua);
});

test('the charge is the ticket total back in minor units', () => {
  const rows = [
    [{ amount: 8.5, currency_code: 'USD' }, { amount: 850, currency: 'USD' }],
    [{ amount: 0.3, currency_code: 'USD' }, { amount: 30, currency: 'USD' }],
    [{ amount: 33.1, currency_code: 'EUR' }, { amount: 3310, currency: 'EUR' }],
    [{ amount: 0, currency_code: 'USD' }, null],
    [{ amount: null, currency_code: 'USD' }, null],
    [{ amount: 5, currency_code: null }, null],
    [undefined, null],
  ];
  for (const [total, expected] of rows) assert.deepEqual(pos.chargeAmount(total), expected, JSON.stringify(total));
});

test('iOS gets square-commerce-v1 with the documented data keys', () => {
  const link = pos.chargeLink(ticket, config, { origin: 'http://192.168.1.20:8003', platform: 'ios' });
  assert.match(link.href, /^square-commerce-v1:\/\/payment\/create\?data=/);
  const data = JSON.parse(decodeURIComponent(link.href.split('?data=')[1]));
  assert.deepEqual(data.amount_money, { amount: 3310, currency_code: 'USD' });
  assert.equal(data.callback_url, 'http://192.168.1.20:8003/square/pos-callback');
  assert.equal(data.client_id, 'sq0idp-APP');
  assert.equal(data.version, '1.3');
  assert.equal(data.location_id, 'L1');
  assert.equal(data.state, 'square:O1');
  assert.ok(data.options.supported_tender_types.includes('CREDIT_CARD'));
  assert.ok(!('currency' in data.amount_money), 'currency_code, not the Connect API field name');
});

test('Android gets an intent: link with the charge extras', () => {
  const link = pos.chargeLink(ticket, config, { origin: 'http://10.0.0.5:8003', platform: 'android' });
  assert.match(link.href, /^intent:#Intent;action=com\.squareup\.pos\.action\.CHARGE;package=com\.squareup;/);
  assert.match(link.href, /;end$/);
  const extras = Object.fromEntries(link.href.replace(/^intent:#Intent;/, '').replace(/;end$/, '').split(';').map((p) => p.split(/=(.*)/s).slice(0, 2)));
  assert.equal(decodeURIComponent(extras['S.com.squareup.pos.WEB_CALLBACK_URI']), 'http://10.0.0.5:8003/square/pos-callback');
  assert.equal(extras['S.com.squareup.pos.CLIENT_ID'], 'sq0idp-APP');
  assert.equal(extras['S.com.squareup.pos.API_VERSION'], 'v2.0');
  assert.equal(extras['i.com.squareup.pos.TOTAL_AMOUNT'], '3310');
  assert.equal(extras['S.com.squareup.pos.CURRENCY_CODE'], 'USD');
  assert.equal(extras['S.com.squareup.pos.LOCATION_ID'], 'L1');
  assert.match(decodeURIComponent(extras['S.browser_fallback_url']), /^http:\/\/10\.0\.0\.5:8003\/square-payment-result\?square_error=/);
  assert.doesNotMatch(extras['S.com.squareup.pos.NOTE'], /[ ;#]/, 'the note is encoded');
  assert.equal(decodeURIComponent(extras['S.com.squareup.pos.NOTE']), 'Kitchen ticket Table 7');
});

test('charging is offered only where the service says it works', () => {
  const origin = 'http://127.0.0.1:8003';
  assert.equal(pos.chargeLink(ticket, { ...config, pos_supported: false }, { origin, platform: 'ios' }), null);
  assert.equal(pos.chargeLink(ticket, null, { origin, platform: 'ios' }), null);
  assert.equal(pos.chargeLink(ticket, { ...config, application_id: '' }, { origin, platform: 'ios' }), null);
  assert.equal(pos.chargeLink({ ...ticket, total: { amount: null, currency_code: null } }, config, { origin, platform: 'ios' }), null);
  assert.deepEqual(pos.chargeLink(ticket, config, { origin, platform: 'other' }), { platform: 'other', href: null });
});
