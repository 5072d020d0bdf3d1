// The history of changes as the server keeps it: who, when, what. A
// customer's page and each of its follow-ups show their own; administrators
// see everything on /team/history, where a customer's deletion can be
// undone ("restore").

import * as api from '../api.js';
import { h } from '../dom.js';
import { t, hasLabel } from '../i18n.js';
import { FIELDS } from '../fields.js';
import { parseTime, formatDateTime } from '../time.js';
import { isAdmin, loadAccount } from '../session.js';
import { button, errorBox, loadingBox, notify, openDialog } from '../ui.js';
import { roleLabel } from './account.js';

const PAGE_SIZE = 20;
const TIME_FIELDS = new Set(['createdAt', 'followUpTime', 'completedAt']);
// Members of a record not worth a line of their own in its summary.
const HIDDEN_IN_RECORD = new Set(['id']);
const ACTIONS = ['create', 'update', 'complete', 'reopen', 'delete', 'import', 'restore', 'role', 'disable', 'enable', 'password'];

// A field's label: the field tables' for customers and follow-ups, the
// team page's for accounts, the key itself for anything this page does not know.
export function fieldLabel(recordType, key) {
  if (recordType === 'user') {
    const label = `team.${key}`;
    return hasLabel(label) ? t(label) : key;
  }
  const table = recordType === 'followup' ? 'followup' : 'customer';
  return FIELDS[table].some((f) => f.key === key) ? t(`${table}.${key}`) : key;
}

// A value as the history stored it: a time in the user's zone, yes or no,
// a role by its label, an absent value as a dash.
export function valueText(key, value) {
  if (value === null || value === undefined || value === '') return '—';
  if (typeof value === 'boolean') return t(value ? 'history.yes' : 'history.no');
  if (key === 'role') return roleLabel(value);
  if (TIME_FIELDS.has(key) && typeof value === 'string') {
    const when = parseTime(value);
    return when ? formatDateTime(when) : value;
  }
  return typeof value === 'string' || typeof value === 'number' ? String(value) : JSON.stringify(value);
}

const actionLabel = (action) => (ACTIONS.includes(action) ? t(`history.action.${action}`) : String(action));
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function recordSummary(recordType, record) {
  const rows = Object.entries(record).filter(([k, v]) => !HIDDEN_IN_RECORD.has(k) && v !== '' && v !== null && v !== undefined);
  return h('dl', { class: 'history-record' }, rows.map(([k, v]) => h('div', {},
    h('dt', {}, fieldLabel(recordType, k)), h('dd', {}, valueText(k, v)))));
}

// What changed: old → new for each field, the record for a creation or a
// deletion, the counts of an import.
export function changesView(entry) {
  const changes = isObject(entry.changes) ? entry.changes : {};
  const type = entry.recordType;
  if (isObject(changes.record)) return recordSummary(type, changes.record);
  if (entry.action === 'import') {
    return h('p', {}, t('history.imported', { n: Number(changes.imported) || 0, m: Number(changes.duplicates) || 0 }));
  }
  const rows = Object.entries(changes).map(([k, v]) => {
    if (isObject(v) && ('old' in v || 'new' in v)) {
      return h('li', {}, h('span', { class: 'history-field' }, fieldLabel(type, k)), ': ',
        h('del', {}, valueText(k, v.old)), ' → ', h('ins', {}, valueText(k, v.new)));
    }
    // The account's password: only that it changed is ever recorded.
    return h('li', {}, h('span', { class: 'history-field' }, fieldLabel(type, k)), ': ',
      k === 'password' ? t('history.passwordChanged') : valueText(k, v));
  });
  return rows.length ? h('ul', { class: 'history-changes' }, rows) : null;
}

function entryView(entry, { showRecord, onRestore }) {
  const when = parseTime(entry.at);
  const restorable = onRestore && entry.action === 'delete' && entry.recordType === 'customer';
  const recordName = isObject(entry.changes?.record) && typeof entry.changes.record.customerName === 'string'
    ? entry.changes.record.customerName : '';
  return h('li', { class: `history-entry history-${entry.action}`, dataset: { entry: String(entry.id ?? '') } },
    h('div', { class: 'history-head' },
      h('time', { datetime: String(entry.at ?? '') }, when ? formatDateTime(when) : String(entry.at ?? '')),
      h('span', { class: 'history-user' }, String(entry.user ?? '')),
      h('span', { class: 'history-action' }, actionLabel(entry.action)),
      showRecord ? h('span', { class: 'muted' }, `${t(`history.type.${entry.recordType === 'followup' ? 'followup' : entry.recordType === 'user' ? 'user' : 'customer'}`)} ${entry.recordType === 'user' ? String(entry.recordId ?? '') : recordName}`.trim()) : null,
      restorable ? button(t('history.restore'), () => onRestore(entry), { kind: 'primary', ariaLabel: `${t('history.restore')}: ${recordName}` }) : null),
    changesView(entry));
}

// A list of entries read a page at a time, with "more" while there are
// more. fetch(page, pageSize) gives a page as api.changes does.
export function historyList(fetch, { showRecord = false, onRestore = null } = {}) {
  const list = h('ol', { class: 'history-list' });
  const status = h('div', { class: 'history-status' });
  const root = h('div', { class: 'history', 'aria-busy': 'true' }, list, status);
  let page = 0;

  async function more() {
    status.replaceChildren(loadingBox());
    root.setAttribute('aria-busy', 'true');
    try {
      const reply = await fetch(page + 1, PAGE_SIZE);
      page = reply.page || page + 1;
      list.append(...reply.items.map((e) => entryView(e, { showRecord, onRestore })));
      const shown = list.children.length;
      if (shown === 0) status.replaceChildren(h('p', { class: 'muted' }, t('history.empty')));
      else if (page < reply.totalPages) {
        status.replaceChildren(button(t('history.more', { rest: Math.max(reply.total - shown, 0) }), more, { class: 'btn history-more' }));
      } else status.replaceChildren();
    } catch (err) {
      if (err.status === 401) return;
      status.replaceChildren(err.status === 403
        ? h('p', { class: 'form-error', role: 'alert' }, t('team.adminsOnly'))
        : errorBox(err.message));
      status.append(button(t('common.retry'), more));
    } finally {
      root.removeAttribute('aria-busy');
    }
  }
  more();
  return root;
}

// A follow-up's history, in a dialog over the page.
export function followUpHistoryDialog(f, label) {
  const titleId = 'followup-history-title';
  const close = h('button', { type: 'button', class: 'btn' }, t('common.close'));
  const dialog = h('dialog', { class: 'dialog dialog-wide', 'aria-labelledby': titleId },
    h('h2', { id: titleId }, t('history.followUpTitle', { name: label })),
    historyList((page, size) => api.changes.ofFollowUp(f.id, page, size)),
    h('div', { class: 'dialog-actions' }, close));
  close.addEventListener('click', () => dialog.close());
  openDialog(dialog);
  close.focus();
}

// Everything, for administrators, narrowed by user and action.
export function mount(root, { navigate }) {
  let alive = true;
  const body = h('div', { class: 'history-all' }, loadingBox());
  root.append(h('section', { class: 'view' },
    h('p', { class: 'back' }, h('a', { href: '/team' }, t('team.back'))),
    h('div', { class: 'view-head' }, h('h1', {}, t('history.allTitle'))),
    body));

  const address = new URLSearchParams(location.search);
  const filters = { user: address.get('user') || '', action: ACTIONS.includes(address.get('action')) ? address.get('action') : '' };

  async function restore(entry) {
    try {
      const record = await api.changes.restore(entry.id);
      notify(t('history.restored', { name: typeof record?.customerName === 'string' ? record.customerName : '' }));
      navigate(`/customers/${encodeURIComponent(record?.id ?? entry.recordId)}`);
    } catch (err) {
      if (err.status !== 401) notify(err.message, 'error');
    }
  }

  function show() {
    const query = new URLSearchParams(Object.entries(filters).filter(([, v]) => v !== ''));
    history.replaceState(null, '', location.pathname + (query.toString() ? `?${query}` : ''));
    const user = h('input', { type: 'search', id: 'history-user', value: filters.user });
    const action = h('select', { id: 'history-action' },
      h('option', { value: '' }, t('filters.all')),
      ACTIONS.map((a) => h('option', { value: a, selected: a === filters.action }, actionLabel(a))));
    const form = h('form', { class: 'toolbar history-filters' },
      h('label', { for: 'history-user' }, t('history.user')), user,
      h('label', { for: 'history-action' }, t('history.action')), action,
      h('button', { type: 'submit', class: 'btn' }, t('common.search')));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      filters.user = user.value.trim();
      filters.action = action.value;
      show();
    });
    action.addEventListener('change', () => form.requestSubmit());
    body.replaceChildren(form, historyList((page, size) => api.changes.all(page, size, filters), { showRecord: true, onRestore: restore }));
  }

  loadAccount({ force: true }).then(() => {
    if (!alive) return;
    if (!isAdmin()) {
      body.replaceChildren(h('div', { class: 'form-error admins-only', role: 'alert' },
        h('p', {}, t('team.adminsOnly')), h('a', { href: '/' }, t('team.backHome'))));
      return;
    }
    show();
  });
  return () => { alive = false; };
}
