// The customer and follow-up forms: a customer name is required and errors
// show under their fields, a changed form asks before it is dropped, and a
// session that expires during a save keeps everything typed. Each flow runs
// on a laptop and on a phone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap } from './support/browser.mjs';

const suite = useSuite({
  seed: async (api) => {
    await api.createCustomer({ customerName: 'Stored Co', description: 'stored need' });
  },
});

const form = (page) => page.locator('dialog[open][data-form]');
const question = (page) => page.getByRole('alertdialog');
const toast = (page) => page.locator('#toast');

for (const vp of VIEWPORTS) {
  test(`a customer or follow-up without a name is not saved; the error shows under the field (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/customers' }, async (page) => {
    const before = (await suite.api.customers()).length;
    await page.getByRole('button', { name: '新建客户' }).click();
    const name = form(page).locator('[name=customerName]');
    // The description of a stored customer is pointed out, not refused:
    // the server is searched for its words, then the texts are compared.
    await form(page).locator('[name=description]').fill('stored need');
    await eventually(async () => assert.match(await form(page).locator('.field-note').textContent(), /已有客户使用完全相同的需求描述/));
    assert.ok(page.apiRequests.some((u) => u.pathname === '/api/customers' && u.searchParams.get('q') === 'stored need'), 'a search for the description');
    // Words it holds are not enough.
    await form(page).locator('[name=description]').fill('need stored');
    await eventually(async () => assert.equal(await form(page).locator('.field-note').isHidden(), true));
    await form(page).locator('[name=description]').fill('stored need');
    await eventually(async () => assert.match(await form(page).locator('.field-note').textContent(), /已有客户使用完全相同的需求描述/));
    for (const value of ['', '   ']) {
      await name.fill(value);
      await form(page).getByRole('button', { name: '保存' }).click();
      const error = form(page).locator('.field-error:not([hidden])');
      await error.waitFor();
      assert.equal((await error.textContent()).trim(), '请填写客户名称。');
      assert.equal(await name.getAttribute('aria-invalid'), 'true');
      assert.equal(await page.evaluate(() => document.activeElement.name), 'customerName', 'the field with the error has the focus');
      assert.equal((await toast(page).textContent()).trim(), '', 'no success message');
    }
    await snap(page, `required-name-${vp.name}.png`);
    assert.equal((await suite.api.customers()).length, before, 'nothing was sent');
    await name.fill('Named Co');
    assert.equal(await form(page).locator('.field-error:not([hidden])').count(), 0, 'the error goes once the field is filled');
    await form(page).getByRole('button', { name: '保存' }).click();
    await form(page).waitFor({ state: 'detached' });
    await eventually(async () => assert.equal((await toast(page).textContent()).trim(), '客户已创建。'));
    assert.equal((await suite.api.customers()).length, before + 1);

    await page.getByRole('link', { name: '跟进', exact: true }).click();
    await page.getByRole('button', { name: '新建跟进' }).click();
    await form(page).getByRole('button', { name: '保存' }).click();
    assert.equal((await form(page).locator('.field-error:not([hidden])').textContent()).trim(), '请填写客户名称。');
    await form(page).locator('[name=followUpTime]').fill('');
    await form(page).getByRole('button', { name: '保存' }).click();
    assert.deepEqual((await form(page).locator('.field-error:not([hidden])').allTextContents()).map((s) => s.trim()),
      ['请填写客户名称。', '请填写跟进时间。']);
    assert.deepEqual(await suite.api.followUps(), []);
    // The customer is picked from those the search finds (the laptop's run
    // has made a second "Named Co" by the time the phone's runs).
    await form(page).locator('[name=customerName]').fill('Named Co');
    await form(page).getByRole('option', { name: /^Named Co/ }).first().click();
    await form(page).locator('[name=followUpTime]').fill('2031-03-04T10:00');
    await form(page).getByRole('button', { name: '保存' }).click();
    await form(page).waitFor({ state: 'detached' });
    const [created] = await suite.api.followUps();
    assert.equal(created.customerName, 'Named Co');
    await suite.api.call('DELETE', `/api/followups/${created.id}`);
  }));

  test(`Cancel on a changed form asks first; on an untouched one it just closes (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/customers' }, async (page) => {
    await page.getByRole('button', { name: '新建客户' }).click();
    await form(page).getByRole('button', { name: '取消' }).click();
    await form(page).waitFor({ state: 'detached' });
    assert.equal(await question(page).count(), 0);

    const [stored] = (await suite.api.customers()).filter((c) => c.customerName === 'Stored Co');
    await page.goto(`/customers/${stored.id}`);
    await page.getByRole('button', { name: '编辑客户' }).click();
    await form(page).locator('[name=reporter]').fill('Unsaved Reporter');
    await form(page).getByRole('button', { name: '取消' }).click();
    await question(page).waitFor();
    assert.equal((await question(page).locator('p').textContent()).trim(), '放弃未保存的修改吗？');
    await snap(page, `discard-question-${vp.name}.png`);
    await question(page).getByRole('button', { name: '继续编辑' }).click();
    assert.equal(await form(page).locator('[name=reporter]').inputValue(), 'Unsaved Reporter');
    await form(page).getByRole('button', { name: '取消' }).click();
    await question(page).getByRole('button', { name: '放弃修改' }).click();
    await page.locator('dialog[open]').waitFor({ state: 'detached' });
    assert.equal((await suite.api.customers()).find((c) => c.id === stored.id).reporter, '');
  }));

  test(`a session that expires during a save keeps the form and returns to it after logging in (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/customers' }, async (page) => {
    const [stored] = (await suite.api.customers()).filter((c) => c.customerName === 'Stored Co');
    await page.goto(`/customers/${stored.id}`);
    await page.getByRole('button', { name: '编辑客户' }).click();
    await form(page).locator('[name=statusProgress]').fill(`签约 ${vp.name}`);
    await form(page).locator('[name=solution]').fill('多行\n方案');
    // The token goes bad, as when the server's key changes or a day passes.
    await page.evaluate(() => {
      const [head, claims] = localStorage.getItem('crm.token').split('.');
      localStorage.setItem('crm.token', `${head}.${claims}.AAAA`);
    });
    await form(page).getByRole('button', { name: '保存' }).click();
    const relogin = page.locator('dialog.dialog-relogin[open]');
    await relogin.waitFor();
    assert.equal((await relogin.locator('[role=alert]').textContent()).trim(), '登录已过期，请重新登录。');
    assert.match(await form(page).locator('.form-error').textContent(), /登录已过期，内容尚未保存/);
    assert.equal(new URL(page.url()).pathname, `/customers/${stored.id}`, 'the page stays');
    await snap(page, `session-expired-${vp.name}.png`);

    await relogin.locator('#relogin-password').fill('wrong');
    await relogin.getByRole('button', { name: '登录' }).click();
    await eventually(async () => assert.equal((await relogin.locator('[role=alert]').textContent()).trim(), '用户名或密码错误'));
    await relogin.locator('#relogin-password').fill(suite.server.password);
    await relogin.getByRole('button', { name: '登录' }).click();
    await relogin.waitFor({ state: 'detached' });
    assert.equal(await form(page).locator('[name=statusProgress]').inputValue(), `签约 ${vp.name}`);
    assert.equal(await form(page).locator('[name=solution]').inputValue(), '多行\n方案');
    assert.match(await form(page).locator('.form-notice').textContent(), /已重新登录/);
    await form(page).getByRole('button', { name: '保存' }).click();
    await form(page).waitFor({ state: 'detached' });
    const after = (await suite.api.customers()).find((c) => c.id === stored.id);
    assert.equal(after.statusProgress, `签约 ${vp.name}`);
    assert.equal(after.solution, '多行\n方案');
    await eventually(async () => assert.equal(await page.locator('.field-list').getByText(`签约 ${vp.name}`).count(), 1));
  }));
}
