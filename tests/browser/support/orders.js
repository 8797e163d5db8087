// Square order objects, shaped as the Orders API returns them, for boards
// with many tickets. Each order's line items get stable uids.

const MENU = [
  ['Cheeseburger', 'Double', ['No pickles', 'Extra cheese']],
  ['Fries', 'Large', []],
  ['Chicken Wrap', 'Regular', ['Spicy mayo']],
  ['Caesar Salad', 'Full', ['Dressing on the side']],
  ['Margherita Pizza', '12 inch', ['Extra basil']],
  ['Iced Latte', 'Large', ['Oat milk']],
  ['Veggie Bowl', 'Regular', ['No onions', 'Add avocado']],
  ['Fish Tacos', '3 pieces', []],
  ['Onion Rings', 'Regular', []],
  ['Brownie', 'Single', ['Warm']],
];
const FULFILMENT = [
  { dining_option: 'Dine In' },
  { dining_option: 'To Go' },
  { fulfillments: [{ uid: 'f', type: 'PICKUP', state: 'PROPOSED' }] },
  { fulfillments: [{ uid: 'f', type: 'DELIVERY', state: 'PROPOSED' }] },
  { fulfillments: [{ uid: 'f', type: 'SHIPMENT', state: 'PROPOSED' }] },
];

export function squareOrder({ id, ageSeconds, name, lines, fulfilment = {}, now = Date.now() }) {
  // lines: [{name, variation, modifiers, quantity, note}]
  const created = new Date(now - ageSeconds * 1000).toISOString();
  let total = 0;
  const lineItems = lines.map((line, i) => {
    const price = 450 + ((i * 137) % 900);
    total += price * Number(line.quantity ?? 1);
    return {
      uid: `${id}-line-${i}`,
      name: line.name,
      quantity: String(line.quantity ?? 1),
      variation_name: line.variation ?? null,
      catalog_object_id: `CAT-${line.name.toUpperCase().replace(/\W+/g, '-')}`,
      catalog_version: 1709931600123,
      item_type: 'ITEM',
      modifiers: (line.modifiers ?? []).map((m, j) => ({ uid: `${id}-mod-${i}-${j}`, name: m, quantity: '1' })),
      base_price_money: { amount: price, currency: 'USD' },
      ...(line.note === undefined ? {} : { note: line.note }),
    };
  });
  return {
    id,
    location_id: '18YC4JDH91E1H',
    reference_id: name,
    line_items: lineItems,
    created_at: created,
    updated_at: created,
    state: 'OPEN',
    version: 1,
    total_money: { amount: Math.round(total), currency: 'USD' },
    ...fulfilment,
  };
}

// count orders, oldest first by `spacingSeconds`, the newest `newestSeconds` old.
export function menuOrders(count, { newestSeconds = 20, spacingSeconds = 75, itemsPer = (i) => 1 + (i % 4), now = Date.now() } = {}) {
  return Array.from({ length: count }, (_, i) => {
    const lines = Array.from({ length: itemsPer(i) }, (__, j) => {
      const [name, variation, modifiers] = MENU[(i * 3 + j) % MENU.length];
      return { name, variation, modifiers: j % 2 === 0 ? modifiers : [], quantity: 1 + ((i + j) % 3) };
    });
    if (i % 5 === 2) lines.push({ name: 'Smoked Brisket', variation: 'By the pound', quantity: '0.75' });
    return squareOrder({
      id: `ORDER${String(i + 1).padStart(4, '0')}ZY`,
      ageSeconds: newestSeconds + (count - 1 - i) * spacingSeconds,
      name: `#${1040 + i}`,
      lines,
      fulfilment: FULFILMENT[i % FULFILMENT.length],
      now,
    });
  }).reverse();
}

// Three one-item orders, 150 s, 90 s and 20 s old: late, hurried and fine
// under thresholds of 1 and 2 minutes.
export function agedOrders(now = Date.now()) {
  return [
    squareOrder({ id: 'LATEZY', ageSeconds: 150, name: 'LATE-ONE', lines: [{ name: 'Soup' }], now }),
    squareOrder({ id: 'WARNZY', ageSeconds: 90, name: 'WARN-ONE', lines: [{ name: 'Soup' }], now }),
    squareOrder({ id: 'OKZY', ageSeconds: 20, name: 'OK-ONE', lines: [{ name: 'Soup' }], now }),
  ];
}
