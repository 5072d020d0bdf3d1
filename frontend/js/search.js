// The search in the header: a few customers and follow-ups that match what
// is typed, each a link to its record, and links to the full lists of
// matches. "/" anywhere outside a text field brings the focus to it.

import * as api from './api.js';
import { h, debounce } from './dom.js';
import { t } from './i18n.js';
import { customerHref, hrefForFollowUp } from './links.js';
import { queryFromFilters } from './list.js';
import { parseTime, formatDateTime } from './time.js';

// How many matches of each kind the box shows.
export const SEARCH_SHOWN = 5;

const text = (v) => (typeof v === 'string' ? v : '');

// Where a follow-up found by the search leads: its customer's page when it
// names the customer by identifier, the customer by name otherwise, or
// the follow-up list narrowed to it when it names no customer at all.
export function followUpHref(f, query) {
  return hrefForFollowUp(f) ?? `/followups${queryFromFilters({ q: query, done: 'all' })}`;
}

// Whether a key press is meant for a field rather than for the page.
function typingInField(target) {
  if (!(target instanceof Element)) return false;
  return Boolean(target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]'));
}

let shortcutInstalled = false;

// "/" focuses the header's search unless the user is typing or a dialog is open.
function installShortcut() {
  if (shortcutInstalled) return;
  shortcutInstalled = true;
  document.addEventListener('keydown', (e) => {
    if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
    if (typingInField(e.target) || document.querySelector('dialog[open]')) return;
    const input = document.getElementById('global-search');
    if (!input) return;
    e.preventDefault();
    input.focus();
    input.select();
  });
}

// The search box with its list of results; a result is a link, which the
// application opens like any other.
export function headerSearch() {
  installShortcut();
  const input = h('input', {
    type: 'search',
    id: 'global-search',
    // A box that offers matches as one types: a combobox to assistive technology.
    role: 'combobox',
    class: 'global-search-input',
    placeholder: t('search.placeholder'),
    'aria-label': t('search.label'),
    'aria-controls': 'global-search-results',
    'aria-expanded': 'false',
    autocomplete: 'off',
    enterkeyhint: 'search',
  });
  const results = h('div', { id: 'global-search-results', class: 'global-search-results', hidden: true });
  const box = h('div', { class: 'global-search', role: 'search' }, input, results);

  let asked = 0;
  const close = () => {
    results.hidden = true;
    input.setAttribute('aria-expanded', 'false');
  };
  const open = () => {
    results.hidden = false;
    input.setAttribute('aria-expanded', 'true');
  };
  const links = () => [...results.querySelectorAll('a')];

  const group = (title, id, items, allHref) => h('section', { class: 'search-group', 'aria-labelledby': id },
    h('h2', { id, class: 'search-group-title' }, title),
    items.length === 0
      ? h('p', { class: 'muted search-none' }, t('search.none'))
      : h('ul', {}, items),
    allHref ? h('p', { class: 'search-all' }, allHref) : null);

  function show(query, customers, followUps) {
    const customerItems = customers.items.map((c) => h('li', {},
      h('a', { href: customerHref(c), class: 'search-hit' },
        h('span', { class: 'search-hit-name' }, text(c.customerName) || t('customers.noName')),
        text(c.statusProgress) ? h('span', { class: 'search-hit-meta' }, text(c.statusProgress)) : null)));
    const followUpItems = followUps.items.map((f) => h('li', {},
      h('a', { href: followUpHref(f, query), class: 'search-hit' },
        h('span', { class: 'search-hit-name' }, text(f.customerName) || t('customers.noName')),
        h('span', { class: 'search-hit-meta' },
          [formatDateTime(parseTime(f.followUpTime)), text(f.dealStatus)].filter(Boolean).join(' · ')))));
    const all = (href, label, total) => (total > 0 ? h('a', { href, class: 'search-all-link' }, t(label, { n: total })) : null);
    results.replaceChildren(
      group(t('search.customers'), 'search-customers-title', customerItems,
        all(`/customers${queryFromFilters({ q: query })}`, 'search.allCustomers', customers.total)),
      group(t('search.followUps'), 'search-followups-title', followUpItems,
        all(`/followups${queryFromFilters({ q: query, done: 'all' })}`, 'search.allFollowUps', followUps.total)));
    open();
  }

  const run = debounce(async () => {
    const query = input.value.trim();
    const mine = ++asked;
    if (query === '') {
      results.replaceChildren();
      close();
      return;
    }
    try {
      const [customers, followUps] = await Promise.all([
        api.customers.page(1, SEARCH_SHOWN, { q: query }),
        api.followUps.page(1, SEARCH_SHOWN, { q: query }),
      ]);
      if (mine === asked && input.isConnected) show(query, customers, followUps);
    } catch (err) {
      if (mine !== asked || err.status === 401) return;
      results.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, err.message));
      open();
    }
  }, 200);

  input.addEventListener('input', run);
  input.addEventListener('focus', () => {
    if (results.firstChild && input.value.trim() !== '') open();
  });
  // Enter opens the first match; the arrows walk the matches; Escape
  // closes the list and then leaves the box.
  box.addEventListener('keydown', (e) => {
    const all = links();
    const at = all.indexOf(document.activeElement);
    if (e.key === 'ArrowDown' && !results.hidden && all.length > 0) {
      e.preventDefault();
      all[Math.min(at + 1, all.length - 1)].focus();
    } else if (e.key === 'ArrowUp' && at >= 0) {
      e.preventDefault();
      if (at === 0) input.focus();
      else all[at - 1].focus();
    } else if (e.key === 'Enter' && e.target === input) {
      e.preventDefault();
      const first = results.querySelector('a.search-hit');
      if (!results.hidden && first) first.click();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      if (!results.hidden) {
        close();
        input.focus();
      } else {
        input.blur();
      }
    }
  });
  // A chosen result closes the list (the application's link handling
  // changes the view); so does leaving the box.
  results.addEventListener('click', (e) => {
    if (e.target.closest('a')) {
      close();
      input.value = '';
    }
  });
  box.addEventListener('focusout', (e) => {
    if (!box.contains(e.relatedTarget)) close();
  });
  return box;
}
