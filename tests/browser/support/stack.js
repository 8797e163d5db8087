// Starts what a browser test runs against: the built program (build/release/mirevo,
// always on port 8003), the Square fake program and the relay between them,
// with a fresh data folder. run.sh gives each run a network namespace of its
// own, so port 8003 of the machine stays free for other tests.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startRelay } from './relay.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '../../..');
export const BUILD = path.resolve(process.env.MIREVO_BUILD ?? path.join(REPO, 'build', 'release'));
export const BASE = 'http://127.0.0.1:8003';
const STRIPPED = /^(SQUARE_|DATABASE_URL$|FRONTEND_URL$|LOCALAPPDATA$|BROWSER$|DISPLAY$|WAYLAND_DISPLAY$)/;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve()
    : new Promise((resolve) => child.once('exit', () => resolve()));
}

async function startFake() {
  const child = spawn(path.join(BUILD, 'tests/support/fake_square_main'), [], { stdio: ['ignore', 'pipe', 'pipe'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const line = /^(\d+)\n/.exec(out);
      if (line) resolve(Number(line[1]));
    });
    child.once('exit', (code) => reject(new Error(`fake_square_main ended (${code}) before printing its port`)));
    child.once('error', reject);
  });
  return {
    port,
    pause: () => child.kill('SIGSTOP'),
    resume: () => child.kill('SIGCONT'),
    async stop() {
      child.kill('SIGCONT');
      child.kill('SIGTERM');
      await exited(child);
    },
  };
}

export async function startProgram({ env, dataDir }) {
  if (await portAnswers(8003)) {
    throw new Error('Port 8003 is taken. Run the browser tests through tests/browser/run.sh, which gives them a network namespace of their own.');
  }
  const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !STRIPPED.test(k)));
  const child = spawn(path.join(BUILD, 'mirevo'), [], {
    cwd: dataDir,
    env: { ...clean, LOCALAPPDATA: path.join(dataDir, 'local'), HOME: path.join(dataDir, 'home'), BROWSER: 'true', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  for (let i = 0; i < 200; i += 1) {
    if (child.exitCode !== null) throw new Error(`mirevo ended with ${child.exitCode}: ${stderr}`);
    try {
      const reply = await fetch(`${BASE}/health`);
      if (reply.ok) break;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  return {
    child,
    async stop() {
      child.kill('SIGTERM');
      await exited(child);
    },
  };
}

// env: the program's settings on top of the base URLs of the relay.
export async function startStack({ env = {} } = {}) {
  const dataDir = await mkdtemp(path.join(os.tmpdir(), 'mirevo-browser-'));
  const fake = await startFake();
  const relay = await startRelay({ upstreamPort: fake.port });
  const programEnv = () => ({
    SQUARE_SANDBOX_BASE_URL: relay.url,
    SQUARE_PRODUCTION_BASE_URL: relay.url,
    FRONTEND_URL: BASE,
    ...stack.env,
  });
  const stack = {
    env: { ...env },
    dataDir,
    fake,
    relay,
    program: null,
    async restart(nextEnv = stack.env) {
      stack.env = { ...nextEnv };
      await stack.program?.stop();
      stack.program = await startProgram({ env: programEnv(), dataDir });
    },
    async stopProgram() {
      await stack.program?.stop();
      stack.program = null;
    },
    async stop() {
      await stack.program?.stop();
      await relay.close();
      await fake.stop();
      await rm(dataDir, { recursive: true, force: true });
    },
  };
  stack.program = await startProgram({ env: programEnv(), dataDir });
  return stack;
}

// Settings under which the program reads orders without a stored connection.
export const CONFIGURED = Object.freeze({
  SQUARE_ACCESS_TOKEN: 'browser-test-token',
  SQUARE_LOCATION_ID: '18YC4JDH91E1H',
  SQUARE_ENVIRONMENT: 'sandbox',
});

// A call straight to the program, for checking the state it keeps.
export async function service(method, route, body) {
  const reply = await fetch(`${BASE}${route}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: reply.status, body: await reply.json() };
}

export async function ticketsKept() {
  const { body } = await service('GET', '/kds/orders?first=100');
  return new Map((body.orders ?? []).map((t) => [t.id, t]));
}

// Every kept ticket back to active, so a test starts from the same board.
export async function recallAll() {
  for (const ticket of (await ticketsKept()).values()) await service('POST', '/kds/recall', { order_id: ticket.id });
}
