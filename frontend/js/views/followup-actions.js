// What can be done to a follow-up wherever it is shown (the table, the
// agenda, a customer's page): edit it in a dialog, snooze it, delete it with
// a few seconds to undo. The dialog re-arms the reminder of a follow-up that
// was already announced when its time moves into the future, and asks
// before a time in the past.

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import {
  parseTime, formatDateTime, toRfc3339Local, toLocalInputValue, fromLocalInputValue, zoneLabel,
} from '../time.js';
import { reminderState, isDone, FOLLOWUP_TEXT_FIELDS } from '../followup-rules.js';
import { scheduleDelete, UNDO_MS } from '../pending.js';
import { formDialog, confirmDialog, notify, button, menuButton } from '../ui.js';
import { choiceSuggestions, ownerSuggestions } from '../choices.js';

const text = (value) => (typeof value === 'string' ? value : '');

export function stateBadge(f, now = new Date()) {
  const s = reminderState(f, now);
  return h('span', { class: `badge badge-${s}` }, t(`state.${s}`));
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

const SUGGESTIONS = 20;
const includes = (value, typed) => value.toLocaleLowerCase().includes(typed.trim().toLocaleLowerCase());

// Names of customers that contain what is typed, in name order.
async function customerNameSuggestions(typed) {
  const { items } = await api.customers.page(1, SUGGESTIONS, { q: typed.trim(), sort: 'customerName', order: 'asc' });
  return items.map((c) => text(c.customerName)).filter((v) => includes(v, typed));
}

// followUp: the record to edit, or null for a new one; prefill: values for
// a new one (the customer's name and owner, from a customer's page). A new
// one is owned by the prefilled owner, else by the user.
export function followUpDialog(followUp, { prefill = {} } = {}) {
  const editing = Boolean(followUp);
  const announced = editing && followUp.notificationSent === true;
  const startTime = editing ? parseTime(followUp.followUpTime) : nextHour();
  const startValue = toLocalInputValue(startTime);
  // Deal status, level and industry offer every value already stored, most
  // used first (one request per dialog).
  const suggest = choiceSuggestions(() => api.followUps.choices());
  const fields = FOLLOWUP_TEXT_FIELDS.map((name) => ({
    name,
    label: t(`followup.${name}`),
    value: editing ? text(followUp[name]) : text(prefill[name]),
    required: name === 'customerName',
    suggestions: name === 'customerName' ? customerNameSuggestions : suggest(name),
  }));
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
      if (editing) {
        // Only what the user changed: an untouched time keeps its stored
        // form, and a colleague's edit of another field is not overwritten.
        const update = {};
        for (const name of changed) update[name] = values[name];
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
  ], { ariaLabel: `${t('followups.snooze')}: ${name}` });
}

// Marks a follow-up done now, with an optional note of what came of it.
function completeDialog(f, done) {
  return formDialog({
    title: t('followups.doneTitle', { name: text(f.customerName) }),
    submitLabel: t('followups.markDone'),
    fields: [{
      name: 'outcome',
      label: t('followup.outcome'),
      type: 'textarea',
      value: text(f.outcome),
      hint: t('followups.outcomeHint'),
    }],
    onSubmit: async (values) => {
      const update = { completedAt: toRfc3339Local(new Date()) };
      const note = values.outcome.trim();
      // An untouched note stays; an emptied one goes.
      if (note !== text(f.outcome)) update.outcome = note === '' ? null : note;
      await api.followUps.update(f.id, update);
      notify(t('followups.markedDone'));
      done();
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
