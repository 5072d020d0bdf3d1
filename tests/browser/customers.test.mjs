// The customer list: create, edit, search, sort, paging, delete, and the
// server's error texts shown to the user.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { useSuite } from './support/suite.mjs';
import { eventually, tableRows } from './support/browser.mjs';


const suite = useSuite({
  seed: async (api) => {
    // Twelve customers so that the default page of ten leaves a second page.
    for (let i = 1; i <= 12; i += 1) {
      await api.createCustomer({ customerName: `Filler ${String(i).padStart(2, '0')}`, description: `filler need ${i}`, statusProgress: 'open' });
    }
  },
});

const dialog = (page) => page.locator('dialog[open]');
const pagerInfo = (page) => page.locator('.pager-info').textContent();

test('create, edit, find by search and delete a customer', () => suite.withPage({ path: '/customers' }, async (page) => {
  await eventually(async () => assert.equal(await pagerInfo(page), '第 1 / 2 页，共 12 条'));

  // Create with all nine fields.
  await page.getByRole('button', { name: '新建客户' }).click();
  const values = {
    customerName: '华东精密制造', intendedProduct: 'CRM 专业版', version: '3.2',
    description: '需要多团队共享客户, 含"报价"流程', solution: '专业版加审批模块', type: '新客户',
    module: '报价', statusProgress: '洽谈中', reporter: '李雷',
  };
  for (const [name, value] of Object.entries(values)) {
    await dialog(page).locator(`[name=${name}]`).fill(value);
  }
  await dialog(page).getByRole('button', { name: '保存' }).click();
  await dialog(page).waitFor({ state: 'detached' });

  const stored = (await suite.api.customers()).filter((c) => c.customerName === values.customerName);
  assert.equal(stored.length, 1);
  for (const [name, value] of Object.entries(values)) assert.equal(stored[0][name], value, name);
  // The newest customer leads the first page.
  await eventually(async () => assert.equal((await tableRows(page))[0][0], values.customerName));
  assert.equal(await pagerInfo(page), '第 1 / 2 页，共 13 条');

  // Edit: the dialog starts from the stored values; one field changes.
  await page.getByRole('button', { name: `编辑: ${values.customerName}` }).click();
  assert.equal(await dialog(page).locator('[name=description]').inputValue(), values.description);
  await dialog(page).locator('[name=statusProgress]').fill('已签约');
  // A colleague changes another field while the dialog is open.
  await suite.api.call('PUT', `/api/customers/${stored[0].id}`, { reporter: '韩梅梅' });
  await dialog(page).getByRole('button', { name: '保存' }).click();
  await dialog(page).waitFor({ state: 'detached' });
  const edited = (await suite.api.customers()).find((c) => c.id === stored[0].id);
  assert.equal(edited.statusProgress, '已签约');
  assert.equal(edited.reporter, '韩梅梅', 'only the changed field is sent');
  assert.equal(edited.description, values.description);

  // Search covers all customers, not just the page on screen.
  await page.getByRole('searchbox').fill('filler need 1');
  await eventually(async () => assert.deepEqual(
    (await tableRows(page)).map((r) => r[0]).sort(),
    ['Filler 01', 'Filler 10', 'Filler 11', 'Filler 12']));
  await page.getByRole('searchbox').fill('精密');
  await eventually(async () => assert.deepEqual((await tableRows(page)).map((r) => r[0]), [values.customerName]));
  assert.equal(await pagerInfo(page), '第 1 / 1 页，共 1 条');

  // Delete asks first; cancelling keeps the customer.
  await page.getByRole('button', { name: `删除: ${values.customerName}` }).click();
  assert.match(await dialog(page).textContent(), /华东精密制造/);
  await dialog(page).getByRole('button', { name: '取消' }).click();
  assert.equal((await suite.api.customers()).filter((c) => c.id === stored[0].id).length, 1);

  // The row goes at once; the delete reaches the server when the undo time is over.
  await page.getByRole('button', { name: `删除: ${values.customerName}` }).click();
  await dialog(page).getByRole('button', { name: '删除' }).click();
  await eventually(async () => assert.deepEqual(await tableRows(page), []));
  await eventually(async () => assert.equal((await suite.api.customers()).filter((c) => c.id === stored[0].id).length, 0), 12000);
}));

test('paging follows the chosen page size, and column sort works over all pages', () => suite.withPage({ path: '/customers' }, async (page) => {
  await eventually(async () => assert.equal((await tableRows(page)).length, 10));
  await page.getByRole('button', { name: '下一页' }).click();
  await eventually(async () => assert.equal(await pagerInfo(page), '第 2 / 2 页，共 12 条'));
  assert.equal((await tableRows(page)).length, 2);

  await page.getByLabel('每页').selectOption('20');
  await eventually(async () => assert.equal(await pagerInfo(page), '第 1 / 1 页，共 12 条'));
  assert.equal((await tableRows(page)).length, 12);
  await page.getByLabel('每页').selectOption('10');

  // Newest first from the server puts Filler 12 on top; ascending sort by
  // name brings Filler 01, which was on the second page.
  const nameHeader = page.locator('th', { has: page.getByRole('button', { name: '客户名称' }) });
  await nameHeader.getByRole('button').click();
  await eventually(async () => assert.equal((await tableRows(page))[0][0], 'Filler 01'));
  assert.equal(await nameHeader.getAttribute('aria-sort'), 'ascending');
  assert.equal(await pagerInfo(page), '第 1 / 2 页，共 12 条');
  // The header keeps the keyboard focus across the reload of the table.
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-focus-key')), 'sort-customerName');

  await page.keyboard.press('Enter');
  await eventually(async () => assert.equal((await tableRows(page))[0][0], 'Filler 12'));
  assert.equal(await nameHeader.getAttribute('aria-sort'), 'descending');
}));

test('the server\'s error text reaches the user', () => suite.withPage({ path: '/' }, async (page) => {
  // A damaged data file makes the list fail on the server.
  writeFileSync(join(suite.server.dir, 'data', 'customers.json'), '{ not json');
  const reply = await suite.api.rawGet('/api/customers?page=1&pageSize=10');
  assert.equal(reply.status, 500);
  const serverText = (await reply.text()).trim();
  assert.notEqual(serverText, '');

  await page.getByRole('link', { name: '客户', exact: true }).click();
  await eventually(async () => assert.equal((await page.locator('main [role=alert] p').textContent()).trim(), serverText));

  // A failed save keeps the dialog open with the server's text in it.
  const refused = await fetch(`${suite.server.baseURL}/api/customers`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${suite.api.token}` },
    body: JSON.stringify({ customerName: 'probe' }),
  });
  assert.equal(refused.status, 500);
  const createText = (await refused.text()).trim();
  await page.getByRole('button', { name: '新建客户' }).click();
  await dialog(page).locator('[name=customerName]').fill('Never saved');
  await dialog(page).getByRole('button', { name: '保存' }).click();
  await eventually(async () => assert.equal((await dialog(page).locator('[role=alert]').textContent()).trim(), createText));
  await page.keyboard.press('Escape');
  await page.getByRole('alertdialog').getByRole('button', { name: '放弃修改' }).click();
  await page.locator('dialog[open]').waitFor({ state: 'detached' });
}));
