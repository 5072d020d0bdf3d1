// The customer form's contact details and tags: inputs of the fitting kind,
// tags typed as one comma-separated line and saved as a list, shown again
// when the form reopens, and a refused e-mail address explained under the
// form with nothing saved.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite } from './support/suite.mjs';
import { eventually } from './support/browser.mjs';

const suite = useSuite({});

const dialog = (page) => page.locator('dialog[open]');

test('the customer form saves contact details and tags and edits them again', () => suite.withPage({ path: '/customers' }, async (page) => {
  await page.getByRole('button', { name: '新建客户' }).click();
  for (const [name, type] of [['phone', 'tel'], ['email', 'email'], ['website', 'url'], ['contactName', 'text'], ['tags', 'text']]) {
    assert.equal(await dialog(page).locator(`[name=${name}]`).getAttribute('type'), type, name);
  }
  const values = {
    customerName: '联络测试公司', contactName: '李娜', phone: '+86 (10) 8888-6666', email: 'lina@example.com',
    company: '示例科技', address: '北京市海淀区', website: 'https://example.com', tags: ' 重点客户, 华北，重点客户 ,',
  };
  for (const [name, value] of Object.entries(values)) await dialog(page).locator(`[name=${name}]`).fill(value);
  await dialog(page).getByRole('button', { name: '保存' }).click();
  await dialog(page).waitFor({ state: 'detached' });

  const [stored] = (await suite.api.customers()).filter((c) => c.customerName === values.customerName);
  assert.deepEqual(stored.tags, ['重点客户', '华北']);
  for (const name of ['contactName', 'phone', 'email', 'company', 'address', 'website']) assert.equal(stored[name], values[name], name);

  // Reopened, the form shows the tags as one line; a bad address is refused
  // with its label and changes nothing.
  await eventually(async () => assert.ok(await page.getByRole('button', { name: `编辑: ${values.customerName}` }).isVisible()));
  await page.getByRole('button', { name: `编辑: ${values.customerName}` }).click();
  assert.equal(await dialog(page).locator('[name=tags]').inputValue(), '重点客户, 华北');
  await dialog(page).locator('[name=tags]').fill('');
  await dialog(page).locator('[name=email]').fill('lina@');
  await dialog(page).getByRole('button', { name: '保存' }).click();
  await eventually(async () => assert.match(await dialog(page).locator('.form-error').textContent(), /邮箱地址“lina@”格式无效/));
  assert.deepEqual((await suite.api.customers()).find((c) => c.id === stored.id).tags, ['重点客户', '华北']);

  // Emptied, both are removed from the record.
  await dialog(page).locator('[name=email]').fill('');
  await dialog(page).getByRole('button', { name: '保存' }).click();
  await dialog(page).waitFor({ state: 'detached' });
  const edited = (await suite.api.customers()).find((c) => c.id === stored.id);
  assert.equal('tags' in edited, false);
  assert.equal('email' in edited, false);
  assert.equal(edited.phone, values.phone);
}));

test('the list filters by one tag, offered the stored tags, and keeps it in the address', () => suite.withPage({ path: '/customers' }, async (page) => {
  await suite.api.createCustomer({ customerName: '标签甲', tags: ['华东', '重点'] });
  await suite.api.createCustomer({ customerName: '标签乙', tags: ['华东'] });
  await suite.api.createCustomer({ customerName: '无标签' });
  await page.reload();
  const names = () => page.locator('table.data-table tbody td.cell-title').allTextContents();
  await eventually(async () => assert.equal((await names()).length >= 3, true));
  const tag = page.getByLabel('标签', { exact: true });
  await eventually(async () => assert.deepEqual(await tag.locator('option').allTextContents(), ['全部', '华东', '重点']));
  await tag.selectOption('重点');
  await eventually(async () => assert.deepEqual((await names()).map((n) => n.trim()), ['标签甲']));
  assert.equal(new URL(page.url()).searchParams.get('tag'), '重点');
  await page.reload();
  await eventually(async () => assert.deepEqual((await names()).map((n) => n.trim()), ['标签甲']));
}));
