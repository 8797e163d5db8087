// Entry point: one page, several views chosen by the path. The service
// answers every view's path with this page and leaves the query to it.
import { PairingRequiredError } from './api.js';
import { showPairingScreen } from './pairing.js';
import { mountBoard } from './board.js';
import { mountConnections } from './connections.js';
import { mountSettings } from './settings.js';
import { mountPaymentResult } from './payment-result.js';
import { mountReports } from './reports.js';
import { mountPickup } from './pickup.js';
import { mountNotFound } from './page-frame.js';

const PICKUP_ONLY_DETAIL = 'This screen is paired as a pickup screen';

const VIEWS = {
  '/': mountBoard,
  '/kds': mountBoard,
  '/connections': mountConnections,
  '/settings': mountSettings,
  '/reports': mountReports,
  '/square-payment-result': mountPaymentResult,
  '/pickup': mountPickup,
};

const root = document.getElementById('app');
const path = location.pathname.replace(/\/+$/, '') || '/';
const mount = VIEWS[path] ?? mountNotFound;
document.body.dataset.page = mount === mountBoard ? 'board' : path.slice(1) || 'board';
// A screen the kitchen PC has not paired yet: whichever call of a view the
// service refused, the pairing screen goes over it. Views hand every failure
// of their own loads and taps here.
// A screen paired as a pickup screen that opened another page goes to its own.
function onFailure(error) {
  if (error instanceof PairingRequiredError) showPairingScreen();
  else if (error?.status === 403 && error.body?.detail === PICKUP_ONLY_DETAIL && mount !== mountPickup) location.replace('/pickup');
}
mount(root, { search: location.search, onFailure });
