// The fields whose values are choices (a status, a type, a level): the
// values already stored, most used first, offered as suggestions in the
// forms so that one team's "洽谈中" does not become five spellings, and as
// select boxes that narrow a list (the server filters, exactly, before
// paging; the export follows the same filters).

import * as api from './api.js';
import { h } from './dom.js';
import { t } from './i18n.js';
import { FIELDS } from './fields.js';

// The owner is a choice too: the stored owners are offered, and the lists
// filter by it (besides a name, "me" and "none").
const choiceKeys = (fields) => fields.filter((f) => f.form === 'choice' || f.form === 'owner').map((f) => f.key);
export const CUSTOMER_CHOICE_KEYS = choiceKeys(FIELDS.customer);
export const FOLLOWUP_CHOICE_KEYS = choiceKeys(FIELDS.followup);
const OWNER_KEYS = new Set(Object.values(FIELDS).flat().filter((f) => f.form === 'owner').map((f) => f.key));
// The owner filter's own values, before the stored names.
const OWNER_SPECIAL = ['me', 'none'];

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
    const special = OWNER_KEYS.has(key) ? OWNER_SPECIAL : [];
    const fill = (values) => {
      const current = filters[key] ?? '';
      const all = values.filter((v) => !special.includes(v));
      if (current !== '' && !all.includes(current) && !special.includes(current)) all.unshift(current);
      select.replaceChildren(
        h('option', { value: '' }, t('filters.all')),
        ...special.map((v) => h('option', { value: v }, t(`owner.${v}`))),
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

// Suggestions for an owner field: the user's own name, the team's enabled
// accounts and the owners already stored (`loadChoices`), each once.
export function ownerSuggestions(loadChoices, key = 'owner') {
  let asked = null;
  return () => (asked ??= Promise.all([
    api.teamNames(),
    loadChoices().then((c) => (Array.isArray(c?.[key]) ? c[key] : [])).catch(() => []),
  ]).then(([team, stored]) => [...new Set([api.currentUsername(), ...team, ...stored].filter((v) => v !== ''))]));
}
