// Stations on the board: which station this screen is, what a ticket shows
// there, and the expo's checks. The service routes every line (each item's
// `stations` and `unrouted`) and counts each station's part of a ticket (the
// ticket's `stations`: [{id, done, total, done_at}], only while the kitchen
// has stations); this only reads them. A station screen shows the tickets
// with lines for it, only those lines, and its Done finishes that part; the
// expo screen shows every line and a check per station. Pure.

// The screen that sees every line and a check per station; no station has
// this id (the service refuses it).
export const EXPO = 'expo';
export const STATION_ID = /^[a-z0-9][a-z0-9-]{0,31}$/;
export const RULE_KINDS = Object.freeze(['category', 'item', 'variation', 'name', 'modifier', 'fulfillment', 'source']);

const text = (value) => (typeof value === 'string' ? value : '');

// The stations document as the service gives it, anything malformed left out.
export function normalizeStations(raw) {
  const value = raw && typeof raw === 'object' ? raw : {};
  const stations = (Array.isArray(value.stations) ? value.stations : [])
    .filter((s) => s && typeof s.id === 'string' && s.id !== '')
    .map((s) => ({
      id: s.id,
      name: text(s.name) || s.id,
      rules: (Array.isArray(s.rules) ? s.rules : []).filter((r) => r && typeof r.match === 'string' && typeof r.value === 'string')
        .map((r) => ({ match: r.match, value: r.value })),
    }));
  const catalog = value.catalog && typeof value.catalog === 'object' ? value.catalog : {};
  return {
    stations,
    unrouted: typeof value.unrouted === 'string' && value.unrouted !== '' ? value.unrouted : 'all',
    auto_complete: value.auto_complete === true,
    catalog: { available: catalog.available === true, refreshed_at: typeof catalog.refreshed_at === 'string' ? catalog.refreshed_at : null },
  };
}

// A station id as typed in an address or kept in storage: the id, 'expo',
// or null (no station: the whole board).
export function parseStation(value) {
  const id = text(value).trim().toLowerCase();
  return id === EXPO || STATION_ID.test(id) ? id : null;
}

// The station this screen shows, from its address (?station=grill, which
// the screen then keeps as if chosen in settings; ?station= or none clears
// it) or else the one kept. fromAddress: the address chose it.
export function stationChoice(search, stored) {
  const params = new URLSearchParams(search ?? '');
  if (!params.has('station')) return { station: parseStation(stored), fromAddress: false };
  const asked = text(params.get('station')).trim().toLowerCase();
  return { station: asked === '' || asked === 'none' || asked === 'all' ? null : parseStation(asked), fromAddress: true };
}

// The station the board works as: none while the kitchen has no stations
// (every screen as before), none for a station the kitchen no longer has.
// doc null: not known yet, the choice stands.
export function activeStation(choice, doc) {
  if (!choice) return null;
  if (!doc) return choice;
  if (doc.stations.length === 0) return null;
  if (choice === EXPO) return EXPO;
  return doc.stations.some((s) => s.id === choice) ? choice : null;
}

export function stationName(doc, id) {
  if (id === EXPO) return 'Expo';
  return doc?.stations.find((s) => s.id === id)?.name ?? id;
}

// A station's part is finished once the station finished it, or once every
// one of its lines is done by itself.
export const partFinished = (part) => Boolean(part) && (typeof part.done_at === 'string' || (part.total > 0 && part.done >= part.total));

// The overlay keeps a station's finish, on its way to the service, as the
// mark of a pseudo-line of its order, so it settles and rolls back as a
// line's mark does.
export const stationMarkId = (stationId) => `station:${stationId}`;
const markKey = (orderId, stationId) => `${orderId}\n${stationMarkId(stationId)}`;

// The ticket's station parts with this screen's finishes not yet confirmed
// laid over them (a finish has no time until the service's arrives).
export function stationParts(ticket, overlay) {
  const parts = Array.isArray(ticket?.stations) ? ticket.stations : null;
  if (!parts || !overlay || overlay.items.size === 0) return parts;
  let touched = false;
  const laid = parts.map((part) => {
    const mark = overlay.items.get(markKey(ticket.id, part.id));
    if (!mark) return part;
    touched = true;
    if (mark.status === 'completed') return { ...part, done: part.total };
    return { ...part, done: Math.min(part.done, linesDone(ticket, part.id)), done_at: null };
  });
  return touched ? laid : parts;
}

function linesDone(ticket, stationId) {
  return (ticket.items ?? []).filter((i) => Array.isArray(i.stations) && i.stations.includes(stationId) && i.kds_status === 'completed').length;
}

// The ticket as station `id` shows it: only its lines; done once its part
// is finished (its lines with it), when the part was finished; null when
// the ticket has no line for the station. A ticket without station parts
// (a kitchen without stations) shows whole.
export function forStation(ticket, id, overlay = null) {
  const parts = stationParts(ticket, overlay);
  if (!parts) return ticket;
  const part = parts.find((p) => p.id === id);
  const items = (ticket.items ?? []).filter((i) => Array.isArray(i.stations) && i.stations.includes(id));
  if (!part && items.length === 0) return null;
  const finished = partFinished(part);
  const whole = ticket.kds_status === 'completed';
  return {
    ...ticket,
    items: finished ? items.map((i) => ({ ...i, kds_status: 'completed' })) : items,
    stations: parts,
    kds_status: whole || finished ? 'completed' : 'active',
    kds_updated_at: !whole && finished && part.done_at ? part.done_at : ticket.kds_updated_at,
    kds_station: { id, finished, ticketActive: !whole },
  };
}

// The tickets this screen shows: `station` null for all of them as they are.
export function screenTickets(tickets, { station, overlay = null } = {}) {
  if (!station) return tickets;
  if (station === EXPO) {
    if (!overlay || overlay.items.size === 0) return tickets;
    return tickets.map((t) => {
      const parts = stationParts(t, overlay);
      return parts === t.stations ? t : { ...t, stations: parts };
    });
  }
  const shown = [];
  for (const ticket of tickets) {
    const mine = forStation(ticket, station, overlay);
    if (mine) shown.push(mine);
  }
  return shown;
}

// The expo's checks of one ticket, in the kitchen's order of stations:
// {id, name, done, total, doneAt, finished}.
export function expoChecks(ticket, doc) {
  const parts = Array.isArray(ticket?.stations) ? ticket.stations : [];
  const order = new Map((doc?.stations ?? []).map((s, i) => [s.id, i]));
  return parts
    .map((part) => ({
      id: part.id,
      name: stationName(doc, part.id),
      done: Number.isInteger(part.done) ? part.done : 0,
      total: Number.isInteger(part.total) ? part.total : 0,
      doneAt: typeof part.done_at === 'string' ? part.done_at : null,
      finished: partFinished(part),
    }))
    .sort((a, b) => (order.get(a.id) ?? order.size) - (order.get(b.id) ?? order.size));
}

// Every station that has lines on the ticket has finished its part.
export const allReady = (checks) => checks.length > 0 && checks.every((c) => c.finished);

// "GRILL ✓ 12:03" once finished (clock: an Intl.DateTimeFormat), "BAR 1/3"
// while some of its lines are done, "BAR …" before.
export function checkText(check, clock) {
  const name = check.name.toUpperCase();
  if (check.finished) {
    const at = Date.parse(check.doneAt ?? '');
    return Number.isFinite(at) && clock ? `${name} ✓ ${clock.format(new Date(at))}` : `${name} ✓`;
  }
  return check.done > 0 ? `${name} ${check.done}/${check.total}` : `${name} …`;
}

// The station names a line goes to, for the expo's line tags; the
// unrouted ones say so.
export function lineStations(item, doc) {
  const ids = Array.isArray(item?.stations) ? item.stations : [];
  return ids.map((id) => stationName(doc, id).toUpperCase());
}

// A kitchen event of the service for one ticket's stations (a station
// finished or reopened its part): the order's record after it (the lines'
// marks, the ticket's status: completed when the last station's finish
// completed it) and the ticket's station parts as they are now.
export function applyStationChange(ticket, data) {
  const marks = data.item_statuses && typeof data.item_statuses === 'object' ? data.item_statuses : {};
  const items = (ticket.items ?? []).map((i) => ({ ...i, kds_status: marks[i.id]?.status === 'completed' ? 'completed' : 'active' }));
  const next = withStationParts({ ...ticket, items }, data);
  if (data.kds_status === 'completed' || data.kds_status === 'active') {
    if (next.kds_status !== data.kds_status) next.kds_updated_at = data.updated_at ?? next.kds_updated_at;
    next.kds_status = data.kds_status;
  }
  return next;
}

// Every kitchen event carries the ticket's station parts after it, while
// the kitchen has stations.
export const withStationParts = (ticket, data) => (Array.isArray(data?.stations) ? { ...ticket, stations: data.stations } : ticket);
