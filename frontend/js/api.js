// The server's JSON API. Every call carries the stored bearer token; a 401
// from any call but the login drops the token and tells the app, which asks
// the user to log in again (on the login page, or over an open form so that
// nothing typed is lost).

import { t } from './i18n.js';
import { serverMessage } from './server-text.js';

const TOKEN_KEY = 'crm.token';
// Large enough that one request brings a whole list; fetchAll still pages on
// when a list is longer.
const ALL_PAGE_SIZE = 100000;

// A failed call. The text shown is worked out when it is read, so a message
// still on screen follows a later switch of language: a known server text
// is translated, another is shown as it came; `key` names the application's
// own label for failures that have no server text (no connection, say).
export class ApiError extends Error {
  constructor(status, { serverText = '', key = null, vars = undefined } = {}) {
    super();
    this.name = 'ApiError';
    this.status = status;
    this.serverText = serverText;
    this.key = key;
    this.vars = vars;
  }

  get message() {
    return this.key ? t(this.key, this.vars) : serverMessage(this.serverText);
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

export function clearToken() {
  try {
    localStorage.removeItem(TOKEN_KEY);
  } catch {
    // Nothing stored, nothing to clear.
  }
}

function buildUrl(path, query) {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) params.set(k, String(v));
  return `${path}?${params}`;
}

// The server's error replies are plain text ending in a newline.
function errorFromReply(status, text, { auth = true } = {}) {
  const serverText = text.trim();
  const error = serverText
    ? new ApiError(status, { serverText })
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
  if (!res.ok) throw errorFromReply(res.status, text, { auth });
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

// One page: { items, page, pageSize, total, totalPages }.
async function fetchPage(path, key, page, pageSize) {
  const reply = await request('GET', path, { query: { page, pageSize } });
  return {
    items: Array.isArray(reply?.[key]) ? reply[key] : [],
    page: reply?.page ?? page,
    pageSize: reply?.pageSize ?? pageSize,
    total: reply?.total ?? 0,
    totalPages: reply?.totalPages ?? 0,
  };
}

async function fetchAll(path, key) {
  const all = [];
  for (let page = 1; ; page += 1) {
    const reply = await fetchPage(path, key, page, ALL_PAGE_SIZE);
    all.push(...reply.items);
    if (reply.items.length === 0 || page >= reply.totalPages) return all;
  }
}

export const customers = {
  page: (page, pageSize) => fetchPage('/api/customers', 'customers', page, pageSize),
  all: () => fetchAll('/api/customers', 'customers'),
  get: (id) => request('GET', `/api/customers/${encodeURIComponent(id)}`),
  create: (fields) => request('POST', '/api/customers', { body: fields }),
  update: (id, fields) => request('PUT', `/api/customers/${encodeURIComponent(id)}`, { body: fields }),
  remove: (id) => request('DELETE', `/api/customers/${encodeURIComponent(id)}`),
  // Distinct customer names; the server sends null when there are none.
  names: async () => {
    const reply = await request('GET', '/api/customers/list');
    return Array.isArray(reply?.customers) ? reply.customers : [];
  },
};

export const followUps = {
  page: (page, pageSize) => fetchPage('/api/followups', 'followUps', page, pageSize),
  all: () => fetchAll('/api/followups', 'followUps'),
  create: (fields) => request('POST', '/api/followups', { body: fields }),
  update: (id, fields) => request('PUT', `/api/followups/${encodeURIComponent(id)}`, { body: fields }),
  remove: (id) => request('DELETE', `/api/followups/${encodeURIComponent(id)}`),
  // The follow-ups of one customer: those that name it exactly, as the
  // reminder cards do. The list endpoint has no filter yet, so this reads
  // every follow-up; a server-side filter replaces the body of this one
  // function.
  forCustomer: async (customerName) =>
    (await fetchAll('/api/followups', 'followUps')).filter((f) => f.customerName === customerName),
};

// A delete sent while the page is being left (a delete still waiting for
// its undo time). A keep-alive request outlives the page; its answer is
// never seen.
export function removeWhileLeaving(kind, id) {
  const base = kind === 'customers' ? '/api/customers/' : '/api/followups/';
  const token = getToken();
  fetch(base + encodeURIComponent(id), {
    method: 'DELETE',
    keepalive: true,
    headers: token ? { Authorization: `Bearer ${token}` } : {},
  }).catch(() => {});
}

// Uploads a spreadsheet or CSV file in the form field "file". fetch() cannot
// report upload progress, so this one call uses XMLHttpRequest.
// onProgress(fraction) runs while the bytes go out; onUploaded() once they
// are all sent and the server is working. Resolves to the server's counts.
export function importCustomers(file, { onProgress, onUploaded } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/customers/import');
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
        reject(errorFromReply(xhr.status, text));
        return;
      }
      try {
        const reply = JSON.parse(text);
        resolve({
          importedCount: Number(reply.importedCount) || 0,
          duplicateCount: Number(reply.duplicateCount) || 0,
        });
      } catch {
        reject(badReplyError(xhr.status));
      }
    });
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}
