import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { bestTextColor, contrastRatio, formatRatio, parseCssColor, parseHex, readablePair } = await asset('color.js');

test('contrast ratios match the published figures', () => {
  const rows = [
    ['white on black', '#FFFFFF', '#000000', 21],
    ['white on the default brand pink', '#FFFFFF', '#FF2EA6', 3.4],
    ['the default accent on the default pink', '#111118', '#FF2EA6', 5.5],
    ['white on the default accent', '#FFFFFF', '#111118', 18.8],
    ['same colour', '#777777', '#777777', 1],
  ];
  for (const [name, a, b, expected] of rows) {
    assert.ok(Math.abs(contrastRatio(a, b) - expected) < 0.06, `${name}: ${contrastRatio(a, b)}`);
    assert.equal(contrastRatio(a, b), contrastRatio(b, a), `${name} is symmetric`);
  }
});

test('colour texts that are not #RRGGBB are refused', () => {
  for (const bad of ['', 'FF2EA6', '#FFF', '#FF2EA6FF', '#GG2EA6', null, undefined, 12]) {
    assert.equal(parseHex(bad), null, `parseHex(${JSON.stringify(bad)})`);
  }
  assert.deepEqual(parseHex(' #ff2ea6 '), { r: 255, g: 46, b: 166 });
  assert.deepEqual(parseCssColor('rgba(10, 20, 30, 0.5)'), { r: 10, g: 20, b: 30, a: 0.5 });
  assert.deepEqual(parseCssColor('rgb(10 20 30 / 25%)'), { r: 10, g: 20, b: 30, a: 0.25 });
});

test('text on a brand colour is black or white by contrast, shaded to reach 7:1', () => {
  const rows = [
    ['default pink', '#FF2EA6', '#000000', true],
    ['default accent', '#111118', '#FFFFFF', false],
    ['pure yellow', '#FFFF00', '#000000', false],
    ['mid grey, where neither reaches 7:1', '#777777', null, true],
    ['pure red', '#FF0000', null, true],
    ['navy', '#000080', '#FFFFFF', false],
    ['white', '#FFFFFF', '#000000', false],
  ];
  for (const [name, colour, text, adjusted] of rows) {
    const pair = readablePair(colour);
    assert.ok(pair.ratio >= 7, `${name}: ${pair.ratio}`);
    assert.ok(contrastRatio(pair.background, pair.text) >= 7, `${name}: recomputed`);
    if (text) assert.equal(pair.text, text, `${name}: text colour`);
    assert.equal(pair.adjusted, adjusted, `${name}: adjusted`);
    if (!adjusted) assert.equal(pair.background, colour, `${name}: kept as it is`);
    assert.equal(bestTextColor(colour).text, pair.text, `${name}: same pick as bestTextColor`);
  }
});

test('every colour gets a readable pair', () => {
  for (let r = 0; r < 256; r += 51) {
    for (let g = 0; g < 256; g += 51) {
      for (let b = 0; b < 256; b += 51) {
        const hex = `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`.toUpperCase();
        assert.ok(readablePair(hex).ratio >= 7, hex);
      }
    }
  }
});

test('ratios are shown rounded down, never overstated', () => {
  assert.equal(formatRatio(6.99), '6.9:1');
  assert.equal(formatRatio(7), '7.0:1');
  assert.equal(formatRatio(21), '21.0:1');
});
