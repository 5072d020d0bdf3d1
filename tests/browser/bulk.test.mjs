// Choosing rows of the customer list and acting on all of them at once:
// each action is one request, and its message offers an undo of the whole
// batch that leaves alone a customer changed since.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { useSuite } from './support/suite.mjs';
import { eventually, snap, tableRows } from './support/browser.mjs';

const suite = useSuite({
  seed: async (api) => {
    for (let i = 1; i <= 12; i += 1) {
      await api.createCustomer({ customerName: `Bulk ${String(i).padStart(2, '0')}`, statusProgress: 'Lead', type: 'Retail' });
    }
  },
});

const bar = (page) => page.getByRole('region', { name: '批量操作' });
const toast = (page) => page.locator('#toast');
const choose = (page, name) => page.getByRole('checkbox', { name: `选择：${name}` });
const stored = async (name) => (await suite.api.customers()).find((c) => c.customerName === name);
const bulkRequests = (page) => page.apiRequests.filter((u) => u.pathname.startsWith('/api/customers/bulk'));

// The bodies the page sent to the bulk route, in order.
function recordBodies(page) {
  const bodies = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/api/customers/bulk') bodies.push(JSON.parse(req.postData()));
  });
  return bodies;
}

test('changing a field of the chosen customers is one request, and its undo skips one changed since', () => suite.withPage({ path: '/customers' }, async (page) => {
  const bodies = recordBodies(page);
  await page.locator('table.data-table tbody tr').first().waitFor();
  assert.equal(await bar(page).count(), 0, 'no bar while nothing is chosen');
  for (const name of ['Bulk 12', 'Bulk 11', 'Bulk 10']) await choose(page, name).check();
  await eventually(async () => assert.match(await bar(page).textContent(), /已选 3 位客户/));
  // Choosing some of the page shows as neither all nor none.
  assert.equal(await page.getByRole('checkbox', { name: '选择本页全部客户' }).evaluate((el) => el.indeterminate), true);

  await bar(page).getByLabel('修改').selectOption('statusProgress');
  await bar(page).getByLabel('新的值').fill('Won');
  await snap(page, 'bulk-bar-zh-1280.png', { fullPage: false });
  await bar(page).getByRole('button', { name: '应用到所选客户' }).click();
  await eventually(async () => assert.match(await toast(page).textContent(), /^已修改 3 位客户的“进展状态”。/));
  assert.equal(bulkRequests(page).length, 1, 'one request for the three');
  assert.deepEqual(bodies[0].set, { statusProgress: 'Won' });
  assert.deepEqual([...bodies[0].ids].sort(), [(await stored('Bulk 10')).id, (await stored('Bulk 11')).id, (await stored('Bulk 12')).id].sort());
  for (const name of ['Bulk 10', 'Bulk 11', 'Bulk 12']) assert.equal((await stored(name)).statusProgress, 'Won', name);
  assert.equal((await stored('Bulk 09')).statusProgress, 'Lead');
  await eventually(async () => assert.equal((await tableRows(page)).find((r) => r[0] === 'Bulk 12').includes('Won'), true));
  assert.equal(await bar(page).count(), 0, 'the choice is cleared after the action');

  // A colleague changes one of them; the undo leaves that one as it is.
  await suite.api.call('PUT', `/api/customers/${(await stored('Bulk 11')).id}`, { statusProgress: 'Signed' });
  await toast(page).getByRole('button', { name: '撤销' }).click();
  await eventually(async () => assert.equal(await toast(page).textContent(), '已撤销：2 位客户已恢复原样；1 位在此之后又被修改过，保持不变。'));
  assert.match(bulkRequests(page).at(-1).pathname, /^\/api\/customers\/bulk\/[^/]+\/undo$/);
  assert.equal((await stored('Bulk 10')).statusProgress, 'Lead');
  assert.equal((await stored('Bulk 12')).statusProgress, 'Lead');
  assert.equal((await stored('Bulk 11')).statusProgress, 'Signed');
  await eventually(async () => assert.equal((await tableRows(page)).find((r) => r[0] === 'Bulk 12').includes('Lead'), true));
}));

test('the whole page is chosen at once, deleted in one request and brought back by the undo', () => suite.withPage({ path: '/customers' }, async (page) => {
  const bodies = recordBodies(page);
  await page.locator('table.data-table tbody tr').first().waitFor();
  const before = (await tableRows(page)).map((r) => r[0]);
  await page.getByRole('checkbox', { name: '选择本页全部客户' }).check();
  await eventually(async () => assert.match(await bar(page).textContent(), /已选 10 位客户/));
  await choose(page, before[0]).uncheck();
  await eventually(async () => assert.match(await bar(page).textContent(), /已选 9 位客户/));

  await bar(page).getByRole('button', { name: '删除所选' }).click();
  const dialog = page.locator('dialog[open]');
  assert.match(await dialog.textContent(), /确定删除所选的 9 位客户吗？他们的跟进会保留。/);
  await dialog.getByRole('button', { name: '删除' }).click();
  await eventually(async () => assert.match(await toast(page).textContent(), /^已删除 9 位客户。/));
  assert.equal(bodies.length, 1);
  assert.equal(bodies[0].delete, true);
  assert.equal(bodies[0].ids.length, 9);
  assert.equal('followUps' in bodies[0], false, 'a bulk delete leaves the follow-ups');
  assert.equal((await suite.api.customers()).length, 3);
  await eventually(async () => assert.equal((await tableRows(page)).length, 3));

  await toast(page).getByRole('button', { name: '撤销' }).click();
  await eventually(async () => assert.equal(await toast(page).textContent(), '已撤销，9 位客户已恢复原样。'));
  assert.equal((await suite.api.customers()).length, 12);
  await eventually(async () => assert.deepEqual((await tableRows(page)).map((r) => r[0]), before));
}));

test('the export of the chosen customers holds only them; a failed action changes nothing and says why', () => suite.withPage({ path: '/customers' }, async (page) => {
  await page.locator('table.data-table tbody tr').first().waitFor();
  await choose(page, 'Bulk 12').check();
  // The choice holds across pages.
  await page.getByRole('button', { name: '下一页' }).click();
  await choose(page, 'Bulk 01').check();
  await eventually(async () => assert.match(await bar(page).textContent(), /已选 2 位客户/));

  await bar(page).getByRole('button', { name: '导出所选' }).click();
  const [csv] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('group', { name: '导出所选' }).getByRole('button', { name: 'CSV 文件（.csv）' }).click(),
  ]);
  const lines = readFileSync(await csv.path(), 'utf8').trim().split(/\r?\n/).slice(1);
  assert.deepEqual(lines.map((line) => line.split(',')[0]).sort(), ['Bulk 01', 'Bulk 12']);
  const asked = page.apiRequests.find((u) => u.pathname === '/api/customers/export').searchParams;
  assert.equal(asked.get('ids').split(',').length, 2);

  // One of the two is deleted elsewhere: the change is refused as a whole.
  await suite.api.call('DELETE', `/api/customers/${(await stored('Bulk 01')).id}`);
  await bar(page).getByLabel('修改').selectOption('type');
  await bar(page).getByLabel('新的值').fill('Wholesale');
  await bar(page).getByRole('button', { name: '应用到所选客户' }).click();
  await eventually(async () => assert.equal(await toast(page).textContent(), '找不到这位客户，可能已被删除。'));
  assert.equal((await stored('Bulk 12')).type, 'Retail');
  assert.match(await bar(page).textContent(), /已选 2 位客户/, 'the choice stays for another try');
}));

test('the bulk bar in English', () => suite.withPage({ path: '/customers' }, async (page) => {
  await page.locator('#lang-switch').click();
  await page.locator('table.data-table tbody tr').first().waitFor();
  for (const name of ['Bulk 12', 'Bulk 10']) await page.getByRole('checkbox', { name: `Choose: ${name}` }).check();
  const region = page.getByRole('region', { name: 'Bulk actions' });
  await eventually(async () => assert.match(await region.textContent(), /2 customers chosen/));
  await region.getByLabel('Change').selectOption('owner');
  await snap(page, 'bulk-bar-en-1280.png', { fullPage: false });
}));
