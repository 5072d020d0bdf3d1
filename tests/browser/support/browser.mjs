// Headless Chromium from Debian, driven by playwright-core. No browser is
// ever downloaded: the executable is the system's /usr/bin/chromium.

import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));

export const artifactsDir = process.env.CRM_ARTIFACTS_DIR || resolve(here, '../artifacts');

export function artifactPath(name) {
  mkdirSync(artifactsDir, { recursive: true });
  return join(artifactsDir, name);
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CRM_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Without the background-networking switches Chromium tries to reach
    // outside services, which this closed network refuses.
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// The policy the server's pages are meant to run under: the application's
// own scripts and styles only, so no inline script, handler or style.
export const CONTENT_SECURITY_POLICY = "script-src 'self'; style-src 'self'";

// The largest page the lists offer.
export const MAX_PAGE_SIZE = 100;

// A page in a fresh context. Every uncaught script error, failed module load,
// breach of the content security policy (which every page load gets here),
// alert() and request for a page of more than MAX_PAGE_SIZE records is
// recorded; checkClean() fails the test when there was any.
// `phone: true` makes a touch device without a mouse.
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    baseURL: server.baseURL,
    viewport: options.viewport || { width: 1280, height: 900 },
    isMobile: Boolean(options.phone),
    hasTouch: Boolean(options.phone),
    timezoneId: options.timezoneId,
    locale: options.locale || 'zh-CN',
    acceptDownloads: true,
  });
  context.setDefaultTimeout(10000);
  await context.route((url) => !url.pathname.startsWith('/api/') && !url.pathname.startsWith('/static/'), async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), 'content-security-policy': CONTENT_SECURITY_POLICY } });
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    // Failed requests are logged by Chromium too; the tests check their outcome.
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) problems.push(`console: ${msg.text()}`);
  });
  page.on('dialog', async (dialog) => {
    problems.push(`unexpected ${dialog.type()}: ${dialog.message()}`);
    await dialog.dismiss();
  });
  await page.exposeFunction('reportPolicyViolation', (text) => problems.push(`policy violation: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.reportPolicyViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`));
  });
  // Every API request the page makes, as a URL. No page may ask for more
  // than the largest page the lists offer: the browser never reads a whole
  // list.
  page.apiRequests = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/api/')) return;
    page.apiRequests.push(url);
    const size = Number(url.searchParams.get('pageSize') ?? 10);
    if (!(size >= 1 && size <= MAX_PAGE_SIZE)) problems.push(`a request for ${size} records at once: ${url.pathname}${url.search}`);
  });
  page.checkClean = () => assert.deepEqual(problems, [], 'the page reported problems');
  page.closeAll = () => context.close();
  return page;
}

export async function login(page, server, { path = '/' } = {}) {
  await page.goto(path);
  await page.locator('#login-password').fill(server.password);
  await page.locator('#login-username').fill(server.username);
  await page.locator('form.login-form button[type=submit]').click();
  await page.locator('#logout').waitFor();
}

// Retries an assertion until it holds or the time is up; the UI updates
// after network round trips, so a single look could come too early.
export async function eventually(check, timeout = 8000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

// A full-page screenshot kept with the test artifacts; returns its path.
// A full-page shot of a phone page is taken with the touch media features
// switched off (hover and pointer read as a mouse's), so a picture of what
// depends on them takes the visible part only (fullPage: false).
export async function snap(page, name, { fullPage = true } = {}) {
  await page.evaluate(() => document.fonts.ready);
  const path = artifactPath(name);
  await page.screenshot({ path, fullPage });
  assert.ok(statSync(path).size > 5000, `screenshot ${path} holds a picture`);
  return path;
}

// The texts of the visible table's rows, one array of cell texts per row.
export async function tableRows(page) {
  return page.locator('table.data-table tbody tr:not(.empty-row)').evaluateAll((rows) =>
    rows.map((tr) => [...tr.cells].map((td) => td.textContent)));
}
