// Deletes wait a few seconds before they are sent, so that the message
// after a delete can offer to undo it. Meanwhile the records are hidden from
// every view. The delete goes out when the time runs out, when another
// delete is started, or when the page is left (as a keep-alive request).

import * as api from './api.js';

export const UNDO_MS = 6000;

let current = null; // { items: [{ kind, id, query, hideOnly }], timer }
const listeners = new Set();

function changed() {
  for (const fn of [...listeners]) fn();
}

// fn() runs whenever the set of hidden records changes (a delete was
// scheduled, undone, sent or failed); returns a function that stops it.
export function onPendingChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function isPendingDelete(kind, id) {
  return Boolean(current && current.items.some((item) => item.kind === kind && item.id === id));
}

// Sends the waiting delete now. Resolves once the server has answered;
// `onError(error)` hears about a failure (the record then shows again).
let errorHandler = () => {};
export function onDeleteError(fn) {
  errorHandler = fn;
}

export async function flush() {
  if (!current) return;
  const { items, timer } = current;
  clearTimeout(timer);
  current = null;
  try {
    for (const { kind, id, query, hideOnly } of items) if (!hideOnly) await api[kind].remove(id, query);
  } catch (err) {
    errorHandler(err);
  } finally {
    changed();
  }
}

// Hides `items` ([{ kind: 'customers' | 'followUps', id, query }]) and
// sends their deletes after UNDO_MS. `query` goes with the delete's URL; an
// item with `hideOnly` is only hidden meanwhile (another item's delete
// takes it along). Returns the undo function, which does nothing once the
// deletes have gone out.
export function scheduleDelete(items) {
  if (current) flush();
  const entry = { items, timer: null };
  entry.timer = setTimeout(() => {
    if (current === entry) flush();
  }, UNDO_MS);
  current = entry;
  changed();
  return () => {
    if (current !== entry) return false;
    clearTimeout(entry.timer);
    current = null;
    changed();
    return true;
  };
}

window.addEventListener('pagehide', () => {
  if (!current) return;
  const { items, timer } = current;
  clearTimeout(timer);
  current = null;
  for (const { kind, id, query, hideOnly } of items) if (!hideOnly) api.removeWhileLeaving(kind, id, query);
});
