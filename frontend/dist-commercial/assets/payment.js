// The outcome of a Square Point of Sale hand-off, read from the result page's
// query, in words. Pure.

const ERROR_WORDS = {
  payment_canceled: 'The payment was cancelled in Square Point of Sale.',
  payment_failed: 'Square Point of Sale reported that the payment did not go through.',
  missing_callback_data:
    'Square Point of Sale came back without a result. On Android it never sends one: check the payment in Square Point of Sale itself.',
  pos_app_unavailable: 'Square Point of Sale is not installed on this device, so no payment was taken.',
  data_invalid: 'Square Point of Sale could not read the payment request.',
  not_logged_in: 'Nobody is signed in to Square Point of Sale on this device.',
  location_id_mismatch: 'Square Point of Sale is signed in to a different location than the board.',
  user_not_active: 'The Square account signed in to Point of Sale is not active.',
  currency_code_missing: 'The payment request had no currency.',
  unsupported_currency_code: 'Square Point of Sale does not support this currency.',
  currency_code_mismatch: 'The currency does not match the Square account.',
  amount_invalid_format: 'The amount could not be read by Square Point of Sale.',
  amount_too_small: 'The amount is below what Square accepts.',
  amount_too_large: 'The amount is above what Square accepts.',
  invalid_tender_type: 'A payment type in the request is not valid.',
  unsupported_tender_type: 'A payment type in the request is not supported.',
  could_not_perform: 'Square Point of Sale could not take the payment right now (another payment may be open).',
  no_network_connection: 'Square Point of Sale has no network connection.',
  unsupported_api_version: 'This version of Square Point of Sale does not support the request: update the app.',
  invalid_version_number: 'Square Point of Sale did not accept the request version.',
  customer_management_not_supported: 'Customer management is not available for this account.',
  invalid_customer_id: 'The customer in the request is not known to Square.',
  client_not_authorized_for_user: 'This app is not authorised for the Square account signed in to Point of Sale.',
};

export function errorWords(code) {
  if (ERROR_WORDS[code]) return ERROR_WORDS[code];
  const android = /^com\.squareup\.pos\.(?:ERROR_)?(.+)$/.exec(code ?? '');
  if (android) {
    const name = android[1].toLowerCase().replaceAll('_', ' ');
    return `Square Point of Sale reported: ${name}.`;
  }
  return 'Square Point of Sale reported a problem with the payment.';
}

// URLSearchParams (or its text) to the outcome.
export function readPaymentResult(search) {
  const q = search instanceof URLSearchParams ? search : new URLSearchParams(search ?? '');
  const code = q.get('square_error');
  if (code !== null) {
    const description = q.get('square_error_description') || '';
    return { outcome: 'failed', code, description, words: errorWords(code) };
  }
  return {
    outcome: 'completed',
    transactionId: q.get('transaction_id') || '',
    clientTransactionId: q.get('client_transaction_id') || '',
  };
}
