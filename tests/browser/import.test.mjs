// The import page (file picker, drop, progress, counts, errors, template)
// and the customer exports (.xlsx and CSV), which must import again.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { useSuite } from './support/suite.mjs';
import { eventually } from './support/browser.mjs';


const suite = useSuite({
  seed: async (api) => {
    await api.createCustomer({ customerName: 'Stored Ltd', description: 'existing need' });
  },
});

const IMPORT_HEADER_ZH = ['客户名称', '版本', '需求描述', '解决方案', '类型', '模块', '进展状态', '报告人', '意向产品'];

const csvFile = (name, text) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(text, 'utf8') });
const resultText = (page) => page.locator('.import-result').textContent();

test('a small CSV imports and the page shows the counts', () => suite.withPage({ path: '/import' }, async (page) => {
  const csv = [
    'name,version,description,solution,type,module,status,reporter,product',
    'Acme,1.0,"needs, a quote ""x""\nand a second line",sol,direct,billing,open,Ann,CRM Pro',
    'Beta,2.0,beta need,,,,,,',
    'Again,3.0,existing need,,,,,,',
  ].join('\r\n');
  await page.locator('#import-file').setInputFiles(csvFile('customers.csv', csv));
  assert.match(await page.locator('.import-chosen').textContent(), /customers\.csv/);
  await page.getByRole('button', { name: '上传并导入' }).click();
  await eventually(async () => assert.equal((await resultText(page)).trim(), '已导入 2 条，跳过 1 条重复'));
  assert.equal(await page.locator('progress').isVisible(), false, 'the progress bar goes away');

  const acme = (await suite.api.customers()).find((c) => c.customerName === 'Acme');
  assert.equal(acme.description, 'needs, a quote "x"\nand a second line');
  assert.equal(acme.version, '1.0');
  assert.equal(acme.intendedProduct, 'CRM Pro');

  // The same file again: every row is a duplicate now.
  await page.getByRole('button', { name: '上传并导入' }).click();
  await eventually(async () => assert.equal((await resultText(page)).trim(), '已导入 0 条，跳过 3 条重复'));
}));

test('a workbook uploads through the same page', async () => {
  // Debian's python3-openpyxl (installed with the test dependencies) writes the workbook.
  const made = spawnSync('/usr/bin/python3', ['-c', [
    'import io, sys, openpyxl',
    'wb = openpyxl.Workbook(); ws = wb.active',
    'ws.append(["name", "version", "description"])',
    'ws.append(["Workbook Co", "4.0", "workbook need"])',
    'buf = io.BytesIO(); wb.save(buf); sys.stdout.buffer.write(buf.getvalue())',
  ].join('\n')]);
  assert.equal(made.status, 0, String(made.stderr));
  await suite.withPage({ path: '/import' }, async (page) => {
    await page.locator('#import-file').setInputFiles({
      name: 'Customers.XLSX',
      mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
      buffer: made.stdout,
    });
    await page.getByRole('button', { name: '上传并导入' }).click();
    await eventually(async () => assert.equal((await resultText(page)).trim(), '已导入 1 条，跳过 0 条重复'));
    const stored = (await suite.api.customers()).find((c) => c.customerName === 'Workbook Co');
    assert.equal(stored.version, '4.0');
    assert.equal(stored.description, 'workbook need');
  });
});

test('a file the server refuses shows its error text; other file types are refused at once', () => suite.withPage({ path: '/import' }, async (page) => {
  const before = (await suite.api.customers()).length;
  // The preview finds it before anything is sent to be imported, and says where.
  // (A row longer than the header: the page sets shorter ones aside.)
  await page.locator('#import-file').setInputFiles(csvFile('broken.csv', 'a,b,c\n1,2,3,4\n'));
  await eventually(async () => assert.equal((await page.locator('.import-result [role=alert]').textContent()).trim(), '无法解析 CSV 文件：每一行的列数必须与第一行相同，引号必须成对。没有导入任何客户。'));
  assert.equal((await page.locator('.import-problem').textContent()).trim(), '第 2 行（第 2 条记录）有 4 列，而表头有 3 列。');
  assert.equal(await page.getByRole('button', { name: '上传并导入' }).isDisabled(), true);
  assert.equal((await suite.api.customers()).length, before);

  // Dropping a file anywhere on the page chooses it.
  const drop = async (name, text) => {
    const transfer = await page.evaluateHandle(([n, t]) => {
      const dt = new DataTransfer();
      dt.items.add(new File([t], n, { type: 'text/plain' }));
      return dt;
    }, [name, text]);
    await page.locator('main').dispatchEvent('dragover', { dataTransfer: transfer });
    await page.locator('main').dispatchEvent('drop', { dataTransfer: transfer });
  };
  await drop('notes.txt', 'hello');
  assert.equal((await page.locator('.import-result [role=alert]').textContent()).trim(), '只能导入 .xlsx 或 .csv 文件。');
  assert.equal(await page.getByRole('button', { name: '上传并导入' }).isDisabled(), true);

  await drop('dropped.csv', 'h1,h2,h3\nDropped Co,9.9,dropped need\n');
  assert.match(await page.locator('.import-chosen').textContent(), /dropped\.csv/);
  await page.getByRole('button', { name: '上传并导入' }).click();
  await eventually(async () => assert.equal((await resultText(page)).trim(), '已导入 1 条，跳过 0 条重复'));
  assert.ok((await suite.api.customers()).some((c) => c.customerName === 'Dropped Co' && c.description === 'dropped need'));
}));

test('a slow upload shows its progress, then a busy state until the server answers', () => suite.withPage({ path: '/import' }, async (page) => {
  const rows = ['name,version,description'];
  // About 200 KB in few rows: slow to send at the throttled rate, quick to store.
  for (let i = 0; i < 50; i += 1) rows.push(`Bulk ${i},1,bulk need number ${i} ${'x'.repeat(4000)}`);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: 100 * 1024,
  });
  // Record what the page shows while the request is under way.
  await page.evaluate(() => {
    window.seen = new Set();
    const watch = () => {
      const bar = document.querySelector('progress');
      if (bar && !bar.hidden) {
        window.seen.add(bar.hasAttribute('value') ? `bar ${bar.value > 0 && bar.value < 100 ? 'partial' : bar.value}` : 'bar busy');
      }
      if (document.querySelector('section[aria-busy=true]')) window.seen.add('section busy');
      requestAnimationFrame(watch);
    };
    watch();
  });
  await page.locator('#import-file').setInputFiles(csvFile('bulk.csv', rows.join('\n')));
  await page.getByRole('button', { name: '上传并导入' }).click();
  await eventually(async () => assert.equal((await resultText(page)).trim(), '已导入 50 条，跳过 0 条重复'), 30000);
  const seen = await page.evaluate(() => [...window.seen]);
  assert.ok(seen.includes('bar partial'), `a partly filled bar was shown: ${seen}`);
  assert.ok(seen.includes('section busy'), `the page was marked busy: ${seen}`);
}));

test('the template and the export carry the import\'s column order, and an export imports again', () => suite.withPage({ path: '/import' }, async (page) => {
  const [templateDownload] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: '下载导入模板（CSV）' }).click(),
  ]);
  const template = readFileSync(await templateDownload.path(), 'utf8');
  assert.ok(template.startsWith('\uFEFF'), 'the template starts with a byte-order mark');
  const templateHeader = template.slice(1).split(/\r?\n/)[0].split(',');
  // The import's nine columns, the owner's (which it skips), the contact details, the tags and the deal.
  assert.equal(templateHeader.length, 19);
  IMPORT_HEADER_ZH.forEach((label, i) => assert.ok(templateHeader[i].startsWith(label), `${templateHeader[i]} is ${label}`));

  await suite.api.createCustomer({
    customerName: 'Export Co', intendedProduct: 'Suite', version: '7', description: 'export, "quoted"\nneed',
    solution: 'S', type: 'T', module: 'M', statusProgress: 'P', reporter: 'R',
  });
  await suite.api.createCustomer({ customerName: 'Export Two', description: 'second export need' });

  await page.getByRole('link', { name: '客户', exact: true }).click();
  await page.getByRole('searchbox').fill('export');
  await eventually(async () => assert.equal(await page.locator('.pager-info').textContent(), '第 1 / 1 页，共 2 条'));
  const saveDir = mkdtempSync(join(tmpdir(), 'crm-export-'));
  const exported = {};
  for (const [format, label] of [['xlsx', 'Excel 工作簿（.xlsx）'], ['csv', 'CSV 文件（.csv）']]) {
    await page.getByRole('button', { name: '导出' }).click();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: label }).click()]);
    assert.match(download.suggestedFilename(), new RegExp(`^customers-\\d{4}-\\d{2}-\\d{2}\\.${format}$`));
    exported[format] = join(saveDir, download.suggestedFilename());
    await download.saveAs(exported[format]);
  }
  const bytes = readFileSync(exported.csv);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'UTF-8 byte-order mark');
  const text = bytes.toString('utf8').slice(1);
  const header = text.split('\r\n')[0].split(',');
  IMPORT_HEADER_ZH.forEach((label, i) => assert.ok(header[i].startsWith(label), `${header[i]} is ${label}`));
  assert.deepEqual(text.split('\r\n').slice(1).join('\r\n'), [
    // The owner, the contact details, the tags and the deal follow the import's first columns (these have none).
    'Export Two,,second export need,,,,,,,,,,,,,,,,',
    'Export Co,7,"export, ""quoted""\nneed",S,T,M,P,R,Suite,,,,,,,,,,',
    '',
  ].join('\r\n'));

  // Importing either export again finds every row already there.
  for (const format of ['xlsx', 'csv']) {
    await page.getByRole('link', { name: '导入', exact: true }).click();
    await page.locator('#import-file').setInputFiles(exported[format]);
    await page.getByRole('button', { name: '上传并导入' }).click();
    await eventually(async () => assert.equal((await resultText(page)).trim(), '已导入 0 条，跳过 2 条重复'));
  }
  rmSync(saveDir, { recursive: true, force: true });
}));
