// What a call to the service gives back, from the reply it got: the reply's
// object, or a typed failure the page can tell apart.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { api, ApiError, PairingRequiredError } = await asset('api.js');

function replying(reply) {
  globalThis.fetch = async () => {
    if (reply instanceof Error) throw reply;
    const text = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body);
    return { ok: reply.status < 300, status: reply.status, statusText: reply.statusText ?? '', text: async () => text };
  };
}

test('replies become objects or typed failures; a screen not paired yet is told apart', async (t) => {
  const saved = globalThis.fetch;
  t.after(() => { globalThis.fetch = saved; });
  const rows = [
    ['a good reply', { status: 200, body: { ok: true, orders: [] } }, { ok: true, orders: [] }],
    ['not paired yet', { status: 401, body: { detail: 'Pair this screen first.', pairing_required: true } },
      { type: 'PairingRequiredError', kind: 'http', status: 401, detail: 'Pair this screen first.' }],
    ['a 401 of another kind', { status: 401, body: { detail: 'no' } }, { type: 'ApiError', kind: 'http', status: 401, detail: 'no' }],
    ['a refusal with text only', { status: 503, statusText: 'Service Unavailable', body: ' busy ' }, { type: 'ApiError', kind: 'http', status: 503, detail: 'busy' }],
    ['the catch-all for an unknown path', { status: 200, body: { detail: 'Not Found' } }, { type: 'ApiError', kind: 'http', status: 404, detail: 'Not Found' }],
    ['no connection', new TypeError('Failed to fetch'), { type: 'ApiError', kind: 'network', status: 0, detail: 'Failed to fetch' }],
  ];
  for (const [name, reply, expected] of rows) {
    replying(reply);
    let got;
    try {
      got = await api.orders();
    } catch (error) {
      assert.ok(error instanceof ApiError, name);
      assert.equal(error instanceof PairingRequiredError, expected.type === 'PairingRequiredError', name);
      got = { type: error.name, kind: error.kind, status: error.status, detail: error.detail };
    }
    assert.deepEqual(got, expected, name);
  }
});
