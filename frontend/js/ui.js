// Shared pieces of the views: dialogs, the status message, tables, paging.

import * as api from './api.js';
import { h, debounce } from './dom.js';
import { t } from './i18n.js';
import { PAGE_SIZES } from './list.js';

let idCounter = 0;
const nextId = (stem) => `${stem}-${++idCounter}`;

// Shows a short message in the page's live region, for `ms` milliseconds.
// `action` ({ label, run }) adds a button (undo, say) that closes it.
let toastTimer = null;
export function notify(message, kind = 'ok', { action, ms = 5000 } = {}) {
  const region = document.getElementById('toast');
  if (!region) return;
  const close = () => {
    clearTimeout(toastTimer);
    region.replaceChildren();
  };
  const toast = h('div', { class: `toast toast-${kind}` }, h('span', {}, message));
  if (action) {
    toast.append(h('button', {
      type: 'button',
      class: 'btn btn-toast',
      onclick: () => { close(); action.run(); },
    }, action.label));
  }
  region.replaceChildren(toast);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(close, ms);
}

// Opens a modal dialog and removes it again when it closes, giving the focus
// back to whatever had it before.
export function openDialog(dialog) {
  const opener = document.activeElement;
  document.body.append(dialog);
  dialog.addEventListener('close', () => {
    dialog.remove();
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
  });
  dialog.showModal();
}

function fieldControl(field, id) {
  const described = [field.hint ? `${id}-hint` : null, field.note ? `${id}-note` : null, `${id}-error`].filter(Boolean);
  const common = { id, name: field.name, 'aria-required': field.required ? 'true' : null, 'aria-describedby': described.join(' ') };
  // A control of the field's own (a customer picker): its first element
  // is the one the form reads, named by `common`.
  if (field.control) return field.control(common, field.value ?? '');
  if (field.options) {
    // A fixed set of choices: [{ value, label }].
    const select = h('select', common, field.options.map((o) => h('option', { value: o.value }, o.label)));
    select.value = field.value ?? field.options[0]?.value ?? '';
    return [select];
  }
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
  const fill = (values) => {
    const unique = [...new Set((values || []).filter((v) => typeof v === 'string' && v !== ''))];
    list.replaceChildren(...unique.map((v) => h('option', { value: v })));
  };
  if (typeof field.suggestions === 'function') {
    // Suggestions for what is typed so far, asked again when the typing
    // pauses; only the answer to the latest question is shown.
    let asked = 0;
    const ask = async () => {
      const mine = ++asked;
      try {
        const values = await field.suggestions(input.value);
        if (mine === asked) fill(values);
      } catch {
        // Suggestions are a convenience; the field works without them.
      }
    };
    input.addEventListener('input', debounce(ask, 250));
    ask();
  } else {
    Promise.resolve(field.suggestions).then(fill).catch(() => {});
  }
  return [input, list];
}

// A form in a modal dialog. fields: { name, label, type, value, required,
// hint, wide, suggestions, options, control, note(values) }. options ([{ value,
// label }]) makes the field a list of fixed choices. suggestions: values (or a promise
// of them) for a datalist, or a function(text) giving a promise of them for
// what is typed. note(values) gives a text to show under the field, null
// for none, or a promise of either (undefined: leave the note as it is). A required field must hold more
// than spaces; validate(values) may return more { name: message } errors.
// Errors show under their fields, and nothing is sent while there are any.
// onSubmit(values, changed) gets every field's value and the set of names
// the user changed (compared with what the controls showed at first, since
// inputs drop line breaks and textareas turn CRLF into LF). It may throw an
// ApiError, whose message is shown in the dialog, or return false to keep
// the dialog open without a message (the user chose to change something).
// Resolves to true once saved, false when cancelled. `alternate` ({ label })
// adds a second way to submit beside the main one; onSubmit then gets
// { alternate: true } as its third argument when that was the one used.
//
// Leaving a changed form (Escape, Cancel) asks first. When the session
// expires during a save the dialog stays, with everything typed in it, while
// the app asks for the password again; then the user saves again.
export function formDialog({ title, fields, submitLabel = t('common.save'), onSubmit, validate, alternate = null }) {
  return new Promise((resolve) => {
    const titleId = nextId('dlg-title');
    const error = h('p', { class: 'form-error', role: 'alert', hidden: true });
    const notice = h('p', { class: 'form-notice', role: 'status', hidden: true });
    const submit = h('button', { type: 'submit', class: 'btn btn-primary' }, submitLabel);
    const cancel = h('button', { type: 'button', class: 'btn' }, t('common.cancel'));
    // A plain button that submits: Enter in a field still means the main one.
    const second = alternate ? h('button', { type: 'button', class: 'btn', 'data-alternate': '' }, alternate.label) : null;
    let alternateChosen = false;
    second?.addEventListener('click', () => {
      alternateChosen = true;
      form.requestSubmit();
    });
    let saved = false;
    let busy = false;
    let asking = false;

    const parts = new Map();
    const rows = fields.map((field) => {
      const id = nextId(`f-${field.name}`);
      const controls = fieldControl(field, id);
      const errorEl = h('p', { id: `${id}-error`, class: 'field-error', hidden: true });
      const noteEl = field.note ? h('p', { id: `${id}-note`, class: 'field-note', 'aria-live': 'polite', hidden: true }) : null;
      parts.set(field.name, { field, control: controls[0], errorEl, noteEl });
      return h('div', { class: `form-row${field.wide ? ' form-row-wide' : ''}` },
        h('label', { for: id }, field.label,
          field.required ? h('span', { class: 'required-mark', 'aria-hidden': 'true' }, ' *') : null),
        controls,
        field.hint ? h('small', { id: `${id}-hint`, class: 'hint' }, field.hint) : null,
        noteEl,
        errorEl);
    });
    const form = h('form', { class: 'dialog-form', novalidate: true },
      h('h2', { id: titleId }, title),
      h('div', { class: 'form-grid' }, rows),
      notice,
      error,
      h('div', { class: 'dialog-actions' }, cancel, second, submit));
    const dialog = h('dialog', { class: 'dialog', 'aria-labelledby': titleId, 'data-form': '' }, form);

    const readValues = () => {
      const values = {};
      for (const field of fields) values[field.name] = form.elements[field.name].value;
      return values;
    };
    const initial = readValues();
    const isChanged = () => {
      const now = readValues();
      return fields.some((f) => now[f.name] !== initial[f.name]);
    };
    const findErrors = (values) => {
      const errors = {};
      for (const f of fields) {
        if (f.required && values[f.name].trim() === '') errors[f.name] = t('form.required', { field: f.label });
      }
      return { ...(validate ? validate(values) || {} : {}), ...errors };
    };
    const setError = (part, message) => {
      part.errorEl.textContent = message || '';
      part.errorEl.hidden = !message;
      if (message) part.control.setAttribute('aria-invalid', 'true');
      else part.control.removeAttribute('aria-invalid');
    };
    const updateNotes = () => {
      const values = readValues();
      for (const part of parts.values()) {
        if (!part.noteEl) continue;
        // An answer that comes late is shown only if no later one was asked for.
        const asked = (part.noteAsked = (part.noteAsked || 0) + 1);
        const show = (text) => {
          if (part.noteAsked !== asked || text === undefined) return;
          part.noteEl.textContent = text || '';
          part.noteEl.hidden = !text;
        };
        const result = part.field.note(values);
        if (result && typeof result.then === 'function') result.then(show, () => {});
        else show(result);
      }
    };
    form.addEventListener('input', () => {
      updateNotes();
      // An error goes as soon as its field holds something that can be saved.
      const errors = findErrors(readValues());
      for (const [name, part] of parts) if (!part.errorEl.hidden && !errors[name]) setError(part, null);
    });
    updateNotes();

    async function requestClose() {
      if (asking) return;
      if (!isChanged()) {
        dialog.close();
        return;
      }
      asking = true;
      const discard = await confirmDialog(t('form.discardQuestion'), t('form.discard'), { cancelLabel: t('form.keepEditing') });
      asking = false;
      if (discard) dialog.close();
    }
    cancel.addEventListener('click', requestClose);
    // Escape is taken before the dialog's own handling, which browsers do
    // not always let a page stop (a second Escape would close it unasked).
    dialog.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      requestClose();
    });
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      requestClose();
    });

    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const used = alternateChosen ? second : submit;
      alternateChosen = false;
      if (busy) return;
      const values = readValues();
      const changed = new Set(fields.filter((f) => values[f.name] !== initial[f.name]).map((f) => f.name));
      error.hidden = true;
      notice.hidden = true;
      const errors = findErrors(values);
      let first = null;
      for (const [name, part] of parts) {
        setError(part, errors[name]);
        if (errors[name] && !first) first = part.control;
      }
      if (first) {
        first.focus();
        return;
      }
      busy = true;
      const usedLabel = used.textContent;
      submit.disabled = true;
      if (second) second.disabled = true;
      used.textContent = t('common.saving');
      try {
        if ((await onSubmit(values, changed, { alternate: used === second })) !== false) {
          saved = true;
          dialog.close();
        }
      } catch (err) {
        error.textContent = err && err.status === 401 ? t('session.expiredInForm') : (err && err.message ? err.message : String(err));
        error.hidden = false;
      } finally {
        busy = false;
        submit.disabled = false;
        if (second) second.disabled = false;
        used.textContent = usedLabel;
      }
    });

    const stopListening = api.onLogin(() => {
      error.hidden = true;
      notice.textContent = t('session.backInForm');
      notice.hidden = false;
    });
    dialog.addEventListener('close', () => {
      stopListening();
      resolve(saved);
    });
    openDialog(dialog);
  });
}

// Asks before something that cannot be undone. The safe choice has the
// focus. `details` (nodes) go under the question, a checkbox say, which the
// caller reads after the answer.
export function confirmDialog(message, confirmLabel, { cancelLabel = t('common.cancel'), details = null, danger = true } = {}) {
  return new Promise((resolve) => {
    const textId = nextId('confirm-text');
    const no = h('button', { type: 'button', class: 'btn' }, cancelLabel);
    const yes = h('button', { type: 'button', class: `btn ${danger ? 'btn-danger' : 'btn-primary'}` }, confirmLabel);
    const dialog = h('dialog', { class: 'dialog dialog-confirm', role: 'alertdialog', 'aria-describedby': textId, 'aria-label': confirmLabel },
      h('p', { id: textId }, message),
      details,
      h('div', { class: 'dialog-actions' }, no, yes));
    // The answer is given as the question goes, not on the later 'close'
    // event: a key pressed in between already reaches the form beneath.
    const answer = (yesNo) => { resolve(yesNo); dialog.close(); };
    no.addEventListener('click', () => answer(false));
    yes.addEventListener('click', () => answer(true));
    dialog.addEventListener('cancel', () => resolve(false));
    dialog.addEventListener('close', () => resolve(false));
    openDialog(dialog);
    no.focus();
  });
}

// A table whose headers sort on click. columns: { key, label, text(row),
// cell(row) optional, sortable (default true), headerLead (a control before
// the label, a checkbox say) optional, className (of its cells and header) }.
// rowKey(row) names each row for replaceKeepingFocus.
export function dataTable({ columns, rows, sort, onSort, actions, emptyText, rowKey }) {
  const head = h('tr', {}, columns.map((col) => {
    if (col.sortable === false || !onSort) return h('th', { scope: 'col', class: col.className }, col.headerLead, col.label);
    const active = sort.key === col.key;
    const ariaSort = active ? (sort.dir === 'desc' ? 'descending' : 'ascending') : 'none';
    return h('th', { scope: 'col', 'aria-sort': ariaSort, class: col.className }, col.headerLead,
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
    : rows.map((row) => h('tr', { 'data-focus-item': rowKey ? rowKey(row) : null },
      columns.map((col) => h('td', { 'data-label': col.label, class: col.className },
        col.cell ? col.cell(row) : col.text(row))),
      actions ? h('td', { class: 'cell-actions', 'data-label': t('common.actions') },
        h('div', { class: 'actions' }, actions(row))) : null));

  return h('div', { class: 'table-wrap' },
    h('table', { class: 'data-table' }, h('thead', {}, head), h('tbody', {}, body)));
}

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
// keep their place. When that control is gone with its item (a follow-up
// done leaves the open list, a record deleted), the focus goes to the item
// that followed it (else the one before it, else the item itself if it
// only moved); items are the elements marked data-focus-item. When no item
// is left the container itself takes the focus, rather than some control
// far from where the user was.
export function replaceKeepingFocus(container, ...nodes) {
  const active = document.activeElement;
  const inside = active && container.contains(active);
  const key = inside ? active.getAttribute('data-focus-key') : null;
  const oldItem = inside ? active.closest('[data-focus-item]') : null;
  const itemKeys = oldItem
    ? [...container.querySelectorAll('[data-focus-item]')].map((el) => el.getAttribute('data-focus-item')) : [];
  container.replaceChildren(...nodes.filter((n) => n !== null && n !== undefined && n !== false));
  if (!inside) return;
  const focusable = (el) => el && !el.disabled && el.isConnected;
  const byKey = (root, k) => root.querySelector(`[data-focus-key="${CSS.escape(k)}"]`);
  const again = key ? byKey(container, key) : null;
  if (focusable(again)) {
    again.focus();
    return;
  }
  if (oldItem) {
    const mine = oldItem.getAttribute('data-focus-item');
    const at = itemKeys.indexOf(mine);
    const order = [...itemKeys.slice(at + 1), ...itemKeys.slice(0, at).reverse(), mine];
    for (const k of order) {
      const item = container.querySelector(`[data-focus-item="${CSS.escape(k)}"]`);
      const target = item?.querySelector('[data-focus-key]:not([disabled])');
      if (target) {
        target.focus();
        return;
      }
    }
    if (!container.hasAttribute('tabindex')) container.setAttribute('tabindex', '-1');
    container.focus();
    return;
  }
  if (key) container.querySelector('[data-focus-key]:not([disabled])')?.focus();
}

// A button that opens a short list of choices under it. `items` are the
// buttons (and any note) of the list; choosing one closes the list before
// its action runs. The application closes an open menu when a click lands
// outside it (menu.closeMenu). `float` lays the list over what follows
// (a toolbar) instead of pushing it down (a table row, where a floating
// list would be cut off by the table's scrolling box). `menu: true` makes
// it an ARIA menu of menu items (a list of actions only, no notes).
// From the keyboard: ArrowDown or ArrowUp on the button opens it on the
// first or last choice, the arrows move through the choices (wrapping),
// Home and End go to the ends, Escape closes it and returns to the button,
// and Tab out of it closes it.
export function menuButton(label, items, { ariaLabel = label, float = false, menu: isMenu = false } = {}) {
  const toggle = h('button', {
    type: 'button', class: 'btn menu-toggle', 'aria-expanded': 'false', 'aria-label': ariaLabel,
    'aria-haspopup': isMenu ? 'menu' : null,
  }, label);
  const list = h('div', { class: 'menu-items', role: isMenu ? 'menu' : 'group', 'aria-label': ariaLabel, hidden: true }, items);
  const choices = () => [...list.querySelectorAll('button:not([disabled])')];
  if (isMenu) {
    for (const b of list.querySelectorAll('button')) {
      b.setAttribute('role', 'menuitem');
      b.tabIndex = -1;
    }
  }
  const menu = h('div', { class: `menu${float ? ' menu-float' : ''}` }, toggle, list);
  function setOpen(open, at = 0) {
    list.hidden = !open;
    toggle.setAttribute('aria-expanded', String(open));
    menu.classList.toggle('menu-open', open);
    if (open) choices().at(at)?.focus();
  }
  menu.closeMenu = () => setOpen(false);
  toggle.addEventListener('click', () => setOpen(list.hidden));
  // Capture: the list closes before the chosen button's own action runs.
  list.addEventListener('click', (e) => {
    if (e.target.closest('button')) setOpen(false);
  }, true);
  toggle.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    setOpen(true, e.key === 'ArrowDown' ? 0 : -1);
  });
  list.addEventListener('keydown', (e) => {
    const all = choices();
    const at = all.indexOf(document.activeElement);
    const moves = {
      ArrowDown: (at + 1) % all.length,
      ArrowUp: (at - 1 + all.length) % all.length,
      Home: 0,
      End: all.length - 1,
    };
    if (e.key in moves && all.length > 0) {
      e.preventDefault();
      all[moves[e.key]].focus();
    }
  });
  menu.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !list.hidden) {
      e.preventDefault();
      // An open menu inside a dialog closes alone, not the dialog with it.
      e.stopPropagation();
      setOpen(false);
      toggle.focus();
    }
  });
  menu.addEventListener('focusout', (e) => {
    if (!list.hidden && e.relatedTarget && !menu.contains(e.relatedTarget)) setOpen(false);
  });
  menu.toggle = toggle;
  return menu;
}

// The export of a list: the server writes the file with the list's search
// and sort. The workbook comes first: every cell in it is text, so a
// spreadsheet never runs a cell as a formula. CSV keeps each cell exactly
// as stored, which the note says. run(format) does the download; `label`
// names the button (what it exports).
export function exportMenu(run, { label = t('export.label') } = {}) {
  let busy = false;
  const choose = (format) => async () => {
    if (busy) return;
    busy = true;
    menu.toggle.disabled = true;
    try {
      await run(format);
    } finally {
      busy = false;
      menu.toggle.disabled = false;
    }
  };
  const menu = menuButton(label, [
    button(t('export.xlsx'), choose('xlsx')),
    button(t('export.csv'), choose('csv')),
    h('p', { class: 'menu-note' }, t('export.csvNote')),
  ], { float: true });
  return menu;
}

export function button(label, onclick, { kind = '', ariaLabel, ...rest } = {}) {
  return h('button', { type: 'button', class: `btn${kind ? ` btn-${kind}` : ''}`, 'aria-label': ariaLabel, onclick, ...rest }, label);
}

export function loadingBox() {
  return h('p', { class: 'loading', role: 'status' }, t('common.loading'));
}

// An error in place of a view's content. With `retry`, a button tries
// again, and so does the box by itself every RETRY_MS while it is on the
// page, so the view comes back on its own once the server answers again.
export const RETRY_MS = 5000;

export function errorBox(message, retry) {
  const box = h('div', { class: 'form-error error-box', role: 'alert' }, h('p', {}, message));
  if (!retry) return box;
  box.append(h('button', { type: 'button', class: 'btn', 'data-focus-key': 'retry', onclick: () => retry() }, t('common.retry')));
  const timer = setInterval(() => {
    if (!box.isConnected) clearInterval(timer);
    else retry();
  }, RETRY_MS);
  return box;
}

// A long text cut to a few lines, with a button that shows all of it. The
// button is there only when something was cut, which depends on the width
// the text gets, so it is worked out again whenever that width changes.
const clampWatcher = new ResizeObserver((entries) => {
  for (const entry of entries) updateClamp(entry.target);
});

function updateClamp(textEl) {
  if (textEl.classList.contains('clamp-open')) return;
  const cut = textEl.scrollHeight > textEl.clientHeight + 1;
  let toggle = textEl.nextElementSibling;
  if (!cut) {
    toggle?.remove();
    return;
  }
  if (toggle) return;
  toggle = h('button', { type: 'button', class: 'btn-link clamp-toggle', 'aria-expanded': 'false' });
  const setLabel = (open) => {
    toggle.textContent = open ? t('common.less') : t('common.more');
    toggle.setAttribute('aria-label', `${toggle.textContent}: ${textEl.dataset.label}`);
  };
  setLabel(false);
  toggle.addEventListener('click', () => {
    const open = textEl.classList.toggle('clamp-open');
    toggle.setAttribute('aria-expanded', String(open));
    setLabel(open);
  });
  textEl.after(toggle);
}

// label names the text for the button's accessible name ("More: Description, Acme").
export function clampedText(value, label) {
  const textEl = h('div', { class: 'clamp', dataset: { label } }, value);
  clampWatcher.observe(textEl);
  return h('div', { class: 'clamp-wrap' }, textEl);
}
