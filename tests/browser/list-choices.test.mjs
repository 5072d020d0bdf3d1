// What the lists remember and how they open: the follow-up table opens
// overdue first; page size, sort and table or agenda are kept across
// reloads; and the import page does not ask a phone to drag a file. Each
// flow runs on a laptop and on a phone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap, tableRows } from './support/browser.mjs';

const hoursFromNow = (h) => new Date(Date.now() + h * 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');

const suite = useSuite({
  seed: async (api) => {
    // From far past to far future; the server sends the latest first.
    const hours = [-72, -5, 3, 30, 24 * 40, 24 * 400];
    for (const [i, h] of hours.entries()) {
      await api.createFollowUp({
        customerName: `Filler ${String(i + 1).padStart(2, '0')}`, industry: `行业 ${6 - i}`, followUpTime: hoursFromNow(h),
      });
    }
  },
});

for (const vp of VIEWPORTS) {
  test(`the follow-up table opens overdue first; page size, sort and table or agenda are kept across reloads (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/followups' }, async (page) => {
    const names = async () => (await tableRows(page)).map((r) => r[0]);
    await eventually(async () => assert.deepEqual(await names(), ['Filler 01', 'Filler 02', 'Filler 03', 'Filler 04', 'Filler 05', 'Filler 06']));
    const timeHeader = page.locator('th', { has: page.getByRole('button', { name: '跟进时间' }) });
    assert.equal(await timeHeader.getAttribute('aria-sort'), 'ascending');

    await page.getByRole('button', { name: '行业', exact: true }).click();
    // The server sorts: "行业 1" to "行业 6" were given from the last name to the first.
    await eventually(async () => assert.deepEqual(await names(), ['Filler 06', 'Filler 05', 'Filler 04', 'Filler 03', 'Filler 02', 'Filler 01']));
    const asked = page.apiRequests.filter((u) => u.pathname === '/api/followups').at(-1).searchParams;
    assert.deepEqual([asked.get('sort'), asked.get('order')], ['industry', 'asc']);
    await page.getByLabel('每页').selectOption('20');
    await page.getByRole('button', { name: '日程' }).click();
    await page.locator('.agenda').waitFor();
    await page.goto('/customers');
    await page.getByLabel('每页').selectOption('50');

    await page.reload();
    await eventually(async () => assert.equal(await page.getByLabel('每页').inputValue(), '50'));
    await page.goto('/followups');
    await page.locator('.agenda').waitFor();
    assert.equal(await page.getByRole('button', { name: '日程' }).getAttribute('aria-pressed'), 'true');
    await page.getByRole('button', { name: '列表' }).click();
    await eventually(async () => assert.equal(await page.getByLabel('每页').inputValue(), '20'));
    assert.equal(await page.locator('th', { has: page.getByRole('button', { name: '行业', exact: true }) }).getAttribute('aria-sort'), 'ascending');
    // Back to the first choices for the other screen's run.
    await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('crm.pref.')) localStorage.removeItem(k); });
  }));

  test(`the import page asks a phone to choose a file, not to drag one (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/import' }, async (page) => {
    const zone = page.locator('.drop-zone');
    await zone.waitFor();
    const text = await zone.innerText();
    if (vp.phone) {
      assert.match(text, /选择要导入的 \.xlsx 或 \.csv 文件：/);
      assert.doesNotMatch(text, /拖放/);
    } else {
      assert.match(text, /把 \.xlsx 或 \.csv 文件拖放到此页面，或/);
    }
    await page.evaluate(() => window.scrollTo(0, 0));
    await snap(page, `import-${vp.name}.png`, { fullPage: !vp.phone });
  }));
}
