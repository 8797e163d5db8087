// Links that open Square's Point of Sale app for a ticket's total, through the
// app's documented web URL schemes. Pure.

export const IOS_API_VERSION = '1.3';
export const ANDROID_API_VERSION = 'v2.0';
const IOS_TENDERS = ['CREDIT_CARD', 'CASH', 'OTHER', 'SQUARE_GIFT_CARD', 'CARD_ON_FILE'];
const ANDROID_TENDERS = ['com.squareup.pos.TENDER_CARD', 'com.squareup.pos.TENDER_CARD_ON_FILE',
  'com.squareup.pos.TENDER_CASH', 'com.squareup.pos.TENDER_OTHER'];
const NOTE_LIMIT = 500;

// iPadOS Safari reports itself as a Mac; a Mac has no touch points.
export function detectPlatform(userAgent = '', maxTouchPoints = 0) {
  if (/android/i.test(userAgent)) return 'android';
  if (/iPhone|iPad|iPod/.test(userAgent)) return 'ios';
  if (/Macintosh/.test(userAgent) && maxTouchPoints > 1) return 'ios';
  return 'other';
}

// The ticket's total in the currency's minor units, as Square counts it.
// The service divides Square's amount by 100 for every currency, so
// multiplying back restores Square's own number.
export function chargeAmount(total) {
  if (!total || typeof total.amount !== 'number' || !Number.isFinite(total.amount)) return null;
  const currency = typeof total.currency_code === 'string' ? total.currency_code : '';
  if (!/^[A-Z]{3}$/.test(currency)) return null;
  const amount = Math.round(total.amount * 100);
  return amount > 0 ? { amount, currency } : null;
}

export function iosChargeUrl({ amount, currency, callbackUrl, applicationId, locationId, notes, state }) {
  const data = {
    amount_money: { amount, currency_code: currency },
    callback_url: callbackUrl,
    client_id: applicationId,
    version: IOS_API_VERSION,
    notes: (notes ?? '').slice(0, NOTE_LIMIT),
    options: { supported_tender_types: IOS_TENDERS },
  };
  if (locationId) data.location_id = locationId;
  if (state) data.state = state;
  return `square-commerce-v1://payment/create?data=${encodeURIComponent(JSON.stringify(data))}`;
}

export function androidChargeUrl({ amount, currency, callbackUrl, applicationId, locationId, notes, fallbackUrl }) {
  const extra = (type, name, value) => `${type}.${name}=${type === 'i' ? value : encodeURIComponent(value)}`;
  const parts = [
    'action=com.squareup.pos.action.CHARGE',
    'package=com.squareup',
    extra('S', 'browser_fallback_url', fallbackUrl),
    extra('S', 'com.squareup.pos.WEB_CALLBACK_URI', callbackUrl),
    extra('S', 'com.squareup.pos.CLIENT_ID', applicationId),
    extra('S', 'com.squareup.pos.API_VERSION', ANDROID_API_VERSION),
    extra('i', 'com.squareup.pos.TOTAL_AMOUNT', amount),
    extra('S', 'com.squareup.pos.CURRENCY_CODE', currency),
    `S.com.squareup.pos.TENDER_TYPES=${ANDROID_TENDERS.join(',')}`,
  ];
  if (locationId) parts.push(extra('S', 'com.squareup.pos.LOCATION_ID', locationId));
  if (notes) parts.push(extra('S', 'com.squareup.pos.NOTE', notes.slice(0, NOTE_LIMIT)));
  return `intent:#Intent;${parts.join(';')};end`;
}

// What a ticket's charge button does on this device: a link for iOS or
// Android, or null when charging is off or the ticket has no usable total.
export function chargeLink(ticket, config, { origin, platform }) {
  if (!config?.pos_supported || !config.application_id) return null;
  const money = chargeAmount(ticket?.total);
  if (!money) return null;
  const common = {
    ...money,
    callbackUrl: `${origin}/square/pos-callback`,
    applicationId: config.application_id,
    locationId: config.location_id || '',
    notes: `Kitchen ticket ${ticket.name ?? ''}`.trim(),
  };
  if (platform === 'ios') return { platform, href: iosChargeUrl({ ...common, state: ticket.id }) };
  if (platform === 'android') {
    const fallbackUrl = `${origin}/square-payment-result?square_error=pos_app_unavailable`;
    return { platform, href: androidChargeUrl({ ...common, fallbackUrl }) };
  }
  return { platform: 'other', href: null };
}
