// Saved views in the browser: the customer list's search, a filter and
// its columns saved under a name, applied again after a reload, shared, and
// seen (read-only) by another member of the team.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite } from './support/suite.mjs';
import { eventually, openPage, tableRows } from './support/browser.mjs';

const suite = useSuite({
  seed: async (api) => {
    await api.createCustomer({ customerName: 'Acme Alpha', type: 'A' });
    await api.createCustomer({ customerName: 'Acme Beta', type: 'B' });
    await api.createCustomer({ customerName: 'Zeta Works', type: 'A' });
    await api.call('POST', '/api/users', { username: 'lin', password: 'lin-password-1', role: 'member' });
    await api.createFollowUp({ customerName: 'Call Open', dealStatus: 'won', followUpTime: '2030-01-02T09:00:00Z' });
    await api.createFollowUp({
      customerName: 'Call Done', dealStatus: 'won', followUpTime: '2030-01-01T09:00:00Z', completedAt: '2030-01-01T10:00:00Z',
    });
    await api.createFollowUp({ customerName: 'Call Lost', dealStatus: 'lost', followUpTime: '2030-01-03T09:00:00Z' });
  },
});

const form = (page) => page.locator('dialog[open][data-form]');
const viewsButton = (page) => page.locator('.views-menu .menu-toggle');
const names = async (page) => (await tableRows(page)).map((r) => r[0]);
const headers = (page) => page.locator('table.data-table thead th').allTextContents();

async function openViews(page) {
  await viewsButton(page).click();
  await page.locator('.views-menu .menu-items:not([hidden])').waitFor();
}

test('a saved view keeps the search, a filter and the columns; shared, another member applies it but cannot change it', () => suite.withPage({ path: '/customers' }, async (page) => {
  await eventually(async () => assert.equal((await names(page)).length, 3));
  await page.locator('input.search').fill('Acme');
  await page.getByLabel('类型', { exact: true }).selectOption('A');
  await eventually(async () => assert.deepEqual(await names(page), ['Acme Alpha']));
  await page.getByRole('button', { name: '显示列' }).click();
  await page.getByRole('checkbox', { name: '需求描述' }).check();
  await page.getByRole('button', { name: '显示列' }).click();
  await eventually(async () => assert.ok((await headers(page)).some((h) => h.startsWith('需求描述'))));

  await openViews(page);
  await page.getByRole('button', { name: '将当前列表另存为视图…' }).click();
  await form(page).locator('[name=name]').fill('Acme A');
  await form(page).getByRole('button', { name: '保存' }).click();
  await form(page).waitFor({ state: 'detached' });
  await eventually(async () => assert.equal(await viewsButton(page).innerText(), '视图：Acme A'));
  const [stored] = (await suite.api.call('GET', '/api/views')).views;
  assert.deepEqual(stored.query.filters, { type: 'A' });
  assert.equal(stored.query.q, 'Acme');
  assert.ok(stored.query.columns.includes('description'));
  assert.equal(stored.shared, false);

  // The column goes again, and a reload forgets the search and the filter.
  await page.getByRole('button', { name: '显示列' }).click();
  await page.getByRole('checkbox', { name: '需求描述' }).uncheck();
  await page.goto('/customers');
  await eventually(async () => assert.equal((await names(page)).length, 3));
  assert.ok(!(await headers(page)).some((h) => h.startsWith('需求描述')));

  // Applying the view brings all three back.
  await openViews(page);
  await page.locator('.view-choice', { hasText: 'Acme A' }).click();
  await eventually(async () => assert.deepEqual(await names(page), ['Acme Alpha']));
  assert.equal(await page.locator('input.search').inputValue(), 'Acme');
  await eventually(async () => assert.equal(await page.getByLabel('类型', { exact: true }).inputValue(), 'A'));
  assert.ok((await headers(page)).some((h) => h.startsWith('需求描述')));
  assert.match(page.url(), /[?&]q=Acme/, 'the address follows the view');

  // Shared with the team.
  await openViews(page);
  await page.getByRole('button', { name: '共享“Acme A”给团队' }).click();
  await eventually(async () => assert.equal((await suite.api.call('GET', '/api/views')).views[0].shared, true));

  // Another member sees it, marked as shared and as the administrator's, applies it, and cannot change it.
  const member = await openPage(suite.browser, suite.server);
  try {
    await member.goto('/');
    await member.locator('#login-username').fill('lin');
    await member.locator('#login-password').fill('lin-password-1');
    await member.locator('form.login-form button[type=submit]').click();
    await member.locator('#logout').waitFor();
    await member.goto('/customers');
    await eventually(async () => assert.equal((await names(member)).length, 3));
    await openViews(member);
    const choice = member.locator('.view-choice', { hasText: 'Acme A' });
    assert.deepEqual(await choice.locator('.view-mark').allTextContents(), ['共享', 'admin 的']);
    await choice.click();
    await eventually(async () => assert.deepEqual(await names(member), ['Acme Alpha']));
    await openViews(member);
    const actions = await member.locator('.views-menu .saved-views > button').allTextContents();
    assert.deepEqual(actions, ['将当前列表另存为视图…'], 'a shared view of another is read-only');
    member.checkClean();
  } finally {
    await member.closeAll();
  }
}));

test('a follow-up view keeps the open, done or all choice as the list reads it', () => suite.withPage({ path: '/followups' }, async (page) => {
  await eventually(async () => assert.deepEqual(await names(page), ['Call Open', 'Call Lost']));
  await page.getByRole('button', { name: '全部', exact: true }).click();
  await page.getByLabel('成交状态', { exact: true }).selectOption('won');
  await eventually(async () => assert.deepEqual(await names(page), ['Call Done', 'Call Open']));
  await openViews(page);
  await page.getByRole('button', { name: '将当前列表另存为视图…' }).click();
  await form(page).locator('[name=name]').fill('Won, all');
  await form(page).getByRole('button', { name: '保存' }).click();
  await form(page).waitFor({ state: 'detached' });
  const stored = (await suite.api.call('GET', '/api/views?list=followUps')).views.find((v) => v.name === 'Won, all');
  assert.deepEqual(stored.query, { filters: { dealStatus: 'won' }, sort: 'followUpTime', order: 'asc', pageSize: 10 });

  await page.goto('/followups');
  await eventually(async () => assert.deepEqual(await names(page), ['Call Open', 'Call Lost']));
  await openViews(page);
  await page.locator('.view-choice', { hasText: 'Won, all' }).click();
  await eventually(async () => assert.deepEqual(await names(page), ['Call Done', 'Call Open']));
  assert.equal(await page.getByRole('button', { name: '全部', exact: true }).getAttribute('aria-pressed'), 'true');
}));
