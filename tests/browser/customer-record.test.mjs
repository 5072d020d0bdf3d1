// The customer page a salesperson works from: how to reach the customer on
// top, a timeline of the follow-ups to do (late ones red) and the done ones
// with their outcomes; logging an activity that already happened; "done,
// and schedule the next"; follow-ups that stay with their customer through
// a rename and apart from another customer of the same name, also when a
// customer is deleted with its follow-ups. Each flow runs on a laptop and
// on a phone, where nothing may scroll sideways.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap } from './support/browser.mjs';

const ZONE = { timezoneId: 'Asia/Shanghai' };
const suite = useSuite();

const form = (page) => page.locator('dialog[open][data-form]');
const question = (page) => page.getByRole('alertdialog');
const UNDO_MS = 6000;
const hoursFromNow = (h) => new Date(Date.now() + h * 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');
const allFollowUps = () => suite.api.followUps();

// The deal statuses of the timeline's groups, in the order shown.
const timeline = (page) => page.locator('.timeline-group').evaluateAll((groups) => groups.map((g) =>
  [...g.querySelectorAll('.customer-followup .agenda-meta')].map((m) => m.textContent)));

async function noSidewaysScroll(page) {
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'nothing scrolls sideways');
}

for (const vp of VIEWPORTS) {
  test(`contact details on top, then the follow-ups to do (late ones red) and the done ones with outcomes (${vp.name} px)`, async () => {
    const name = `Timeline Co ${vp.name}`;
    const customer = await suite.api.createCustomer({
      customerName: name, contactName: '王芳', phone: '+86 (21) 5555-0101', email: 'wang@example.com',
      website: 'example.com/shop', tags: ['重点', 'VIP'], statusProgress: '洽谈中',
    });
    const link = { customerId: customer.id, customerName: name };
    const late = await suite.api.createFollowUp({ ...link, dealStatus: '逾期', followUpTime: hoursFromNow(-30) });
    await suite.api.updateFollowUp(late.id, { notificationSent: true });
    await suite.api.createFollowUp({ ...link, dealStatus: '将来', kind: 'visit', notes: '带上报价单', followUpTime: hoursFromNow(48) });
    await suite.api.createFollowUp({
      ...link, dealStatus: '已谈', followUpTime: hoursFromNow(-72), completedAt: hoursFromNow(-70), outcome: '客户同意试用',
    });
    await suite.withPage({ ...vp, ...ZONE, path: `/customers/${customer.id}` }, async (page) => {
      const contact = page.locator('.contact-list');
      await contact.waitFor();
      // Only what is set, in this order; company and address are not.
      const rows = await contact.locator('.contact').evaluateAll((els) => els.map((el) => el.querySelector('dt').textContent));
      assert.equal(rows.length, 5, rows.join());
      const href = (text) => contact.getByRole('link', { name: text }).getAttribute('href');
      assert.equal(await href('+86 (21) 5555-0101'), 'tel:+862155550101');
      assert.equal(await href('wang@example.com'), 'mailto:wang@example.com');
      assert.equal(await href('example.com/shop'), 'https://example.com/shop');
      assert.match(await contact.getByRole('link', { name: 'example.com/shop' }).getAttribute('rel'), /\bnoopener\b/);
      assert.deepEqual(await contact.locator('.tag-chip').allTextContents(), ['重点', 'VIP']);

      await eventually(async () => assert.deepEqual(await timeline(page), [['将来', '逾期'], ['已谈']]));
      assert.equal(await page.locator('#customer-followups-title .count').textContent(), '3');
      const item = (deal) => page.locator('.customer-followup', { hasText: deal });
      assert.equal(await item('逾期').locator('.badge').textContent(), '已到期 · 已提醒');
      assert.match(await item('逾期').getAttribute('class'), /\boverdue\b/);
      assert.equal(await item('将来').locator('.kind').textContent(), '拜访');
      assert.equal(await item('将来').locator('.followup-notes').textContent(), '带上报价单');
      assert.match(await item('已谈').locator('.outcome').textContent(), /· 客户同意试用$/);
      await noSidewaysScroll(page);
      await snap(page, `customer-timeline-${vp.name}.png`);

      // A customer without contact details shows no empty block for them.
      const bare = await suite.api.createCustomer({ customerName: `Bare Co ${vp.name}` });
      await page.goto(`/customers/${bare.id}`);
      await page.locator('main h1', { hasText: 'Bare Co' }).waitFor();
      await page.locator('.timeline-group').first().waitFor();
      assert.equal(await page.locator('.contact-list').count(), 0);
    });
  });

  test(`"log an activity" records a done follow-up at its time; "done, and schedule the next" plans one prefilled (${vp.name} px)`, async () => {
    const name = `Activity Co ${vp.name}`;
    const customer = await suite.api.createCustomer({ customerName: name, owner: 'admin' });
    const due = await suite.api.createFollowUp({
      customerId: customer.id, customerName: name, dealStatus: '报价', customerLevel: 'A', industry: '制造',
      owner: 'admin', kind: 'call', followUpTime: hoursFromNow(-2),
    });
    const happened = `现场演示，客户满意 ${vp.name}`;
    await suite.withPage({ ...vp, ...ZONE, path: `/customers/${customer.id}` }, async (page) => {
      await eventually(async () => assert.deepEqual(await timeline(page), [['报价 · A · 制造'], []]));

      await page.getByRole('button', { name: '记录活动' }).click();
      const time = form(page).locator('[name=followUpTime]');
      // Something that already happened: a time ahead is refused.
      await time.fill('2099-01-01T10:00');
      await form(page).locator('[name=outcome]').fill(happened);
      await form(page).getByRole('button', { name: '记录' }).click();
      assert.equal((await form(page).locator('.field-error:not([hidden])').textContent()).trim(), '活动的时间不能晚于现在；以后的事请新建跟进。');
      await time.fill('2025-06-01T10:30');
      await form(page).locator('[name=kind]').selectOption({ label: '拜访' });
      await form(page).getByRole('button', { name: '记录' }).click();
      await form(page).waitFor({ state: 'detached' });
      const logged = (await allFollowUps()).find((f) => f.outcome === happened);
      assert.deepEqual(
        [logged.customerId, logged.kind, logged.followUpTime, logged.completedAt],
        [customer.id, 'visit', '2025-06-01T10:30:00+08:00', '2025-06-01T10:30:00+08:00'],
      );
      const done = page.locator('.timeline-done .customer-followup');
      await eventually(async () => assert.equal(await done.count(), 1));
      assert.ok((await done.locator('.outcome').textContent()).endsWith(happened));

      // Done, and the next one: the form comes with the same customer and
      // the done one's details.
      await page.locator('.customer-followup', { hasText: '报价' }).getByRole('button', { name: /^完成: / }).click();
      await form(page).locator('[name=outcome]').fill('约好下周再谈');
      await form(page).getByRole('button', { name: '完成并安排下次' }).click();
      await eventually(async () => assert.equal(await form(page).locator('[name=customerName]').inputValue(), name));
      const values = await form(page).locator('[name=dealStatus], [name=customerLevel], [name=industry], [name=owner], [name=kind]')
        .evaluateAll((els) => els.map((el) => el.value));
      assert.deepEqual(values, ['报价', 'A', '制造', 'call', 'admin']);
      assert.equal((await form(page).locator('.picker-status').textContent()).trim(), `已关联客户“${name}”。`);
      const before = await suite.api.call('GET', `/api/followups/${due.id}`);
      assert.equal(before.outcome, '约好下周再谈', 'the first is done before the next is planned');
      assert.ok(before.completedAt);
      await form(page).locator('[name=followUpTime]').fill('2031-05-06T10:00');
      await form(page).getByRole('button', { name: '保存' }).click();
      await form(page).waitFor({ state: 'detached' });
      const next = (await allFollowUps()).find((f) => f.followUpTime === '2031-05-06T10:00:00+08:00' && f.customerName === name);
      assert.deepEqual([next.customerId, next.dealStatus, next.kind, next.completedAt], [customer.id, '报价', 'call', undefined]);
      await eventually(async () => assert.deepEqual(await timeline(page), [['报价 · A · 制造'], ['报价 · A · 制造', '']]));
      await noSidewaysScroll(page);
    });
  });

  test(`follow-ups stay with their customer through a rename and apart from a customer of the same name, also in a delete (${vp.name} px)`, async () => {
    const twin = `Twin Co ${vp.name}`;
    const a = await suite.api.createCustomer({ customerName: twin, description: 'A' });
    const b = await suite.api.createCustomer({ customerName: twin, description: 'B' });
    // From before follow-ups were linked: only the name, which both have.
    const old = await suite.api.createFollowUp({ customerName: twin, dealStatus: '旧', followUpTime: hoursFromNow(-50) });
    await suite.withPage({ ...vp, ...ZONE, path: `/customers/${b.id}` }, async (page) => {
      // A follow-up added on B's page is B's.
      await page.getByRole('button', { name: '为此客户新建跟进' }).click();
      await form(page).locator('[name=dealStatus]').fill('B 的');
      await form(page).locator('[name=followUpTime]').fill('2031-02-03T10:00');
      await form(page).getByRole('button', { name: '保存' }).click();
      await form(page).waitFor({ state: 'detached' });
      await eventually(async () => assert.deepEqual(await timeline(page), [['B 的'], []]));
      const mine = (await allFollowUps()).find((f) => f.dealStatus === 'B 的' && f.customerName === twin);
      assert.equal(mine.customerId, b.id);
      // The old one could be either's: shown apart, on both pages.
      const note = page.locator('.ambiguous-note');
      assert.match(await note.locator('p').textContent(), /^有 1 条跟进写的是这个名称，可能属于另一位同名客户。$/);

      await page.goto(`/customers/${a.id}`);
      await note.waitFor();
      await eventually(async () => assert.deepEqual(await timeline(page), [[], []]), 'B\'s follow-up is not on A\'s page');
      await snap(page, `customer-ambiguous-${vp.name}.png`);
      await note.getByRole('button', { name: /^归入此客户: / }).click();
      await eventually(async () => assert.deepEqual(await timeline(page), [['旧'], []]));
      assert.equal(await note.count(), 0);
      assert.equal((await suite.api.call('GET', `/api/followups/${old.id}`)).customerId, a.id);

      // Deleting A with its follow-ups takes A's only, in one request.
      const deletes = [];
      page.on('request', (r) => { if (r.method() === 'DELETE') deletes.push(new URL(r.url())); });
      await page.clock.install();
      await page.getByRole('button', { name: '删除客户' }).click();
      await question(page).getByLabel('同时删除这 1 条跟进').check();
      await question(page).getByRole('button', { name: '删除' }).click();
      await page.waitForURL('**/customers');
      await page.locator('#toast').getByRole('button', { name: '撤销' }).waitFor();
      await page.clock.runFor(UNDO_MS);
      await eventually(async () => assert.ok(!(await suite.api.customers()).some((c) => c.id === a.id)));
      assert.deepEqual(deletes.map((u) => `${u.pathname}${u.search}`), [`/api/customers/${a.id}?followUps=delete`]);
      const left = await allFollowUps();
      assert.ok(!left.some((f) => f.id === old.id), 'A\'s follow-up went with it');
      assert.ok(left.some((f) => f.id === mine.id), 'B\'s stays');

      // Renaming B keeps its follow-ups on its page.
      await page.goto(`/customers/${b.id}`);
      await eventually(async () => assert.deepEqual(await timeline(page), [['B 的'], []]));
      await page.getByRole('button', { name: '编辑客户' }).click();
      await form(page).locator('[name=customerName]').fill(`Renamed Co ${vp.name}`);
      await form(page).getByRole('button', { name: '保存' }).click();
      await form(page).waitFor({ state: 'detached' });
      await page.locator('main h1', { hasText: `Renamed Co ${vp.name}` }).waitFor();
      await eventually(async () => assert.equal(await page.locator('#customer-followups-title .count').textContent(), '1'));
      assert.deepEqual(await timeline(page), [['B 的'], []]);
      await noSidewaysScroll(page);
    });
  });
}
