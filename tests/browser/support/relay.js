// A relay between the program and the Square fake (tests/support's
// fake_square_main). It forwards every call, with three additions the
// browser tests need:
// - the fake's orders carry fixed dates; the relay moves them so the newest
//   is `newestAgeSeconds` old, else the program's age limit drops them all;
// - `orders` (an array of Square order objects) replaces the fake's orders,
//   for boards with many tickets; `served` keeps when each such search was
//   answered and with which orders;
// - `ordersReply` ({status, body}) answers the order search with a failure;
// - an order search filtered by time (the program's read of what changed)
//   is refused with 400, as Square refuses a filter it does not take: the
//   tests swap whole sets of orders, which Square never does, so the program
//   reads the whole window every poll and drops an order once two reads in
//   a row lack it;
// - PUT /v2/orders/{id} of one of `orders` moves its fulfilments by uid
//   with the order's current version (else Square's VERSION_MISMATCH),
//   raising the version; `writes` keeps each applied {order_id, uid, state};
// - GET /oauth2/authorize, Square's sign-in page, which the fake lacks:
//   it sends the browser straight back to redirect_uri with a code and the
//   state, as Square does once the merchant has agreed.
import http from 'node:http';

export const AUTH_CODE = 'relay-authorization-code';

function readAll(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => resolve(Buffer.concat(chunks)));
    stream.on('error', reject);
  });
}

function filteredByTime(body) {
  try {
    return JSON.parse(body.toString('utf8'))?.query?.filter?.date_time_filter !== undefined;
  } catch {
    return false;
  }
}

function shift(text, deltaMs) {
  const at = Date.parse(text);
  return Number.isFinite(at) ? new Date(at + deltaMs).toISOString() : text;
}

// Moves every order's timestamps by one amount so the newest order is
// `newestAgeSeconds` old and the gaps between orders stay. Exported for tests.
export function restampOrders(body, newestAgeSeconds, nowMs = Date.now()) {
  const orders = Array.isArray(body?.orders) ? body.orders : [];
  const created = orders.map((o) => Date.parse(o.created_at)).filter(Number.isFinite);
  if (created.length === 0) return body;
  const delta = nowMs - newestAgeSeconds * 1000 - Math.max(...created);
  for (const order of orders) {
    for (const key of ['created_at', 'updated_at', 'closed_at']) {
      if (typeof order[key] === 'string') order[key] = shift(order[key], delta);
    }
  }
  return body;
}

function forward(upstreamPort, req, body) {
  return new Promise((resolve, reject) => {
    const headers = { ...req.headers, host: `127.0.0.1:${upstreamPort}` };
    const out = http.request({ host: '127.0.0.1', port: upstreamPort, method: req.method, path: req.url, headers }, async (res) => {
      try {
        resolve({ status: res.statusCode, headers: res.headers, body: await readAll(res) });
      } catch (error) {
        reject(error);
      }
    });
    out.on('error', reject);
    out.end(body);
  });
}

export async function startRelay({ upstreamPort }) {
  const sockets = new Set();
  const relay = {
    url: '',
    orders: null,
    ordersReply: null,
    newestAgeSeconds: 30,
    requests: [],
    writes: [],
    // When each scripted order search was answered, with the ids it gave.
    served: [],
    close: null,
  };

  async function handle(req, res) {
    const body = await readAll(req);
    const url = new URL(req.url, 'http://relay');
    relay.requests.push({ method: req.method, path: url.pathname, query: url.searchParams, body: body.toString('utf8') });
    if (req.method === 'GET' && url.pathname === '/oauth2/authorize') {
      const back = new URL(url.searchParams.get('redirect_uri'));
      back.searchParams.set('code', AUTH_CODE);
      back.searchParams.set('state', url.searchParams.get('state') ?? '');
      res.writeHead(302, { Location: back.toString(), 'Content-Length': 0 });
      res.end();
      return;
    }
    if (req.method === 'POST' && url.pathname === '/v2/orders/search' && filteredByTime(body)) {
      const text = JSON.stringify({ errors: [{ category: 'INVALID_REQUEST_ERROR', code: 'INVALID_VALUE', detail: 'The relay takes no time filter.' }] });
      res.writeHead(400, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
      return;
    }
    const written = req.method === 'PUT' && relay.orders && /^\/v2\/orders\/([^/]+)$/.exec(url.pathname);
    const order = written ? relay.orders.find((o) => o.id === decodeURIComponent(written[1])) : null;
    if (order) {
      const asked = JSON.parse(body.toString('utf8'))?.order ?? {};
      let status = 200;
      let reply;
      if (asked.version !== order.version) {
        status = 400;
        reply = { errors: [{ code: 'VERSION_MISMATCH', detail: `Supplied version ${asked.version} does not match the current version ${order.version} of order ${order.id}.`, field: 'order.version', category: 'INVALID_REQUEST_ERROR' }] };
      } else {
        for (const change of asked.fulfillments ?? []) {
          const f = (order.fulfillments ?? []).find((x) => x.uid === change.uid);
          if (f) {
            f.state = change.state;
            relay.writes.push({ order_id: order.id, uid: f.uid, state: f.state });
          }
        }
        order.version += 1;
        order.updated_at = new Date().toISOString();
        reply = { order };
      }
      const text = JSON.stringify(reply);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
      return;
    }
    if (req.method === 'POST' && url.pathname === '/v2/orders/search' && (relay.orders || relay.ordersReply)) {
      const { status, body: text } = relay.ordersReply ?? { status: 200, body: JSON.stringify({ orders: relay.orders }) };
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      const ids = relay.ordersReply ? [] : relay.orders.map((o) => o.id);
      res.end(text, () => relay.served.push({ at: Date.now(), ids }));
      return;
    }
    let reply;
    try {
      reply = await forward(upstreamPort, req, body);
    } catch {
      // The fake is gone: close without a reply, as a dead server would.
      req.socket.destroy();
      return;
    }
    let payload = reply.body;
    if (url.pathname === '/v2/orders/search' && reply.status === 200) {
      payload = Buffer.from(JSON.stringify(restampOrders(JSON.parse(payload.toString('utf8')), relay.newestAgeSeconds)));
    }
    const headers = { 'Content-Type': reply.headers['content-type'] ?? 'application/json', 'Content-Length': payload.length };
    res.writeHead(reply.status, headers);
    res.end(payload);
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch(() => req.socket.destroy());
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // Resolves once two more whole reads have been asked for and answered: an
  // order gone from a swapped set has then left the program's view (at most
  // `timeoutMs`, for a poll that is not running: it starts afresh anyway).
  relay.settled = async (timeoutMs = 8000) => {
    const wholeReads = () => relay.requests.filter((r) => r.path === '/v2/orders/search' && !filteredByTime(Buffer.from(r.body))).length;
    const until = Date.now() + timeoutMs;
    const wanted = wholeReads() + 2;
    while (wholeReads() < wanted && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 50));
    await new Promise((resolve) => setTimeout(resolve, 200));
  };
  relay.url = `http://127.0.0.1:${server.address().port}`;
  relay.close = () => new Promise((resolve) => {
    for (const s of sockets) s.destroy();
    server.close(() => resolve());
  });
  return relay;
}
