// Starts the real server binary in a fresh temporary working directory, on
// a free loopback port, with its own secret and administrator password.

import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repoFrontend = resolve(here, '../../../frontend');

function freePort() {
  return new Promise((ok, fail) => {
    const probe = createServer();
    probe.once('error', fail);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => ok(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `settings`: more environment for the server (a loopback webhook, say).
export async function startServer({ settings = {} } = {}) {
  const binary = process.env.CRM_SERVER;
  if (!binary) throw new Error('CRM_SERVER must name the server binary (set by the CTest suite)');

  const dir = mkdtempSync(join(tmpdir(), 'crm-browser-'));
  // A copy, not a link: the server's static handler must not be asked to
  // follow links out of its directory.
  cpSync(process.env.CRM_FRONTEND_DIR || repoFrontend, join(dir, 'frontend'), { recursive: true });
  mkdirSync(join(dir, 'data'));

  const port = await freePort();
  const password = `pw-${randomBytes(6).toString('hex')}`;
  const env = { ...process.env, PORT: String(port), JWT_SECRET: randomBytes(24).toString('hex'), ADMIN_PASSWORD: password };
  delete env.ADMIN_USERNAME;
  delete env.FEISHU_WEBHOOK_URL; // never post reminders anywhere from a test
  delete env.FEISHU_WEBHOOK_SECRET;
  Object.assign(env, settings); // only a test's own loopback peer

  const child = spawn(binary, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  child.on('error', (err) => { exited = { error: err.message }; });

  const baseURL = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20000;
  for (;;) {
    if (exited) {
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`server exited during start-up: ${JSON.stringify(exited)}\n${output}`);
    }
    try {
      await fetch(`${baseURL}/api/login`, { signal: AbortSignal.timeout(1000) });
      break; // any HTTP answer means it listens
    } catch {
      if (Date.now() > deadline) {
        child.kill('SIGKILL');
        rmSync(dir, { recursive: true, force: true });
        throw new Error(`server did not answer on ${baseURL}\n${output}`);
      }
      await sleep(100);
    }
  }

  return {
    baseURL,
    dir,
    username: 'admin',
    password,
    output: () => output,
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        for (let i = 0; i < 30 && !exited; i += 1) await sleep(100);
        if (!exited) child.kill('SIGKILL');
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A small API client for setting up and checking data beside the browser.
export async function apiClient(server) {
  const res = await fetch(`${server.baseURL}/api/login`, {
    method: 'POST',
    body: JSON.stringify({ username: server.username, password: server.password }),
  });
  if (res.status !== 200) throw new Error(`login failed: ${res.status} ${await res.text()}`);
  const { token } = await res.json();
  async function call(method, path, body) {
    const r = await fetch(`${server.baseURL}${path}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
    return text.trim() ? JSON.parse(text) : null;
  }
  return {
    token,
    call,
    createCustomer: (fields) => call('POST', '/api/customers', fields),
    createFollowUp: (fields) => call('POST', '/api/followups', fields),
    customers: async () => (await call('GET', '/api/customers?pageSize=100000')).customers,
    followUps: async () => (await call('GET', '/api/followups?pageSize=100000')).followUps,
    updateFollowUp: (id, fields) => call('PUT', `/api/followups/${id}`, fields),
    rawGet: (path) => fetch(`${server.baseURL}${path}`, { headers: { Authorization: `Bearer ${token}` } }),
  };
}
