// The bar over the customer list while rows are chosen: change one field of
// all of them, delete them, or export them. Each action is one request that
// changes all or nothing; its message offers an undo, which the server does
// for the whole batch (leaving alone the records changed since).

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import { choiceSuggestions, ownerSuggestions } from '../choices.js';
import { button, confirmDialog, exportMenu, notify } from '../ui.js';

// The fields the bar sets; the server validates them as an edit does.
export const BULK_FIELDS = ['statusProgress', 'type', 'owner'];

// How long the undo stays offered after a bulk action.
const UNDO_OFFER_MS = 12000;

let nextBarId = 0;

// `selection`: { ids(), size(), clear() }; `onDone()` reloads the list after a
// change or its undo.
export function bulkBar({ selection, onDone }) {
  const id = `bulk-${(nextBarId += 1)}`;
  const count = h('span', { class: 'bulk-count', 'aria-live': 'polite' });
  const suggestionsOf = choiceSuggestions(() => api.customers.choices());
  const owners = ownerSuggestions(() => api.customers.choices());
  const field = h('select', { id: `${id}-field`, name: 'bulkField', 'data-focus-key': 'bulk-field' },
    BULK_FIELDS.map((key) => h('option', { value: key }, t(`customer.${key}`))));
  const list = h('datalist', { id: `${id}-values` });
  const value = h('input', { id: `${id}-value`, name: 'bulkValue', list: list.id, autocomplete: 'off', class: 'bulk-value' });
  const fillSuggestions = async () => {
    const key = field.value;
    try {
      const values = key === 'owner' ? await owners() : await suggestionsOf(key);
      if (field.value === key) list.replaceChildren(...values.map((v) => h('option', { value: v })));
    } catch {
      // Suggestions are a convenience; the field takes any text.
    }
  };
  field.addEventListener('change', fillSuggestions);
  fillSuggestions();

  let busy = false;
  const run = async (action) => {
    if (busy) return;
    busy = true;
    element.setAttribute('aria-busy', 'true');
    try {
      await action();
    } catch (err) {
      if (err.status !== 401) notify(err.message, 'error');
    } finally {
      busy = false;
      element.removeAttribute('aria-busy');
    }
  };

  const offerUndo = (message, batch) => notify(message, 'ok', {
    ms: UNDO_OFFER_MS,
    action: {
      label: t('common.undo'),
      run: () => run(async () => {
        const reply = await api.customers.undoBatch(batch);
        const skipped = Array.isArray(reply?.skipped) ? reply.skipped.length : 0;
        const restored = Number(reply?.restored) || 0;
        notify(skipped > 0 ? t('bulk.undoneSkipped', { n: restored, m: skipped }) : t('bulk.undone', { n: restored }));
        onDone();
      }),
    },
  });

  const apply = button(t('bulk.apply'), () => run(async () => {
    const key = field.value;
    const ids = selection.ids();
    const reply = await api.customers.bulk({ ids, set: { [key]: value.value.trim() } });
    selection.clear();
    value.value = '';
    offerUndo(t('bulk.changed', { n: Number(reply?.changed) || ids.length, field: t(`customer.${key}`) }), reply?.batch);
    onDone();
  }), { kind: 'primary', 'data-focus-key': 'bulk-apply' });

  const remove = button(t('bulk.delete'), () => run(async () => {
    const ids = selection.ids();
    // The customers go; their follow-ups stay (a customer's own page deletes
    // one customer with its follow-ups), so that the undo puts back all of it.
    const sure = await confirmDialog(t('bulk.confirmDelete', { n: ids.length }), t('common.delete'));
    if (!sure) return;
    const body = { ids, delete: true };
    const reply = await api.customers.bulk(body);
    selection.clear();
    offerUndo(t('bulk.deleted', { n: Number(reply?.deleted) || ids.length }), reply?.batch);
    onDone();
  }), { kind: 'danger' });

  const exporter = exportMenu(async (format) => {
    try {
      const name = await api.customers.exportIds(format, selection.ids());
      notify(t('export.done', { name }));
    } catch (err) {
      if (err.status !== 401) notify(err.message, 'error');
    }
  }, { label: t('bulk.export') });

  const clear = button(t('bulk.clear'), () => { selection.clear(); onDone(); }, { kind: 'ghost' });

  const element = h('div', { class: 'bulk-bar', role: 'region', 'aria-label': t('bulk.label'), hidden: true },
    count,
    h('span', { class: 'bulk-set' },
      h('label', { for: field.id }, t('bulk.setField')), field,
      h('label', { for: value.id, class: 'visually-hidden' }, t('bulk.newValue')), value, list,
      apply),
    remove, exporter, clear);

  // Shows the bar while something is chosen, with the count.
  const update = () => {
    const n = selection.size();
    element.hidden = n === 0;
    count.textContent = t('bulk.count', { n });
  };
  update();
  return { element, update };
}
