// Follow-ups: the dialog with name suggestions and a local time sent with
// the browser's offset, the agenda by day, reminder states and the export. The browser runs in Asia/Shanghai (UTC+08:00, no DST).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { useSuite } from './support/suite.mjs';
import { eventually, tableRows } from './support/browser.mjs';
import { FIELDS } from '../../frontend/js/fields.js';


const ZONE = { timezoneId: 'Asia/Shanghai' };

const suite = useSuite({
  seed: async (api) => {
    await api.createCustomer({ customerName: 'Shanghai Motors' });
    await api.createCustomer({ customerName: 'Suzhou Textiles' });
  },
});

const dialog = (page) => page.locator('dialog[open]');

// The calendar date in Shanghai `days` from today, at noon, as RFC 3339.
function shanghaiNoon(days) {
  const shanghai = new Date(Date.now() + 8 * 3600 * 1000 + days * 86400 * 1000);
  return `${shanghai.toISOString().slice(0, 10)}T12:00:00+08:00`;
}

test('a follow-up created in the dialog is sent with the browser\'s offset', () => suite.withPage({ ...ZONE, path: '/followups' }, async (page) => {
  await page.getByRole('button', { name: '新建跟进' }).click();
  const name = dialog(page).locator('[name=customerName]');
  // The customer field lists the stored customers that match what is typed.
  await name.fill('s');
  await eventually(async () => assert.deepEqual(
    (await dialog(page).getByRole('listbox').locator('.picker-name').allTextContents()).sort(),
    ['Shanghai Motors', 'Suzhou Textiles']));
  assert.match(await dialog(page).textContent(), /Asia\/Shanghai, UTC\+08:00/);

  await name.fill('Shanghai Motors');
  await dialog(page).locator('[name=dealStatus]').fill('意向');
  await dialog(page).locator('[name=customerLevel]').fill('A');
  await dialog(page).locator('[name=industry]').fill('汽车');
  await dialog(page).locator('[name=followUpTime]').fill('2030-01-02T09:30');
  await dialog(page).getByRole('button', { name: '保存' }).click();
  await dialog(page).waitFor({ state: 'detached' });

  const [stored] = await suite.api.followUps();
  assert.equal(stored.followUpTime, '2030-01-02T09:30:00+08:00');
  assert.equal(stored.notificationSent, false);
  assert.deepEqual([stored.customerName, stored.dealStatus, stored.customerLevel, stored.industry], ['Shanghai Motors', '意向', 'A', '汽车']);
  assert.equal(stored.owner, 'admin', 'a new follow-up is the user\'s own');
  await eventually(async () => assert.deepEqual((await tableRows(page))[0].slice(0, 7),
    ['Shanghai Motors', '意向', 'A', '汽车', 'admin', '2030-01-02 09:30', '等待中']));

  // Editing starts from the stored time in local terms.
  await page.getByRole('button', { name: '编辑: Shanghai Motors' }).click();
  assert.equal(await dialog(page).locator('[name=followUpTime]').inputValue(), '2030-01-02T09:30');
  await dialog(page).locator('[name=followUpTime]').fill('2030-01-03T18:05');
  await dialog(page).getByRole('button', { name: '保存' }).click();
  await dialog(page).waitFor({ state: 'detached' });
  assert.equal((await suite.api.followUps())[0].followUpTime, '2030-01-03T18:05:00+08:00');
  await eventually(async () => assert.equal((await tableRows(page))[0][5], '2030-01-03 18:05'));

  // An edit that leaves the time alone does not send it: the stored text
  // (another offset, nanoseconds) stays as it was.
  const exact = '2031-05-06T07:08:09.123456789Z';
  await suite.api.createFollowUp({ customerName: 'Exact Time Co', followUpTime: exact });
  await page.reload();
  await page.getByRole('button', { name: '编辑: Exact Time Co' }).click();
  assert.equal(await dialog(page).locator('[name=followUpTime]').inputValue(), '2031-05-06T15:08');
  await dialog(page).locator('[name=industry]').fill('纺织');
  await dialog(page).getByRole('button', { name: '保存' }).click();
  await dialog(page).waitFor({ state: 'detached' });
  const exactAfter = (await suite.api.followUps()).find((f) => f.customerName === 'Exact Time Co');
  assert.equal(exactAfter.industry, '纺织');
  assert.equal(exactAfter.followUpTime, exact);
  await suite.api.call('DELETE', `/api/followups/${exactAfter.id}`);
}));

test('the agenda groups by day and shows each state; only passed follow-ups offer "later"', async () => {
  await suite.api.createFollowUp({ customerName: 'Overdue Co', followUpTime: shanghaiNoon(-2) });
  await suite.api.createFollowUp({ customerName: 'Today Co', followUpTime: shanghaiNoon(0) });
  await suite.api.createFollowUp({ customerName: 'Later Co', followUpTime: shanghaiNoon(3) });
  const overdue = (await suite.api.followUps()).find((f) => f.customerName === 'Overdue Co');
  await suite.api.updateFollowUp(overdue.id, { notificationSent: true });

  await suite.withPage({ ...ZONE, path: '/followups' }, async (page) => {
    await page.getByRole('button', { name: '日程' }).click();
    const names = (group) => page.locator(`.agenda-${group} .agenda-name`).allTextContents();
    await eventually(async () => assert.deepEqual(await names('overdue'), ['Overdue Co']));
    assert.deepEqual(await names('today'), ['Today Co']);
    assert.deepEqual(await names('upcoming'), ['Later Co', 'Shanghai Motors']);
    const upcomingDays = await page.locator('.agenda-upcoming h3').count();
    assert.equal(upcomingDays, 2, 'one heading per day');

    const item = page.locator('.agenda-item', { hasText: 'Overdue Co' });
    assert.equal(await item.locator('.badge').textContent(), '已到期 · 已提醒');
    assert.equal(await page.locator('.agenda-item', { hasText: 'Later Co' }).locator('.badge').textContent(), '等待中');
    assert.equal(await page.getByRole('button', { name: '稍后提醒: Later Co' }).count(), 0, 'a coming follow-up has nothing to snooze');
    assert.equal(await page.getByRole('button', { name: '再次提醒: Overdue Co' }).count(), 0, 'the old "remind again" is gone');
    await item.getByRole('button', { name: '稍后提醒: Overdue Co' }).waitFor();

    // The table shows the same states, overdue first.
    await page.getByRole('button', { name: '列表' }).click();
    await eventually(async () => {
      const rows = await tableRows(page);
      assert.deepEqual(rows.map((r) => r[0]).slice(0, 3), ['Overdue Co', 'Today Co', 'Later Co']);
      assert.equal(rows[0][6], '已到期 · 已提醒');
      assert.equal(rows[2][6], '等待中');
    });
  });
  for (const name of ['Overdue Co', 'Today Co', 'Later Co']) {
    const f = (await suite.api.followUps()).find((x) => x.customerName === name);
    await suite.api.call('DELETE', `/api/followups/${f.id}`);
  }
});

test('the follow-up export is the server\'s CSV of what the search and the time filter select', () => suite.withPage({ ...ZONE, path: '/followups?from=2030-01-01&to=2030-12-31' }, async (page) => {
  await suite.api.createFollowUp({ customerName: 'Shanghai Later', followUpTime: '2031-01-05T10:00:00+08:00' });
  await page.getByRole('searchbox').fill('shanghai');
  // The search goes out after the typing pause; the rows may already match before it.
  await eventually(() => assert.ok(page.apiRequests.some((u) => u.pathname === '/api/followups' && u.searchParams.get('q') === 'shanghai')));
  await eventually(async () => assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['Shanghai Motors']));
  const dayBefore = shanghaiNoon(0).slice(0, 10);
  await page.getByRole('button', { name: '导出' }).click();
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'CSV 文件（.csv）' }).click(),
  ]);
  // Named by the date in the browser's zone, whatever the server's.
  const dayAfter = shanghaiNoon(0).slice(0, 10);
  assert.ok([`followups-${dayBefore}.csv`, `followups-${dayAfter}.csv`].includes(download.suggestedFilename()),
    download.suggestedFilename());
  // The request carries the list's parameters: the search, the sort, the
  // days as instants in the browser's zone and the open ones only, and the
  // browser's zone for the times and the file's date.
  const asked = page.apiRequests.find((u) => u.pathname === '/api/followups/export').searchParams;
  assert.deepEqual(Object.fromEntries(asked), {
    q: 'shanghai', sort: 'followUpTime', order: 'asc', format: 'csv',
    from: '2030-01-01T00:00:00+08:00', to: '2031-01-01T00:00:00+08:00', done: 'false', tz: '+08:00',
  });
  const text = readFileSync(await download.path(), 'utf8');
  assert.ok(text.startsWith('\uFEFF'));
  const lines = text.slice(1).split('\r\n');
  // Every field but the identifier, under its name in both languages; an
  // open follow-up leaves its completion time and outcome empty, and one
  // made without a kind or notes those too.
  const header = lines[0].split(',');
  const title = (f) => `${f.zh}/${f.en}`;
  assert.deepEqual([...header].sort(), FIELDS.followup.filter((f) => f.key !== 'id').map(title).sort());
  const keyOf = new Map(FIELDS.followup.map((f) => [title(f), f.key]));
  const { createdAt, ...row } = Object.fromEntries(lines[1].split(',').map((cell, i) => [keyOf.get(header[i]), cell]));
  // The form linked it to the one customer of its name.
  const customerId = (await suite.api.customers()).find((c) => c.customerName === 'Shanghai Motors').id;
  assert.deepEqual(row, {
    customerName: 'Shanghai Motors', dealStatus: '意向', customerLevel: 'A', industry: '汽车',
    followUpTime: '2030-01-03T18:05:00+08:00', notificationSent: 'false', completedAt: '', outcome: '', owner: 'admin',
    customerId, kind: '', notes: '',
  });
  assert.match(createdAt, /^\d{4}-\d{2}-\d{2}T[\d:.]+(Z|[+-]\d{2}:\d{2})$/);
  assert.deepEqual(lines.slice(2), ['']);
}));
