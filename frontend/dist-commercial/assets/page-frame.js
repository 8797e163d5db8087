// The frame of the pages around the board: a header with the brand and the
// way back, and a column of content. The brand colours come from the display
// settings, as on the board.
import { api } from './api.js';
import { h, setText } from './dom.js';
import { applyTheme, normalizeSettings } from './theme.js';

// onFailure(error): told of the frame's own call that failed.
export function mountFrame(root, { title, current, onFailure = () => {} }) {
  const brand = h('span', { class: 'brand' });
  const links = [
    ['/kds', 'Board'],
    ['/connections', 'Connections'],
    ['/settings', 'Settings'],
    ['/reports', 'Reports'],
  ].map(([href, label]) => h('a', { class: 'btn btn-tool', href, 'aria-current': href === current ? 'page' : null }, label));
  const content = h('main', { class: 'page-content' }, h('h1', { class: 'page-title' }, title));
  root.replaceChildren(h('div', { class: 'page' },
    h('header', { class: 'page-header' }, h('div', { class: 'head-brand' }, brand), h('nav', { class: 'head-tools', 'aria-label': 'Pages' }, links)),
    content));
  applyTheme(normalizeSettings(null));
  api.settings().then((reply) => {
    const settings = normalizeSettings(reply);
    applyTheme(settings);
    setText(brand, settings.brand);
  }, (error) => {
    setText(brand, normalizeSettings(null).brand);
    onFailure(error);
  });
  return content;
}

// A box that shows one outcome: kind 'ok' | 'error' | 'info'.
export function mountNotice() {
  const el = h('div', { class: 'notice', hidden: true });
  return {
    el,
    show(kind, text) {
      el.className = `notice notice-${kind}`;
      el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
      setText(el, text);
      el.hidden = !text;
    },
    clear() {
      el.hidden = true;
      setText(el, '');
    },
  };
}

export function mountNotFound(root, { onFailure } = {}) {
  const content = mountFrame(root, { title: 'Page not found', current: null, onFailure });
  content.append(h('p', {}, 'This page does not exist.'), h('a', { class: 'btn btn-primary', href: '/kds' }, 'Back to the board'));
}
