// Pairing of the kitchen's screens with the PC. A screen on the network that
// is not paired yet gets a full-screen form for the code the PC shows (six
// digits, eight after wrong codes from other devices cancelled one); the PC's
// own Settings page shows that code and the paired screens.
import { api } from './api.js';
import { h, setHidden, setText } from './dom.js';
import qrcode from './vendor/qrcode-generator.js';

const NAME_KEY = 'mirevo.screen-name';
let screen = null;

function storedName() {
  try {
    return localStorage.getItem(NAME_KEY) || 'Kitchen tablet';
  } catch {
    return 'Kitchen tablet';
  }
}

function keepName(name) {
  try {
    localStorage.setItem(NAME_KEY, name);
  } catch {
    // private mode: the name is asked again next time
  }
}

// Digits only, at most eight: what a cook can type on a number pad. Pure.
export function codeDigits(text) {
  return String(text ?? '').replace(/\D+/g, '').slice(0, 8);
}

// "m:ss" for a wait in whole seconds. Pure.
export function waitText(seconds) {
  const s = Math.max(0, Math.ceil(Number(seconds) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// Shown once, over whatever page asked the service and was refused.
export function showPairingScreen() {
  if (screen) return;
  const code = h('input', { type: 'text', name: 'code', inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: '8', class: 'pairing-input', 'aria-label': 'Pairing code' });
  const name = h('input', { type: 'text', name: 'name', maxlength: '60', autocomplete: 'off', value: storedName() });
  // A pickup screen faces the guests and may show only their names.
  const asPickup = location.pathname.replace(/\/+$/, '') === '/pickup';
  const role = (value, label) => h('label', { class: 'pairing-role' },
    h('input', { type: 'radio', name: 'role', value, checked: (value === 'pickup') === asPickup }), ` ${label}`);
  const roles = h('fieldset', { class: 'field pairing-roles' },
    h('legend', { class: 'field-label' }, 'This screen is a'), role('kitchen', 'Kitchen screen'), role('pickup', 'Pickup screen'));
  const message = h('p', { class: 'notice', hidden: true });
  const submit = h('button', { type: 'submit', class: 'btn btn-primary' }, 'Pair this screen');
  code.addEventListener('input', () => { code.value = codeDigits(code.value); });
  // After too many wrong codes the PC refuses every code from this screen
  // for a while (what stops guessing): the wait is counted down, and the
  // button comes back when it is over.
  let lockTimer = null;
  function lockOut(seconds) {
    clearInterval(lockTimer);
    const until = Date.now() + seconds * 1000;
    submit.disabled = true;
    const tick = () => {
      const left = (until - Date.now()) / 1000;
      if (left <= 0) {
        clearInterval(lockTimer);
        submit.disabled = false;
        say('info', 'You can enter the code again now.');
        return;
      }
      say('error', `Too many wrong codes from this screen. Try again in ${waitText(left)}.`);
    };
    tick();
    lockTimer = setInterval(tick, 1000);
  }

  async function pair(event) {
    event.preventDefault();
    const digits = codeDigits(code.value);
    if (digits.length !== 6 && digits.length !== 8) {
      say('error', 'The code has six or eight digits.');
      return;
    }
    submit.disabled = true;
    const chosen = roles.querySelector('input[name="role"]:checked')?.value ?? 'kitchen';
    try {
      await api.pair(digits, name.value.trim() || 'Kitchen tablet', chosen);
      keepName(name.value.trim());
      if (chosen === 'pickup') {
        say('ok', 'Paired. Loading the pickup screen…');
        location.assign('/pickup');
        return;
      }
      say('ok', 'Paired. Loading the board…');
      location.reload();
    } catch (error) {
      if (error.status === 429 && error.retryAfter) {
        lockOut(error.retryAfter);
        return;
      }
      say('error', error.detail || 'The kitchen PC cannot be reached.');
      submit.disabled = false;
      code.select();
    }
  }

  function say(kind, text) {
    message.className = `notice notice-${kind}`;
    message.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    setText(message, text);
    setHidden(message, false);
  }

  screen = h('div', { class: 'pairing-screen', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Pair this screen' },
    h('form', { class: 'card pairing-card settings-form', onsubmit: pair },
      h('h1', { class: 'page-title' }, 'Pair this screen with the kitchen PC'),
      h('p', {}, 'This screen is not paired yet. On the kitchen PC, open Settings: it shows a code. Enter it here.'),
      h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'Code from the kitchen PC'), code),
      h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'Name of this screen'), name),
      roles, message, submit));
  document.body.append(screen);
  code.focus();
}

// A QR code of `text` drawn on a canvas, black on white with the quiet zone
// of four modules that readers need.
export function qrCanvas(text, cell = 6) {
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  const count = qr.getModuleCount();
  const side = (count + 8) * cell;
  const canvas = h('canvas', { class: 'pairing-qr', width: String(side), height: String(side), 'data-qr-text': text, role: 'img', 'aria-label': `QR code of ${text}` });
  const g = canvas.getContext('2d');
  g.fillStyle = '#ffffff';
  g.fillRect(0, 0, side, side);
  g.fillStyle = '#000000';
  for (let row = 0; row < count; row += 1) {
    for (let col = 0; col < count; col += 1) {
      if (qr.isDark(row, col)) g.fillRect((col + 4) * cell, (row + 4) * cell, cell, cell);
    }
  }
  return canvas;
}

// Where a tablet opens the kitchen: one line and one QR code for each of the
// PC's network addresses, then its NAME.local, which some tablets resolve.
function addressesPart(reply) {
  // urls: one for each address, in their order, then the name's.
  const ips = reply.urls.slice(0, reply.addresses.length);
  const local = reply.host_name ? reply.urls[reply.addresses.length] : null;
  const rows = ips.map((url) => h('li', { class: 'pairing-address', 'data-pairing-url': url },
    qrCanvas(url), h('p', { class: 'pairing-open' }, 'On the tablet, open ', h('strong', {}, url))));
  if (local) rows.push(h('li', { class: 'pairing-address pairing-address-name', 'data-pairing-url': local }, h('p', { class: 'pairing-open' }, `${ips.length ? 'Or' : 'On the tablet'}, open `, h('strong', {}, local))));
  const none = ips.length ? null : h('p', { class: 'notice notice-info', role: 'status' }, 'This PC has no network address a tablet can reach yet: connect it to the kitchen\'s network (Wi-Fi or cable), then reload this page.');
  return [none, h('ul', { class: 'pairing-addresses' }, rows)].filter(Boolean);
}

// The Settings page's card, first on the page: on the PC, where a tablet
// opens the kitchen, the code it then enters and the paired screens; on a
// paired screen, its own name.
export function mountPairingSettings(container) {
  const card = h('section', { class: 'card pairing-settings', 'aria-label': 'Screens' }, h('h2', {}, 'Screens'));
  container.append(card);
  api.pairingStatus().then((status) => {
    if (status.this_pc) mountPcPart(card, status);
    else if (status.paired) card.append(h('p', {}, `This screen is paired with the kitchen PC as “${status.device.name}”.`));
    else card.append(h('p', {}, 'This screen is not paired with the kitchen PC.'));
  }, () => setHidden(card, true));
}

function mountPcPart(card, status) {
  const code = h('p', { class: 'pairing-code', 'data-pairing-code': '' });
  const expiry = h('p', {});
  const fresh = h('button', { type: 'button', class: 'btn btn-primary', onclick: () => newCode() }, 'New code');
  const list = h('ul', { class: 'paired-list' });
  const notice = h('p', { class: 'notice notice-error', role: 'alert', hidden: true });
  const addresses = h('div', { class: 'pairing-where' });
  card.append(
    addresses,
    h('p', {}, status.required
      ? 'Then enter this code on the tablet:'
      : 'Pairing is turned off (MIREVO_REQUIRE_PAIRING=false): every device on the network can use the kitchen.'),
    code, expiry, h('div', { class: 'actions' }, fresh), notice,
    h('h3', {}, 'Paired screens'), list);
  api.pairingAddresses().then((reply) => addresses.replaceChildren(...addressesPart(reply)), failed);

  function showCode(reply) {
    setText(code, reply.code ?? '——————');
    code.toggleAttribute('data-cancelled', Boolean(reply.cancelled_by_guesses));
    setText(expiry, reply.code ? `Valid until ${new Date(reply.expires_at).toLocaleTimeString()}, for one screen.`
      : reply.cancelled_by_guesses ? 'The code was cancelled: too many wrong codes were entered on other devices. Tap New code for a new, longer one.'
        : 'No code in force: get a new one to pair a screen.');
    expiry.className = reply.cancelled_by_guesses && !reply.code ? 'notice notice-error' : '';
    expiry.setAttribute('role', reply.cancelled_by_guesses && !reply.code ? 'alert' : 'status');
  }

  function showDevices({ devices }) {
    list.replaceChildren(...(devices.length ? devices.map((d) => h('li', { class: 'paired-device', 'data-device-id': d.id },
      h('span', { class: 'paired-name' }, d.role === 'pickup' ? `${d.name} (pickup screen)` : d.name),
      h('span', { class: 'paired-when' }, new Date(d.paired_at).toLocaleString()),
      h('button', { type: 'button', class: 'btn btn-danger', onclick: () => unpair(d) }, 'Unpair'))) : [h('li', {}, 'None yet.')]));
  }

  function failed(error) {
    setText(notice, error.detail || error.kind);
    setHidden(notice, false);
  }

  async function newCode() {
    try {
      showCode(await api.newPairingCode());
    } catch (error) {
      failed(error);
    }
  }

  async function unpair(device) {
    try {
      await api.unpair(device.id);
      showDevices(await api.pairedDevices());
    } catch (error) {
      failed(error);
    }
  }

  async function refresh() {
    try {
      const [reply, devices] = await Promise.all([api.pairingCode(), api.pairedDevices()]);
      showCode(reply);
      showDevices(devices);
    } catch (error) {
      failed(error);
    }
  }

  // Shows a screen pairing meanwhile, and the code it used being gone. A
  // code cancelled by wrong codes is shown as such, not silently replaced.
  refresh().then(() => {
    if ((!code.textContent || code.textContent.startsWith('—')) && !code.hasAttribute('data-cancelled')) newCode();
  });
  const timer = setInterval(() => {
    if (!card.isConnected) clearInterval(timer);
    else refresh();
  }, 5000);
}
