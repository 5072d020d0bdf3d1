// Follow-ups that get done: "done" with an optional outcome note from the
// table, the agenda and a customer's page; done follow-ups leave the open
// lists, the done choice shows them with their outcome, and reopening
// brings them back. Each flow runs on a laptop and on a phone; the browser
// runs in Asia/Shanghai (UTC+08:00). The server has no webhook, so the
// follow-ups page says that reminders are not being sent.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap, tableRows } from './support/browser.mjs';

const ZONE = { timezoneId: 'Asia/Shanghai' };
const suite = useSuite();

const dialog = (page) => page.locator('dialog[open][data-form]');
const hoursFromNow = (h) => new Date(Date.now() + h * 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');
const toast = (page) => page.locator('#toast');

async function followUp(name, fields = {}) {
  await suite.api.createFollowUp({ customerName: name, dealStatus: '意向', followUpTime: hoursFromNow(-2), ...fields });
  return (await suite.api.followUps()).find((f) => f.customerName === name).id;
}
const stored = async (id) => (await suite.api.followUps()).find((f) => f.id === id);

// Marks the follow-up named `name` done through its button and the dialog.
async function markDone(page, scope, name, note) {
  await scope.getByRole('button', { name: `完成: ${name}` }).click();
  if (note !== undefined) await dialog(page).locator('[name=outcome]').fill(note);
  await dialog(page).getByRole('button', { name: '完成', exact: true }).click();
  await dialog(page).waitFor({ state: 'detached' });
  await eventually(async () => assert.equal((await toast(page).textContent()).trim(), '跟进已完成，不会再提醒。'));
}

const names = async (page) => (await tableRows(page)).map((r) => r[0]);

for (const vp of VIEWPORTS) {
  test(`done with a note leaves the table, shows under "done" with its outcome, and reopens (${vp.name} px)`, async () => {
    const name = `Done Co ${vp.name}`;
    const other = `Open Co ${vp.name}`;
    const id = await followUp(name);
    await followUp(other, { followUpTime: hoursFromNow(-1) });
    await suite.withPage({ ...vp, ...ZONE, path: '/followups' }, async (page) => {
      await eventually(async () => assert.ok((await names(page)).includes(name)));
      await markDone(page, page, name, '已签约，下月交付');
      const done = await stored(id);
      assert.match(done.completedAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+08:00$/, 'the time of the click, in the browser zone');
      assert.equal(done.outcome, '已签约，下月交付');
      await eventually(async () => {
        const shown = await names(page);
        assert.ok(!shown.includes(name), 'gone from the open list');
        assert.ok(shown.includes(other), 'the others stay');
      });

      // Only done ones (other tests leave theirs), this one among them.
      const onlyDone = async () => {
        const shown = await names(page);
        assert.ok(shown.includes(name) && !shown.includes(other), shown.join());
        const badges = await page.locator('table.data-table tbody tr .badge').allTextContents();
        assert.deepEqual([...new Set(badges)], ['已完成']);
      };
      await page.getByRole('button', { name: '已完成', exact: true }).click();
      await eventually(onlyDone);
      assert.match(page.url(), /[?&]done=true/, 'the choice is in the address');
      const row = page.locator('table.data-table tbody tr', { hasText: name });
      assert.equal(await row.locator('.badge').textContent(), '已完成');
      assert.match(await row.locator('.outcome').textContent(), /^完成于 \d{4}-\d{2}-\d{2} \d{2}:\d{2} · 已签约，下月交付$/);
      assert.equal(await row.getByRole('button', { name: `稍后提醒: ${name}` }).count(), 0, 'nothing to snooze');
      await snap(page, `done-table-${vp.name}.png`);

      // The note of a done one can be put right in its edit dialog.
      await row.getByRole('button', { name: `编辑: ${name}` }).click();
      await dialog(page).locator('[name=outcome]').fill('已签约，下月初交付');
      await dialog(page).getByRole('button', { name: '保存' }).click();
      await dialog(page).waitFor({ state: 'detached' });
      await eventually(async () => assert.match(await row.locator('.outcome').textContent(), /· 已签约，下月初交付$/));
      assert.equal((await stored(id)).outcome, '已签约，下月初交付');
      assert.equal((await stored(id)).completedAt, done.completedAt, 'still done, at the same time');

      // The address keeps the choice across a reload.
      await page.reload();
      await eventually(onlyDone);

      await row.getByRole('button', { name: `重新打开: ${name}` }).click();
      await eventually(async () => assert.equal((await toast(page).textContent()).trim(), '跟进已重新打开。'));
      const reopened = await stored(id);
      assert.equal(reopened.completedAt, undefined);
      assert.equal(reopened.outcome, '已签约，下月初交付', 'the note stays for the record');
      await eventually(async () => assert.ok(!(await names(page)).includes(name)));
      await page.getByRole('button', { name: '未完成' }).click();
      await eventually(async () => assert.ok((await names(page)).includes(name)));
      assert.equal(await page.locator('table.data-table tbody tr', { hasText: name }).locator('.badge').textContent(), '已到期');
      await snap(page, `reopened-table-${vp.name}.png`);
    });
  });

  test(`done from the agenda and from a customer's page (${vp.name} px)`, async () => {
    const name = `Agenda Done ${vp.name}`;
    const id = await followUp(name);
    await suite.withPage({ ...vp, ...ZONE, path: '/followups' }, async (page) => {
      await page.getByRole('button', { name: '日程' }).click();
      const item = page.locator('.agenda-item', { hasText: name });
      await item.waitFor();
      // No note: the dialog may be sent as it is.
      await markDone(page, item, name);
      await item.waitFor({ state: 'detached' });
      const done = await stored(id);
      assert.ok(done.completedAt);
      assert.equal(done.outcome, undefined, 'an empty note is no note');

      await page.getByRole('button', { name: '全部' }).click();
      await eventually(async () => assert.equal(await item.locator('.badge').textContent(), '已完成'));
      await snap(page, `done-agenda-${vp.name}.png`);
      await page.getByRole('button', { name: '列表' }).click();
    });

    const customer = `Page Co ${vp.name}`;
    await suite.api.createCustomer({ customerName: customer });
    const customerId = (await suite.api.customers()).find((c) => c.customerName === customer).id;
    const pageFollowUp = await followUp(customer);
    await suite.withPage({ ...vp, ...ZONE, path: `/customers/${customerId}` }, async (page) => {
      const entry = page.locator('.customer-followup');
      await entry.waitFor();
      await entry.getByRole('button', { name: /^完成: / }).click();
      await dialog(page).locator('[name=outcome]').fill('客户暂缓');
      await dialog(page).getByRole('button', { name: '完成', exact: true }).click();
      await eventually(async () => {
        assert.equal(await entry.locator('.badge').textContent(), '已完成');
        assert.match(await entry.locator('.outcome').textContent(), /客户暂缓$/);
      });
      assert.equal((await stored(pageFollowUp)).outcome, '客户暂缓');
      await snap(page, `done-customer-${vp.name}.png`);
      await entry.getByRole('button', { name: /^重新打开: / }).click();
      await eventually(async () => assert.equal(await entry.locator('.badge').textContent(), '已到期'));
      assert.equal((await stored(pageFollowUp)).completedAt, undefined);
    });
  });
}

test('without a webhook the follow-ups page and the overview say reminders are not sent, in both languages', async () => {
  await suite.withPage({ ...ZONE, path: '/followups' }, async (page) => {
    const line = page.locator('.reminder-health');
    await eventually(async () => assert.match(await line.textContent(), /^! 提醒未发送：未配置 webhook · \d+ 条已到期待提醒$/));
    await page.goto('/');
    await eventually(async () => assert.match(await line.textContent(), /提醒未发送：未配置 webhook/));
    await page.evaluate(() => localStorage.setItem('crm.lang', 'en'));
    await page.reload();
    await eventually(async () => assert.match(await line.textContent(), /^! reminders are not being sent: no webhook configured · \d+ due, not yet announced$/));
    await snap(page, 'health-none-overview-en-1280.png');
    await page.evaluate(() => localStorage.setItem('crm.lang', 'zh'));
  });
});
