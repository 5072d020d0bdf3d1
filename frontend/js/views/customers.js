// The customer list: server paging, filters from the address, search and
// sort over all customers, create and edit in a dialog, delete with undo,
// CSV export. Each name opens the customer's page; on a phone the list is a
// column of small cards (name, status, next follow-up) that open it.

import * as api from '../api.js';
import { h, debounce } from '../dom.js';
import { t } from '../i18n.js';
import { parseTime, formatDateTime } from '../time.js';
import { downloadCsv, datedFilename } from '../csv.js';
import {
  createListState, toggleSort, loadList, rowsForExport, setPageSize, filtersFromQuery, queryFromFilters,
} from '../list.js';
import { fieldMatches, nextOpenFollowUp, reminderState } from '../followup-rules.js';
import { customerHref } from '../links.js';
import { onPendingChange } from '../pending.js';
import {
  dataTable, pager, notify, button, loadingBox, errorBox, replaceKeepingFocus, clampedText,
} from '../ui.js';
import { CUSTOMER_FIELDS, IMPORT_COLUMNS, WIDE_FIELDS, customerDialog, deleteCustomer } from './customer-actions.js';

export { CUSTOMER_FIELDS, IMPORT_COLUMNS };

// Kept across visits so that coming back shows the same page and search.
const state = createListState({ name: 'customers', sortKeys: [...CUSTOMER_FIELDS, 'createdAt'] });

const PHONE = '(max-width: 760px)';

const text = (value) => (typeof value === 'string' ? value : '');

const source = {
  kind: 'customers',
  fetchPage: (page, size) => api.customers.page(page, size),
  fetchAll: () => api.customers.all(),
  searchText: (c) => CUSTOMER_FIELDS.map((k) => text(c[k])).join('\n'),
  sortValue: (c, key) => (key === 'createdAt' ? (parseTime(c.createdAt)?.getTime() ?? 0) : text(c[key])),
  matches: (c, filters) => Object.entries(filters).every(([key, value]) => fieldMatches(c[key], value)),
};

export const nameOrPlaceholder = (c) => text(c.customerName) || t('customers.noName');

function filterChips(onRemove) {
  const entries = Object.entries(state.filters);
  if (entries.length === 0) return null;
  return h('ul', { class: 'filter-chips', 'aria-label': t('common.filters') }, entries.map(([key, value]) =>
    h('li', {}, h('span', {}, `${t(`customer.${key}`)}: ${value === '' ? t('common.none') : value}`),
      button('×', () => onRemove(key), { kind: 'chip', ariaLabel: t('common.removeFilter', { name: t(`customer.${key}`) }) }))));
}

// The phone card: what a salesperson looks for first.
function customerCard(c, followUpsByName, now) {
  let next = null;
  if (followUpsByName) {
    const open = nextOpenFollowUp(followUpsByName.get(text(c.customerName)) || [], now);
    next = open
      ? h('span', { class: `card-next state-${reminderState(open, now)}` },
        t('customers.nextFollowUp', { time: formatDateTime(parseTime(open.followUpTime)) }))
      : h('span', { class: 'card-next muted' }, t('customers.noOpenFollowUp'));
  }
  return h('li', { class: 'card' },
    h('a', { class: 'card-link', href: customerHref(c) },
      h('span', { class: 'card-name' }, nameOrPlaceholder(c)),
      text(c.statusProgress) ? h('span', { class: 'card-status' }, text(c.statusProgress)) : null,
      next));
}

export function mount(root) {
  let alive = true;
  let loadSeq = 0;
  state.filters = filtersFromQuery(location.search, CUSTOMER_FIELDS);
  const phone = window.matchMedia(PHONE);

  const body = h('div', { class: 'list-body' });
  const chips = h('div', { class: 'chips-slot' });
  const search = h('input', {
    type: 'search',
    class: 'search',
    value: state.query,
    placeholder: t('customers.search'),
    'aria-label': t('customers.search'),
    oninput: debounce((e) => {
      state.query = e.target.value;
      state.page = 1;
      load();
    }, 250),
  });

  const exportBtn = button(t('common.export'), async () => {
    exportBtn.disabled = true;
    try {
      const rows = await rowsForExport(state, source);
      downloadCsv(datedFilename(t('customers.file')), [
        IMPORT_COLUMNS.map((k) => t(`customer.${k}`)),
        ...rows.map((c) => IMPORT_COLUMNS.map((k) => text(c[k]))),
      ]);
      notify(t('customers.exported', { n: rows.length }));
    } catch (err) {
      if (err.status !== 401) notify(err.message, 'error');
    } finally {
      exportBtn.disabled = false;
    }
  });

  const newBtn = button(t('customers.new'), async () => {
    if (await customerDialog(null)) load();
  }, { kind: 'primary' });

  root.append(h('section', { class: 'view' },
    h('div', { class: 'view-head' },
      h('h1', {}, t('customers.title')),
      h('div', { class: 'toolbar' }, newBtn, exportBtn)),
    h('div', { class: 'filters' }, search, chips),
    body));

  const columns = [
    ...CUSTOMER_FIELDS.map((key) => ({
      key,
      label: t(`customer.${key}`),
      cell: key === 'customerName'
        ? (c) => h('a', { href: customerHref(c), class: 'record-link' }, nameOrPlaceholder(c))
        : (c) => (text(c[key]) ? clampedText(text(c[key]), `${t(`customer.${key}`)}, ${nameOrPlaceholder(c)}`) : ''),
      className: key === 'customerName' ? 'cell-title' : (WIDE_FIELDS.has(key) ? 'cell-long' : null),
    })),
    { key: 'createdAt', label: t('customer.createdAt'), text: (c) => formatDateTime(parseTime(c.createdAt)), className: 'cell-nowrap' },
  ];

  const rowActions = (c) => {
    const name = text(c.customerName);
    return [
      button(t('common.edit'), async () => {
        if (await customerDialog(c)) load();
      }, { ariaLabel: `${t('common.edit')}: ${name}`, 'data-focus-key': `edit-${c.id}` }),
      button(t('common.delete'), () => deleteCustomer(c), { kind: 'danger', ariaLabel: `${t('common.delete')}: ${name}` }),
    ];
  };

  function removeFilter(key) {
    delete state.filters[key];
    state.page = 1;
    history.replaceState(null, '', location.pathname + queryFromFilters(state.filters));
    load();
  }

  async function load() {
    const seq = ++loadSeq;
    body.setAttribute('aria-busy', 'true');
    if (!body.firstChild) body.append(loadingBox());
    chips.replaceChildren(filterChips(removeFilter) || '');
    try {
      // The cards show each customer's next follow-up; the table does not.
      const followUps = phone.matches ? api.followUps.all().catch(() => null) : Promise.resolve(null);
      const result = await loadList(state, source);
      const allFollowUps = await followUps;
      if (!alive || seq !== loadSeq) return;
      let byName = null;
      if (allFollowUps) {
        byName = new Map();
        for (const f of allFollowUps) {
          if (!byName.has(f.customerName)) byName.set(f.customerName, []);
          byName.get(f.customerName).push(f);
        }
      }
      const now = new Date();
      replaceKeepingFocus(body,
        dataTable({
          columns,
          rows: result.rows,
          sort: { key: state.sortKey, dir: state.sortDir },
          onSort: (key) => { toggleSort(state, key); load(); },
          actions: rowActions,
        }),
        phone.matches
          ? h('ul', { class: 'card-list' }, result.rows.length === 0
            ? h('li', { class: 'card muted' }, t('common.empty'))
            : result.rows.map((c) => customerCard(c, byName, now)))
          : null,
        pager({
          page: state.page,
          totalPages: result.totalPages,
          total: result.total,
          pageSize: state.pageSize,
          onPage: (p) => { state.page = p; load(); },
          onPageSize: (size) => { setPageSize(state, size); load(); },
        }));
    } catch (err) {
      if (!alive || seq !== loadSeq) return;
      replaceKeepingFocus(body, errorBox(err.message, load));
    } finally {
      if (alive && seq === loadSeq) body.removeAttribute('aria-busy');
    }
  }

  const stopPending = onPendingChange(load);
  phone.addEventListener('change', load);
  load();
  return () => {
    alive = false;
    stopPending();
    phone.removeEventListener('change', load);
  };
}
