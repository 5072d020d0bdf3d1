// Another tool's file through the mapping screen: the page proposes a field
// for each of its columns, shows them over the file's first rows and warns
// of the owner column it will not import; the preview says what becomes of
// each row (new, or an update naming its fields), the import follows it and
// the import history undoes it.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite } from './support/suite.mjs';
import { eventually, snap } from './support/browser.mjs';

const suite = useSuite({
  seed: async (api) => {
    await api.createCustomer({ customerName: '北京星辰科技', statusProgress: '初步接触', phone: '010-8888 0000' });
  },
});

const csv = (name, text) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(text, 'utf8') });

test('another tool\'s file is mapped, previewed, imported with updates and undone from the history', () => suite.withPage({ path: '/import' }, async (page) => {
  const before = await suite.api.customers();
  const text = [
    '公司名称,联系人,手机,邮箱,客户状态,负责人,备注',
    '北京星辰科技,王经理,010 8888 0000,wang@xingchen.cn,已签约,李雷,老客户续约',
    '上海云帆网络,赵女士,+86 139 1234 5678,zhao@yunfan.cn,初步接触,韩梅梅,官网咨询',
  ].join('\n');
  await page.locator('#import-file').setInputFiles(csv('其他系统导出.csv', text));

  // The proposed fields, one chooser a column, over the file's rows.
  const mapping = page.locator('.import-mapping');
  await mapping.waitFor();
  const chosen = await mapping.locator('select.import-map-select').evaluateAll((selects) => selects.map((s) => s.value));
  assert.deepEqual(chosen, ['customerName', 'contactName', 'phone', 'email', 'statusProgress', 'ignore', 'description']);
  assert.equal((await mapping.locator('tbody tr').count()), 2);
  assert.match(await mapping.locator('.import-unmapped').textContent(), /负责人/, 'the owner column holds data it will not import');

  // Rows matching a stored customer by phone update it.
  await page.getByLabel('判断重复的依据：').selectOption('phone');
  await page.getByLabel('匹配到已有客户时：').selectOption('update');
  const preview = page.locator('.import-preview');
  await eventually(async () => assert.match(await preview.locator('.import-update-summary').textContent(), /1 位已有客户将被更新/));
  const fates = await preview.locator('table.data-table tbody tr').evaluateAll((rows) => rows.map((tr) => tr.cells[1].textContent));
  assert.deepEqual(fates, ['更新（字段：需求描述、进展状态、联系人、电话、邮箱）', '新客户']);
  await snap(page, 'import-mapping-1280.png');

  await page.getByRole('button', { name: '上传并导入' }).click();
  await eventually(async () => assert.equal((await page.locator('.import-done').textContent()).trim(), '已导入 1 条，跳过 0 条重复'));
  assert.equal((await page.locator('.import-updated').textContent()).trim(), '更新了 1 位已有客户，0 位无需更改');
  const after = await suite.api.customers();
  assert.equal(after.length, before.length + 1);
  const updated = after.find((c) => c.id === before[0].id);
  assert.equal(updated.statusProgress, '已签约');
  assert.equal(updated.contactName, '王经理');
  assert.equal(updated.owner, undefined, 'the owner column was not imported');
  assert.equal(after.find((c) => c.customerName === '上海云帆网络').email, 'zhao@yunfan.cn');

  // The history lists the import; its undo puts everything back.
  const row = page.locator('.import-history-table tbody tr').first();
  await eventually(async () => assert.match(await row.textContent(), /其他系统导出\.csv/));
  assert.match(await row.textContent(), /新增 1，更新 1/);
  await row.getByRole('button', { name: '撤销此次导入' }).click();
  await eventually(async () => assert.equal((await page.locator('.import-undo-status').textContent()).trim(),
    '已撤销：删除 1 位导入的客户，恢复 1 位客户的原值；0 位客户在导入后有改动，未做处理。'));
  await eventually(async () => assert.match(await row.textContent(), /已由 admin 撤销/));
  const undone = await suite.api.customers();
  assert.deepEqual(undone, before);
}));
