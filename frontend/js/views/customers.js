// The customer list: pages, search, sort and choice filters (type, module,
// status) from the server, the search and the filters in the address
// (?q=&type=), create and edit in a dialog, delete with undo, and the
// export of what the search and the filters select. A link may also carry
// an order (?sort=createdAt&order=desc: the import's "show the imported
// customers"), which is shown but not kept as the user's choice. Each name
// opens the customer's page; on a phone the list is a column of small cards
// (name, status, next follow-up) that open it. A link by name (?name=, from
// a follow-up) opens the one customer of that name, or the list searched
// for it.

import * as api from '../api.js';
import { h, debounce } from '../dom.js';
import { t } from '../i18n.js';
import { parseTime, formatDateTime } from '../time.js';
import {
  createListState, toggleSort, loadList, listParams, setPageSize, mapLimit, filtersFromQuery,
} from '../list.js';
import { CUSTOMER_CHOICE_KEYS, choiceFilters, choiceParams } from '../choices.js';
import { nextOpenFollowUp, reminderState } from '../followup-rules.js';
import { customerHref } from '../links.js';
import { onPendingChange, isPendingDelete } from '../pending.js';
import {
  dataTable, pager, notify, button, exportMenu, loadingBox, errorBox, replaceKeepingFocus, clampedText,
} from '../ui.js';
import { CUSTOMER_FIELDS, IMPORT_COLUMNS, WIDE_FIELDS, customerDialog, deleteCustomer } from './customer-actions.js';

export { CUSTOMER_FIELDS, IMPORT_COLUMNS };

// Kept across visits so that coming back shows the same page and search.
const state = createListState({ name: 'customers', sortKeys: [...CUSTOMER_FIELDS, 'createdAt'] });

const PHONE = '(max-width: 760px)';

const text = (value) => (typeof value === 'string' ? value : '');

const source = {
  kind: 'customers',
  fetchPage: (page, size, params) => api.customers.page(page, size, params),
  filterParams: (filters) => choiceParams(filters, CUSTOMER_CHOICE_KEYS),
};

export const nameOrPlaceholder = (c) => text(c.customerName) || t('customers.noName');

// The line of a phone card about the customer's next follow-up.
function nextFollowUpLine(open, now) {
  return open
    ? h('span', { class: `card-next state-${reminderState(open, now)}` },
      t('customers.nextFollowUp', { time: formatDateTime(parseTime(open.followUpTime)) }))
    : h('span', { class: 'card-next muted' }, t('customers.noOpenFollowUp'));
}

// The phone card: what a salesperson looks for first. The next follow-up
// is looked up after the list shows; `slot` is where it goes.
function customerCard(c, slot) {
  return h('li', { class: 'card' },
    h('a', { class: 'card-link', href: customerHref(c) },
      h('span', { class: 'card-name' }, nameOrPlaceholder(c)),
      text(c.statusProgress) ? h('span', { class: 'card-status' }, text(c.statusProgress)) : null,
      slot));
}

// The search text and the filters in the address, so that a reload or a link keeps them.
function showSearchInAddress(query) {
  const params = new URLSearchParams(choiceParams(state.filters, CUSTOMER_CHOICE_KEYS));
  const q = query.trim();
  if (q) params.set('q', q);
  const search = params.toString();
  history.replaceState(null, '', location.pathname + (search ? `?${search}` : ''));
}

export function mount(root, { navigate }) {
  let alive = true;
  let loadSeq = 0;
  const address = new URLSearchParams(location.search);
  const byName = address.get('name');
  if (address.has('q')) state.query = address.get('q');
  state.filters = filtersFromQuery(location.search, CUSTOMER_CHOICE_KEYS);
  if (state.sortKeys.includes(address.get('sort'))) {
    state.sortKey = address.get('sort');
    state.sortDir = address.get('order') === 'desc' ? 'desc' : 'asc';
    state.page = 1;
  }
  const phone = window.matchMedia(PHONE);

  const body = h('div', { class: 'list-body' });
  const search = h('input', {
    type: 'search',
    class: 'search',
    value: state.query,
    placeholder: t('customers.search'),
    'aria-label': t('customers.search'),
    oninput: debounce((e) => {
      state.query = e.target.value;
      state.page = 1;
      showSearchInAddress(state.query);
      load();
    }, 250),
  });

  const exporter = exportMenu(async (format) => {
    try {
      const name = await api.customers.export(format, listParams(state, source));
      notify(t('export.done', { name }));
    } catch (err) {
      if (err.status !== 401) notify(err.message, 'error');
    }
  });

  const filters = choiceFilters({
    keys: CUSTOMER_CHOICE_KEYS,
    filters: state.filters,
    label: (key) => t(`customer.${key}`),
    load: () => api.customers.choices(),
    onChange: () => {
      state.page = 1;
      showSearchInAddress(state.query);
      load();
    },
  });
  // A save may bring a value the filters do not offer yet.
  const reloadAll = () => {
    filters.refresh();
    load();
  };

  const newBtn = button(t('customers.new'), async () => {
    if (await customerDialog(null)) reloadAll();
  }, { kind: 'primary' });

  root.append(h('section', { class: 'view' },
    h('div', { class: 'view-head' },
      h('h1', {}, t('customers.title')),
      h('div', { class: 'toolbar' }, newBtn, exporter)),
    h('div', { class: 'filters' }, search, filters.element),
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
        if (await customerDialog(c)) reloadAll();
      }, { ariaLabel: `${t('common.edit')}: ${name}`, 'data-focus-key': `edit-${c.id}` }),
      button(t('common.delete'), () => deleteCustomer(c), { kind: 'danger', ariaLabel: `${t('common.delete')}: ${name}` }),
    ];
  };

  // Each card's next follow-up, a few look-ups at a time; a card whose
  // look-up fails just says nothing about it.
  function fillNextFollowUps(seq, cards) {
    const now = new Date();
    mapLimit(cards, 3, async ({ c, slot }) => {
      if (!alive || seq !== loadSeq) return;
      if (text(c.customerName).trim() === '') {
        slot.replaceChildren(nextFollowUpLine(null, now));
        return;
      }
      try {
        const open = (await api.followUps.openForCustomer(c.customerName)).filter((f) => !isPendingDelete('followUps', f.id));
        slot.replaceChildren(nextFollowUpLine(nextOpenFollowUp(open, now), now));
      } catch {
        slot.replaceChildren();
      }
    });
  }

  async function load() {
    const seq = ++loadSeq;
    body.setAttribute('aria-busy', 'true');
    if (!body.firstChild) body.append(loadingBox());
    try {
      const result = await loadList(state, source);
      if (!alive || seq !== loadSeq) return;
      const cards = phone.matches ? result.rows.map((c) => ({ c, slot: h('span', { class: 'card-next-slot' }) })) : [];
      replaceKeepingFocus(body,
        dataTable({
          columns,
          rows: result.rows,
          sort: { key: state.sortKey, dir: state.sortDir },
          onSort: (key) => { toggleSort(state, key); load(); },
          actions: rowActions,
        }),
        phone.matches
          ? h('ul', { class: 'card-list' }, cards.length === 0
            ? h('li', { class: 'card muted' }, t('common.empty'))
            : cards.map(({ c, slot }) => customerCard(c, slot)))
          : null,
        pager({
          page: state.page,
          totalPages: result.totalPages,
          total: result.total,
          pageSize: state.pageSize,
          onPage: (p) => { state.page = p; load(); },
          onPageSize: (size) => { setPageSize(state, size); load(); },
        }));
      fillNextFollowUps(seq, cards);
    } catch (err) {
      if (!alive || seq !== loadSeq) return;
      replaceKeepingFocus(body, errorBox(err.message, load));
    } finally {
      if (alive && seq === loadSeq) body.removeAttribute('aria-busy');
    }
  }

  // A link by name: the one customer of that name, or the list searched
  // for it when there are several or none.
  async function openByName() {
    body.append(loadingBox());
    try {
      const found = await api.customers.named(byName, 2);
      if (!alive) return;
      if (found.length === 1) {
        navigate(customerHref(found[0]), { replace: true });
        return;
      }
    } catch (err) {
      if (!alive || err.status === 401) return;
    }
    state.query = byName;
    state.page = 1;
    search.value = byName;
    showSearchInAddress(byName);
    load();
  }

  const stopPending = onPendingChange(load);
  phone.addEventListener('change', load);
  if (byName !== null) {
    openByName();
  } else {
    showSearchInAddress(state.query);
    load();
  }
  return () => {
    alive = false;
    stopPending();
    phone.removeEventListener('change', load);
  };
}
