// Failures of the service or of Square, in words a cook or a manager can act
// on. Pure: takes the error that api.js throws, gives a title and a text.

// Square's error body: {"errors":[{"category","code","detail"}]}.
function squareErrors(jsonText) {
  try {
    const body = JSON.parse(jsonText);
    const errors = Array.isArray(body?.errors) ? body.errors : [];
    return errors.filter((e) => e && typeof e === 'object');
  } catch {
    return [];
  }
}

const STATUS_HINTS = {
  401: 'Square no longer accepts the sign-in. Reconnect Square on the Connections page.',
  403: 'The Square account does not allow reading orders. Reconnect Square with the needed permissions.',
  404: 'Square does not know the location. Choose the location again on the Connections page.',
  429: 'Square is limiting requests for now; the board keeps retrying, more slowly.',
};

// The detail of a 502 from GET /kds/orders: "Square: {message}".
export function describeSquareProblem(detail) {
  const message = String(detail ?? '').replace(/^Square:\s*/, '');
  const http = /^Square returned HTTP (\d+):\s*([\s\S]*)$/.exec(message);
  if (http) {
    const status = Number(http[1]);
    const errors = squareErrors(http[2]);
    const said = errors.map((e) => [e.detail, e.code && `(${e.code})`].filter(Boolean).join(' ')).join(' ');
    const hint = STATUS_HINTS[status] ?? (status >= 500 ? 'Square is having trouble; the board keeps retrying.' : '');
    return {
      title: `Square refused the order request (HTTP ${status})`,
      hint,
      text: said || http[2].trim() || 'Square gave no reason.',
      reconnect: status === 401 || status === 403 || status === 404,
    };
  }
  const connect = /^Could not connect to Square:\s*([\s\S]*)$/.exec(message);
  if (connect) {
    return {
      title: 'Square cannot be reached',
      hint: 'Check the kitchen PC\'s internet connection; the board keeps retrying.',
      text: connect[1] || 'No reply.',
      reconnect: false,
    };
  }
  return { title: 'Square reported a problem', hint: '', text: message || 'No details were given.', reconnect: /reconnect/i.test(message) };
}

// No answer at all (no connection, or none in time), as against a refusal.
export const isUnreachable = (error) => error?.kind === 'network' || error?.kind === 'timeout';

// Any ApiError (or other thrown value) to {title, text, hint}: the title and
// hint say what it means and what to do, the text what was reported.
export function describeFailure(error) {
  const kind = error?.kind;
  if (kind === 'network') {
    return { title: 'The kitchen service cannot be reached', hint: 'Check that the kitchen PC is on and in the same network.', text: '' };
  }
  if (kind === 'timeout') {
    return { title: 'The kitchen service did not answer in time', hint: 'It may be waiting for Square.', text: '' };
  }
  if (kind === 'http' && error.status === 502) {
    return describeSquareProblem(error.detail);
  }
  if (kind === 'http') {
    const detail = error.detail || `HTTP ${error.status}`;
    return { title: error.status >= 500 ? 'The kitchen service failed' : 'The kitchen service refused this', hint: '', text: detail };
  }
  return { title: 'Something went wrong', hint: '', text: String(error?.message ?? error) };
}

// 422 details are a list of {loc, msg}; other details are text.
export function detailText(detail) {
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail)) {
    return detail
      .map((d) => {
        const where = Array.isArray(d?.loc) ? d.loc.filter((p) => p !== 'body' && p !== 'query').join('.') : '';
        return [where, d?.msg].filter(Boolean).join(': ');
      })
      .filter(Boolean)
      .join('; ');
  }
  if (detail && typeof detail === 'object') return JSON.stringify(detail);
  return '';
}
