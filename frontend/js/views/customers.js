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
//
// On a wider screen the table uses the window's width, keeps the name in
// view while it scrolls sideways, shows the columns the user chose (kept
// across visits), each customer's next follow-up and last contact, and a
// checkbox per row for the bulk bar.

import * as api from '../api.js';
import { h, debounce } from '../dom.js';
import { t } from '../i18n.js';
import { parseTime, formatDateTime } from '../time.js';
import {
  createListState, toggleSort, loadList, listParams, setPageSize, mapLimit, filtersFromQuery, pageFromQuery, PAGE_SIZES,
} from '../list.js';
import { CUSTOMER_CHOICE_KEYS, choiceFilters, choiceParams } from '../choices.js';
import { isDone, reminderState, timeOf } from '../followup-rules.js';
import { customerHref } from '../links.js';
import { onPendingChange, isPendingDelete } from '../pending.js';
import { readPref, writePref } from '../prefs.js';
import {
  dataTable, pager, notify, button, exportMenu, menuButton, loadingBox, errorBox, replaceKeepingFocus, clampedText,
} from '../ui.js';
import { CUSTOMER_FIELDS, IMPORT_COLUMNS, WIDE_FIELDS, customerDialog, deleteCustomer } from './customer-actions.js';
import { bulkBar } from './customer-bulk.js';
import { savedViewsMenu } from '../saved-views.js';

export { CUSTOMER_FIELDS, IMPORT_COLUMNS };

// Kept across visits so that coming back shows the same page and search.
const state = createListState({ name: 'customers', sortKeys: [...CUSTOMER_FIELDS, 'createdAt'] });

const PHONE = '(max-width: 760px)';

const text = (value) => (typeof value === 'string' ? value : '');
// A field's text in a cell; a list of short texts (tags) reads as one line.
const cellText = (value) => (Array.isArray(value) ? value.filter((v) => typeof v === 'string').join(', ') : text(value));

// The list's filters: the choice fields, the owner, and one tag (`tag=`,
// offered the stored tags).
const FILTER_KEYS = [...CUSTOMER_CHOICE_KEYS, 'tag'];

const source = {
  kind: 'customers',
  fetchPage: (page, size, params) => api.customers.page(page, size, params),
  filterParams: (filters) => choiceParams(filters, FILTER_KEYS),
};

export const nameOrPlaceholder = (c) => text(c.customerName) || t('customers.noName');

// The line of a phone card about the customer's next follow-up.
function nextFollowUpLine(open, now) {
  return open
    ? h('span', { class: `card-next state-${reminderState(open, now)}` },
      t('customers.nextFollowUp', { time: formatDateTime(parseTime(open.followUpTime)) }))
    : h('span', { class: 'card-next muted' }, t('customers.noOpenFollowUp'));
}

// The same in a table cell: the time, marked when it has passed.
function nextFollowUpCell(open, now) {
  return open
    ? h('span', { class: `next-cell state-${reminderState(open, now)}` }, formatDateTime(parseTime(open.followUpTime)))
    : h('span', { class: 'muted' }, t('customers.noOpenFollowUp'));
}

// The item with the smallest key, or null.
function earliest(items, key) {
  let best = null;
  for (const item of items) if (best === null || key(item) < key(best)) best = item;
  return best;
}

const lastContactCell = (done) => (done ? formatDateTime(parseTime(done.completedAt)) : '');

// The columns a user may show or hide; the name is always shown. Fields
// added to the record later start hidden.
const CHOOSABLE = [...CUSTOMER_FIELDS.filter((k) => k !== 'customerName'), 'createdAt', 'nextFollowUp', 'lastContact'];
const DEFAULT_COLUMNS = ['intendedProduct', 'version', 'type', 'module', 'statusProgress', 'owner', 'nextFollowUp', 'lastContact'];
const COLUMNS_PREF = 'customers.columns';

function chosenColumns() {
  const stored = readPref(COLUMNS_PREF, (v) => Array.isArray(v) && v.every((k) => typeof k === 'string'));
  return new Set((stored ?? DEFAULT_COLUMNS).filter((k) => CHOOSABLE.includes(k)));
}

const columnLabel = (key) => (key === 'nextFollowUp' || key === 'lastContact' ? t(`customers.column.${key}`) : t(`customer.${key}`));

// The phone card: what a salesperson looks for first. The next follow-up
// is looked up after the list shows; `slot` is where it goes.
function customerCard(c, slot) {
  return h('li', { class: 'card' },
    h('a', { class: 'card-link', href: customerHref(c) },
      h('span', { class: 'card-name' }, nameOrPlaceholder(c)),
      text(c.statusProgress) ? h('span', { class: 'card-status' }, text(c.statusProgress)) : null,
      slot));
}

// The search text, the filters and the page in the address, so that a
// reload, the back button or a link keeps them.
function showSearchInAddress(query) {
  const params = new URLSearchParams(choiceParams(state.filters, FILTER_KEYS));
  const q = query.trim();
  if (q) params.set('q', q);
  if (state.page > 1) params.set('page', String(state.page));
  const search = params.toString();
  history.replaceState(null, '', location.pathname + (search ? `?${search}` : ''));
}

export function mount(root, { navigate }) {
  let alive = true;
  let loadSeq = 0;
  const address = new URLSearchParams(location.search);
  const byName = address.get('name');
  if (address.has('q')) state.query = address.get('q');
  state.filters = filtersFromQuery(location.search, FILTER_KEYS);
  if (state.sortKeys.includes(address.get('sort'))) {
    state.sortKey = address.get('sort');
    state.sortDir = address.get('order') === 'desc' ? 'desc' : 'asc';
    state.page = 1;
  }
  state.page = pageFromQuery(location.search) ?? state.page;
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
    keys: FILTER_KEYS,
    filters: state.filters,
    label: (key) => t(key === 'tag' ? 'customer.tags' : `customer.${key}`),
    load: async () => {
      const choices = await api.customers.choices();
      return { ...choices, tag: Array.isArray(choices?.tags) ? choices.tags : [] };
    },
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

  // The rows chosen for the bulk bar, by identifier; kept across pages and
  // searches until an action or "clear" empties it.
  const chosen = new Map();
  const selection = {
    ids: () => [...chosen.keys()],
    size: () => chosen.size,
    clear: () => chosen.clear(),
  };
  const bulk = bulkBar({ selection, onDone: reloadAll });

  const visible = chosenColumns();
  const choiceBox = (key) => {
    const box = h('input', {
      type: 'checkbox',
      checked: visible.has(key),
      onchange: () => {
        if (box.checked) visible.add(key);
        else visible.delete(key);
        writePref(COLUMNS_PREF, CHOOSABLE.filter((k) => visible.has(k)));
        load();
      },
    });
    return h('label', { class: 'check column-choice' }, box, columnLabel(key));
  };
  // The boxes exist only while the menu is open: closed, its labels would
  // name nothing on the page but would repeat the filters' own.
  const choices = h('div', { class: 'column-choices' });
  const columnMenu = menuButton(t('customers.columns'), [choices], { float: true });
  const choiceList = columnMenu.querySelector('.menu-items');
  new MutationObserver(() => {
    if (choiceList.hidden) {
      choices.replaceChildren();
    } else if (!choices.firstChild) {
      choices.replaceChildren(...CHOOSABLE.map(choiceBox));
      choices.querySelector('input')?.focus();
    }
  }).observe(choiceList, { attributes: true, attributeFilter: ['hidden'] });

  // A saved view holds the list parameters' names: the tag filter is the
  // field's key there (`tags`), `tag` here and in the address.
  const views = savedViewsMenu({
    list: 'customers',
    capture: () => {
      const filters = {};
      for (const [key, value] of Object.entries(choiceParams(state.filters, FILTER_KEYS))) {
        filters[key === 'tag' ? 'tags' : key] = value;
      }
      const query = { filters, columns: CHOOSABLE.filter((k) => visible.has(k)), pageSize: state.pageSize };
      if (state.query.trim() !== '') query.q = state.query.trim();
      if (state.sortKey !== null) Object.assign(query, { sort: state.sortKey, order: state.sortDir });
      return query;
    },
    apply: (query) => {
      state.query = typeof query.q === 'string' ? query.q : '';
      search.value = state.query;
      for (const key of Object.keys(state.filters)) delete state.filters[key];
      for (const [key, value] of Object.entries(query.filters ?? {})) {
        const own = key === 'tags' ? 'tag' : key;
        if (FILTER_KEYS.includes(own) && typeof value === 'string') state.filters[own] = value;
      }
      state.sortKey = state.sortKeys.includes(query.sort) ? query.sort : null;
      state.sortDir = query.order === 'desc' ? 'desc' : 'asc';
      if (Array.isArray(query.columns)) {
        visible.clear();
        for (const key of query.columns) if (CHOOSABLE.includes(key)) visible.add(key);
        writePref(COLUMNS_PREF, CHOOSABLE.filter((k) => visible.has(k)));
      }
      if (PAGE_SIZES.includes(query.pageSize)) setPageSize(state, query.pageSize);
      state.page = 1;
      filters.refresh();
      showSearchInAddress(state.query);
      load();
    },
  });

  root.append(h('section', { class: 'view' },
    h('div', { class: 'view-head' },
      h('h1', {}, t('customers.title')),
      h('div', { class: 'toolbar' }, views.element, newBtn, columnMenu, exporter)),
    h('div', { class: 'filters' }, search, filters.element),
    bulk.element,
    body));

  // Cells filled in after the table shows, by customer: { next, last }.
  const followUpSlots = new Map();
  const slot = (id, key) => {
    const el = h('span', { class: 'followup-slot' });
    if (!followUpSlots.has(id)) followUpSlots.set(id, {});
    followUpSlots.get(id)[key] = el;
    return el;
  };

  // The header's box chooses the whole page, and shows whether it is.
  let pageBox = null;
  function syncPageBox(rows) {
    if (!pageBox) return;
    const n = rows.filter((c) => chosen.has(c.id)).length;
    pageBox.checked = rows.length > 0 && n === rows.length;
    pageBox.indeterminate = n > 0 && n < rows.length;
  }

  const rowBox = (c, rows) => h('input', {
    type: 'checkbox',
    class: 'row-check',
    checked: chosen.has(c.id),
    'aria-label': t('bulk.choose', { name: nameOrPlaceholder(c) }),
    onchange: (e) => {
      if (e.target.checked) chosen.set(c.id, c);
      else chosen.delete(c.id);
      bulk.update();
      syncPageBox(rows);
    },
  });

  const columnsFor = (rows) => {
    pageBox = h('input', {
      type: 'checkbox',
      class: 'page-check',
      'aria-label': t('bulk.choosePage'),
      'data-focus-key': 'choose-page',
      onchange: (e) => {
        for (const c of rows) {
          if (e.target.checked) chosen.set(c.id, c);
          else chosen.delete(c.id);
        }
        for (const box of body.querySelectorAll('tbody .row-check')) box.checked = e.target.checked;
        bulk.update();
      },
    });
    syncPageBox(rows);
    const fieldColumns = CUSTOMER_FIELDS.filter((key) => key === 'customerName' || visible.has(key)).map((key) => ({
      key,
      label: t(`customer.${key}`),
      // The name cell holds the row's checkbox too, so both stay in view.
      cell: key === 'customerName'
        ? (c) => h('span', { class: 'name-cell' }, rowBox(c, rows), h('a', { href: customerHref(c), class: 'record-link' }, nameOrPlaceholder(c)))
        : (c) => (cellText(c[key]) ? clampedText(cellText(c[key]), `${t(`customer.${key}`)}, ${nameOrPlaceholder(c)}`) : ''),
      headerLead: key === 'customerName' ? pageBox : null,
      className: key === 'customerName' ? 'cell-title cell-sticky' : (WIDE_FIELDS.has(key) ? 'cell-long' : null),
    }));
    return [
      ...fieldColumns,
      visible.has('createdAt')
        ? { key: 'createdAt', label: t('customer.createdAt'), text: (c) => formatDateTime(parseTime(c.createdAt)), className: 'cell-nowrap' }
        : null,
      // Worked out per customer from its follow-ups, which the server's
      // sort cannot reach: these two do not sort.
      visible.has('nextFollowUp')
        ? { key: 'nextFollowUp', label: columnLabel('nextFollowUp'), sortable: false, className: 'cell-next', cell: (c) => slot(c.id, 'next') }
        : null,
      visible.has('lastContact')
        ? { key: 'lastContact', label: columnLabel('lastContact'), sortable: false, className: 'cell-nowrap', cell: (c) => slot(c.id, 'last') }
        : null,
    ].filter(Boolean);
  };

  const rowActions = (c) => {
    const name = text(c.customerName);
    return [
      button(t('common.edit'), async () => {
        if (await customerDialog(c)) reloadAll();
      }, { ariaLabel: `${t('common.edit')}: ${name}`, 'data-focus-key': `edit-${c.id}` }),
      button(t('common.delete'), () => deleteCustomer(c), { kind: 'danger', ariaLabel: `${t('common.delete')}: ${name}` }),
    ];
  };

  // Each customer's next follow-up (card and table) and last contact
  // (table), a few look-ups at a time, from the follow-ups that belong to it
  // (as its page lists them: linked to it, or naming it while no other
  // customer has its name); one whose look-up fails just says nothing.
  function fillFollowUps(seq, entries) {
    const now = new Date();
    const shown = (f) => !isPendingDelete('followUps', f.id);
    mapLimit(entries, 3, async ({ c, next, last }) => {
      if (!alive || seq !== loadSeq) return;
      try {
        const { followUps } = await api.customers.followUps(c.id);
        const mine = followUps.filter(shown);
        const open = earliest(mine.filter((f) => !isDone(f)), timeOf);
        const done = earliest(mine.filter(isDone), (f) => -(parseTime(f.completedAt)?.getTime() ?? 0));
        if (!alive || seq !== loadSeq) return;
        for (const { el, render } of next) el.replaceChildren(render(open, now));
        last?.replaceChildren(lastContactCell(done));
      } catch {
        for (const { el } of next) el.replaceChildren();
        last?.replaceChildren();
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
      showSearchInAddress(state.query);
      const cards = phone.matches ? result.rows.map((c) => ({ c, slot: h('span', { class: 'card-next-slot' }) })) : [];
      followUpSlots.clear();
      const table = dataTable({
        columns: columnsFor(result.rows),
        rows: result.rows,
        sort: { key: state.sortKey, dir: state.sortDir },
        onSort: (key) => { toggleSort(state, key); load(); },
        actions: rowActions,
      });
      table.classList.add('customer-table');
      replaceKeepingFocus(body,
        table,
        phone.matches
          ? h('ul', { class: 'card-list' }, cards.length === 0
            ? h('li', { class: 'card muted' }, t('common.empty'))
            : cards.map(({ c, slot: cardSlot }) => customerCard(c, cardSlot)))
          : null,
        pager({
          page: state.page,
          totalPages: result.totalPages,
          total: result.total,
          pageSize: state.pageSize,
          onPage: (p) => { state.page = p; load(); },
          onPageSize: (size) => { setPageSize(state, size); load(); },
        }));
      bulk.update();
      const cardOf = new Map(cards.map(({ c, slot: cardSlot }) => [c.id, cardSlot]));
      fillFollowUps(seq, result.rows.map((c) => {
        const slots = followUpSlots.get(c.id) || {};
        const next = [];
        if (slots.next) next.push({ el: slots.next, render: nextFollowUpCell });
        if (cardOf.has(c.id)) next.push({ el: cardOf.get(c.id), render: nextFollowUpLine });
        return { c, next, last: slots.last };
      }).filter((e) => e.next.length > 0 || e.last));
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
