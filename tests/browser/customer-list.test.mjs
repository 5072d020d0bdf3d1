// The customer list on laptop and wide screens: each customer's next
// follow-up (overdue ones whose card was posted included) and last contact,
// a table that fits the window with the name kept in view, the columns the
// user chose, and the page kept in the address.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, tableRows } from './support/browser.mjs';

const daysFromNow = (d) => new Date(Date.now() + d * 86400e3).toISOString().replace(/\.\d+Z$/, 'Z');
const OVERDUE = daysFromNow(-2);
const LATER = daysFromNow(5);
const DONE_AT = daysFromNow(-10);

const suite = useSuite({
  seed: async (api) => {
    for (let i = 1; i <= 12; i += 1) {
      await api.createCustomer({
        customerName: `Filler ${String(i).padStart(2, '0')}`, intendedProduct: 'CRM Enterprise Edition', version: '3.2',
        description: 'A long description of what the customer needs. '.repeat(3), solution: 'Standard setup', type: 'New',
        module: 'Quotation approval', statusProgress: 'Negotiating', reporter: 'Li Lei', owner: 'admin',
      });
    }
    await api.createCustomer({ customerName: 'Nothing Yet', statusProgress: 'Lead' });
    await api.createCustomer({ customerName: 'Overdue Only', statusProgress: 'Lead' });
    const overdue = await api.createFollowUp({ customerName: 'Overdue Only', followUpTime: OVERDUE });
    await api.updateFollowUp(overdue.id, { notificationSent: true });
    await api.createCustomer({ customerName: 'Met Before', statusProgress: 'Won' });
    const met = await api.createFollowUp({ customerName: 'Met Before', followUpTime: daysFromNow(-11) });
    await api.updateFollowUp(met.id, { completedAt: DONE_AT, outcome: 'demo given' });
    await api.createFollowUp({ customerName: 'Met Before', followUpTime: LATER });
    // Same words in another customer's name: only the exact name counts.
    await api.createFollowUp({ customerName: 'Met Before Ltd', followUpTime: daysFromNow(1) });
    // Two customers of one name: a follow-up linked to one is not the other's.
    await api.createCustomer({ customerName: 'Twin Trading', statusProgress: 'Twin A' });
    const twinB = await api.createCustomer({ customerName: 'Twin Trading', statusProgress: 'Twin B' });
    await api.createFollowUp({ customerName: 'Twin Trading', customerId: twinB.id, followUpTime: LATER });
    // Enough follow-ups for a second page of their list.
    for (let i = 1; i <= 8; i += 1) await api.createFollowUp({ customerName: 'Filler 01', followUpTime: daysFromNow(20 + i) });
  },
});

const formatted = (page, iso) => page.evaluate(async (text) => {
  const { parseTime, formatDateTime } = await import('/static/js/time.js');
  return formatDateTime(parseTime(text));
}, iso);

for (const vp of VIEWPORTS) {
  test(`a customer whose only follow-up is overdue shows it as the next one (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/customers' }, async (page) => {
    const overdue = await formatted(page, OVERDUE);
    const later = await formatted(page, LATER);
    if (vp.phone) {
      const card = (name) => page.locator('.card', { has: page.locator('.card-name', { hasText: name }) }).locator('.card-next');
      await eventually(async () => assert.equal(await card('Overdue Only').textContent(), `下次跟进：${overdue}`));
      assert.match(await card('Overdue Only').getAttribute('class'), /state-announced/);
      await eventually(async () => assert.equal(await card('Met Before').textContent(), `下次跟进：${later}`));
      await eventually(async () => assert.equal(await card('Nothing Yet').textContent(), '没有待办跟进'));
      return;
    }
    const headers = await page.locator('table.data-table thead th').allTextContents();
    const next = headers.indexOf('下次跟进');
    const last = headers.indexOf('最近联系');
    assert.ok(next > 0 && last > 0, `both columns are shown: ${headers}`);
    // They are worked out per customer, so their headers do not sort.
    assert.equal(await page.locator('table.data-table thead th').nth(next).locator('button').count(), 0);
    const row = async (name) => (await tableRows(page)).find((cells) => cells[0] === name);
    await eventually(async () => assert.deepEqual([(await row('Overdue Only'))[next], (await row('Overdue Only'))[last]], [overdue, '']));
    await eventually(async () => assert.deepEqual([(await row('Met Before'))[next], (await row('Met Before'))[last]], [later, await formatted(page, DONE_AT)]));
    await eventually(async () => assert.deepEqual([(await row('Nothing Yet'))[next], (await row('Nothing Yet'))[last]], ['没有待办跟进', '']));
    const status = headers.findIndex((text) => text.startsWith('进展状态'));
    const twin = async (which) => (await tableRows(page)).find((cells) => cells[0] === 'Twin Trading' && cells[status] === which);
    await eventually(async () => assert.equal((await twin('Twin B'))[next], later));
    await eventually(async () => assert.equal((await twin('Twin A'))[next], '没有待办跟进'));
  }));
}

// How the table sits in its box: whether it scrolls sideways, and where
// the actions and the name are on screen.
const layout = (page) => page.evaluate(() => {
  const wrap = document.querySelector('.table-wrap');
  const actions = document.querySelector('tbody td.cell-actions').getBoundingClientRect();
  const name = document.querySelector('tbody td.cell-title').getBoundingClientRect();
  return {
    overflow: wrap.scrollWidth - wrap.clientWidth,
    wrapWidth: wrap.getBoundingClientRect().width,
    wrapLeft: wrap.getBoundingClientRect().left,
    actionsRight: actions.right,
    nameLeft: name.left,
  };
});

test('the table fits the window at 1280 to 1920 px; chosen columns are kept and the name stays in view', () => suite.withPage({ path: '/customers' }, async (page) => {
  for (const lang of ['zh', 'en']) {
    if (lang === 'en') await page.locator('#lang-switch').click();
    for (const width of [1280, 1440, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      await page.locator('tbody td.cell-actions').first().waitFor();
      // The follow-up columns are filled in after the table shows.
      await eventually(async () => assert.equal(await page.locator('tbody td.cell-next .followup-slot:empty').count(), 0));
      const box = await layout(page);
      assert.ok(box.overflow <= 1, `no sideways scroll at ${width} px in ${lang} (${box.overflow} px more)`);
      assert.ok(box.actionsRight <= width, `the actions are on screen at ${width} px in ${lang}`);
      assert.ok(box.wrapWidth > width - 80, `the table uses the window's width at ${width} px (${box.wrapWidth} px)`);
    }
  }
  await page.locator('#lang-switch').click();

  await page.setViewportSize({ width: 1280, height: 900 });
  await page.getByRole('button', { name: '显示列' }).click();
  for (const column of ['需求描述', '解决方案', '报告人', '创建时间']) await page.getByRole('checkbox', { name: column }).check();
  await page.getByRole('checkbox', { name: '版本' }).uncheck();
  await eventually(async () => assert.ok((await page.locator('thead th').allTextContents()).some((h) => h.startsWith('需求描述'))));
  const wide = await layout(page);
  assert.ok(wide.overflow > 100, `every column makes the table scroll (${wide.overflow} px more)`);
  await page.locator('.table-wrap').evaluate((el) => { el.scrollLeft = el.scrollWidth; });
  const scrolled = await layout(page);
  assert.ok(Math.abs(scrolled.nameLeft - scrolled.wrapLeft) <= 2, `the name stays at the left edge (${scrolled.nameLeft} vs ${scrolled.wrapLeft})`);

  // The choice outlives a reload.
  await page.reload();
  await page.locator('tbody td.cell-actions').first().waitFor();
  const headers = await page.locator('thead th').allTextContents();
  for (const column of ['需求描述', '解决方案', '报告人', '创建时间']) assert.ok(headers.some((h) => h.startsWith(column)), `${column} kept`);
  assert.ok(!headers.some((h) => h.startsWith('版本')), 'the hidden column stays hidden');
}));

test('the page number is kept in the address through a reload and the back button', () => suite.withPage({ path: '/customers' }, async (page) => {
  const info = () => page.locator('.pager-info').textContent();
  await eventually(async () => assert.equal(await info(), '第 1 / 2 页，共 17 条'));
  await page.getByRole('button', { name: '下一页' }).click();
  await eventually(async () => assert.equal(new URL(page.url()).searchParams.get('page'), '2'));
  const second = (await tableRows(page)).map((r) => r[0]);
  await page.reload();
  await eventually(async () => assert.equal(await info(), '第 2 / 2 页，共 17 条'));
  assert.deepEqual((await tableRows(page)).map((r) => r[0]), second);
  await page.getByRole('link', { name: second[0], exact: true }).click();
  await page.waitForURL((url) => url.pathname.startsWith('/customers/'));
  await page.goBack();
  await eventually(async () => assert.equal(await info(), '第 2 / 2 页，共 17 条'));

  // The follow-up list's table does the same.
  await page.goto('/followups?done=all');
  await eventually(async () => assert.equal(await info(), '第 1 / 2 页，共 13 条'));
  await page.getByRole('button', { name: '下一页' }).click();
  await eventually(async () => assert.equal(new URL(page.url()).searchParams.get('page'), '2'));
  await page.reload();
  await eventually(async () => assert.equal(await info(), '第 2 / 2 页，共 13 条'));
  assert.equal(new URL(page.url()).searchParams.get('done'), 'all');
}));
