// The server's JSON API. Every call carries the stored bearer token; a 401
// from any call but the login drops the token and tells the app, which asks
// the user to log in again (on the login page, or over an open form so that
// nothing typed is lost).

import { t } from './i18n.js';
import { serverMessage } from './server-text.js';

const TOKEN_KEY = 'crm.token';
// The page size of the few look-ups that read on through the pages of a
// search (a customer's follow-ups, say): as large as a page the lists offer.
const LOOKUP_PAGE_SIZE = 100;
// A look-up stops after this many pages; it is a convenience, and a search
// that matches more than this is better narrowed by the user.
const LOOKUP_MAX_PAGES = 20;

// A failed call. The text shown is worked out when it is read, so a message
// still on screen follows a later switch of language: the label of the
// server's code, or its text as it came; `key` names the application's own
// label for failures that have no server text (no connection, say).
export class ApiError extends Error {
  constructor(status, { serverText = '', code = '', key = null, vars = undefined } = {}) {
    super();
    this.name = 'ApiError';
    this.status = status;
    this.serverText = serverText;
    this.code = code;
    this.key = key;
    this.vars = vars;
  }

  get message() {
    return this.key ? t(this.key, this.vars) : serverMessage(this.code, this.serverText);
  }
}

let unauthorizedHandler = () => {};
const loginListeners = new Set();

// fn(error) runs on every 401 but the login's own.
export function onUnauthorized(fn) {
  unauthorizedHandler = fn;
}

// fn() runs after each successful login; returns a function that stops it.
export function onLogin(fn) {
  loginListeners.add(fn);
  return () => loginListeners.delete(fn);
}

export function getToken() {
  try {
    return localStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

function setToken(token) {
  try {
    localStorage.setItem(TOKEN_KEY, token);
  } catch {
    // Without storage the user logs in again on the next reload.
  }
}

// The username the stored token was issued to (its "username" claim), or ''
// when there is no token or it names nobody. Forms offer it as the owner
// of what the user creates.
export function currentUsername() {
  const payload = getToken().split('.')[1];
  if (!payload) return '';
  try {
    const json = atob(payload.replace(/-/g, '+').replace(/_/g, '/'));
    const bytes = Uint8Array.from(json, (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder().decode(bytes));
    return typeof claims.username === 'string' ? claims.username : '';
  } catch {
    return '';
  }
}

export function clearToken() {
  try {
    localStorage.removeItem(TOKEN_KEY);
  } catch {
    // Nothing stored, nothing to clear.
  }
}

// Parameters without a value are left out, so that an empty search or a
// missing sort asks for the list's own order.
function buildUrl(path, query) {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v !== undefined && v !== null && v !== '') params.set(k, String(v));
  }
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}

// The server's error replies are plain text ending in a newline, with the
// failure's code in a header.
function errorFromReply(status, text, code, { auth = true } = {}) {
  const serverText = text.trim();
  const error = serverText
    ? new ApiError(status, { serverText, code: code || '' })
    : new ApiError(status, { key: 'error.status', vars: { status } });
  if (status === 401 && auth) {
    clearToken();
    unauthorizedHandler(error);
  }
  return error;
}

const networkError = () => new ApiError(0, { key: 'error.network' });
const badReplyError = (status) => new ApiError(status, { key: 'error.badReply' });

async function request(method, path, { body, query, auth = true } = {}) {
  const headers = {};
  const token = getToken();
  if (auth && token) headers.Authorization = `Bearer ${token}`;
  let payload;
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  let res;
  let text;
  try {
    res = await fetch(buildUrl(path, query), { method, headers, body: payload, cache: 'no-store' });
    text = await res.text();
  } catch {
    throw networkError();
  }
  if (!res.ok) throw errorFromReply(res.status, text, res.headers.get('X-Error-Code'), { auth });
  if (!text.trim()) return null;
  try {
    return JSON.parse(text);
  } catch {
    throw badReplyError(res.status);
  }
}

export async function login(username, password) {
  const reply = await request('POST', '/api/login', { body: { username, password }, auth: false });
  if (!reply || typeof reply.token !== 'string' || !reply.token) throw badReplyError(200);
  setToken(reply.token);
  for (const fn of [...loginListeners]) fn();
}

// One page: { items, page, pageSize, total, totalPages }. `params` are the
// server's list parameters: q (words that must all occur), sort, order
// (asc or desc) and, for follow-ups, from and to (RFC 3339); total and
// totalPages describe the list they select.
async function fetchPage(path, key, page, pageSize, params = {}) {
  const reply = await request('GET', path, { query: { ...params, page, pageSize } });
  return {
    items: Array.isArray(reply?.[key]) ? reply[key] : [],
    page: reply?.page ?? page,
    pageSize: reply?.pageSize ?? pageSize,
    total: reply?.total ?? 0,
    totalPages: reply?.totalPages ?? 0,
  };
}

// The server splits a search at these characters only.
const SERVER_SPACE = /^[ \t\n\r\f\v]*$/;
// A search for an exact text: the text itself, its words all having to
// occur. A very long text is cut (a part of a word still has to occur), so
// the address stays short; the caller compares exactly anyway.
function searchFor(text) {
  const chars = [...text];
  return chars.length > 300 ? chars.slice(0, 300).join('') : text;
}

// Reads on through the pages of a search, keeping the records `keep`
// accepts, until `done(records kept, last page)` says so, the list ends or
// LOOKUP_MAX_PAGES pages have been read.
async function lookUp(path, key, params, keep, done = () => false) {
  const found = [];
  for (let page = 1; page <= LOOKUP_MAX_PAGES; page += 1) {
    const reply = await fetchPage(path, key, page, LOOKUP_PAGE_SIZE, params);
    found.push(...reply.items.filter(keep));
    if (page >= reply.totalPages || reply.items.length === 0 || done(found, reply.items)) break;
  }
  return found;
}

const sameName = (name) => (record) => record.customerName === name;

// The browser's zone as an offset from UTC ("+08:00", "-05:30"): exports
// write their times, and name their files by the date, in the user's zone.
export function zoneOffset(date = new Date()) {
  const minutes = -date.getTimezoneOffset();
  const abs = Math.abs(minutes);
  const two = (n) => String(n).padStart(2, '0');
  return `${minutes < 0 ? '-' : '+'}${two(Math.floor(abs / 60))}:${two(abs % 60)}`;
}

// Downloads an export: the server writes the file, the browser saves it
// under the name the server gives. The request needs the token, so it goes
// through fetch and the file reaches the user as an object URL.
async function download(path, query) {
  const headers = {};
  const token = getToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  let res;
  let blob;
  try {
    res = await fetch(buildUrl(path, query), { headers, cache: 'no-store' });
    blob = await res.blob();
  } catch {
    throw networkError();
  }
  if (!res.ok) throw errorFromReply(res.status, await blob.text(), res.headers.get('X-Error-Code'));
  const disposition = res.headers.get('Content-Disposition') || '';
  const name = /filename="([^"]+)"/.exec(disposition)?.[1] || path.split('/').filter(Boolean).slice(-2).join('-');
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  // Revoke later: some browsers start reading the blob only after the click returns.
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  return name;
}

// The team's usernames for the owner pickers: the enabled accounts, when the
// server keeps accounts; [] when it answers otherwise.
export async function teamNames() {
  try {
    const reply = await request('GET', '/api/users');
    const users = Array.isArray(reply) ? reply : (Array.isArray(reply?.users) ? reply.users : []);
    return users.filter((u) => u && typeof u.username === 'string' && !u.disabled).map((u) => u.username);
  } catch {
    return [];
  }
}

export const customers = {
  page: (page, pageSize, params) => fetchPage('/api/customers', 'customers', page, pageSize, params),
  get: (id) => request('GET', `/api/customers/${encodeURIComponent(id)}`),
  create: (fields) => request('POST', '/api/customers', { body: fields }),
  update: (id, fields) => request('PUT', `/api/customers/${encodeURIComponent(id)}`, { body: fields }),
  // query { followUps: 'delete' } takes the customer's follow-ups along,
  // in the same request.
  remove: (id, query) => request('DELETE', `/api/customers/${encodeURIComponent(id)}`, { query }),
  // The follow-ups that belong to the customer (linked to it, or naming it
  // while no other customer has its name) and the ambiguous ones (naming
  // it while another customer has the same name), each latest first:
  // { followUps, ambiguous }.
  followUps: async (id) => {
    const reply = await request('GET', `/api/customers/${encodeURIComponent(id)}/followups`);
    return {
      followUps: Array.isArray(reply?.followUps) ? reply.followUps : [],
      ambiguous: Array.isArray(reply?.ambiguous) ? reply.ambiguous : [],
    };
  },
  // format: 'xlsx' or 'csv'; params: the list's q, sort and order.
  export: (format, params) => download('/api/customers/export', { ...params, format, tz: zoneOffset() }),
  // The stored values of type, module and statusProgress, most used first.
  choices: () => request('GET', '/api/customers/choices'),
  // Customers named exactly `name`: a search for the name, then an exact
  // comparison. Stops at `atMost` of them.
  named: async (name, atMost = Infinity) => {
    if (SERVER_SPACE.test(name)) return [];
    return lookUp('/api/customers', 'customers', { q: searchFor(name) }, sameName(name), (found) => found.length >= atMost);
  },
  // Several customers at once, by identifier: one request, all or nothing.
  // body: { ids, set: {...} } or { ids, delete: true }; answers { batch,
  // changed } or { batch, deleted }.
  bulk: (body) => request('POST', '/api/customers/bulk', { body }),
  // Puts a batch's records back: { restored, skipped: [ids changed since] }.
  undoBatch: (batch) => request('POST', `/api/customers/bulk/${encodeURIComponent(batch)}/undo`),
  // The export of the chosen customers only.
  exportIds: (format, ids) => download('/api/customers/export', { ids: ids.join(','), format }),
  // Whether a stored customer has exactly this description (the import
  // skips a row whose description a stored customer already has).
  hasDescription: async (description) => {
    if (SERVER_SPACE.test(description)) return false;
    const found = await lookUp('/api/customers', 'customers', { q: searchFor(description) },
      (c) => c.description === description, (list) => list.length > 0);
    return found.length > 0;
  },
};

export const followUps = {
  page: (page, pageSize, params) => fetchPage('/api/followups', 'followUps', page, pageSize, params),
  create: (fields) => request('POST', '/api/followups', { body: fields }),
  update: (id, fields) => request('PUT', `/api/followups/${encodeURIComponent(id)}`, { body: fields }),
  remove: (id) => request('DELETE', `/api/followups/${encodeURIComponent(id)}`),
  export: (format, params) => download('/api/followups/export', { ...params, format, tz: zoneOffset() }),
  // The stored values of dealStatus, customerLevel and industry, most used first.
  choices: () => request('GET', '/api/followups/choices'),
};

// Whether reminders are being delivered: { webhookConfigured, lastCheckAt,
// lastSuccessAt, lastFailure: { at, reason } | null, dueNow }.
export const reminders = {
  status: () => request('GET', '/api/reminders/status'),
};

// A delete sent while the page is being left (a delete still waiting for
// its undo time). A keep-alive request outlives the page; its answer is
// never seen.
export function removeWhileLeaving(kind, id, query) {
  const base = kind === 'customers' ? '/api/customers/' : '/api/followups/';
  const token = getToken();
  fetch(buildUrl(base + encodeURIComponent(id), query), {
    method: 'DELETE',
    keepalive: true,
    headers: token ? { Authorization: `Bearer ${token}` } : {},
  }).catch(() => {});
}

// Uploads a spreadsheet or CSV file in the form field "file". fetch() cannot
// report upload progress, so this one call uses XMLHttpRequest.
// onProgress(fraction) runs while the bytes go out; onUploaded() once they
// are all sent and the server is working. `match` chooses what makes a row a
// duplicate (description, the server's default, name, phone or email) and
// `shortRows: 'skip'` sets aside CSV rows with fewer columns than the header
// instead of refusing the file. Resolves to the server's counts, and the
// short rows set aside ({ row, line, fields }) when asked to skip them.
export function importCustomers(file, options = {}) {
  return upload(buildUrl('/api/customers/import', importQuery(options)), file, options,
    { fields: importFields(options) }).then((reply) => ({
    importedCount: Number(reply.importedCount) || 0,
    duplicateCount: Number(reply.duplicateCount) || 0,
    shortRowCount: Number(reply.shortRowCount) || 0,
    shortRows: Array.isArray(reply.shortRows) ? reply.shortRows : [],
    // With a mapping or a mode: the import's identifier (for its undo) and its updates.
    importId: typeof reply.import === 'string' ? reply.import : '',
    updatedCount: Number(reply.updatedCount) || 0,
    unchangedCount: Number(reply.unchangedCount) || 0,
  }));
}

// What the import would do with the file, saving nothing: { importedCount,
// duplicateCount, skippedCount, rowCount, header, encoding? (CSV), emptyDescriptionCount?,
// shortRowCount?, rows: [{ row, line?, fate, duplicateOfRow?,
// emptyDescription?, shortRow?, fields?, customer }] } for a file the import
// reads, or { error, errorCode, problem: { code, reason, line?, record?,
// field?, fields?, expected?, row? } } for one it would refuse (the import's
// text and its code, and where and why). Takes the import's choices.
export function previewImport(file, options = {}) {
  return upload(buildUrl('/api/customers/import', { preview: 1, ...importQuery(options) }), file, options,
    { withErrorCode: true, fields: importFields(options) });
}

function importQuery({ match, shortRows, mode } = {}) {
  return { match: match && match !== 'description' ? match : undefined, shortRows, mode };
}

// The mapped import's form values: `mapping` (an array of field keys, one a
// column, or "ignore") and `hasHeader`; and a CSV file's `encoding` when the
// user chose one (none: the server tells it from the bytes).
function importFields({ mapping, hasHeader, encoding } = {}) {
  const fields = {};
  if (Array.isArray(mapping)) {
    const byColumn = {};
    mapping.forEach((key, column) => {
      if (key && key !== 'ignore') byColumn[column] = key;
    });
    fields.mapping = JSON.stringify(byColumn);
  }
  if (hasHeader !== undefined) fields.hasHeader = hasHeader ? '1' : '0';
  if (encoding) fields.encoding = encoding;
  return fields;
}

// The record of imports, newest first ({ id, at, user, file, match, mode,
// imported, updated, unchanged, duplicates, undone?: { at, user } }), and
// the one undo of an import: { import, removed, restored, skipped: [ids] }.
export const imports = {
  list: async () => {
    const reply = await request('GET', '/api/imports');
    return Array.isArray(reply?.imports) ? reply.imports : [];
  },
  undo: (id) => request('POST', `/api/imports/${encodeURIComponent(id)}/undo`),
};

function upload(path, file, { onProgress, onUploaded } = {}, { withErrorCode = false, fields = {} } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    const token = getToken();
    if (token) xhr.setRequestHeader('Authorization', `Bearer ${token}`);
    xhr.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total);
    });
    xhr.upload.addEventListener('load', () => onUploaded && onUploaded());
    xhr.addEventListener('error', () => reject(networkError()));
    xhr.addEventListener('load', () => {
      const text = xhr.responseText || '';
      if (xhr.status < 200 || xhr.status >= 300) {
        reject(errorFromReply(xhr.status, text, xhr.getResponseHeader('X-Error-Code')));
        return;
      }
      let reply;
      try {
        reply = JSON.parse(text);
      } catch {
        reject(badReplyError(xhr.status));
        return;
      }
      if (reply === null || typeof reply !== 'object') {
        reject(badReplyError(xhr.status));
        return;
      }
      if (withErrorCode) reply.errorCode = xhr.getResponseHeader('X-Error-Code') || '';
      resolve(reply);
    });
    const form = new FormData();
    form.append('file', file, file.name);
    for (const [name, value] of Object.entries(fields)) form.append(name, value);
    xhr.send(form);
  });
}

// The caller's own account: { username, displayName, role, disabled, ... }.
export const me = {
  get: () => request('GET', '/api/me'),
  changePassword: (currentPassword, newPassword) =>
    request('PUT', '/api/me/password', { body: { currentPassword, newPassword } }),
};

// The team's accounts. Reading is open to every user; the changes are the
// administrators' (a member gets 403 forbidden).
export const users = {
  list: async () => {
    const reply = await request('GET', '/api/users');
    return Array.isArray(reply?.users) ? reply.users : [];
  },
  create: (fields) => request('POST', '/api/users', { body: fields }),
  update: (username, fields) => request('PUT', `/api/users/${encodeURIComponent(username)}`, { body: fields }),
};

// The history of changes, newest first, a page at a time:
// { items, page, pageSize, total, totalPages }.
export const changes = {
  ofCustomer: (id, page, pageSize) => fetchPage(`/api/customers/${encodeURIComponent(id)}/history`, 'history', page, pageSize),
  ofFollowUp: (id, page, pageSize) => fetchPage(`/api/followups/${encodeURIComponent(id)}/history`, 'history', page, pageSize),
  // The administrators' view of everything: params user, action, from, to.
  all: (page, pageSize, params) => fetchPage('/api/history', 'history', page, pageSize, params),
  restore: (entryId) => request('POST', `/api/history/${encodeURIComponent(entryId)}/restore`),
};

// The lists' saved views: the user's own and those shared with the team.
// list: 'customers' or 'followUps'. A view is { id, owner, list, name,
// shared, query: { q, filters, sort, order, columns, pageSize } }.
export const views = {
  list: async (list) => {
    const reply = await request('GET', '/api/views', { query: { list } });
    return Array.isArray(reply?.views) ? reply.views : [];
  },
  create: (fields) => request('POST', '/api/views', { body: fields }),
  update: (id, fields) => request('PUT', `/api/views/${encodeURIComponent(id)}`, { body: fields }),
  remove: (id) => request('DELETE', `/api/views/${encodeURIComponent(id)}`),
};

// The pipeline board: its stages and its columns (with `cards`, the first
// customers of each), narrowed like the customer list (`owner`, say).
export const pipeline = {
  board: (params) => request('GET', '/api/pipeline', { query: params }),
  stages: () => request('GET', '/api/pipeline/stages'),
  saveStages: (stages) => request('PUT', '/api/pipeline/stages', { body: { stages } }),
};
