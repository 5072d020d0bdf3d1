// What every page must do: show stored values as text and never as markup,
// fit a 375 px wide phone, work from the keyboard, and the overview's counts.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { useSuite, VIEWPORTS } from './support/suite.mjs';

const PHONE = VIEWPORTS[1];
import { eventually, snap } from './support/browser.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

const suite = useSuite({
  seed: async (api) => {
    await api.createCustomer({ customerName: HOSTILE, type: HOSTILE, statusProgress: '<b>bold</b>', description: 'hostile' });
    const statuses = ['洽谈中', '洽谈中', '已报价', '已签约'];
    for (const [i, status] of statuses.entries()) {
      await api.createCustomer({
        customerName: `华南贸易有限公司 ${i + 1}`, intendedProduct: 'CRM 专业版', version: '3.1',
        description: `希望统一管理销售线索和报价单，并与现有 ERP 对接 ${i + 1}`, solution: '专业版 + ERP 接口',
        type: '新客户', module: '报价', statusProgress: status, reporter: '韩梅梅',
      });
    }
    const inHours = (h) => new Date(Date.now() + h * 3600 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
    await api.createFollowUp({ customerName: HOSTILE, dealStatus: HOSTILE, followUpTime: inHours(-1) });
    await api.createFollowUp({ customerName: '华南贸易有限公司 1', dealStatus: '意向', followUpTime: inHours(30) });
    await api.createFollowUp({ customerName: '华南贸易有限公司 2', dealStatus: '意向', followUpTime: inHours(24 * 30) });
  },
});

async function assertNoMarkupFromData(page) {
  assert.equal(await page.locator('main img, main b, dialog img').count(), 0, 'no element was made from the data');
}

test('values that look like HTML show as text on every page and in the dialogs', () => suite.withPage({ path: '/customers' }, async (page) => {
  const cell = page.locator('td.cell-title', { hasText: HOSTILE });
  await cell.waitFor();
  assert.equal(await cell.textContent(), HOSTILE);
  await assertNoMarkupFromData(page);

  await page.getByRole('button', { name: `编辑: ${HOSTILE}` }).click();
  assert.equal(await page.locator('dialog[open] [name=customerName]').inputValue(), HOSTILE);
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: `删除: ${HOSTILE}` }).click();
  assert.ok((await page.locator('dialog[open]').textContent()).includes(HOSTILE));
  await assertNoMarkupFromData(page);
  await page.keyboard.press('Escape');

  await page.getByRole('link', { name: '跟进', exact: true }).click();
  await page.locator('td.cell-title', { hasText: HOSTILE }).waitFor();
  await page.getByRole('button', { name: '日程' }).click();
  await page.locator('.agenda-name', { hasText: HOSTILE }).waitFor();
  await assertNoMarkupFromData(page);

  await page.getByRole('link', { name: '概览', exact: true }).click();
  await page.locator('svg.chart-svg').first().waitFor();
  const labels = await page.locator('svg .bar title').allTextContents();
  assert.ok(labels.includes(`${HOSTILE}: 1`), `chart labels: ${labels}`);
  assert.ok(labels.includes('<b>bold</b>: 1'));
  await assertNoMarkupFromData(page);
  page.checkClean(); // no alert() ran
}));

test('the customers page fits a 375 px wide screen as compact cards (screenshot kept)', () => suite.withPage({ ...PHONE, path: '/customers' }, async (page) => {
  const card = page.locator('.card-list .card', { hasText: '华南贸易有限公司 4' });
  await card.waitFor();
  await eventually(async () => assert.match(await page.locator('.card', { hasText: '华南贸易有限公司 1' }).textContent(), /下次跟进：/));
  const shot = await snap(page, 'customers-375.png');
  assert.ok(existsSync(shot));

  const overflow = async () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.equal(await overflow(), 0, 'no sideways scrolling');
  assert.equal(await page.locator('table.data-table').isVisible(), false, 'the wide table is not shown');
  // A card holds the name, the status and the next follow-up, nothing else.
  const box = await card.boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 375, `card from ${box.x} to ${box.x + box.width}`);
  assert.ok(box.height < 120, `a compact card (${box.height} px)`);
  assert.deepEqual(await card.locator('a > span').allTextContents(), ['华南贸易有限公司 4', '已签约', '没有待办跟进']);

  await page.getByRole('button', { name: '新建客户' }).click();
  const dlg = await page.locator('dialog[open]').boundingBox();
  assert.ok(dlg.x >= 0 && dlg.x + dlg.width <= 375, 'the dialog fits');
  await page.keyboard.press('Escape');

  for (const [link, ready] of [['概览', '.stat'], ['跟进', 'table.data-table tbody tr'], ['导入', '.drop-zone']]) {
    await page.getByRole('link', { name: link, exact: true }).click();
    await page.locator(ready).first().waitFor();
    assert.equal(await overflow(), 0, `no sideways scrolling on ${link}`);
  }

  // The card opens the customer's page.
  await page.getByRole('link', { name: '客户', exact: true }).click();
  await card.click();
  await page.locator('main h1', { hasText: '华南贸易有限公司 4' }).waitFor();
  assert.match(new URL(page.url()).pathname, /^\/customers\/[0-9a-f]{32}$/);
}));

test('the keyboard reaches everything, focus is visible, and dialogs give the focus back', () => suite.withPage({ path: '/customers' }, async (page) => {
  // A fresh load, so that keyboard navigation starts at the top.
  await page.reload();
  await page.locator('td.cell-title').first().waitFor();

  // The first Tab shows the skip link.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'skip-link');
  const skipBox = await page.locator('.skip-link').boundingBox();
  assert.ok(skipBox.y >= 0, 'the skip link comes into view when focused');

  // Tab on to the "new customer" button; each stop shows an outline.
  let steps = 0;
  while (await page.evaluate(() => document.activeElement.textContent) !== '新建客户') {
    await page.keyboard.press('Tab');
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none', `focus is visible on ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 80))}`);
    steps += 1;
    assert.ok(steps < 20, 'the button is reachable by Tab');
  }
  await page.keyboard.press('Enter');
  await page.locator('dialog[open]').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.name), 'customerName');
  await page.keyboard.type('Keyboard Co');
  await page.keyboard.press('Enter'); // submits the form
  await page.locator('dialog[open]').waitFor({ state: 'detached' });
  await eventually(async () => assert.ok((await suite.api.customers()).some((c) => c.customerName === 'Keyboard Co')));
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '新建客户', 'focus returns to the opener');

  // After an edit the table reloads, and the focus stays on the row's button.
  await page.getByRole('button', { name: '编辑: Keyboard Co' }).focus();
  await page.keyboard.press('Enter');
  await page.locator('dialog[open]').waitFor();
  await page.keyboard.press('Tab');
  await page.keyboard.type('Keys 2.0');
  await page.keyboard.press('Enter');
  await page.locator('dialog[open]').waitFor({ state: 'detached' });
  await eventually(async () => assert.ok((await suite.api.customers()).some((c) => c.intendedProduct === 'Keys 2.0')));
  await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '编辑: Keyboard Co'));
  await page.getByRole('button', { name: '新建客户' }).focus();

  // Escape on an untouched form closes it at once; on a changed one it asks
  // first, with "keep editing" as the answer Enter or Escape gives.
  await page.keyboard.press('Enter');
  await page.locator('dialog[open]').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('dialog[open]').waitFor({ state: 'detached' });
  await page.keyboard.press('Enter');
  await page.locator('dialog[open]').waitFor();
  await page.keyboard.type('Never Co');
  const question = page.getByRole('alertdialog');
  for (const key of ['Enter', 'Escape']) {
    await page.keyboard.press('Escape');
    await question.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '继续编辑');
    await page.keyboard.press(key);
    await question.waitFor({ state: 'detached' });
    assert.equal(await page.locator('dialog[open] [name=customerName]').inputValue(), 'Never Co', `${key} keeps the form`);
  }
  await page.keyboard.press('Escape');
  await question.getByRole('button', { name: '放弃修改' }).click();
  await page.locator('dialog[open]').waitFor({ state: 'detached' });
  assert.ok(!(await suite.api.customers()).some((c) => c.customerName === 'Never Co'));
}));

test('the overview counts customers and follow-ups and charts them', () => suite.withPage({ path: '/' }, async (page) => {
  await page.locator('.stat').first().waitFor();
  const customers = (await suite.api.customers()).length;
  const stats = await page.locator('.stat').evaluateAll((els) =>
    els.map((el) => [el.querySelector('.stat-label').textContent, el.querySelector('.stat-value').textContent]));
  assert.deepEqual(stats, [
    ['客户总数', String(customers)],
    ['跟进总数', '3'],
    ['已到期待提醒', '1'],
    ['未来 7 天的跟进', '1'],
  ]);
  const bars = async (caption) => page.locator('figure.chart', { hasText: caption }).locator('.bar title').allTextContents();
  const byStatus = await bars('客户按进展状态');
  assert.equal(byStatus[0], '洽谈中: 2', 'the largest group comes first');
  for (const bar of ['已报价: 1', '已签约: 1', '<b>bold</b>: 1']) assert.ok(byStatus.includes(bar), `${bar} in ${byStatus}`);
  assert.deepEqual(await bars('跟进按成交状态'), ['意向: 2', `${HOSTILE}: 1`]);
  const week = await bars('未来 7 天每日到期的跟进');
  assert.equal(week.length, 7, 'one bar per day');
  assert.equal(week.reduce((n, label) => n + Number(label.split(': ')[1]), 0), 1);
}));
