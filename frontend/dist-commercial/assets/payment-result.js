// /square-payment-result: what came of a hand-off to Square Point of Sale.
import { h } from './dom.js';
import { mountFrame } from './page-frame.js';
import { readPaymentResult } from './payment.js';

export function mountPaymentResult(root, { search = '', onFailure } = {}) {
  const result = readPaymentResult(search);
  const done = result.outcome === 'completed';
  const content = mountFrame(root, { title: done ? 'Payment completed' : 'Payment not completed', current: null, onFailure });
  const facts = [];
  if (done) {
    facts.push(['Transaction ID', result.transactionId || 'Square sent none']);
    if (result.clientTransactionId) facts.push(['Client transaction ID', result.clientTransactionId]);
  } else {
    facts.push(['Error code', result.code]);
    if (result.description) facts.push(['Square says', result.description]);
  }
  content.append(
    h('section', { class: `card result result-${result.outcome}`, role: done ? 'status' : 'alert', 'data-outcome': result.outcome },
      h('p', { class: 'result-words' }, done ? 'Square Point of Sale took the payment.' : result.words),
      h('dl', { class: 'facts' }, facts.map(([label, value]) => [h('dt', {}, label), h('dd', {}, value)]))),
    h('a', { class: 'btn btn-primary btn-back', href: '/kds' }, 'Back to the board'),
  );
}
