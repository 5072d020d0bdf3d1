// The application shell: header, navigation, language switch, log-out, and
// the routing between the views. The server answers every path outside
// /api/ and /static/ with index.html, so each view has a real address.

import * as api from './api.js';
import { h } from './dom.js';
import { t, getLang, setLang, locale, onLangChange } from './i18n.js';
import * as loginView from './views/login.js';
import * as overviewView from './views/overview.js';
import * as customersView from './views/customers.js';
import * as importView from './views/import.js';
import * as followUpsView from './views/followups.js';

const ROUTES = [
  { path: '/', label: 'nav.overview', view: overviewView },
  { path: '/customers', label: 'nav.customers', view: customersView },
  { path: '/followups', label: 'nav.followups', view: followUpsView },
  { path: '/import', label: 'nav.import', view: importView },
];

let cleanup = null;
let loginNotice = null; // { text, error } shown on the login page
let returnTo = '/';

function currentPath() {
  const path = location.pathname.replace(/\/+$/, '');
  return path === '' ? '/' : path;
}

function navigate(path, { replace = false, focusMain = true } = {}) {
  if (path !== location.pathname) {
    history[replace ? 'replaceState' : 'pushState'](null, '', path);
  }
  render({ focusMain });
}

function logout() {
  api.clearToken();
  loginNotice = { text: t('login.loggedOut'), error: false };
  returnTo = '/';
  navigate('/login');
}

function renderHeader(loggedIn, path) {
  const header = document.getElementById('app-header');
  const other = getLang() === 'zh' ? 'en' : 'zh';
  const langBtn = h('button', {
    type: 'button',
    id: 'lang-switch',
    class: 'btn btn-ghost',
    lang: other === 'en' ? 'en' : 'zh-CN',
    'aria-label': t('lang.switch'),
    onclick: () => setLang(other),
  }, t('lang.other'));
  const nav = loggedIn
    ? h('nav', { class: 'main-nav', 'aria-label': t('nav.label') },
      h('ul', {}, ROUTES.map((r) => h('li', {},
        h('a', { href: r.path, 'aria-current': r.path === path ? 'page' : null }, t(r.label))))))
    : null;
  const logoutBtn = loggedIn
    ? h('button', { type: 'button', class: 'btn btn-ghost', id: 'logout', onclick: logout }, t('nav.logout'))
    : null;
  // replaceChildren would print a missing part (the navigation before login) as "null".
  header.replaceChildren(...[
    h('a', { class: 'brand', href: '/' }, t('app.title')),
    nav,
    h('div', { class: 'header-actions' }, langBtn, logoutBtn),
  ].filter(Boolean));
}

function render({ focusMain = false } = {}) {
  if (cleanup) {
    cleanup();
    cleanup = null;
  }
  document.documentElement.lang = locale();
  document.querySelector('.skip-link').textContent = t('skip');
  const main = document.getElementById('main');
  main.replaceChildren();
  const path = currentPath();
  const loggedIn = Boolean(api.getToken());

  if (!loggedIn) {
    if (path !== '/login') {
      if (ROUTES.some((r) => r.path === path)) returnTo = path;
      history.replaceState(null, '', '/login');
    }
    renderHeader(false, '/login');
    document.title = `${t('login.title')} · ${t('app.title')}`;
    cleanup = loginView.mount(main, {
      notice: loginNotice,
      onLoggedIn: () => {
        loginNotice = null;
        const target = returnTo;
        returnTo = '/';
        navigate(target, { replace: true });
      },
    });
    return;
  }

  const route = ROUTES.find((r) => r.path === path);
  if (!route) {
    navigate('/', { replace: true, focusMain });
    return;
  }
  renderHeader(true, route.path);
  document.title = `${t(route.label)} · ${t('app.title')}`;
  cleanup = route.view.mount(main) || null;
  if (focusMain) main.focus();
}

// Any 401 from the API: back to the login page with the server's reason.
api.onUnauthorized((reason) => {
  loginNotice = { text: reason, error: true };
  const path = currentPath();
  if (path !== '/login' && ROUTES.some((r) => r.path === path)) returnTo = path;
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
  render();
});

onLangChange(() => {
  render();
  document.getElementById('lang-switch')?.focus();
});

window.addEventListener('popstate', () => render());

// Links inside the application change the view without a page load.
document.addEventListener('click', (e) => {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  const link = e.target.closest('a[href]');
  if (!link || link.hasAttribute('download') || link.target || link.getAttribute('href').startsWith('#')) return;
  const url = new URL(link.href, location.href);
  if (url.origin !== location.origin || url.pathname.startsWith('/static/') || url.pathname.startsWith('/api/')) return;
  e.preventDefault();
  navigate(url.pathname);
});

// A file dropped outside the import page must not replace the application.
for (const type of ['dragover', 'drop']) {
  window.addEventListener(type, (e) => {
    if (e.dataTransfer && [...e.dataTransfer.types].includes('Files')) e.preventDefault();
  });
}

render();
