// What the views agree on about a follow-up: its reminder state, the next
// open one of a customer, and the filters that the overview's figures link
// to (the list shows exactly the follow-ups that a figure counted).

import { parseTime, dayKey } from './time.js';

// waiting: time not reached; due: time passed, not announced yet;
// announced: the reminder was posted.
export function reminderState(followUp, now = new Date()) {
  if (followUp.notificationSent === true) return 'announced';
  const when = parseTime(followUp.followUpTime);
  return when && when.getTime() < now.getTime() ? 'due' : 'waiting';
}

export const timeOf = (f) => parseTime(f.followUpTime)?.getTime() ?? 0;

// The earliest follow-up that still needs doing (due or waiting), or null.
export function nextOpenFollowUp(followUps, now = new Date()) {
  let best = null;
  for (const f of followUps) {
    if (reminderState(f, now) === 'announced') continue;
    if (!best || timeOf(f) < timeOf(best)) best = f;
  }
  return best;
}

export const FOLLOWUP_TEXT_FIELDS = ['customerName', 'dealStatus', 'customerLevel', 'industry'];

// Filters a list link may carry: a field's exact value, the reminder state,
// and a first and last local day (YYYY-MM-DD, both included).
export const FOLLOWUP_FILTER_KEYS = [...FOLLOWUP_TEXT_FIELDS, 'state', 'from', 'to'];

// An empty filter value stands for an empty field (the "(empty)" bar).
export function fieldMatches(value, wanted) {
  const text = typeof value === 'string' ? value : '';
  return wanted === '' ? text.trim() === '' : text === wanted;
}

export function followUpMatches(f, filters, now = new Date()) {
  for (const [key, wanted] of Object.entries(filters)) {
    if (key === 'state') {
      if (reminderState(f, now) !== wanted) return false;
    } else if (key === 'from' || key === 'to') {
      const when = parseTime(f.followUpTime);
      if (!when) return false;
      const day = dayKey(when);
      if (key === 'from' ? day < wanted : day > wanted) return false;
    } else if (!fieldMatches(f[key], wanted)) {
      return false;
    }
  }
  return true;
}
