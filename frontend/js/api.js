// The server's JSON API. Every call carries the stored bearer token; a 401
// from any call but the login drops the token and tells the app, which shows
// the login page with the server's reason.

import { t } from './i18n.js';

const TOKEN_KEY = 'crm.token';
// Large enough that one request brings a whole list; fetchAll still pages on
// when a list is longer.
const ALL_PAGE_SIZE = 100000;

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

let unauthorizedHandler = () => {};

export function onUnauthorized(fn) {
  unauthorizedHandler = fn;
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
function errorFromReply(status, text) {
  const message = text.trim() || t('error.status', { status });
  if (status === 401) {
    clearToken();
    unauthorizedHandler(message);
  }
  return new ApiError(status, message);
}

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
    throw new ApiError(0, t('error.network'));
  }
  if (!res.ok) {
    if (!auth) throw new ApiError(res.status, text.trim() || t('error.status', { status: res.status }));
    throw errorFromReply(res.status, text);
  }
  if (!text.trim()) return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(res.status, t('error.badReply'));
  }
}

export async function login(username, password) {
  const reply = await request('POST', '/api/login', { body: { username, password }, auth: false });
  if (!reply || typeof reply.token !== 'string' || !reply.token) {
    throw new ApiError(200, t('error.badReply'));
  }
  setToken(reply.token);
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
};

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
    xhr.addEventListener('error', () => reject(new ApiError(0, t('error.network'))));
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
        reject(new ApiError(xhr.status, t('error.badReply')));
      }
    });
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}
