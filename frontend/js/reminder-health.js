// One line saying whether reminder cards reach the team's chat: not at all
// (no webhook configured), failing (since when, and why), or working (when
// the last card was delivered). Without it, a server started without a
// webhook looks exactly like one whose reminders work.

import * as api from './api.js';
import { h } from './dom.js';
import { t } from './i18n.js';
import { parseTime, formatTime, formatDateTime, dayKey } from './time.js';

// Today's times by the clock alone, others with their date.
function when(text, now) {
  const date = parseTime(text);
  if (!date) return '';
  return dayKey(date) === dayKey(now) ? formatTime(date) : formatDateTime(date);
}

// { kind: 'warn' | 'ok', text } for a status reply.
export function describeHealth(status, now = new Date()) {
  const due = Number(status?.dueNow) || 0;
  const dueNote = due > 0 ? ` · ${t('reminders.dueNow', { n: due })}` : '';
  if (!status?.webhookConfigured) return { kind: 'warn', text: t('reminders.notConfigured') + dueNote };
  const failure = status.lastFailure;
  const failedAt = parseTime(failure?.at);
  const deliveredAt = parseTime(status.lastSuccessAt);
  // Failing: the last thing that happened was a failure.
  if (failedAt && (!deliveredAt || failedAt > deliveredAt)) {
    return {
      kind: 'warn',
      text: t('reminders.failing', { time: when(failure.at, now), reason: String(failure.reason ?? '') }) + dueNote,
    };
  }
  if (deliveredAt) return { kind: 'ok', text: t('reminders.delivered', { time: when(status.lastSuccessAt, now) }) };
  return { kind: 'ok', text: t('reminders.noneYet') };
}

// The line, or null when the status cannot be had (the page works without it).
export async function reminderHealthLine() {
  let status;
  try {
    status = await api.reminders.status();
  } catch {
    return null;
  }
  const { kind, text } = describeHealth(status);
  return h('p', { class: `reminder-health health-${kind}`, role: 'status' },
    h('span', { class: 'health-icon', 'aria-hidden': 'true' }, kind === 'ok' ? '✓' : '!'),
    ' ',
    h('span', {}, text));
}
