// Lists narrowed by the values of their choice fields: select boxes fed by
// the stored values (most used first), filtering on the server before
// paging, kept in the address, carried into the export; and the forms
// suggesting the same values. On a laptop and on a phone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap, tableRows } from './support/browser.mjs';

const CUSTOMERS = [
  ['Filter 1', '直销', '洽谈中'], ['Filter 2', '渠道', '洽谈中'], ['Filter 3', '直销', '签约'],
  ['Filter 4', '代理', '洽谈中'], ['Filter 5', '直销', '洽谈中'], ['Filter 6', '渠道', '签约'],
];
const FOLLOW_UPS = [['Filter 1', '制造'], ['Filter 2', '零售'], ['Filter 3', '制造'], ['Filter 4', '']];

const suite = useSuite({
  seed: async (api) => {
    for (const [customerName, type, statusProgress] of CUSTOMERS) {
      await api.createCustomer({ customerName, type, statusProgress, description: `${customerName} need` });
    }
    for (const [i, [customerName, industry]] of FOLLOW_UPS.entries()) {
      await api.createFollowUp({ customerName, industry, dealStatus: '跟进中', followUpTime: `2031-01-0${i + 1}T09:00:00Z` });
    }
  },
});

const optionTexts = (select) => select.locator('option').allTextContents();
const lastRequest = (page, path) => page.apiRequests.filter((u) => u.pathname === path).at(-1).searchParams;

for (const vp of VIEWPORTS) {
  test(`the customer list filters by type and status, keeps them in the address and exports what it shows (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/customers' }, async (page) => {
    const names = vp.phone
      ? () => page.locator('.card-list .card-name').allTextContents()
      : async () => (await tableRows(page)).map((cells) => cells[0]);
    const type = page.getByLabel('类型', { exact: true });
    const status = page.getByLabel('进展状态', { exact: true });
    await eventually(async () => assert.deepEqual(await optionTexts(type), ['全部', '直销', '渠道', '代理']));
    assert.deepEqual(await optionTexts(status), ['全部', '洽谈中', '签约']);
    await eventually(async () => assert.equal((await names()).length, 6));

    await type.selectOption('直销');
    await eventually(async () => assert.deepEqual(await names(), ['Filter 5', 'Filter 3', 'Filter 1']));
    assert.equal(lastRequest(page, '/api/customers').get('type'), '直销');
    await status.selectOption('洽谈中');
    await eventually(async () => assert.deepEqual(await names(), ['Filter 5', 'Filter 1']));
    assert.equal(new URL(page.url()).searchParams.get('statusProgress'), '洽谈中');
    await snap(page, `filters-customers-${vp.name}.png`, { fullPage: !vp.phone });

    // A reload (or a shared link) opens the list narrowed the same way.
    await page.reload();
    await eventually(async () => assert.deepEqual(await names(), ['Filter 5', 'Filter 1']));
    assert.equal(await page.getByLabel('类型', { exact: true }).inputValue(), '直销');

    // The export holds what the list shows.
    await page.getByRole('button', { name: '导出' }).click();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'CSV 文件（.csv）' }).click()]);
    const exported = lastRequest(page, '/api/customers/export');
    assert.deepEqual([exported.get('type'), exported.get('statusProgress')], ['直销', '洽谈中']);
    const lines = readFileSync(await download.path(), 'utf8').split('\r\n').filter(Boolean).slice(1);
    assert.deepEqual(lines.map((l) => l.split(',')[0]), ['Filter 5', 'Filter 1']);

    await page.getByLabel('类型', { exact: true }).selectOption('');
    await eventually(async () => assert.deepEqual(await names(), ['Filter 5', 'Filter 4', 'Filter 2', 'Filter 1']));
    await page.getByLabel('进展状态', { exact: true }).selectOption('');
    await eventually(async () => assert.equal((await names()).length, 6));
    assert.equal(new URL(page.url()).search, '');
  }));

  test(`the follow-up list filters by industry, in the table and in the agenda (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/followups' }, async (page) => {
    const names = async () => (await tableRows(page)).map((cells) => cells[0]);
    const industry = page.getByLabel('行业', { exact: true });
    await eventually(async () => assert.deepEqual(await optionTexts(industry), ['全部', '制造', '零售']));
    await eventually(async () => assert.equal((await names()).length, 4));
    await industry.selectOption('制造');
    await eventually(async () => assert.deepEqual(await names(), ['Filter 1', 'Filter 3']));
    assert.equal(lastRequest(page, '/api/followups').get('industry'), '制造');
    assert.equal(await page.locator('.filter-chips').count(), 0, 'a select box shows the filter, not a chip');
    await snap(page, `filters-followups-${vp.name}.png`, { fullPage: !vp.phone });

    await page.getByRole('button', { name: '日程' }).click();
    await eventually(async () => assert.deepEqual(await page.locator('.agenda-name').allTextContents(), ['Filter 1', 'Filter 3']));
    await page.getByRole('button', { name: '列表' }).click();
    await page.getByLabel('行业', { exact: true }).selectOption('');
    await eventually(async () => assert.equal((await names()).length, 4));
    await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('crm.pref.')) localStorage.removeItem(k); });
  }));
}

test('the forms suggest the stored values, most used first', () => suite.withPage({ path: '/customers' }, async (page) => {
  const suggestions = async (label) => {
    const listId = await page.locator('dialog').getByLabel(label, { exact: true }).getAttribute('list');
    return page.locator(`datalist#${listId} option`).evaluateAll((os) => os.map((o) => o.value));
  };
  await page.getByRole('button', { name: '新建客户' }).click();
  await eventually(async () => assert.deepEqual(await suggestions('类型'), ['直销', '渠道', '代理']));
  assert.deepEqual(await suggestions('进展状态'), ['洽谈中', '签约']);
  await page.locator('dialog').getByRole('button', { name: '取消' }).click();

  await page.goto('/followups');
  await page.getByRole('button', { name: '新建跟进' }).click();
  await eventually(async () => assert.deepEqual(await suggestions('行业'), ['制造', '零售']));
  assert.deepEqual(await suggestions('成交状态'), ['跟进中']);
  // The values come from the server's choices, not from the page in view.
  assert.ok(page.apiRequests.some((u) => u.pathname === '/api/followups/choices'));
  await page.locator('dialog').getByRole('button', { name: '取消' }).click();
}));
