import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { describeFailure, describeSquareProblem, detailText } = await asset('problems.js');

test('a 502 from the listing says what Square said, and what to do', () => {
  const body = JSON.stringify({ errors: [{ category: 'AUTHENTICATION_ERROR', code: 'UNAUTHORIZED', detail: 'This request could not be authorized.' }] });
  const unauthorized = describeSquareProblem(`Square: Square returned HTTP 401: ${body}`);
  assert.match(unauthorized.title, /HTTP 401/);
  assert.match(unauthorized.text, /could not be authorized\. \(UNAUTHORIZED\)/);
  assert.match(unauthorized.hint, /Reconnect Square/);
  assert.equal(unauthorized.reconnect, true);

  const limited = describeSquareProblem('Square: Square returned HTTP 429: {"errors":[{"code":"RATE_LIMITED","detail":"Slow down"}]}');
  assert.match(limited.hint, /limiting/);
  assert.equal(limited.reconnect, false);

  const raw = describeSquareProblem('Square: Square returned HTTP 503: upstream down');
  assert.match(raw.text, /upstream down/);
  assert.match(raw.hint, /trouble/);

  const down = describeSquareProblem('Square: Could not connect to Square: Connection refused');
  assert.equal(down.title, 'Square cannot be reached');
  assert.match(down.text, /Connection refused/);

  const expired = describeSquareProblem('Square: Square authorization has expired. Please reconnect Square.');
  assert.match(expired.text, /expired/);
  assert.equal(expired.reconnect, true);
});

test('every failure kind gets a title', () => {
  const rows = [
    [{ kind: 'network' }, /cannot be reached/],
    [{ kind: 'timeout' }, /did not answer/],
    [{ kind: 'http', status: 500, detail: 'Internal Server Error' }, /failed/],
    [{ kind: 'http', status: 400, detail: 'This KDS accepts Square orders only.' }, /refused/],
    [{ kind: 'http', status: 502, detail: 'Square: Could not connect to Square: x' }, /Square cannot be reached/],
    [new Error('boom'), /went wrong/],
  ];
  for (const [error, title] of rows) assert.match(describeFailure(error).title, title, JSON.stringify(error));
});

test('422 details read as a list of fields', () => {
  const detail = [{ loc: ['body', 'order_id'], msg: 'must have at least 1 character', type: 'value_error' }, { loc: ['query', 'first'], msg: 'too large' }];
  assert.equal(detailText(detail), 'order_id: must have at least 1 character; first: too large');
  assert.equal(detailText('plain'), 'plain');
  assert.equal(detailText(undefined), '');
});
