// The application shell: header, navigation, language switch, log-out, and
// the routing between the views. The server answers every path outside
// /api/ and /static/ with index.html, so each view has a real address.

import * as api from './api.js';
import { h } from './dom.js';
import { t, getLang, setLang, locale, onLangChange } from './i18n.js';
import { flush as flushDeletes, onDeleteError } from './pending.js';
import { reloginDialog } from './relogin.js';
import { headerSearch } from './search.js';
import { currentAccount, isAdmin, loadAccount } from './session.js';
import { notify, loadingBox } from './ui.js';
import { accountDialog } from './views/account.js';
import * as loginView from './views/login.js';
import * as overviewView from './views/overview.js';
import * as customersView from './views/customers.js';
import * as customerView from './views/customer.js';
import * as importView from './views/import.js';
import * as followUpsView from './views/followups.js';
import * as teamView from './views/team.js';
import * as historyView from './views/history.js';
import * as boardView from './views/board.js';

// `nav`: the entry of the navigation that is current on the page.
const ROUTES = [
  { path: '/', label: 'nav.overview', view: overviewView },
  // wide: the view takes the window's width (a table of many columns).
  { path: '/customers', label: 'nav.customers', view: customersView, wide: true },
  { pattern: /^\/customers\/([^/]+)$/, keys: ['id'], nav: '/customers', label: 'nav.customers', view: customerView },
  { path: '/followups', label: 'nav.followups', view: followUpsView },
  // The pipeline board, as wide as the window: its columns scroll sideways.
  { path: '/board', label: 'nav.board', view: boardView, wide: true },
  { path: '/import', label: 'nav.import', view: importView },
  // The administrators' pages: a member who comes by address is told so there.
  { path: '/team', label: 'nav.team', view: teamView, admin: true },
  { path: '/team/history', nav: '/team', label: 'history.allTitle', view: historyView, admin: true, hidden: true },
];
const NAV = ROUTES.filter((r) => r.path && !r.hidden);

let cleanup = null;
let loginNotice = null; // { error } (an ApiError) or { text } shown on the login page
let returnTo = '/';
let accountAskedFor = ''; // the token whose account has been asked for

function currentPath() {
  const path = location.pathname.replace(/\/+$/, '');
  return path === '' ? '/' : path;
}

// The route of a path and its parameters, or null.
function match(path) {
  for (const route of ROUTES) {
    if (route.path === path) return { route, params: {} };
    const m = route.pattern?.exec(path);
    if (m) {
      try {
        return { route, params: Object.fromEntries(route.keys.map((k, i) => [k, decodeURIComponent(m[i + 1])])) };
      } catch {
        return null; // a bad escape names no record
      }
    }
  }
  return null;
}

// target: a path, with a query when the view takes filters from it.
function navigate(target, { replace = false, focusMain = true } = {}) {
  if (target !== location.pathname + location.search) {
    history[replace ? 'replaceState' : 'pushState'](null, '', target);
  }
  render({ focusMain });
}

async function logout() {
  // A delete still waiting for its undo time goes out while the token is good.
  await flushDeletes();
  api.clearToken();
  loginNotice = { text: () => t('login.loggedOut') };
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
      h('ul', {}, NAV.filter((r) => !r.admin || isAdmin()).map((r) => h('li', {},
        h('a', { href: r.path, 'aria-current': r.path === path ? 'page' : null }, t(r.label))))))
    : null;
  const logoutBtn = loggedIn
    ? h('button', { type: 'button', class: 'btn btn-ghost', id: 'logout', onclick: logout }, t('nav.logout'))
    : null;
  const account = currentAccount();
  const accountBtn = loggedIn
    ? h('button', {
      type: 'button',
      class: 'btn btn-ghost',
      id: 'my-account',
      title: account ? `${account.displayName || account.username} (${account.username})` : null,
      onclick: () => accountDialog(),
    }, t('nav.account'))
    : null;
  // replaceChildren would print a missing part (the navigation before login) as "null".
  header.replaceChildren(...[
    h('a', { class: 'brand', href: '/' }, t('app.title')),
    nav,
    loggedIn ? headerSearch() : null,
    h('div', { class: 'header-actions' }, langBtn, accountBtn, logoutBtn),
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

  main.classList.remove('app-main-wide');
  if (!loggedIn) {
    if (path !== '/login') {
      if (match(path)) returnTo = path + location.search;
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

  // The views need to know whether the user is an administrator: the
  // account is asked for once per login before the first view shows.
  const token = api.getToken();
  if (accountAskedFor !== token) {
    accountAskedFor = token;
    main.replaceChildren(loadingBox());
    loadAccount().then(() => {
      if (api.getToken() === token) render({ focusMain });
    });
    return;
  }

  const found = match(path);
  if (!found) {
    navigate('/', { replace: true, focusMain });
    return;
  }
  const { route, params } = found;
  renderHeader(true, route.nav || route.path);
  main.classList.toggle('app-main-wide', Boolean(route.wide));
  document.title = `${t(route.label)} · ${t('app.title')}`;
  cleanup = route.view.mount(main, { params, navigate }) || null;
  if (focusMain) main.focus();
}

// A 401 while a form is open: log in again over it, so that nothing typed
// is lost. Any other 401: the login page with the server's reason, and
// back to the same page afterwards.
api.onUnauthorized((error) => {
  if (document.querySelector('dialog[open][data-form]')) {
    reloginDialog(error);
    return;
  }
  loginNotice = { error };
  const path = currentPath();
  if (path !== '/login' && match(path)) returnTo = path + location.search;
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
  render();
});

// A delete that failed after its undo time: the record is back in the list.
onDeleteError((error) => {
  if (error.status !== 401) notify(t('common.deleteFailed', { reason: error.message }), 'error');
});

onLangChange(() => {
  render();
  document.getElementById('lang-switch')?.focus();
});

window.addEventListener('popstate', () => render());

// Links inside the application change the view without a page load. The
// address is read as an attribute: an SVG link's href property is no text.
document.addEventListener('click', (e) => {
  // An open menu closes when the click lands outside it.
  for (const menu of document.querySelectorAll('.menu.menu-open')) {
    if (!menu.contains(e.target)) menu.closeMenu();
  }
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  const link = e.target.closest('a[href]');
  const href = link?.getAttribute('href');
  if (!link || link.hasAttribute('download') || link.getAttribute('target') || href.startsWith('#')) return;
  const url = new URL(href, location.href);
  if (url.origin !== location.origin || url.pathname.startsWith('/static/') || url.pathname.startsWith('/api/')) return;
  e.preventDefault();
  navigate(url.pathname + url.search);
});

// A file dropped outside the import page must not replace the application.
for (const type of ['dragover', 'drop']) {
  window.addEventListener(type, (e) => {
    if (e.dataTransfer && [...e.dataTransfer.types].includes('Files')) e.preventDefault();
  });
}

render();
