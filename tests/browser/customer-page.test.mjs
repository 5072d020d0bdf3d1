// A customer's page: all its fields, its follow-ups (those naming it, the
// latest time first), a new follow-up for it, editing and deleting it; the
// links to it from the list, the agenda and the overview. Each flow runs on
// a laptop and on a phone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap } from './support/browser.mjs';

const ZONE = { timezoneId: 'Asia/Shanghai' };
const suite = useSuite();

const form = (page) => page.locator('dialog[open][data-form]');
const question = (page) => page.getByRole('alertdialog');
// How long a delete waits for its undo (pending.js).
const UNDO_MS = 6000;
const hoursFromNow = (h) => new Date(Date.now() + h * 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');

const FIELDS = {
  intendedProduct: 'CRM 专业版', version: '3.2', description: '需要多团队共享客户\n第二行', solution: '专业版加审批',
  type: '新客户', module: '报价', statusProgress: '洽谈中', reporter: '李雷',
};

async function customerWithFollowUps(name) {
  await suite.api.createCustomer({ customerName: name, ...FIELDS });
  const customer = (await suite.api.customers()).find((c) => c.customerName === name);
  await suite.api.createFollowUp({ customerName: name, dealStatus: '首次', followUpTime: hoursFromNow(-30) });
  await suite.api.createFollowUp({ customerName: name, dealStatus: '报价', followUpTime: hoursFromNow(2) });
  await suite.api.createFollowUp({ customerName: name, dealStatus: '签约', followUpTime: hoursFromNow(24 * 9) });
  // Another name that merely begins the same way is another customer's.
  await suite.api.createFollowUp({ customerName: `${name} 分公司`, dealStatus: '其他', followUpTime: hoursFromNow(5) });
  return customer;
}

for (const vp of VIEWPORTS) {
  test(`the customer page shows every field and the customer's follow-ups, latest first; new, edit from there (${vp.name} px)`, async () => {
    const name = `Page Co ${vp.name}`;
    const customer = await customerWithFollowUps(name);
    await suite.withPage({ ...vp, ...ZONE, path: '/customers' }, async (page) => {
      // From the list: the name in the table, or the card on a phone.
      await page.getByRole('link', { name }).first().click();
      await page.locator('main h1', { hasText: name }).waitFor();
      assert.equal(new URL(page.url()).pathname, `/customers/${customer.id}`);
      const fields = await page.locator('.field-list .field').evaluateAll((els) =>
        els.map((el) => [el.querySelector('dt').textContent, el.querySelector('dd').textContent]));
      assert.deepEqual(fields.slice(0, 8), [
        ['意向产品', 'CRM 专业版'], ['版本', '3.2'], ['需求描述', '需要多团队共享客户\n第二行'], ['解决方案', '专业版加审批'],
        ['类型', '新客户'], ['模块', '报价'], ['进展状态', '洽谈中'], ['报告人', '李雷'],
      ]);
      // No owner was given: the page says so, like any empty field.
      assert.deepEqual(fields[8], ['负责人', '—']);
      // The deal's two fields, unset here, then the creation time.
      assert.deepEqual(fields.slice(9, 11), [['成交金额', '—'], ['预计成交日期', '—']]);
      assert.equal(fields[11][0], '创建时间');
      const deals = () => page.locator('.customer-followup .agenda-meta').allTextContents();
      await eventually(async () => assert.deepEqual(await deals(), ['签约', '报价', '首次']));
      assert.equal(await page.locator('#customer-followups-title .count').textContent(), '3');
      await snap(page, `customer-page-${vp.name}.png`);

      // A new follow-up for this customer starts with its name.
      await page.getByRole('button', { name: '为此客户新建跟进' }).click();
      assert.equal(await form(page).locator('[name=customerName]').inputValue(), name);
      await form(page).locator('[name=dealStatus]').fill('回访');
      await form(page).locator('[name=followUpTime]').fill('2031-02-03T10:00');
      await form(page).getByRole('button', { name: '保存' }).click();
      await form(page).waitFor({ state: 'detached' });
      await eventually(async () => assert.deepEqual(await deals(), ['回访', '签约', '报价', '首次']));

      // Edit the customer from its page.
      await page.getByRole('button', { name: '编辑客户' }).click();
      await form(page).locator('[name=statusProgress]').fill('已签约');
      await form(page).getByRole('button', { name: '保存' }).click();
      await form(page).waitFor({ state: 'detached' });
      await eventually(async () => assert.equal(await page.locator('.field', { hasText: '进展状态' }).locator('dd').textContent(), '已签约'));

      // A follow-up can be edited from here too.
      await page.locator('.customer-followup', { hasText: '回访' }).getByRole('button', { name: `编辑: ${name} 2031-02-03 10:00` }).click();
      assert.equal(await form(page).locator('[name=customerName]').inputValue(), name);
      await form(page).getByRole('button', { name: '取消' }).click();

      // An address that names no customer says so.
      await page.goto('/customers/0123456789abcdef0123456789abcdef');
      await eventually(async () => assert.equal((await page.locator('main [role=alert] p').textContent()).trim(), '找不到这位客户，可能已被删除。'));
    });
  });

  test(`deleting a customer says how many follow-ups it has, can take them along, and can be undone (${vp.name} px)`, async () => {
    const name = `Delete Co ${vp.name}`;
    const customer = await customerWithFollowUps(name);
    const ids = (await suite.api.followUps()).filter((f) => f.customerName === name).map((f) => f.id);
    await suite.withPage({ ...vp, ...ZONE, path: `/customers/${customer.id}` }, async (page) => {
      await page.getByRole('button', { name: '删除客户' }).click();
      await question(page).waitFor();
      assert.match(await question(page).textContent(), /该客户有 3 条跟进。只删除客户时，这些跟进会保留。/);
      const also = question(page).getByLabel('同时删除这 3 条跟进');
      assert.equal(await also.isChecked(), false);
      await also.check();
      await snap(page, `delete-customer-${vp.name}.png`);
      await question(page).getByRole('button', { name: '删除' }).click();

      // Back on the list without it; the message offers undo.
      await page.waitForURL('**/customers');
      const undo = page.locator('#toast').getByRole('button', { name: '撤销' });
      await undo.waitFor();
      assert.match(await page.locator('#toast').textContent(), /客户及其 3 条跟进已删除。/);
      await eventually(async () => assert.equal(await page.getByRole('link', { name }).count(), 0));
      await undo.click();
      await eventually(async () => assert.equal(await page.getByRole('link', { name }).count(), 1));
      assert.ok((await suite.api.customers()).some((c) => c.id === customer.id), 'the server never saw the delete');

      // Deleted for good: gone from the server once the undo time is over
      // (on the page's clock, which the test moves), with its follow-ups, and
      // no other customer's.
      await page.clock.install();
      await page.getByRole('link', { name }).click();
      await page.getByRole('button', { name: '删除客户' }).click();
      await question(page).getByLabel('同时删除这 3 条跟进').check();
      await question(page).getByRole('button', { name: '删除' }).click();
      await page.waitForURL('**/customers');
      await page.locator('#toast').getByRole('button', { name: '撤销' }).waitFor();
      await page.clock.runFor(UNDO_MS);
      await eventually(async () => assert.ok(!(await suite.api.customers()).some((c) => c.id === customer.id)));
      await eventually(async () => {
        const left = (await suite.api.followUps()).map((f) => f.id);
        assert.deepEqual(ids.filter((id) => left.includes(id)), []);
      });
      assert.ok((await suite.api.followUps()).some((f) => f.customerName === `${name} 分公司`));
    });
  });

  test(`the agenda, the follow-up table and the overview lead to the customer page (${vp.name} px)`, async () => {
    const name = `Linked Co ${vp.name}`;
    const customer = await customerWithFollowUps(name);
    // Two customers with one name: the name leads to the list searched for it.
    const twin = `Twin Co ${vp.name}`;
    await suite.api.createCustomer({ customerName: twin, description: 'first twin' });
    await suite.api.createCustomer({ customerName: twin, description: 'second twin' });
    await suite.api.createFollowUp({ customerName: twin, followUpTime: hoursFromNow(-1) });
    await suite.withPage({ ...vp, ...ZONE, path: '/' }, async (page) => {
      // The overview's list of what to do now.
      const attention = page.locator('.attention');
      await attention.getByRole('link', { name }).first().click();
      await page.locator('main h1', { hasText: name }).waitFor();
      assert.equal(new URL(page.url()).pathname, `/customers/${customer.id}`);

      await page.getByRole('link', { name: '跟进', exact: true }).click();
      await page.getByRole('button', { name: '日程' }).click();
      await page.locator('.agenda-item').getByRole('link', { name }).first().click();
      await page.locator('main h1', { hasText: name }).waitFor();

      await page.goto('/followups');
      const mark = page.apiRequests.length;
      await page.getByRole('button', { name: '列表' }).click();
      const twinLink = page.locator('table.data-table').getByRole('link', { name: twin });
      await twinLink.waitFor();
      // A name is looked up when its link is used, not for every row shown.
      assert.deepEqual(page.apiRequests.slice(mark).filter((u) => u.pathname.startsWith('/api/customers')), []);
      await twinLink.click();
      await page.waitForURL((url) => url.pathname === '/customers' && url.searchParams.get('q') === twin);
      assert.equal(await page.getByRole('searchbox').inputValue(), twin);
      if (vp.phone) {
        await eventually(async () => assert.deepEqual(await page.locator('.card-list .card-name').allTextContents(), [twin, twin]));
      } else {
        await eventually(async () => assert.deepEqual(await page.locator('table.data-table tbody tr td.cell-title').allTextContents(), [twin, twin]));
      }
    });
  });
}
