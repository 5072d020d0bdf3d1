// The check of recorded replies fails on each kind of drift, passes replies
// that match, and leaves out what its rules leave out:
//   CRM_SERVER=build/test/crm-server node --test check-replies.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const server = process.env.CRM_SERVER;
const here = path.dirname(new URL(import.meta.url).pathname);

const customer = { id: 'c1', createdAt: '2026-03-02T09:15:00+08:00', customerName: 'A', intendedProduct: '', version: '',
  description: '', solution: '', type: '', module: '', statusProgress: '', reporter: '' };
const json = (status, value, extra = {}) =>
  ({ status, contentType: 'application/json', body: JSON.stringify(value) + '\n', ...extra });
const text = (status, body, errorCode) => ({ status, contentType: 'text/plain; charset=utf-8', body, errorCode });

// Runs the check on these exchanges: its exit status and what it printed.
function check(exchanges) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'crm-exchanges-'));
  try {
    const lines = exchanges.map((x) => JSON.stringify({ authorization: true, test: 'Fixture.Case', ...x,
      bodyBytes: Buffer.byteLength(x.body ?? '') }));
    fs.writeFileSync(path.join(folder, 'exchanges-1.jsonl'), lines.join('\n') + '\n');
    const run = spawnSync(process.execPath, [path.join(here, 'check-replies.mjs'), server, folder], { encoding: 'utf8' });
    return { status: run.status, output: run.stdout + run.stderr };
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

const matching = { method: 'GET', target: '/api/customers/c1', ...json(200, customer) };

test('replies as described pass', () => {
  const run = check([
    matching,
    { method: 'GET', target: '/api/customers?page=2', ...json(200, { customers: [], page: 2, pageSize: 10, total: 0, totalPages: 0 }) },
    { method: 'GET', target: '/api/customers?sort=x', ...text(400, 'Unknown sort key "x"\n', 'invalidSortKey') },
    { method: 'PUT', target: '/api/customers/c1', status: 200, body: '' },
    { method: 'GET', target: '/api/customers/export', status: 200, contentType: 'text/csv; charset=utf-8' },
  ]);
  assert.equal(run.status, 0, run.output);
  assert.match(run.output, /5 checked/);
});

test('each kind of drift fails, named with its operation and test', () => {
  const cases = [
    [{ method: 'GET', target: '/api/customers', ...text(418, 'teapot\n', 'internal') }, /GET \/api\/customers: status 418 is not described/],
    [{ method: 'GET', target: '/api/customers/c1', status: 200, contentType: 'text/html', body: '<p>' },
      /GET \/api\/customers\/\{id\} 200: Content-Type "text\/html" is not among application\/json/],
    [{ method: 'GET', target: '/api/customers/c1', ...json(200, { ...customer, secret: 'x' }) },
      /GET \/api\/customers\/\{id\} 200: the body does not match its schema[^]*must NOT have additional properties/],
    [{ method: 'POST', target: '/api/customers', ...json(201, { ...customer, createdAt: undefined }) },
      /POST \/api\/customers 201: the body does not match its schema[^]*must have required property 'createdAt'/],
    [{ method: 'GET', target: '/api/customers?sort=x', ...text(400, 'Unknown sort key "x"\n', 'madeUp') },
      /X-Error-Code "madeUp" is not among the codes described/],
    [{ method: 'GET', target: '/api/customers?sort=x', ...text(400, 'Unknown sort key "x"\n') }, /400: no X-Error-Code header/],
    [{ method: 'PUT', target: '/api/customers/c1', ...json(200, {}) }, /PUT \/api\/customers\/\{id\} 200: a body where the description says none/],
    [{ method: 'GET', target: '/api/customers/list', status: 200, contentType: 'application/json', body: '{"customers":' },
      /the body is not JSON/],
  ];
  // One run lists every drift it met, each kind once.
  const run = check([matching, ...cases.map(([exchange]) => exchange)]);
  assert.equal(run.status, 1, run.output);
  assert.match(run.output, new RegExp(`${cases.length} kinds of reply drift`));
  for (const [, expected] of cases) assert.match(run.output, expected);
  assert.match(run.output, /e\.g\. Fixture\.Case: GET \/api\/customers -> 418/);
});

test('what the rules leave out is counted, not checked', () => {
  const run = check([
    matching,
    { method: 'GET', target: '/customers/7', status: 200, contentType: 'text/html; charset=utf-8', body: '<!doctype html>' },
    { method: 'PATCH', target: '/api/customers', ...text(405, 'Method not allowed\n', 'methodNotAllowed') },
    { method: 'get', target: '/api/customers', ...text(405, 'Method not allowed\n', 'methodNotAllowed') },
    { method: 'GET', target: '/api//customers', status: 301, body: '' },
    { method: 'GET', target: '/api/customers/%zz', ...text(400, 'Bad Request\n', 'badRequest') },
    { method: 'GET', target: '/api/customers/%3F', ...text(404, '404 page not found\n', 'notFound') },
    { method: 'POST', target: '/api/customers', ...text(431, '431 Request Header Fields Too Large\n', 'headersTooLarge') },
  ]);
  assert.equal(run.status, 0, run.output);
  assert.match(run.output, /1 checked/);
  assert.match(run.output, /2 no description path/);
  assert.match(run.output, /2 method the path has no operation for/);
  assert.match(run.output, /2 target the router cleans or cannot decode/);
  assert.match(run.output, /1 request head too large/);
});

test('nothing recorded fails rather than passing empty', () => {
  const run = check([]);
  assert.equal(run.status, 1);
  assert.match(run.output, /No reply was checked/);
});
