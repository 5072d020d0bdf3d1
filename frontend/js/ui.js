// Shared pieces of the views: dialogs, the status message, tables, paging.

import { h } from './dom.js';
import { t } from './i18n.js';

let idCounter = 0;
const nextId = (stem) => `${stem}-${++idCounter}`;

// Shows a short message in the page's live region.
let toastTimer = null;
export function notify(message, kind = 'ok') {
  const region = document.getElementById('toast');
  if (!region) return;
  region.replaceChildren(h('div', { class: `toast toast-${kind}` }, message));
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => region.replaceChildren(), 5000);
}

// Opens a modal dialog and removes it again when it closes, giving the focus
// back to whatever had it before.
function openDialog(dialog) {
  const opener = document.activeElement;
  document.body.append(dialog);
  dialog.addEventListener('close', () => {
    dialog.remove();
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
  });
  dialog.showModal();
}

function fieldControl(field, id) {
  const common = { id, name: field.name, required: field.required, 'aria-describedby': field.hint ? `${id}-hint` : null };
  if (field.type === 'textarea') {
    const area = h('textarea', { ...common, rows: 3 });
    area.value = field.value ?? '';
    return [area];
  }
  const input = h('input', {
    ...common,
    type: field.type || 'text',
    autocomplete: 'off',
    value: field.value ?? '',
  });
  if (!field.suggestions) return [input];
  // A datalist lets the browser suggest known values while still taking free text.
  const listId = `${id}-list`;
  input.setAttribute('list', listId);
  const list = h('datalist', { id: listId });
  Promise.resolve(field.suggestions).then((values) => {
    const unique = [...new Set((values || []).filter((v) => typeof v === 'string' && v !== ''))];
    list.replaceChildren(...unique.map((v) => h('option', { value: v })));
  }).catch(() => {
    // Suggestions are a convenience; the field works without them.
  });
  return [input, list];
}

// A form in a modal dialog. onSubmit(values, changed) gets every field's
// value and the set of names the user changed (compared with what the
// controls showed at first, since inputs drop line breaks and textareas
// turn CRLF into LF). It may throw an ApiError, whose message is shown in
// the dialog. Resolves to true once saved, false when cancelled.
export function formDialog({ title, fields, submitLabel = t('common.save'), onSubmit }) {
  return new Promise((resolve) => {
    const titleId = nextId('dlg-title');
    const error = h('p', { class: 'form-error', role: 'alert', hidden: true });
    const submit = h('button', { type: 'submit', class: 'btn btn-primary' }, submitLabel);
    const cancel = h('button', { type: 'button', class: 'btn' }, t('common.cancel'));
    let saved = false;

    const rows = fields.map((field) => {
      const id = nextId(`f-${field.name}`);
      return h('div', { class: `form-row${field.wide ? ' form-row-wide' : ''}` },
        h('label', { for: id }, field.label),
        fieldControl(field, id),
        field.hint ? h('small', { id: `${id}-hint`, class: 'hint' }, field.hint) : null);
    });
    const form = h('form', { class: 'dialog-form' },
      h('h2', { id: titleId }, title),
      h('div', { class: 'form-grid' }, rows),
      error,
      h('div', { class: 'dialog-actions' }, cancel, submit));
    const dialog = h('dialog', { class: 'dialog', 'aria-labelledby': titleId }, form);

    const initial = {};
    for (const field of fields) initial[field.name] = form.elements[field.name].value;
    cancel.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => resolve(saved));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const values = {};
      const changed = new Set();
      for (const field of fields) {
        values[field.name] = form.elements[field.name].value;
        if (values[field.name] !== initial[field.name]) changed.add(field.name);
      }
      error.hidden = true;
      submit.disabled = true;
      submit.textContent = t('common.saving');
      try {
        await onSubmit(values, changed);
        saved = true;
        dialog.close();
      } catch (err) {
        if (err && err.status === 401) {
          dialog.close();
          return;
        }
        error.textContent = err && err.message ? err.message : String(err);
        error.hidden = false;
      } finally {
        submit.disabled = false;
        submit.textContent = submitLabel;
      }
    });
    openDialog(dialog);
  });
}

// Asks before something that cannot be undone. The safe choice has the focus.
export function confirmDialog(message, confirmLabel) {
  return new Promise((resolve) => {
    const textId = nextId('confirm-text');
    const no = h('button', { type: 'button', class: 'btn' }, t('common.cancel'));
    const yes = h('button', { type: 'button', class: 'btn btn-danger' }, confirmLabel);
    const dialog = h('dialog', { class: 'dialog dialog-confirm', role: 'alertdialog', 'aria-describedby': textId, 'aria-label': confirmLabel },
      h('p', { id: textId }, message),
      h('div', { class: 'dialog-actions' }, no, yes));
    let answer = false;
    no.addEventListener('click', () => dialog.close());
    yes.addEventListener('click', () => { answer = true; dialog.close(); });
    dialog.addEventListener('close', () => resolve(answer));
    openDialog(dialog);
    no.focus();
  });
}

// A table whose headers sort on click. columns: { key, label, text(row),
// cell(row) optional, sortable (default true) }.
export function dataTable({ columns, rows, sort, onSort, actions, emptyText }) {
  const head = h('tr', {}, columns.map((col) => {
    if (col.sortable === false || !onSort) return h('th', { scope: 'col' }, col.label);
    const active = sort.key === col.key;
    const ariaSort = active ? (sort.dir === 'desc' ? 'descending' : 'ascending') : 'none';
    return h('th', { scope: 'col', 'aria-sort': ariaSort },
      h('button', {
        type: 'button',
        class: 'sort-btn',
        'data-focus-key': `sort-${col.key}`,
        title: t('common.sortBy', { col: col.label }),
        onclick: () => onSort(col.key),
      }, col.label, h('span', { class: 'sort-mark', 'aria-hidden': 'true' },
        active ? (sort.dir === 'desc' ? '▼' : '▲') : '↕')));
  }), actions ? h('th', { scope: 'col' }, t('common.actions')) : null);

  const body = rows.length === 0
    ? [h('tr', { class: 'empty-row' }, h('td', { colspan: columns.length + (actions ? 1 : 0) }, emptyText || t('common.empty')))]
    : rows.map((row) => h('tr', {},
      columns.map((col) => h('td', { 'data-label': col.label, class: col.className },
        col.cell ? col.cell(row) : col.text(row))),
      actions ? h('td', { class: 'cell-actions', 'data-label': t('common.actions') },
        h('div', { class: 'actions' }, actions(row))) : null));

  return h('div', { class: 'table-wrap' },
    h('table', { class: 'data-table' }, h('thead', {}, head), h('tbody', {}, body)));
}

export const PAGE_SIZES = [10, 20, 50, 100];

export function pager({ page, totalPages, total, pageSize, onPage, onPageSize }) {
  const pages = Math.max(totalPages, 1);
  const sizeId = nextId('page-size');
  const sizes = PAGE_SIZES.includes(pageSize) ? PAGE_SIZES : [...PAGE_SIZES, pageSize].sort((a, b) => a - b);
  return h('nav', { class: 'pager', 'aria-label': t('pager.label') },
    h('button', { type: 'button', class: 'btn', 'data-focus-key': 'pager-prev', disabled: page <= 1, onclick: () => onPage(page - 1) }, t('pager.prev')),
    h('span', { class: 'pager-info', 'aria-live': 'polite' }, t('pager.info', { page, pages, total })),
    h('button', { type: 'button', class: 'btn', 'data-focus-key': 'pager-next', disabled: page >= pages, onclick: () => onPage(page + 1) }, t('pager.next')),
    h('span', { class: 'pager-size' },
      h('label', { for: sizeId }, t('pager.size')),
      h('select', { id: sizeId, 'data-focus-key': 'pager-size', onchange: (e) => onPageSize(Number(e.target.value)) },
        sizes.map((n) => h('option', { value: String(n), selected: n === pageSize }, String(n))))));
}

// Replaces a container's content; a control that had the focus (a sort
// header, a pager button) gets it back in the new content, so keyboard users
// keep their place.
export function replaceKeepingFocus(container, ...nodes) {
  const active = document.activeElement;
  const key = active && container.contains(active) ? active.getAttribute('data-focus-key') : null;
  container.replaceChildren(...nodes);
  if (!key) return;
  const again = container.querySelector(`[data-focus-key="${CSS.escape(key)}"]`);
  if (again && !again.disabled) again.focus();
  else container.querySelector('[data-focus-key]:not([disabled])')?.focus();
}

export function button(label, onclick, { kind = '', ariaLabel, ...rest } = {}) {
  return h('button', { type: 'button', class: `btn${kind ? ` btn-${kind}` : ''}`, 'aria-label': ariaLabel, onclick, ...rest }, label);
}

export function loadingBox() {
  return h('p', { class: 'loading', role: 'status' }, t('common.loading'));
}

export function errorBox(message) {
  return h('p', { class: 'form-error', role: 'alert' }, message);
}
