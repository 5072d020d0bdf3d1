// The customer list: server paging, search and sort over all customers,
// create and edit in a dialog, delete after confirmation, CSV export.

import * as api from '../api.js';
import { h, debounce } from '../dom.js';
import { t } from '../i18n.js';
import { parseTime, formatDateTime } from '../time.js';
import { downloadCsv, datedFilename } from '../csv.js';
import { createListState, toggleSort, loadList, rowsForExport } from '../list.js';
import { dataTable, pager, formDialog, confirmDialog, notify, button, loadingBox, errorBox, replaceKeepingFocus } from '../ui.js';

// The nine editable fields in the record's own order.
export const CUSTOMER_FIELDS = [
  'customerName', 'intendedProduct', 'version', 'description', 'solution',
  'type', 'module', 'statusProgress', 'reporter',
];

// The column order of the import, which the export follows so that an
// exported file can be imported again.
export const IMPORT_COLUMNS = [
  'customerName', 'version', 'description', 'solution', 'type',
  'module', 'statusProgress', 'reporter', 'intendedProduct',
];

const WIDE_FIELDS = new Set(['description', 'solution']);

// Kept across visits so that coming back shows the same page and search.
const state = createListState();

const text = (value) => (typeof value === 'string' ? value : '');

const source = {
  fetchPage: (page, size) => api.customers.page(page, size),
  fetchAll: () => api.customers.all(),
  searchText: (c) => [...CUSTOMER_FIELDS.map((k) => text(c[k]))].join('\n'),
  sortValue: (c, key) => (key === 'createdAt' ? (parseTime(c.createdAt)?.getTime() ?? 0) : text(c[key])),
};

function customerDialog(customer) {
  const editing = Boolean(customer);
  return formDialog({
    title: editing ? t('customers.editTitle') : t('customers.newTitle'),
    fields: CUSTOMER_FIELDS.map((name) => ({
      name,
      label: t(`customer.${name}`),
      type: WIDE_FIELDS.has(name) ? 'textarea' : 'text',
      wide: WIDE_FIELDS.has(name),
      value: editing ? text(customer[name]) : '',
    })),
    onSubmit: async (values, changed) => {
      if (editing) {
        // Only the fields the user changed, so that a colleague's edit of
        // another field in the meantime is not overwritten.
        const update = {};
        for (const name of changed) update[name] = values[name];
        if (changed.size > 0) await api.customers.update(customer.id, update);
        notify(t('customers.updated'));
      } else {
        await api.customers.create(values);
        notify(t('customers.created'));
      }
    },
  });
}

export function mount(root) {
  let alive = true;
  let loadSeq = 0;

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
      notify(err.message, 'error');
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
    h('div', { class: 'filters' }, search),
    body));

  const columns = [
    ...CUSTOMER_FIELDS.map((key) => ({
      key,
      label: t(`customer.${key}`),
      text: (c) => text(c[key]),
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
      button(t('common.delete'), async () => {
        if (!(await confirmDialog(t('customers.confirmDelete', { name }), t('common.delete')))) return;
        try {
          await api.customers.remove(c.id);
          notify(t('customers.deleted'));
          load();
        } catch (err) {
          notify(err.message, 'error');
        }
      }, { kind: 'danger', ariaLabel: `${t('common.delete')}: ${name}` }),
    ];
  };

  async function load() {
    const seq = ++loadSeq;
    body.setAttribute('aria-busy', 'true');
    if (!body.firstChild) body.append(loadingBox());
    try {
      const result = await loadList(state, source);
      if (!alive || seq !== loadSeq) return;
      replaceKeepingFocus(body,
        dataTable({
          columns,
          rows: result.rows,
          sort: { key: state.sortKey, dir: state.sortDir },
          onSort: (key) => { toggleSort(state, key); load(); },
          actions: rowActions,
        }),
        pager({
          page: state.page,
          totalPages: result.totalPages,
          total: result.total,
          pageSize: state.pageSize,
          onPage: (p) => { state.page = p; load(); },
          onPageSize: (size) => { state.pageSize = size; state.page = 1; load(); },
        }));
    } catch (err) {
      if (!alive || seq !== loadSeq) return;
      body.replaceChildren(errorBox(err.message));
    } finally {
      if (alive && seq === loadSeq) body.removeAttribute('aria-busy');
    }
  }

  load();
  return () => { alive = false; };
}
