// What can be done to a follow-up wherever it is shown (the table, the
// agenda, a customer's page): edit it in a dialog, snooze it, delete it with
// a few seconds to undo. The dialog re-arms the reminder of a follow-up that
// was already announced when its time moves into the future, and asks
// before a time in the past. The customer is picked from the stored ones
// and linked by its id; the form never saves a name no customer has
// without asking (and offering to create that customer).

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import {
  parseTime, formatDateTime, toRfc3339Local, toLocalInputValue, fromLocalInputValue, zoneLabel,
} from '../time.js';
import {
  reminderState, isDone, isOverdue, FOLLOWUP_TEXT_FIELDS, FOLLOWUP_KINDS,
} from '../followup-rules.js';
import { scheduleDelete, UNDO_MS } from '../pending.js';
import { formDialog, confirmDialog, notify, button, menuButton } from '../ui.js';
import { choiceSuggestions, ownerSuggestions } from '../choices.js';
import { customerPicker } from './customer-picker.js';

const text = (value) => (typeof value === 'string' ? value : '');

// An overdue follow-up wears red until it is done, also once its reminder
// was posted: the post does not make it any less late.
export function stateBadge(f, now = new Date()) {
  const s = reminderState(f, now);
  if (isOverdue(f, now)) {
    return h('span', { class: 'badge badge-overdue' }, t(s === 'announced' ? 'state.overdueAnnounced' : 'state.due'));
  }
  return h('span', { class: `badge badge-${s}` }, t(`state.${s}`));
}

export const kindLabel = (kind) => (FOLLOWUP_KINDS.includes(kind) ? t(`followups.kind.${kind}`) : '');

// The kind as a select: "not said" and the five kinds.
function kindField(value, { withNone = true } = {}) {
  const options = FOLLOWUP_KINDS.map((k) => ({ value: k, label: kindLabel(k) }));
  return {
    name: 'kind',
    label: t('followup.kind'),
    options: withNone ? [{ value: '', label: t('followups.kindNone') }, ...options] : options,
    value: FOLLOWUP_KINDS.includes(value) ? value : (withNone ? '' : 'call'),
  };
}

// The customer a follow-up is saved for: the one picked, else the one
// stored customer of the typed name. Several of that name: the user picks
// (an error in the form). None: the user is asked whether to create it,
// and a "no" keeps the form open. Resolves to the customer's { id, name },
// or null when the form stays open.
async function customerFor(picker, typed) {
  const picked = picker.picked();
  if (picked) return picked;
  const name = typed.trim();
  const named = await api.customers.named(name, 2);
  if (named.length > 1) throw new Error(t('followups.pickerSeveral', { name }));
  if (named.length === 1) {
    picker.setPicked(named[0]);
    return picker.picked() ?? { id: named[0].id, name };
  }
  const create = await confirmDialog(t('followups.pickerUnknown', { name }), t('followups.pickerCreateAndSave'), {
    cancelLabel: t('followups.pickerChangeName'),
    danger: false,
  });
  if (!create) return null;
  const stored = await api.customers.create({ customerName: name, owner: api.currentUsername() });
  picker.setPicked(stored);
  return { id: stored.id, name: text(stored.customerName) || name };
}

// What came of a done follow-up: when it was done and its note, as a line
// to show beside it; null for an open one without a note.
export function outcomeLine(f) {
  const note = text(f.outcome);
  if (!isDone(f) && note === '') return null;
  const when = isDone(f) ? parseTime(f.completedAt) : null;
  return h('span', { class: 'outcome' },
    when ? h('time', { datetime: f.completedAt }, t('followups.doneAt', { time: formatDateTime(when) })) : null,
    when && note ? ' · ' : null,
    note ? h('span', { class: 'outcome-note' }, note) : null);
}

// The next full hour, as a sensible default for a new follow-up.
function nextHour() {
  const d = new Date();
  d.setMinutes(0, 0, 0);
  d.setHours(d.getHours() + 1);
  return d;
}

// The snooze choices: an hour from now (to the minute), tomorrow at 09:00.
export function inOneHour(now = new Date()) {
  const d = new Date(now.getTime() + 3600 * 1000);
  d.setSeconds(0, 0);
  return d;
}

export function tomorrowAtNine(now = new Date()) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 9, 0, 0, 0);
}

// followUp: the record to edit, or null for a new one; prefill: values for
// a new one (the customer's name, customerId and owner, from a customer's
// page; more from a follow-up just done). A new one is owned by the
// prefilled owner, else by the user.
export function followUpDialog(followUp, { prefill = {} } = {}) {
  const editing = Boolean(followUp);
  const source = editing ? followUp : prefill;
  const announced = editing && followUp.notificationSent === true;
  const startTime = editing ? parseTime(followUp.followUpTime) : nextHour();
  const startValue = toLocalInputValue(startTime);
  const picker = customerPicker(text(source.customerId) ? { id: source.customerId, name: text(source.customerName) } : null);
  // Deal status, level and industry offer every value already stored, most
  // used first (one request per dialog).
  const suggest = choiceSuggestions(() => api.followUps.choices());
  const fields = FOLLOWUP_TEXT_FIELDS.map((name) => ({
    name,
    label: t(`followup.${name}`),
    value: text(source[name]),
    required: name === 'customerName',
    ...(name === 'customerName' ? { control: picker.control } : { suggestions: suggest(name) }),
  }));
  fields.push(kindField(text(source.kind)));
  fields.push({
    name: 'owner',
    label: t('followup.owner'),
    value: editing ? text(followUp.owner) : (text(prefill.owner) || api.currentUsername()),
    suggestions: ownerSuggestions(() => api.followUps.choices()),
  });
  fields.push({
    name: 'followUpTime',
    label: t('followup.followUpTime'),
    type: 'datetime-local',
    required: true,
    value: startValue,
    hint: t('followups.timeHint', { zone: zoneLabel() }),
    note: (values) => {
      const when = fromLocalInputValue(values.followUpTime);
      if (!when || (editing && values.followUpTime === startValue)) return null;
      if (when.getTime() <= Date.now()) return t(announced ? 'followups.pastAnnouncedNote' : 'followups.pastNote');
      return announced ? t('followups.rearmNote') : null;
    },
  });
  fields.push({ name: 'notes', label: t('followup.notes'), type: 'textarea', value: text(source.notes), hint: t('followups.notesHint') });
  // What came of a done one can be put right here too.
  const withOutcome = editing && isDone(followUp);
  if (withOutcome) {
    fields.push({ name: 'outcome', label: t('followup.outcome'), type: 'textarea', value: text(followUp.outcome) });
  }
  return formDialog({
    title: editing ? t('followups.editTitle') : t('followups.newTitle'),
    fields,
    validate: (values) => (values.followUpTime.trim() !== '' && !fromLocalInputValue(values.followUpTime)
      ? { followUpTime: t('followups.badTime') } : {}),
    onSubmit: async (values, changed) => {
      const when = fromLocalInputValue(values.followUpTime);
      const timeMoved = !editing || changed.has('followUpTime');
      const inPast = when.getTime() <= Date.now();
      if (timeMoved && inPast) {
        const go = await confirmDialog(
          t('followups.pastQuestion', { time: formatDateTime(when) }),
          t('followups.saveAnyway'),
          {
            cancelLabel: t('followups.changeTime'),
            danger: false,
            details: h('p', { class: 'muted' }, t(announced ? 'followups.pastAnnouncedNote' : 'followups.pastNote')),
          });
        if (!go) return false;
      }
      // An old follow-up that names its customer without a link keeps it
      // that way while the name is left alone.
      const nameTouched = !editing || changed.has('customerName');
      const customer = nameTouched ? await customerFor(picker, values.customerName) : null;
      if (nameTouched && !customer) return false;
      if (editing) {
        // Only what the user changed: an untouched time keeps its stored
        // form, and a colleague's edit of another field is not overwritten.
        const update = {};
        for (const name of changed) update[name] = values[name];
        if (customer) {
          update.customerName = customer.name;
          update.customerId = customer.id;
        }
        if (changed.has('kind')) update.kind = values.kind || null;
        if (changed.has('notes')) update.notes = values.notes.trim() || null;
        if (changed.has('followUpTime')) update.followUpTime = toRfc3339Local(when);
        if (withOutcome && changed.has('outcome')) update.outcome = values.outcome.trim() || null;
        // The reminder was posted for the old time; without this the new
        // time would pass without one.
        const rearm = announced && timeMoved && !inPast;
        if (rearm) update.notificationSent = false;
        if (Object.keys(update).length > 0) await api.followUps.update(followUp.id, update);
        notify(rearm ? t('followups.rearmed', { time: formatDateTime(when) }) : t('followups.updated'));
      } else {
        const body = {};
        for (const k of FOLLOWUP_TEXT_FIELDS) body[k] = values[k];
        body.customerName = customer.name;
        body.customerId = customer.id;
        if (values.kind) body.kind = values.kind;
        if (values.notes.trim()) body.notes = values.notes.trim();
        body.owner = values.owner.trim();
        body.followUpTime = toRfc3339Local(when);
        await api.followUps.create(body);
        notify(t('followups.created'));
      }
      return true;
    },
  });
}

async function snoozeTo(f, when, done) {
  try {
    await api.followUps.update(f.id, { followUpTime: toRfc3339Local(when), notificationSent: false });
    notify(t('followups.snoozed', { time: formatDateTime(when) }));
    done();
  } catch (err) {
    if (err.status !== 401) notify(err.message, 'error');
  }
}

function chooseSnoozeTime(f, done) {
  return formDialog({
    title: t('followups.snoozeTitle', { name: text(f.customerName) }),
    submitLabel: t('followups.snooze'),
    fields: [{
      name: 'when',
      label: t('followup.followUpTime'),
      type: 'datetime-local',
      required: true,
      value: toLocalInputValue(tomorrowAtNine()),
      hint: t('followups.timeHint', { zone: zoneLabel() }),
    }],
    validate: (values) => {
      const when = fromLocalInputValue(values.when);
      if (!when) return { when: t('followups.badTime') };
      return when.getTime() <= Date.now() ? { when: t('followups.snoozeFuture') } : {};
    },
    onSubmit: async (values) => {
      const when = fromLocalInputValue(values.when);
      await api.followUps.update(f.id, { followUpTime: toRfc3339Local(when), notificationSent: false });
      notify(t('followups.snoozed', { time: formatDateTime(when) }));
      done();
    },
  });
}

// "Later": moves a follow-up whose time has passed and reminds again then.
// A button that opens a short list of choices.
function snoozeMenu(f, done, name) {
  return menuButton(t('followups.snooze'), [
    button(t('followups.snoozeHour'), () => snoozeTo(f, inOneHour(), done)),
    button(t('followups.snoozeTomorrow'), () => snoozeTo(f, tomorrowAtNine(), done)),
    button(t('followups.snoozePick'), () => chooseSnoozeTime(f, done)),
  ], { ariaLabel: `${t('followups.snooze')}: ${name}`, menu: true });
}

// What a follow-up just done hands on to the next one for the same
// customer.
const NEXT_PREFILL = ['customerName', 'customerId', 'dealStatus', 'customerLevel', 'industry', 'owner', 'kind'];
export function nextFollowUpPrefill(f) {
  return Object.fromEntries(NEXT_PREFILL.filter((k) => text(f[k]) !== '').map((k) => [k, f[k]]));
}

// Marks a follow-up done now, with an optional note of what came of it;
// "done, and schedule the next" then opens a new follow-up for the same
// customer. done() runs once both are over, so the list is read once and
// the focus finds its place in it.
async function completeDialog(f, done) {
  let scheduleNext = false;
  const saved = await formDialog({
    title: t('followups.doneTitle', { name: text(f.customerName) }),
    submitLabel: t('followups.markDone'),
    alternate: { label: t('followups.doneAndNext') },
    fields: [{
      name: 'outcome',
      label: t('followup.outcome'),
      type: 'textarea',
      value: text(f.outcome),
      hint: t('followups.outcomeHint'),
    }],
    onSubmit: async (values, changed, { alternate }) => {
      const update = { completedAt: toRfc3339Local(new Date()) };
      const note = values.outcome.trim();
      // An untouched note stays; an emptied one goes.
      if (note !== text(f.outcome)) update.outcome = note === '' ? null : note;
      await api.followUps.update(f.id, update);
      notify(t('followups.markedDone'));
      scheduleNext = alternate;
    },
  });
  if (!saved) return;
  if (scheduleNext) await followUpDialog(null, { prefill: nextFollowUpPrefill(f) });
  done();
}

// Records something that already happened with a customer: a follow-up
// created done, at the time it happened, with its kind and what came of it.
export function logActivityDialog(customer) {
  const now = new Date();
  now.setSeconds(0, 0);
  return formDialog({
    title: t('followups.logTitle', { name: text(customer.customerName) }),
    submitLabel: t('followups.logSave'),
    fields: [
      {
        name: 'followUpTime',
        label: t('followups.logTime'),
        type: 'datetime-local',
        required: true,
        value: toLocalInputValue(now),
        hint: t('followups.timeHint', { zone: zoneLabel() }),
      },
      kindField('call', { withNone: false }),
      { name: 'outcome', label: t('followup.outcome'), type: 'textarea', required: true, value: '' },
    ],
    validate: (values) => {
      const when = fromLocalInputValue(values.followUpTime);
      if (values.followUpTime.trim() !== '' && !when) return { followUpTime: t('followups.badTime') };
      return when && when.getTime() > Date.now() ? { followUpTime: t('followups.logFuture') } : {};
    },
    onSubmit: async (values) => {
      const at = toRfc3339Local(fromLocalInputValue(values.followUpTime));
      await api.followUps.create({
        customerName: text(customer.customerName),
        customerId: customer.id,
        followUpTime: at,
        completedAt: at,
        kind: values.kind,
        outcome: values.outcome.trim(),
        owner: text(customer.owner) || api.currentUsername(),
      });
      notify(t('followups.logged'));
    },
  });
}

// Back to open: the completion time goes, the note stays for the record.
async function reopen(f, done) {
  try {
    await api.followUps.update(f.id, { completedAt: null });
    notify(t('followups.reopened'));
    done();
  } catch (err) {
    if (err.status !== 401) notify(err.message, 'error');
  }
}

export async function deleteFollowUp(f) {
  const name = text(f.customerName);
  if (!(await confirmDialog(t('followups.confirmDelete', { name }), t('common.delete')))) return false;
  const undo = scheduleDelete([{ kind: 'followUps', id: f.id }]);
  notify(t('followups.deleted'), 'ok', {
    ms: UNDO_MS,
    action: { label: t('common.undo'), run: () => { if (undo()) notify(t('common.undone')); } },
  });
  return true;
}

// The buttons of one follow-up; done() reloads whatever shows it. Their
// accessible names say which follow-up: the customer's name, and `detail`
// (its time) where several of one customer stand together.
export function followUpActions(f, done, now = new Date(), detail = '') {
  const name = detail ? `${text(f.customerName)} ${detail}` : text(f.customerName);
  const state = reminderState(f, now);
  const actions = [
    state === 'done'
      ? button(t('followups.reopen'), () => reopen(f, done),
        { ariaLabel: `${t('followups.reopen')}: ${name}`, 'data-focus-key': `reopen-${f.id}` })
      : button(t('followups.markDone'), () => completeDialog(f, done),
        { kind: 'primary', ariaLabel: `${t('followups.markDone')}: ${name}`, 'data-focus-key': `done-${f.id}` }),
    button(t('common.edit'), async () => {
      if (await followUpDialog(f)) done();
    }, { ariaLabel: `${t('common.edit')}: ${name}`, 'data-focus-key': `edit-${f.id}` }),
  ];
  if (state === 'due' || state === 'announced') actions.push(snoozeMenu(f, done, name));
  actions.push(button(t('common.delete'), () => deleteFollowUp(f),
    { kind: 'danger', ariaLabel: `${t('common.delete')}: ${name}` }));
  return actions;
}
