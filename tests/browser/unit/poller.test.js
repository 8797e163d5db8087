import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { createPoller, isStale, nextDelay, POLL_MS, MAX_BACKOFF_MS, STALE_MS } = await asset('poller.js');

// Timers that run only when the test says so.
function manualTimers() {
  let next = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) { pending.set(next, { fn, ms }); return next++; },
    clearTimeout(id) { pending.delete(id); },
    async fire() {
      const [[id, { fn, ms }]] = pending;
      pending.delete(id);
      await fn();
      return ms;
    },
    get count() { return pending.size; },
    get delays() { return [...pending.values()].map((p) => p.ms); },
  };
}

const settle = () => new Promise((r) => setImmediate(r));

test('the delay is 3 s while polls work and backs off with jitter up to 5 s', () => {
  assert.equal(nextDelay(0, 0.9), POLL_MS);
  const rows = [[1, 3000, 5000], [2, 3000, 5000], [10, 3000, 5000]];
  for (const [failures, low, high] of rows) {
    assert.equal(nextDelay(failures, 0), low, `${failures} failures, least`);
    assert.equal(nextDelay(failures, 0.999999), high, `${failures} failures, most`);
  }
  assert.ok(nextDelay(50, 0.5) <= MAX_BACKOFF_MS);
});

test('never two requests at once; a request asked for meanwhile follows the one in flight', async () => {
  const timers = manualTimers();
  let running = 0;
  let most = 0;
  let release;
  const results = [];
  const poller = createPoller({
    timers,
    fetchOnce: async () => {
      running += 1;
      most = Math.max(most, running);
      await new Promise((r) => { release = r; });
      running -= 1;
      return 'listing';
    },
    onResult: (r) => results.push(r),
  });
  poller.start();
  const first = timers.fire();
  await settle();
  poller.now();
  poller.now();
  assert.equal(timers.count, 0, 'nothing planned while a request is in flight');
  release();
  await first;
  assert.deepEqual(timers.delays, [0], 'one follow-up, at once');
  const second = timers.fire();
  await settle();
  release();
  await second;
  assert.equal(most, 1);
  assert.deepEqual(results.map((r) => r.generation), [1, 2]);
  assert.deepEqual(timers.delays, [POLL_MS]);
  poller.stop();
  assert.equal(timers.count, 0);
});

test('failures are reported and back the polling off', async () => {
  const timers = manualTimers();
  const results = [];
  let fail = true;
  const poller = createPoller({
    timers,
    fetchOnce: async () => { if (fail) throw new Error('down'); return 'ok'; },
    onResult: (r) => results.push(r),
  });
  poller.start();
  await timers.fire();
  await timers.fire();
  assert.deepEqual(results.map((r) => r.ok), [false, false]);
  assert.equal(poller.failures, 2);
  assert.ok(timers.delays[0] >= POLL_MS && timers.delays[0] <= MAX_BACKOFF_MS, `backed off: ${timers.delays}`);
  fail = false;
  await timers.fire();
  assert.equal(poller.failures, 0);
  assert.deepEqual(timers.delays, [POLL_MS]);
});

test('stale means no good reply for more than 30 s', () => {
  assert.equal(isStale(1000, 0, 1000 + STALE_MS), false);
  assert.equal(isStale(1000, 0, 1001 + STALE_MS), true);
  assert.equal(isStale(null, 0, 29_000), false, 'no reply yet, but only just started');
  assert.equal(isStale(null, 0, 31_000), true);
});
