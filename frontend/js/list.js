// Paging, search and sort for the customer and follow-up lists. The API
// pages but neither searches nor sorts, so while the user searches or sorts
// the whole list is fetched once and paged in the browser; otherwise the
// server's pages are shown as they come.

import { locale } from './i18n.js';

export function createListState(pageSize = 10) {
  return { page: 1, pageSize, query: '', sortKey: null, sortDir: 'asc' };
}

export function isLocal(state) {
  return state.query.trim() !== '' || state.sortKey !== null;
}

// Column header clicks cycle: ascending, descending, back to the server's order.
export function toggleSort(state, key) {
  if (state.sortKey !== key) {
    state.sortKey = key;
    state.sortDir = 'asc';
  } else if (state.sortDir === 'asc') {
    state.sortDir = 'desc';
  } else {
    state.sortKey = null;
    state.sortDir = 'asc';
  }
  state.page = 1;
}

// Every word of the query must occur somewhere in the record's text.
export function applySearchAndSort(items, state, { searchText, sortValue }) {
  const words = state.query.trim().toLocaleLowerCase().split(/\s+/).filter(Boolean);
  let out = words.length === 0
    ? items.slice()
    : items.filter((item) => {
      const text = searchText(item).toLocaleLowerCase();
      return words.every((w) => text.includes(w));
    });
  if (state.sortKey !== null) {
    const collator = new Intl.Collator(locale(), { numeric: true, sensitivity: 'base' });
    const dir = state.sortDir === 'desc' ? -1 : 1;
    out = out
      .map((item, index) => ({ item, index, value: sortValue(item, state.sortKey) }))
      .sort((a, b) => {
        const c = typeof a.value === 'number' && typeof b.value === 'number'
          ? a.value - b.value
          : collator.compare(String(a.value), String(b.value));
        // Equal keys keep the server's order.
        return c * dir || a.index - b.index;
      })
      .map((entry) => entry.item);
  }
  return out;
}

// Loads the rows to show for `state`. Returns { rows, total, totalPages,
// visible }, where visible is the whole searched and sorted list (null while
// the server pages). May lower state.page when the list got shorter.
export async function loadList(state, source) {
  if (!isLocal(state)) {
    let reply = await source.fetchPage(state.page, state.pageSize);
    if (reply.totalPages > 0 && state.page > reply.totalPages) {
      state.page = reply.totalPages;
      reply = await source.fetchPage(state.page, state.pageSize);
    }
    return { rows: reply.items, total: reply.total, totalPages: reply.totalPages, visible: null };
  }
  const visible = applySearchAndSort(await source.fetchAll(), state, source);
  const totalPages = Math.ceil(visible.length / state.pageSize);
  state.page = Math.max(1, Math.min(state.page, totalPages));
  const start = (state.page - 1) * state.pageSize;
  return { rows: visible.slice(start, start + state.pageSize), total: visible.length, totalPages, visible };
}

// What an export holds: the searched and sorted list the user is looking
// at, all pages of it; without search or sort, every record in server order.
export async function rowsForExport(state, source) {
  if (isLocal(state)) return applySearchAndSort(await source.fetchAll(), state, source);
  return source.fetchAll();
}
