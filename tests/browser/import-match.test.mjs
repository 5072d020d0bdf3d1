// The import says why rows are duplicates and lets the user choose the rule
// before anything is imported: rows that are duplicates only because their
// description is empty are pointed out, the preview re-runs with the rule
// chosen (name, phone, e-mail) and the import follows it. CSV rows with
// fewer columns than the header are set aside and listed, the rest
// imported. On a laptop and on a phone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap, tableRows } from './support/browser.mjs';

const suite = useSuite({
  seed: async (api) => {
    // A stored customer without a description makes every blank one a duplicate by default.
    await api.createCustomer({ customerName: 'Blank Stored', description: '' });
  },
});

const csv = (name, text) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(text, 'utf8') });
const fates = async (page) => (await tableRows(page)).map((cells) => [cells[0], cells[1], cells[2]]);
const lastImportQuery = (page, previewed) => page.apiRequests
  .filter((u) => u.pathname === '/api/customers/import' && u.searchParams.has('preview') === previewed).at(-1)?.searchParams;

for (const vp of VIEWPORTS) {
  test(`rows that are duplicates only by an empty description are pointed out, and another rule imports them (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/import' }, async (page) => {
    const tag = `M${vp.name}`;
    const text = ['name,version,description', `${tag} One,1,`, `${tag} Two,1,`, `${tag} Three,1,`].join('\r\n');
    const before = (await suite.api.customers()).length;
    await page.locator('#import-file').setInputFiles(csv('blank.csv', text));
    const preview = page.locator('.import-preview');
    await eventually(async () => assert.equal((await preview.locator('.import-summary').textContent()).trim(),
      '文件有 3 行数据：将导入 0 位新客户，跳过 3 行重复，忽略 0 行（列数不足）。'));
    assert.equal((await preview.locator('.import-empty-note').textContent()).trim(),
      '其中 3 行只因需求描述为空而被视为重复（已有客户或前面的行的描述也为空）。如果它们是不同的客户，请在上方改为按客户名称、电话或邮箱判断重复。');
    assert.deepEqual(await fates(page), [
      ['2', '重复：仅因需求描述为空', `${tag} One`],
      ['3', '重复：仅因需求描述为空', `${tag} Two`],
      ['4', '重复：仅因需求描述为空', `${tag} Three`],
    ]);
    await snap(page, `import-empty-description-${vp.name}.png`);

    // The rule is chosen before importing; the preview asks again with it.
    const chooser = page.getByLabel('判断重复的依据：');
    assert.deepEqual(await chooser.locator('option').allTextContents(), [
      '需求描述相同（默认）', '客户名称相同（不分大小写和首尾空格）', '电话号码相同（只比较数字）', '邮箱相同（不分大小写）',
    ]);
    await chooser.selectOption('name');
    await eventually(async () => assert.equal((await preview.locator('.import-summary').textContent()).trim(),
      '文件有 3 行数据：将导入 3 位新客户，跳过 0 行重复，忽略 0 行（列数不足）。'));
    assert.equal(await preview.locator('.import-empty-note').count(), 0);
    assert.deepEqual((await fates(page)).map((row) => row[1]), ['新客户', '新客户', '新客户']);
    assert.equal(lastImportQuery(page, true).get('match'), 'name');
    assert.equal((await suite.api.customers()).length, before, 'previews save nothing');

    await page.getByRole('button', { name: '上传并导入' }).click();
    await eventually(async () => assert.equal((await page.locator('.import-done').textContent()).trim(), '已导入 3 条，跳过 0 条重复'));
    assert.deepEqual([lastImportQuery(page, false).get('match'), lastImportQuery(page, false).get('shortRows')], ['name', 'skip']);
    const names = (await suite.api.customers()).map((c) => c.customerName);
    for (const n of ['One', 'Two', 'Three']) assert.ok(names.includes(`${tag} ${n}`), n);

    // Again by name, the same file is all duplicates of those names.
    await page.locator('#import-file').setInputFiles(csv('blank.csv', text));
    await eventually(async () => assert.deepEqual((await fates(page)).map((row) => row[1]),
      ['重复：已有此客户名称', '重复：已有此客户名称', '重复：已有此客户名称']));
  }));

  test(`a CSV row with fewer columns than the header is set aside and named, the others imported (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/import' }, async (page) => {
    const tag = `S${vp.name}`;
    const text = ['name,version,description', `${tag} A,1,${tag} a need`, `${tag} Short,1`, `${tag} B,1,${tag} b need`].join('\r\n');
    await page.locator('#import-file').setInputFiles(csv('short.csv', text));
    const preview = page.locator('.import-preview');
    await eventually(async () => assert.equal((await preview.locator('.import-summary').textContent()).trim(),
      '文件有 3 行数据：将导入 2 位新客户，跳过 0 行重复，忽略 1 行（列数不足）。'));
    assert.deepEqual(await fates(page), [
      ['2', '新客户', `${tag} A`],
      ['3', '忽略：只有 2 列，表头有 3 列', `${tag} Short`],
      ['4', '新客户', `${tag} B`],
    ]);
    assert.equal(lastImportQuery(page, true).get('shortRows'), 'skip');
    // The page says what the import does with such rows.
    assert.match(await page.locator('.import-note').textContent(), /CSV 文件中列数少于表头的行不会导入/);

    await page.getByRole('button', { name: '上传并导入' }).click();
    await eventually(async () => assert.equal((await page.locator('.import-done').textContent()).trim(), '已导入 2 条，跳过 0 条重复'));
    assert.equal((await page.locator('.import-short').textContent()).trim(), '另有 1 行列数少于表头，未导入（第 3 行）。');
    const names = (await suite.api.customers()).map((c) => c.customerName);
    assert.deepEqual([`${tag} A`, `${tag} Short`, `${tag} B`].map((n) => names.includes(n)), [true, false, true]);
    await snap(page, `import-short-rows-${vp.name}.png`, { fullPage: !vp.phone });
  }));
}
