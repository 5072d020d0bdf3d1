// The fields whose values are choices (a status, a type, a level): the
// values already stored, most used first, offered as suggestions in the
// forms so that one team's "洽谈中" does not become five spellings, and as
// select boxes that narrow a list (the server filters, exactly, before
// paging; the export follows the same filters).

import { h } from './dom.js';
import { t } from './i18n.js';
import { FIELDS } from './fields.js';

const choiceKeys = (fields) => fields.filter((f) => f.form === 'choice').map((f) => f.key);
export const CUSTOMER_CHOICE_KEYS = choiceKeys(FIELDS.customer);
export const FOLLOWUP_CHOICE_KEYS = choiceKeys(FIELDS.followup);

let nextSelectId = 0;

// The list parameters of the choice filters among `filters`.
export function choiceParams(filters, keys) {
  const params = {};
  for (const key of keys) {
    if (typeof filters[key] === 'string' && filters[key] !== '') params[key] = filters[key];
  }
  return params;
}

// Suggestions for a form's fields: one request per form, each field's list
// from it; a failed request leaves the fields without suggestions.
export function choiceSuggestions(load) {
  let asked = null;
  return (key) => (asked ??= load().catch(() => ({}))).then((choices) => (Array.isArray(choices?.[key]) ? choices[key] : []));
}

// One select box per key: "all" (no filter) and the stored values. A value
// from the address that is not among them (a rare one past the list's
// end, or one no longer stored) is offered too, so the box shows what the
// list is narrowed by. `label(key)` names a field; `onChange()` runs after
// `filters` changed.
export function choiceFilters({ keys, filters, label, load, onChange }) {
  const boxes = keys.map((key) => {
    const id = `choice-filter-${(nextSelectId += 1)}`;
    const select = h('select', {
      id,
      class: 'choice-select',
      'data-focus-key': `filter-${key}`,
      onchange: () => {
        if (select.value === '') delete filters[key];
        else filters[key] = select.value;
        onChange();
      },
    });
    const fill = (values) => {
      const current = filters[key] ?? '';
      const all = [...values];
      if (current !== '' && !all.includes(current)) all.unshift(current);
      select.replaceChildren(
        h('option', { value: '' }, t('filters.all')),
        ...all.map((v) => h('option', { value: v }, v)));
      select.value = current;
    };
    fill([]);
    return { key, select, fill, box: h('span', { class: 'choice-filter' }, h('label', { for: id }, label(key)), select) };
  });
  const element = h('div', { class: 'choice-filters', role: 'group', 'aria-label': t('filters.label') }, boxes.map((b) => b.box));
  // Fills the boxes from the stored values; again after a save, which may add one.
  const refresh = async () => {
    try {
      const choices = await load();
      for (const b of boxes) b.fill(Array.isArray(choices?.[b.key]) ? choices[b.key] : []);
    } catch {
      // The boxes keep what they offer; the list works without them.
    }
  };
  refresh();
  return { element, refresh };
}
