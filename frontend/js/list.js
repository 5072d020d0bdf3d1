// Paging, filters, search and sort for the customer and follow-up lists.
// The API pages but neither filters, searches nor sorts, so while the user
// filters, searches or sorts the whole list is fetched once and cut into
// pages in the browser; otherwise the server's pages are shown as they come.
// A source that can do some of this on the server says so through
// `serverCan(state)` and then gets the state in `fetchPage`.
//
// The page size and the sort are kept across reloads; the search is kept
// while the page is open; filters come from the address (?key=value), so a
// link from the overview opens the list already filtered.

import { locale } from './i18n.js';
import { readPref, writePref } from './prefs.js';
import { isPendingDelete } from './pending.js';

export const PAGE_SIZES = [10, 20, 50, 100];

const isSort = (keys) => (v) => v === null || (v && keys.includes(v.key) && (v.dir === 'asc' || v.dir === 'desc'));

// name: the key under which the choices are kept; sortKeys: the keys a
// header may sort by; defaultSort: { key, dir } or null (the server's order).
export function createListState({ name, sortKeys, defaultSort = null }) {
  const pageSize = readPref(`${name}.pageSize`, (v) => PAGE_SIZES.includes(v)) ?? 10;
  const sort = readPref(`${name}.sort`, isSort(sortKeys));
  const state = {
    name, page: 1, pageSize, query: '', filters: {}, defaultSort,
    sortKey: defaultSort?.key ?? null, sortDir: defaultSort?.dir ?? 'asc',
  };
  if (sort !== undefined) {
    state.sortKey = sort?.key ?? null;
    state.sortDir = sort?.dir ?? 'asc';
  }
  return state;
}

export function setPageSize(state, size) {
  state.pageSize = size;
  state.page = 1;
  writePref(`${state.name}.pageSize`, size);
}

// Reads the filters from a query string, keeping only the keys in `allowed`.
export function filtersFromQuery(search, allowed) {
  const filters = {};
  for (const [key, value] of new URLSearchParams(search)) {
    if (allowed.includes(key) && !(key in filters)) filters[key] = value;
  }
  return filters;
}

export function queryFromFilters(filters) {
  const params = new URLSearchParams(Object.entries(filters));
  const text = params.toString();
  return text ? `?${text}` : '';
}

export function isLocal(state) {
  return state.query.trim() !== '' || state.sortKey !== null || Object.keys(state.filters).length > 0;
}

// Column header clicks cycle: ascending, descending, back to the list's
// own order (the default sort, or the server's order where there is none).
export function toggleSort(state, key) {
  if (state.sortKey !== key) {
    state.sortKey = key;
    state.sortDir = 'asc';
  } else if (state.sortDir === 'asc') {
    state.sortDir = 'desc';
  } else {
    state.sortKey = state.defaultSort?.key ?? null;
    state.sortDir = state.defaultSort?.dir ?? 'asc';
  }
  state.page = 1;
  writePref(`${state.name}.sort`, state.sortKey === null ? null : { key: state.sortKey, dir: state.sortDir });
}

// Filters (source.matches), then every word of the query must occur
// somewhere in the record's text, then the sort.
export function applySearchAndSort(items, state, { searchText, sortValue, matches }) {
  const words = state.query.trim().toLocaleLowerCase().split(/\s+/).filter(Boolean);
  const filters = Object.entries(state.filters);
  let out = items.filter((item) => {
    if (filters.length > 0 && !matches(item, state.filters)) return false;
    if (words.length === 0) return true;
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

const visibleNow = (source, items) => items.filter((item) => !isPendingDelete(source.kind, item.id));

// Loads the rows to show for `state`. Returns { rows, total, totalPages,
// visible }, where visible is the whole filtered, searched and sorted list
// (null while the server pages). May lower state.page when the list got
// shorter. Records whose delete waits for its undo time are left out.
export async function loadList(state, source) {
  if (!isLocal(state) || source.serverCan?.(state)) {
    let reply = await source.fetchPage(state.page, state.pageSize, state);
    if (reply.totalPages > 0 && state.page > reply.totalPages) {
      state.page = reply.totalPages;
      reply = await source.fetchPage(state.page, state.pageSize, state);
    }
    return { rows: visibleNow(source, reply.items), total: reply.total, totalPages: reply.totalPages, visible: null };
  }
  const visible = applySearchAndSort(visibleNow(source, await source.fetchAll()), state, source);
  const totalPages = Math.ceil(visible.length / state.pageSize);
  state.page = Math.max(1, Math.min(state.page, totalPages));
  const start = (state.page - 1) * state.pageSize;
  return { rows: visible.slice(start, start + state.pageSize), total: visible.length, totalPages, visible };
}

// What an export holds: the filtered, searched and sorted list the user is
// looking at, all pages of it; without any of these, every record in server
// order.
export async function rowsForExport(state, source) {
  const all = visibleNow(source, await source.fetchAll());
  return isLocal(state) ? applySearchAndSort(all, state, source) : all;
}
