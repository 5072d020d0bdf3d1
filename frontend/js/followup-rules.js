// What the views agree on about a follow-up: its reminder state, and the
// filters that the overview's figures link to, as the time ranges the
// server selects by.

import { parseTime, toRfc3339Local } from './time.js';
import { FIELDS } from './fields.js';

// done: the follow-up was done (it is never reminded); waiting: time not
// reached; due: time passed, not announced yet; announced: the reminder
// was posted.
export function reminderState(followUp, now = new Date()) {
  if (isDone(followUp)) return 'done';
  if (followUp.notificationSent === true) return 'announced';
  const when = parseTime(followUp.followUpTime);
  return when && when.getTime() < now.getTime() ? 'due' : 'waiting';
}

export const isDone = (f) => typeof f.completedAt === 'string' && f.completedAt !== '';

export const timeOf = (f) => parseTime(f.followUpTime)?.getTime() ?? 0;

// Open and its time passed: late, whether or not its reminder was posted,
// until it is done.
export function isOverdue(followUp, now = new Date()) {
  if (isDone(followUp)) return false;
  const when = parseTime(followUp.followUpTime);
  return Boolean(when && when.getTime() < now.getTime());
}

// What kind of contact a follow-up is, as the server names them.
export const FOLLOWUP_KINDS = ['call', 'visit', 'meeting', 'email', 'other'];

// The earliest follow-up that still needs doing (due or waiting), or null.
export function nextOpenFollowUp(followUps, now = new Date()) {
  let best = null;
  for (const f of followUps) {
    const s = reminderState(f, now);
    if (s === 'announced' || s === 'done') continue;
    if (!best || timeOf(f) < timeOf(best)) best = f;
  }
  return best;
}

// The one-line texts of a follow-up's form (its time, outcome, link to a
// customer, kind and notes have controls of their own).
const OWN_CONTROLS = new Set(['customerId', 'kind', 'notes']);
export const FOLLOWUP_TEXT_FIELDS = FIELDS.followup
  .filter((f) => (f.form === 'line' || f.form === 'choice') && !OWN_CONTROLS.has(f.key)).map((f) => f.key);

// Filters a list link may carry: a first and a last local day (YYYY-MM-DD,
// both included) and the reminder state. The server selects by time only,
// so a state is a time range: "waiting" is what lies from now on, "due"
// what lies before now; the list sorted by the state column then shows the
// ones not announced yet first.
export const FOLLOWUP_FILTER_KEYS = ['state', 'from', 'to', 'done'];
export const FOLLOWUP_STATES = ['due', 'waiting'];

// Which follow-ups a list shows by whether they are done: the open ones
// unless the address says otherwise (done=true: only the done ones,
// done=all: both).
export const DONE_CHOICES = ['open', 'true', 'all'];
export const doneChoice = (filters) => (DONE_CHOICES.includes(filters.done) ? filters.done : 'open');

// The server's `done` parameter for a choice.
export function doneParams(filters) {
  const choice = doneChoice(filters);
  if (choice === 'all') return {};
  return { done: choice === 'true' ? 'true' : 'false' };
}

function localDay(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
  if (!m) return null;
  const day = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(day.getTime()) ? null : day;
}

// The instants [from, to) the filters select; null for no bound.
export function filterRange(filters, now = new Date()) {
  let from = localDay(filters.from);
  let to = localDay(filters.to);
  if (to) to = new Date(to.getFullYear(), to.getMonth(), to.getDate() + 1);
  if (filters.state === 'waiting' && (!from || from < now)) from = now;
  if (filters.state === 'due' && (!to || to > now)) to = now;
  return { from, to };
}

// [from, to) as the server's list parameters.
export function rangeParams({ from, to }) {
  const params = {};
  if (from) params.from = toRfc3339Local(from);
  if (to) params.to = toRfc3339Local(to);
  return params;
}

// The overlap of two ranges, or null when they do not meet.
export function intersectRanges(a, b) {
  const later = (x, y) => (!x ? y : !y ? x : (x > y ? x : y));
  const earlier = (x, y) => (!x ? y : !y ? x : (x < y ? x : y));
  const from = later(a.from, b.from);
  const to = earlier(a.to, b.to);
  return from && to && from >= to ? null : { from, to };
}
