// Choices that should survive a reload (page size, sort order, table or
// agenda), kept in the browser's local storage as JSON. A stored value that
// no longer passes its check is ignored, so an old or edited entry can never
// break a view.

const PREFIX = 'crm.pref.';

export function readPref(name, isValid) {
  try {
    const raw = localStorage.getItem(PREFIX + name);
    if (raw === null) return undefined;
    const value = JSON.parse(raw);
    return isValid(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

export function writePref(name, value) {
  try {
    localStorage.setItem(PREFIX + name, JSON.stringify(value));
  } catch {
    // Without storage the choice holds until the page is left.
  }
}
