// A seeded kitchen record as the report routes answer it, served to a page
// by request interception: GET /kds/reports/summary (per group, and smaller
// for the week before), /kds/reports/tickets.csv and /kds/reports/live.
// The browser suite's program may be older than these routes.

const group = (key, tickets, median, p90, late, recalls = 0, delay = 4) =>
  ({ key, tickets, median_seconds: median, p90_seconds: p90, late, recalls, screen_delay_seconds: delay });

const totals = (tickets, median, p90, late, recalls, delay) =>
  ({ tickets, median_seconds: median, p90_seconds: p90, late, recalls, screen_delay_seconds: delay });

export const SEEDED = {
  hour: [group('11', 6, 380, 520, 0), group('12', 14, 460, 700, 2, 1), group('13', 11, 520, 910, 3), group('15', 4, 300, 330, 0)],
  station: [group('Grill', 30, 540, 800, 4, 1), group('Fry', 28, 320, 400, 1), group('Expo', 35, 600, 900, 5)],
  item: [group('Burger', 20, 500, 700, 2), group('Fries', 18, 260, 300, 0), group('Ramen "tonkotsu", large', 3, 900, 1000, 1), group('Soda', 9, null, null, 0)],
  channel: [group('FOR HERE', 15, 420, 600, 1), group('TO GO', 12, 460, 700, 2), group('none', 8, 300, 400, 2)],
  location: [group('L1', 35, 460, 820, 5, 1), group('L2', 12, 610, 900, 3)],
  totals: totals(35, 460, 820, 5, 1, 4),
  beforeHour: [group('12', 10, 400, 600, 1), group('13', 8, 430, 700, 1)],
  beforeTotals: totals(18, 410, 650, 2, 0, 5),
  excluded: 2,
};

// Five late tickets (one with a comma and quotes in its name, one with a
// line break), two recalled; the header as the route writes it.
export const TICKETS_CSV = [
  'order_id,name,label,location,created,seen,completed,seconds,late,recalls,station_finishes',
  'o1,Ana,FOR HERE,L1,2027-01-03T12:01:00Z,2027-01-03T12:01:04Z,2027-01-03T12:09:00Z,480,false,0,Grill 12:06',
  'o2,"Bo ""the boss"", table 4",TO GO,L1,2027-01-03T12:10:00Z,2027-01-03T12:10:05Z,2027-01-03T12:31:40Z,1300,true,1,',
  'o3,Cy,none,L1,2027-01-03T13:00:00Z,2027-01-03T13:00:03Z,2027-01-03T13:17:00Z,1020,true,0,',
  'o4,"Di\r\nsecond line",FOR HERE,L1,2027-01-03T13:20:00Z,2027-01-03T13:20:02Z,2027-01-03T13:35:00Z,900,true,0,',
  'o5,Ed,TO GO,L1,2027-01-03T13:40:00Z,2027-01-03T13:40:06Z,2027-01-03T14:05:00Z,1500,true,2,',
  'o6,Flo,none,L1,2027-01-03T15:00:00Z,2027-01-03T15:00:02Z,2027-01-03T15:16:00Z,960,true,0,',
  '',
].join('\r\n');
export const LATE_BY_TIME = ['Ed', 'Bo "the boss", table 4', 'Cy', 'Flo', 'Di\r\nsecond line'];

export const LIVE = { ok: true, window_minutes: 60, done: 42, median_seconds: 460, late_done: 3, late_open: 0, oldest_open_seconds: 610 };

// The summary's reply for a query; the week before (`before` names its
// first day) gets the smaller record.
export function summaryReply(params, { before } = {}) {
  const from = params.get('from');
  const to = params.get('to');
  const name = params.get('group');
  const earlier = from === before;
  const groups = name === 'hour' ? (earlier ? SEEDED.beforeHour : SEEDED.hour) : SEEDED[name] ?? [];
  return {
    ok: true, from, to, group: name, utc_offset_minutes: 0, groups: earlier && name !== 'hour' ? [] : groups,
    totals: earlier ? SEEDED.beforeTotals : SEEDED.totals, excluded: earlier ? 0 : SEEDED.excluded,
  };
}

const json = (status, body) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });

// Serves the three routes to `page`; `answer` may replace any reply
// (answer(kind, url) → {status, contentType, body} or undefined for the
// seeded one). Returns the URLs asked, by kind, and the bytes answered.
export async function serveReports(page, { before, answer = () => undefined, delayMs = 0 } = {}) {
  const asked = { summary: [], tickets: [], live: [], bytes: 0 };
  const routes = [
    ['summary', '/kds/reports/summary', (url) => json(200, summaryReply(url.searchParams, { before }))],
    ['tickets', '/kds/reports/tickets.csv', () => ({ status: 200, contentType: 'text/csv; charset=utf-8', body: TICKETS_CSV })],
    ['live', '/kds/reports/live', () => json(200, LIVE)],
  ];
  for (const [kind, pathname, seeded] of routes) {
    await page.route((url) => url.pathname === pathname, async (route) => {
      const url = new URL(route.request().url());
      asked[kind].push(url);
      if (delayMs) await new Promise((r) => setTimeout(r, delayMs));
      const reply = answer(kind, url) ?? seeded(url);
      asked.bytes += Buffer.byteLength(reply.body ?? '');
      await route.fulfill(reply);
    });
  }
  return asked;
}

// What an older service answers for a path it does not know: the
// catch-all's 200 with {"detail": "Not Found"}.
export const OLDER_SERVICE = json(200, { detail: 'Not Found' });
export const refusal = (detail) => json(422, { detail });
