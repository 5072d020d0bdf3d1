// The customer list: create, edit, search, sort, paging, delete, the
// exports, and the server's error texts shown to the user. Search, sort and
// export go to the server with the list's parameters.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap, tableRows } from './support/browser.mjs';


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
// How long a delete waits for its undo (pending.js).
const UNDO_MS = 6000;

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

  // The row goes at once; the delete reaches the server when the undo time
  // is over, which the page's clock, moved by the test, passes at once.
  await page.clock.install();
  await page.getByRole('button', { name: `删除: ${values.customerName}` }).click();
  await dialog(page).getByRole('button', { name: '删除' }).click();
  await eventually(async () => assert.deepEqual(await tableRows(page), []));
  await page.clock.runFor(UNDO_MS);
  await eventually(async () => assert.equal((await suite.api.customers()).filter((c) => c.id === stored[0].id).length, 0));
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

// A workbook's first sheet: its rows (empty cells as '') and the kinds of
// its cells, read by Debian's python3-openpyxl.
function readWorkbook(path) {
  const read = spawnSync('/usr/bin/python3', ['-c', [
    'import io, json, sys, openpyxl',
    // The download's file has no extension, which openpyxl refuses by name.
    'ws = openpyxl.load_workbook(io.BytesIO(open(sys.argv[1], "rb").read())).worksheets[0]',
    'rows = [["" if c.value is None else c.value for c in row] for row in ws.iter_rows()]',
    'kinds = sorted({c.data_type for row in ws.iter_rows() for c in row if c.value is not None})',
    'print(json.dumps({"rows": rows, "kinds": kinds}))',
  ].join('\n'), path]);
  assert.equal(read.status, 0, String(read.stderr));
  return JSON.parse(read.stdout);
}

for (const vp of VIEWPORTS) {
  test(`search, sort and export go to the server with the list's parameters (${vp.name} px)`, async () => {
    // Texts a spreadsheet would take for formulas.
    const formulaName = `Formula Co ${vp.name}`;
    await suite.api.createCustomer({ customerName: formulaName, version: '-2', description: '=1+1', solution: '@SUM(A1:A2)', reporter: '+86 21 5555' });
    await suite.withPage({ ...vp, path: '/customers' }, async (page) => {
      const names = async () => (vp.phone ? page.locator('.card-name').allTextContents() : (await tableRows(page)).map((r) => r[0]));
      const lastList = () => page.apiRequests.filter((u) => u.pathname === '/api/customers').at(-1).searchParams;

      // Every word must occur, in any field, in any letter case; the
      // server pages what it found.
      await page.getByRole('searchbox').fill('FILLER need 1');
      await eventually(async () => assert.deepEqual(await names(), ['Filler 12', 'Filler 11', 'Filler 10', 'Filler 01']));
      assert.deepEqual(Object.fromEntries(lastList()), { q: 'FILLER need 1', page: '1', pageSize: '10' });
      assert.equal(await pagerInfo(page), '第 1 / 1 页，共 4 条');
      assert.equal(new URL(page.url()).searchParams.get('q'), 'FILLER need 1', 'the address keeps the search');

      // The phone shows cards without column headers; the laptop sorts by them.
      if (!vp.phone) {
        await page.getByRole('button', { name: '客户名称' }).click();
        await eventually(async () => assert.deepEqual(await names(), ['Filler 01', 'Filler 10', 'Filler 11', 'Filler 12']));
        assert.equal(lastList().get('sort'), 'customerName');
        assert.equal(lastList().get('order'), 'asc');
        await page.getByRole('button', { name: '客户名称' }).click();
        await eventually(async () => assert.deepEqual(await names(), ['Filler 12', 'Filler 11', 'Filler 10', 'Filler 01']));
        assert.equal(lastList().get('order'), 'desc');
      }

      // The export holds what the search selects, in the list's order.
      await page.getByRole('searchbox').fill(formulaName);
      await eventually(async () => assert.deepEqual(await names(), [formulaName]));
      await page.getByRole('button', { name: '导出' }).click();
      const menu = page.getByRole('group', { name: '导出' });
      assert.deepEqual(await menu.getByRole('button').allTextContents(), ['Excel 工作簿（.xlsx）', 'CSV 文件（.csv）']);
      assert.match(await menu.textContent(), /以 =、\+、- 或 @ 开头的单元格，电子表格可能当作公式/);
      await snap(page, `export-menu-${vp.name}.png`, { fullPage: false });
      const [xlsx] = await Promise.all([page.waitForEvent('download'), menu.getByRole('button', { name: 'Excel 工作簿（.xlsx）' }).click()]);
      await eventually(async () => assert.match(await page.locator('#toast').textContent(), /^已导出 customers-\d{4}-\d{2}-\d{2}\.xlsx。/));
      const asked = page.apiRequests.find((u) => u.pathname === '/api/customers/export').searchParams;
      assert.equal(asked.get('format'), 'xlsx');
      for (const key of ['q', 'sort', 'order']) assert.equal(asked.get(key), lastList().get(key), `the export's ${key} is the list's`);
      // Every cell of the workbook is text, so no spreadsheet runs one.
      const book = readWorkbook(await xlsx.path());
      assert.deepEqual(book.kinds, ['s']);
      // The owner's column, the seven of contact details and tags and the deal's two follow, empty.
      assert.deepEqual(book.rows.slice(1), [[formulaName, '-2', '=1+1', '@SUM(A1:A2)', '', '', '', '+86 21 5555', '', '', ...Array(9).fill('')]]);

      // CSV keeps the cells as they are, as its note says.
      await page.getByRole('button', { name: '导出' }).click();
      const [csv] = await Promise.all([page.waitForEvent('download'), menu.getByRole('button', { name: 'CSV 文件（.csv）' }).click()]);
      assert.equal(csv.suggestedFilename().slice(-4), '.csv');
      const lines = readFileSync(await csv.path(), 'utf8').split('\r\n');
      assert.deepEqual(lines.slice(1), [`${formulaName},-2,=1+1,@SUM(A1:A2),,,,+86 21 5555,,,,,,,,,,,`, '']);
    });
  });
}

test('the server\'s error text reaches the user', () => suite.withPage({ path: '/' }, async (page) => {
  // A damaged data file makes the list fail on the server: the store's
  // failure is labelled, with the server's text after the label.
  writeFileSync(join(suite.server.dir, 'data', 'customers.json'), '{ not json');
  const reply = await suite.api.rawGet('/api/customers?page=1&pageSize=10');
  assert.equal(reply.status, 500);
  assert.equal(reply.headers.get('X-Error-Code'), 'storeFailed');
  const serverText = (await reply.text()).trim();
  assert.notEqual(serverText, '');
  const shown = (text) => `读取或保存数据时出错：${text}`;

  await page.getByRole('link', { name: '客户', exact: true }).click();
  await eventually(async () => assert.equal((await page.locator('main [role=alert] p').textContent()).trim(), shown(serverText)));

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
  await eventually(async () => assert.equal((await dialog(page).locator('[role=alert]').textContent()).trim(), shown(createText)));
  await page.keyboard.press('Escape');
  await page.getByRole('alertdialog').getByRole('button', { name: '放弃修改' }).click();
  await page.locator('dialog[open]').waitFor({ state: 'detached' });
}));
