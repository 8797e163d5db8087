// A new tablet joins in one step: the PC's Settings page shows, first, the
// address to open on the tablet with its QR code and the code beside it; the
// QR code read back (as a tablet's camera would) is the address shown, and a
// tablet that opens it and enters the code gets the board. A tablet locked
// out after wrong codes sees the wait counted down. run.sh gives the
// namespace a second, private address (MIREVO_SECOND_ADDRESS) for the tablet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import { CONFIGURED } from './support/stack.js';
import { figure, openPage, SCREENS, screenshot, skipWithout, useSuite } from './support/browser.js';

const suite = useSuite({ env: CONFIGURED });

// The QR codes of the Settings page, each read from its canvas's pixels.
async function readQrCodes(page) {
  const images = await page.locator('.pairing-qr').evaluateAll((canvases) => canvases.map((canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    return { width: data.width, height: data.height, pixels: Array.from(data.data), text: canvas.dataset.qrText };
  }));
  return images.map((image) => ({
    decoded: jsQR(Uint8ClampedArray.from(image.pixels), image.width, image.height)?.data ?? null,
    drawnFor: image.text,
  }));
}

async function settingsOnThePc() {
  const pc = await openPage(suite.browser, { screen: 'desktop-1080p' });
  await pc.goto('/settings');
  await pc.waitForFunction(() => /^\d{6}$/.test(document.querySelector('[data-pairing-code]')?.textContent ?? ''));
  await pc.locator('.pairing-address').first().waitFor();
  return pc;
}

test('the PC shows the address and QR code to open on a tablet, first on the page, and the tablet pairs from it', async (t) => {
  const second = process.env.MIREVO_SECOND_ADDRESS;
  if (!second) {
    t.skip('no second address in this namespace (run through run.sh)');
    return;
  }
  if (skipWithout(t, suite.routes, 'GET /pairing/addresses', 'POST /pairing/pair')) return;
  const pc = await settingsOnThePc();
  const tabletContext = await suite.browser.newContext({ viewport: SCREENS['tablet-landscape'] });
  try {
    const url = `http://${second}:8003`;
    const shown = await pc.locator('.pairing-address').evaluateAll((els) => els.map((el) => ({ url: el.dataset.pairingUrl, text: el.textContent })));
    assert.ok(shown.some((s) => s.url === url && s.text === `On the tablet, open ${url}`), JSON.stringify(shown));
    assert.equal(shown.some((s) => s.url.includes('127.0.0.1')), false, 'never this machine\'s loopback address');

    const codes = await readQrCodes(pc);
    assert.ok(codes.length >= 1);
    for (const code of codes) assert.equal(code.decoded, code.drawnFor, 'each QR code reads as its address');
    assert.ok(codes.some((c) => c.decoded === url));

    // The card with the address and the code is the first thing on the page.
    const order = await pc.evaluate(() => {
      const cards = [...document.querySelectorAll('.page-content > .card, .page-content > form, .page-content > section')];
      const first = cards[0];
      return { first: first?.getAttribute('aria-label'), holdsCode: Boolean(first?.querySelector('[data-pairing-code]')), top: first?.getBoundingClientRect().top };
    });
    assert.deepEqual([order.first, order.holdsCode], ['Screens', true]);
    assert.ok(order.top < 300, `the card starts ${order.top} px down`);
    assert.match(await pc.locator('.pairing-where').textContent(), /^On the tablet, open http:\/\//, 'the address comes first');
    await screenshot(pc, 'settings-tablet-address');

    // The tablet: open what the QR code says, type the code, one tap.
    const started = Date.now();
    const tablet = await tabletContext.newPage();
    await tablet.goto(codes.find((c) => c.decoded === url).decoded + '/kds');
    await tablet.locator('.pairing-screen').waitFor();
    const digits = await pc.locator('[data-pairing-code]').textContent();
    await tablet.locator('input[name="code"]').fill(digits);
    await tablet.locator('.pairing-screen button[type="submit"]').click();
    await tablet.waitForFunction(() => !document.querySelector('.pairing-screen') && document.querySelector('.board'));
    figure(t, `pairing a tablet from the shown address: open the QR code's address, type the code, 1 tap; ${((Date.now() - started) / 1000).toFixed(2)} s from opening the address to the board`);
  } finally {
    await tabletContext.close();
    await pc.context().close();
  }
});

test('a tablet locked out after wrong codes sees the wait counted down', async (t) => {
  const second = process.env.MIREVO_SECOND_ADDRESS;
  if (!second) {
    t.skip('no second address in this namespace (run through run.sh)');
    return;
  }
  if (skipWithout(t, suite.routes, 'POST /pairing/pair')) return;
  const pc = await settingsOnThePc();
  const tabletContext = await suite.browser.newContext({ viewport: SCREENS['tablet-landscape'], baseURL: `http://${second}:8003` });
  try {
    const code = await pc.locator('[data-pairing-code]').textContent();
    const wrong = code === '000000' ? '000001' : '000000';
    const tablet = await tabletContext.newPage();
    await tablet.goto('/kds');
    await tablet.locator('.pairing-screen').waitFor();
    const submit = tablet.locator('.pairing-screen button[type="submit"]');
    const message = tablet.locator('.pairing-screen .notice');
    let text = '';
    for (let i = 0; i < 10 && !/Try again in/.test(text); i += 1) {
      await tablet.locator('input[name="code"]').fill(wrong);
      await submit.click();
      await tablet.waitForFunction(() => document.querySelector('.pairing-screen .notice:not([hidden])'));
      await tablet.waitForFunction((before) => document.querySelector('.pairing-screen .notice').textContent !== before || !document.querySelector('.pairing-screen button[type="submit"]').disabled, text);
      text = await message.textContent();
    }
    const first = text.match(/Try again in (\d+):(\d\d)\./);
    assert.ok(first, text);
    assert.equal(await submit.isDisabled(), true, 'no code can be sent while it lasts');
    const seconds = Number(first[1]) * 60 + Number(first[2]);
    await tablet.waitForFunction((was) => {
      const m = document.querySelector('.pairing-screen .notice').textContent.match(/Try again in (\d+):(\d\d)\./);
      return m && Number(m[1]) * 60 + Number(m[2]) < was;
    }, seconds, { timeout: 5000 });
    await screenshot(tablet, 'pairing-lockout');
  } finally {
    await tabletContext.close();
    await pc.context().close();
  }
});
