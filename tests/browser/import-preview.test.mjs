// The import explains itself: choosing a file shows what the import would
// do with it (row by row, nothing saved yet) or where and why it cannot be
// read; the import runs on confirmation and links to the customers it
// added. The .xlsx template previews as one example customer. On a laptop
// and on a phone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap, tableRows } from './support/browser.mjs';

const suite = useSuite({
  seed: async (api) => {
    await api.createCustomer({ customerName: 'Stored Ltd', description: 'stored need' });
  },
});

// A workbook written by Debian's python3-openpyxl: new rows, a duplicate of
// a stored customer, a duplicate of an earlier row and a row with one cell.
function workbook(rows) {
  const made = spawnSync('/usr/bin/python3', ['-c', [
    'import io, sys, json, openpyxl',
    'wb = openpyxl.Workbook(); ws = wb.active',
    'for row in json.loads(sys.argv[1]): ws.append(row)',
    'buf = io.BytesIO(); wb.save(buf); sys.stdout.buffer.write(buf.getvalue())',
  ].join('\n'), JSON.stringify(rows)]);
  assert.equal(made.status, 0, String(made.stderr));
  return made.stdout;
}

const xlsx = (name, buffer) => ({ name, mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer });
const csv = (name, text) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(text, 'utf8') });

for (const vp of VIEWPORTS) {
  test(`a chosen file is previewed row by row, imported on confirmation, and the imported customers are a link away (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/import' }, async (page) => {
    const tag = `P${vp.name}`;
    const book = workbook([
      ['客户名称', '版本', '需求描述', '解决方案', '类型', '模块', '进展状态'],
      [`${tag} Alpha`, '1.0', `${tag} alpha need`, '', '直销', 'CRM', '洽谈中'],
      [`${tag} Again`, '2.0', 'stored need'],
      [`${tag} only a name`],
      [`${tag} Beta`, '3.0', `${tag} beta need`],
      [`${tag} Copy`, '4.0', `${tag} alpha need`],
    ]);
    const before = (await suite.api.customers()).length;
    await page.locator('#import-file').setInputFiles(xlsx('customers.xlsx', book));
    const preview = page.locator('.import-preview');
    await eventually(async () => assert.equal((await preview.locator('.import-summary').textContent()).trim(),
      '文件有 5 行数据：将导入 2 位新客户，跳过 2 行重复，忽略 1 行（列数不足）。'));
    assert.match(await preview.locator('.import-header').textContent(), /客户名称 \| 版本 \| 需求描述/);
    const rows = (await tableRows(page)).map((cells) => cells.slice(0, 3));
    assert.deepEqual(rows, [
      ['2', '新客户', `${tag} Alpha`],
      ['3', '重复：已有此描述', `${tag} Again`],
      ['4', '忽略：少于两列', `${tag} only a name`],
      ['5', '新客户', `${tag} Beta`],
      ['6', '重复：同第 2 行', `${tag} Copy`],
    ]);
    assert.equal((await suite.api.customers()).length, before, 'the preview saves nothing');
    assert.ok(page.apiRequests.some((u) => u.pathname === '/api/customers/import' && u.searchParams.get('preview') === '1'));
    await snap(page, `import-preview-${vp.name}.png`);

    await page.getByRole('button', { name: '上传并导入' }).click();
    await eventually(async () => assert.equal((await page.locator('.import-result').textContent()).trim(), '已导入 2 条，跳过 2 条重复'));
    assert.equal(await preview.count(), 0, 'the preview gives way to what happened');
    const stored = await suite.api.customers();
    assert.equal(stored.length, before + 2);
    const alpha = stored.find((c) => c.customerName === `${tag} Alpha`);
    assert.deepEqual([alpha.type, alpha.module, alpha.statusProgress], ['直销', 'CRM', '洽谈中']);

    // The link opens the list newest first, where the imported customers lead.
    await page.getByRole('link', { name: '查看导入的客户' }).click();
    await page.waitForURL(/\/customers/);
    const names = vp.phone
      ? () => page.locator('.card-list .card-name').allTextContents()
      : async () => (await tableRows(page)).map((cells) => cells[0]);
    await eventually(async () => assert.deepEqual((await names()).slice(0, 2), [`${tag} Beta`, `${tag} Alpha`]));
    const asked = page.apiRequests.filter((u) => u.pathname === '/api/customers').at(-1).searchParams;
    assert.deepEqual([asked.get('sort'), asked.get('order')], ['createdAt', 'desc']);
    await snap(page, `import-done-${vp.name}.png`, { fullPage: !vp.phone });
  }));

  test(`a file the import would refuse is explained before anything is sent to be imported (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/import' }, async (page) => {
    const before = (await suite.api.customers()).length;
    // A row longer than the header (a short one is set aside, not refused).
    const text = ['name,version,description', 'A,1,"first', 'still first"', 'B,2,second', 'C,3,x,y', 'D,4,fourth'].join('\r\n');
    await page.locator('#import-file').setInputFiles(csv('broken.csv', text));
    await eventually(async () => assert.equal((await page.locator('.import-problem').textContent()).trim(),
      '第 5 行（第 4 条记录）有 4 列，而表头有 3 列。'));
    assert.match(await page.locator('.import-result [role=alert]').textContent(), /^无法解析 CSV 文件/);
    assert.equal(await page.getByRole('button', { name: '上传并导入' }).isDisabled(), true);
    await snap(page, `import-refused-${vp.name}.png`, { fullPage: !vp.phone });

    // In English too; a quote that never closes names the line it opens on.
    await page.locator('#lang-switch').click();
    await page.locator('#import-file').setInputFiles(csv('quote.csv', 'a,b\n1,"open\n2,3\n'));
    await eventually(async () => assert.equal((await page.locator('.import-problem').textContent()).trim(),
      'The quote that opens on line 2 is never closed (record 2, field 2).'));
    // A file it reads makes the import possible again.
    await page.locator('#import-file').setInputFiles(csv('fine.csv', 'a,b\nFine,fine need\n'));
    await eventually(async () => assert.equal(await page.getByRole('button', { name: 'Upload and import' }).isDisabled(), false));
    assert.equal(await page.locator('.import-problem').count(), 0);
    assert.equal((await suite.api.customers()).length, before);
    await page.locator('#lang-switch').click();
  }));
}

test('the .xlsx template carries the CSV template\'s header and previews as one example customer', () => suite.withPage({ path: '/import' }, async (page) => {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: '下载导入模板（Excel，含一行示例）' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'customer-import-template.xlsx');
  // Saved under its own name: the name is what makes a workbook of an upload.
  const dir = mkdtempSync(join(tmpdir(), 'crm-template-'));
  const path = join(dir, download.suggestedFilename());
  await download.saveAs(path);
  const read = spawnSync('/usr/bin/python3', ['-c', [
    'import sys, json, openpyxl',
    'ws = openpyxl.load_workbook(sys.argv[1]).active',
    'print(json.dumps([[c.value for c in r] for r in ws.iter_rows()]))',
  ].join('\n'), path]);
  assert.equal(read.status, 0, String(read.stderr));
  const [header, example, ...rest] = JSON.parse(read.stdout);
  assert.deepEqual(rest, []);
  const csvHeader = readFileSync(new URL('../../frontend/template.csv', import.meta.url), 'utf8').replace(/^\uFEFF/, '').split(/\r?\n/)[0].split(',');
  assert.deepEqual(header, csvHeader);
  assert.ok(example.every((v) => typeof v === 'string' && v !== ''), 'every example cell is filled, as text');

  await page.locator('#import-file').setInputFiles(path);
  await eventually(async () => assert.equal((await page.locator('.import-summary').textContent()).trim(),
    '文件有 1 行数据：将导入 1 位新客户，跳过 0 行重复，忽略 0 行（列数不足）。'));
  const [row] = await tableRows(page);
  assert.deepEqual(row.slice(0, 3), ['2', '新客户', example[0]]);
  rmSync(dir, { recursive: true, force: true });
}));
