// Polling with one request at a time: the next request is planned only when
// the previous one has ended, every 3 s while things work and backing off
// (with jitter, as Square asks of its clients) while they fail, by at most
// 5 s, so the banners clear within one poll of things working again.

export const POLL_MS = 3000;
export const MAX_BACKOFF_MS = 5000;
export const STALE_MS = 30_000;

// Delay before the next poll after `failures` failures in a row; random is
// a number in [0, 1).
export function nextDelay(failures, random = Math.random()) {
  if (failures <= 0) return POLL_MS;
  const ceiling = Math.min(MAX_BACKOFF_MS, POLL_MS * 2 ** failures);
  return Math.max(POLL_MS, Math.round(ceiling / 2 + (ceiling / 2) * random));
}

// The data is stale when the last good reply is older than STALE_MS, or when
// there has never been one and the first try is that old.
export function isStale(lastSuccessMs, startedMs, nowMs) {
  const since = lastSuccessMs ?? startedMs;
  return nowMs - since > STALE_MS;
}

// fetchOnce(generation) does one request and returns a promise; onResult is
// called with {ok, value | error, generation}. Timers are injectable.
export function createPoller({ fetchOnce, onResult, timers = globalThis }) {
  let generation = 0;
  let failures = 0;
  let inFlight = false;
  let again = false;
  let timer = null;
  let stopped = true;

  function plan(delay) {
    if (stopped) return;
    timers.clearTimeout(timer);
    timer = timers.setTimeout(run, delay);
  }

  async function run() {
    timer = null;
    if (stopped) return;
    if (inFlight) {
      again = true;
      return;
    }
    inFlight = true;
    again = false;
    generation += 1;
    const mine = generation;
    try {
      const value = await fetchOnce(mine);
      failures = 0;
      onResult({ ok: true, value, generation: mine });
    } catch (error) {
      failures += 1;
      onResult({ ok: false, error, generation: mine });
    } finally {
      inFlight = false;
    }
    plan(again ? 0 : nextDelay(failures));
  }

  return {
    start() {
      if (!stopped) return;
      stopped = false;
      plan(0);
    },
    stop() {
      stopped = true;
      timers.clearTimeout(timer);
      timer = null;
    },
    // Poll as soon as possible: now, or right after the request in flight.
    now() {
      if (stopped) return;
      if (inFlight) again = true;
      else plan(0);
    },
    get generation() {
      return generation;
    },
    get failures() {
      return failures;
    },
  };
}
