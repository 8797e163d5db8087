// The new-order chime: two bell tones made with Web Audio (no sound file),
// repeated until someone touches the screen; and two sounds of their own,
// played once, for an order changed at Square (three quick high tones) and
// a cancelled one (two falling low tones). Browsers let a page play sound
// only after a user gesture, so the first touch or key press unlocks it.

const REPEAT_MS = 4000;

function bell(ctx, at, frequency, volume) {
  const gain = ctx.createGain();
  gain.gain.setValueAtTime(0.0001, at);
  gain.gain.exponentialRampToValueAtTime(Math.max(0.001, volume), at + 0.015);
  gain.gain.exponentialRampToValueAtTime(0.0001, at + 1.1);
  gain.connect(ctx.destination);
  for (const [ratio, level] of [[1, 1], [2.76, 0.35]]) {
    const osc = ctx.createOscillator();
    const partial = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.setValueAtTime(frequency * ratio, at);
    partial.gain.value = level;
    osc.connect(partial).connect(gain);
    osc.start(at);
    osc.stop(at + 1.2);
  }
}

// name: [[seconds after the start, frequency], ...]
export const ALERTS = Object.freeze({
  changed: [[0, 1568], [0.16, 1568], [0.32, 1975.5]],
  void: [[0, 523.25], [0.35, 349.2]],
  // A name turned Ready on the pickup screen: three rising tones, loud and clear across a room.
  ready: [[0, 1046.5], [0.22, 1318.5], [0.44, 1568]],
});

// onChange(state) is told {unlocked, ringing} whenever either changes.
export function createChime({ getVolume, isMuted, onChange = () => {}, onAlert = () => {}, timers = globalThis }) {
  let ctx = null;
  let ringing = false;
  let timer = null;

  const unlocked = () => ctx !== null && ctx.state === 'running';
  const report = () => onChange({ unlocked: unlocked(), ringing });

  function play() {
    if (!unlocked() || isMuted()) return false;
    const t = ctx.currentTime + 0.02;
    const volume = Math.min(1, Math.max(0, getVolume()));
    bell(ctx, t, 880, volume);
    bell(ctx, t + 0.28, 1318.5, volume);
    return true;
  }

  function loop() {
    if (!ringing) return;
    play();
    timer = timers.setTimeout(loop, REPEAT_MS);
  }

  return {
    // From a user gesture: create or resume the audio context.
    unlock() {
      const AudioContext = globalThis.AudioContext ?? globalThis.webkitAudioContext;
      if (!AudioContext || unlocked()) return;
      if (!ctx) ctx = new AudioContext();
      if (ctx.state !== 'running') ctx.resume().then(report, report);
      report();
    },
    ring() {
      if (ringing) return;
      ringing = true;
      report();
      loop();
    },
    // Someone touched the screen: the new orders are seen.
    acknowledge() {
      if (!ringing) return;
      ringing = false;
      timers.clearTimeout(timer);
      timer = null;
      report();
    },
    // A one-off sound (ALERTS): gives whether it could be played.
    alert(name) {
      const tones = ALERTS[name];
      if (!tones || !unlocked() || isMuted()) return false;
      const t = ctx.currentTime + 0.02;
      const volume = Math.min(1, Math.max(0, getVolume()));
      for (const [after, frequency] of tones) bell(ctx, t + after, frequency, volume);
      onAlert(name);
      return true;
    },
    test: play,
    get ringing() {
      return ringing;
    },
    get unlocked() {
      return unlocked();
    },
  };
}
