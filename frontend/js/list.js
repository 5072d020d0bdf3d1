// Paging, filters, search and sort for the customer and follow-up lists.
// The server does all of it: every load asks for one page of the list with
// the search words, the sort and the time range as list parameters, and the
// page, the total and the number of pages come back for the list they
// select. The browser never holds more than the page it shows.
//
// The page size and the sort are kept across reloads; the search is kept
// while the page is open; filters come from the address (?key=value), so a
// link from the overview opens the list already filtered.

import { readPref, writePref } from './prefs.js';
import { isPendingDelete } from './pending.js';

export const PAGE_SIZES = [10, 20, 50, 100];

const isSort = (keys) => (v) => v === null || (v && keys.includes(v.key) && (v.dir === 'asc' || v.dir === 'desc'));

// name: the key under which the choices are kept; sortKeys: the keys a
// header may sort by; defaultSort: { key, dir } or null (the server's order).
export function createListState({ name, sortKeys, defaultSort = null }) {
  const pageSize = readPref(`${name}.pageSize`, (v) => PAGE_SIZES.includes(v)) ?? 10;
  const state = { name, sortKeys, page: 1, pageSize, query: '', filters: {}, defaultSort, sortKey: null, sortDir: 'asc' };
  restoreSort(state);
  return state;
}

// The sort the user chose last, or the list's default.
export function restoreSort(state) {
  const sort = readPref(`${state.name}.sort`, isSort(state.sortKeys));
  const chosen = sort === undefined ? state.defaultSort : sort;
  state.sortKey = chosen?.key ?? null;
  state.sortDir = chosen?.dir ?? 'asc';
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

// The page number an address names (?page=3), or null when it names none.
export function pageFromQuery(search) {
  const text = new URLSearchParams(search).get('page');
  return text !== null && /^[1-9]\d{0,8}$/.test(text) ? Number(text) : null;
}

export function queryFromFilters(filters) {
  const params = new URLSearchParams(Object.entries(filters));
  const text = params.toString();
  return text ? `?${text}` : '';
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

// The server's list parameters for a state: what the source makes of the
// filters (source.filterParams(filters, now): a time range), the search
// words and the sort (a column's key, or the record key that
// source.sortParams maps it to).
export function listParams(state, source, now = new Date()) {
  const params = { ...(source.filterParams?.(state.filters, now) || {}) };
  const q = state.query.trim();
  if (q !== '') params.q = q;
  if (state.sortKey !== null) {
    params.sort = source.sortParams?.[state.sortKey] ?? state.sortKey;
    params.order = state.sortDir;
  }
  return params;
}

const visibleNow = (source, items) => items.filter((item) => !isPendingDelete(source.kind, item.id));

// Loads the page to show for `state`: { rows, total, totalPages }. May
// lower state.page when the list got shorter. Records whose delete waits
// for its undo time are left out.
export async function loadList(state, source) {
  const params = listParams(state, source);
  let reply = await source.fetchPage(state.page, state.pageSize, params);
  if (reply.totalPages > 0 && state.page > reply.totalPages) {
    state.page = reply.totalPages;
    reply = await source.fetchPage(state.page, state.pageSize, params);
  }
  return { rows: visibleNow(source, reply.items), total: reply.total, totalPages: reply.totalPages };
}

// fn(item) for every item, at most `limit` at a time; resolves to the
// results in the items' order.
export async function mapLimit(items, limit, fn) {
  const results = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next;
      next += 1;
      results[i] = await fn(items[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return results;
}
