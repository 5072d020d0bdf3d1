// Creating, editing and deleting a customer, from the list or from the
// customer's page.

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import { scheduleDelete, UNDO_MS } from '../pending.js';
import { formDialog, confirmDialog, notify } from '../ui.js';
import { CUSTOMER_CHOICE_KEYS, choiceSuggestions, ownerSuggestions } from '../choices.js';
import { FIELDS } from '../fields.js';

// How to reach a customer and its tags: the form edits them; the list and
// the customer's page choose where to show them.
export const CONTACT_FIELDS = ['contactName', 'phone', 'email', 'company', 'address', 'website', 'tags'];

// The fields the form edits, in the record's own order.
export const FORM_FIELDS = FIELDS.customer.filter((f) => f.form !== 'none').map((f) => f.key);

// The fields the list's columns and the customer's page show.
export const CUSTOMER_FIELDS = FORM_FIELDS.filter((key) => !CONTACT_FIELDS.includes(key));

// The column order of the import, which the export follows so that an
// exported file can be imported again: every exported column up to the last
// one the import reads (the import reads by position, so a column it skips,
// the owner's, keeps its place).
const EXPORTED = FIELDS.customer.filter((f) => f.column !== null).sort((a, b) => a.column - b.column);
const LAST_IMPORTED = Math.max(...EXPORTED.filter((f) => f.imported).map((f) => f.column));
export const IMPORT_COLUMNS = EXPORTED.filter((f) => f.column <= LAST_IMPORTED).map((f) => f.key);

// Several lines each, over the form's full width.
export const WIDE_FIELDS = new Set(FIELDS.customer.filter((f) => f.form === 'text').map((f) => f.key));

// The fields that hold a list of texts (the tags).
export const LIST_FIELDS = new Set(FIELDS.customer.filter((f) => f.form === 'tags').map((f) => f.key));

// The input type of each one-line form: phones, e-mail and web addresses get
// the keyboards and autofill their kind offers; a deal's close date a date picker.
const INPUT_TYPES = { tel: 'tel', email: 'email', url: 'url', date: 'date' };
const FORMS = Object.fromEntries(FIELDS.customer.map((f) => [f.key, f.form]));

const text = (value) => (typeof value === 'string' ? value : '');

// A customer's field as one text: a list's items joined by commas, as the
// form edits them and the export writes them.
export function fieldText(customer, key) {
  const value = customer?.[key];
  if (Array.isArray(value)) return value.filter((v) => typeof v === 'string').join(', ');
  return text(value);
}

// The tags typed into one line: split at commas (ASCII or full-width),
// trimmed, empty pieces dropped.
export function splitTags(line) {
  return line.split(/[,，]/).map((tag) => tag.trim()).filter((tag) => tag !== '');
}

// The form's texts as a request body: list fields become lists.
function bodyOf(values, names) {
  const body = {};
  for (const name of names) body[name] = LIST_FIELDS.has(name) ? splitTags(values[name]) : values[name];
  return body;
}

// Resolves to the saved state (true) or false when cancelled.
export function customerDialog(customer) {
  const editing = Boolean(customer);
  // The import skips a row whose description equals a stored customer's, so
  // a new customer that would clash is pointed out (it still saves). The
  // server is asked once the typing pauses, and each answer is kept.
  const answers = new Map();
  let latest = '';
  const sameDescriptionNote = ({ description }) => {
    if (description.trim() === '') return null;
    if (answers.has(description)) return answers.get(description) ? t('customers.sameDescription') : null;
    latest = description;
    return new Promise((resolve) => { setTimeout(resolve, 300); }).then(async () => {
      if (latest !== description) return undefined; // a later question answers
      try {
        answers.set(description, await api.customers.hasDescription(description));
      } catch {
        return undefined;
      }
      return answers.get(description) ? t('customers.sameDescription') : null;
    });
  };
  // Type, module and status offer the values already stored, most used first.
  const suggest = choiceSuggestions(() => api.customers.choices());
  // A new customer is the user's own unless another owner is picked.
  const owners = ownerSuggestions(() => api.customers.choices());
  const initial = (name) => {
    if (editing) return fieldText(customer, name);
    return name === 'owner' ? api.currentUsername() : '';
  };
  return formDialog({
    title: editing ? t('customers.editTitle') : t('customers.newTitle'),
    fields: FORM_FIELDS.map((name) => ({
      name,
      label: t(`customer.${name}`),
      type: WIDE_FIELDS.has(name) ? 'textarea' : (INPUT_TYPES[FORMS[name]] || 'text'),
      wide: WIDE_FIELDS.has(name),
      hint: LIST_FIELDS.has(name) ? t('customer.tagsHint') : undefined,
      required: name === 'customerName',
      value: initial(name),
      note: name === 'description' && !editing ? sameDescriptionNote : undefined,
      suggestions: name === 'owner' ? owners : (CUSTOMER_CHOICE_KEYS.includes(name) ? suggest(name) : undefined),
    })),
    onSubmit: async (values, changed) => {
      if (editing) {
        // Only the fields the user changed, so that a colleague's edit of
        // another field in the meantime is not overwritten.
        const update = bodyOf(values, changed);
        if (changed.size > 0) await api.customers.update(customer.id, update);
        notify(t('customers.updated'));
      } else {
        await api.customers.create(bodyOf(values, Object.keys(values)));
        notify(t('customers.created'));
      }
    },
  });
}

// Asks, saying how many follow-ups belong to the customer and offering to
// delete them too; then hides the customer (and those follow-ups) and sends
// the delete after the undo time: one request, which takes along only the
// follow-ups the server counts as the customer's (not those of another
// customer with the same name). Resolves to true when the delete was started.
export async function deleteCustomer(customer) {
  const name = text(customer.customerName);
  let followUps = [];
  try {
    ({ followUps } = await api.customers.followUps(customer.id));
  } catch (err) {
    if (err.status === 401) return false;
    // Without the count the question is still worth asking.
  }
  let alsoFollowUps = null;
  const details = followUps.length === 0 ? null : h('div', { class: 'confirm-details' },
    h('p', { class: 'confirm-followups' }, t('customers.hasFollowUps', { n: followUps.length })),
    h('label', { class: 'check' },
      alsoFollowUps = h('input', { type: 'checkbox', name: 'alsoFollowUps' }),
      ' ', t('customers.alsoDeleteFollowUps', { n: followUps.length })));
  if (!(await confirmDialog(t('customers.confirmDelete', { name }), t('common.delete'), { details }))) return false;
  const withFollowUps = Boolean(alsoFollowUps?.checked);
  const items = [{ kind: 'customers', id: customer.id, query: withFollowUps ? { followUps: 'delete' } : undefined }];
  if (withFollowUps) for (const f of followUps) items.push({ kind: 'followUps', id: f.id, hideOnly: true });
  const undo = scheduleDelete(items);
  notify(withFollowUps ? t('customers.deletedWithFollowUps', { n: followUps.length }) : t('customers.deleted'), 'ok', {
    ms: UNDO_MS,
    action: { label: t('common.undo'), run: () => { if (undo()) notify(t('common.undone')); } },
  });
  return true;
}
