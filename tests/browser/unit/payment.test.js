import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { readPaymentResult } = await asset('payment.js');

test('the result page reads what the service put in its query', () => {
  const rows = [
    ['completed with both IDs', '?transaction_id=T1&client_transaction_id=C1',
      { outcome: 'completed', transactionId: 'T1', clientTransactionId: 'C1' }],
    ['completed with no ID (an empty query)', '', { outcome: 'completed', transactionId: '', clientTransactionId: '' }],
    ['cancelled', '?square_error=payment_canceled', { outcome: 'failed', code: 'payment_canceled', description: '' }],
    ['failed with a description', '?square_error=could_not_perform&square_error_description=Another+payment+is+open',
      { outcome: 'failed', code: 'could_not_perform', description: 'Another payment is open' }],
    ['Android, which sends no data', '?square_error=missing_callback_data', { outcome: 'failed', code: 'missing_callback_data' }],
  ];
  for (const [name, search, expected] of rows) {
    const result = readPaymentResult(search);
    for (const [key, value] of Object.entries(expected)) assert.equal(result[key], value, `${name}: ${key}`);
    if (result.outcome === 'failed') assert.ok(result.words.length > 10, `${name}: has words`);
  }
  assert.match(readPaymentResult('?square_error=missing_callback_data').words, /Android/);
  assert.match(readPaymentResult('?square_error=com.squareup.pos.ERROR_NO_NETWORK').words, /no network/);
  assert.match(readPaymentResult('?square_error=something_new').words, /problem/);
});
