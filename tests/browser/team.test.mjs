// The team's accounts in the browser: an administrator makes and changes
// accounts on the team page, a member's pages start with the member's own
// follow-ups, the history shows who did what, and a disabled member is
// sent to the login page on the next click. Also the "my account" dialog.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite } from './support/suite.mjs';
import { eventually, openPage, tableRows } from './support/browser.mjs';

const suite = useSuite();

const form = (page) => page.locator('dialog[open][data-form]');
const fieldError = (page, name) => form(page).locator(`[name=${name}] ~ .field-error`);

// A member's own browser, logged in through the login form.
async function memberPage(username, password) {
  const page = await openPage(suite.browser, suite.server);
  await page.goto('/');
  await page.locator('#login-username').fill(username);
  await page.locator('#login-password').fill(password);
  await page.locator('form.login-form button[type=submit]').click();
  await page.locator('#logout').waitFor();
  return page;
}

async function loginStatus(username, password) {
  const res = await fetch(`${suite.server.baseURL}/api/login`, { method: 'POST', body: JSON.stringify({ username, password }) });
  return res.status;
}

const makeMember = (username, password, extra = {}) => suite.api.call('POST', '/api/users', {
  username, password, displayName: `${username} display`, role: 'member', ...extra,
});

test('an admin makes a member, who sees and completes their own follow-ups, which the admin sees in the history; disabled, the member is logged out', () => suite.withPage({ path: '/team' }, async (admin) => {
  // The administrator makes the account on the team page.
  await admin.getByRole('button', { name: '新建账号' }).click();
  await form(admin).locator('[name=username]').fill('mia');
  await form(admin).locator('[name=displayName]').fill('Mia Chen');
  assert.equal(await form(admin).locator('[name=role]').inputValue(), 'member', 'a new account is a member unless chosen otherwise');
  await form(admin).locator('[name=password]').fill('mia-password-1');
  await form(admin).locator('[name=repeatPassword]').fill('mia-password-1');
  await form(admin).getByRole('button', { name: '保存' }).click();
  await form(admin).waitFor({ state: 'detached' });
  await eventually(async () => assert.deepEqual((await tableRows(admin)).find((r) => r[0] === 'mia')?.slice(0, 4), ['mia', 'Mia Chen', '成员', '启用中']));

  const customer = await suite.api.createCustomer({ customerName: 'Mia Co', description: 'mia need' });
  const mine = await suite.api.createFollowUp({ customerName: 'Mia Co', followUpTime: '2030-05-01T09:00:00Z', owner: 'mia' });
  await suite.api.createFollowUp({ customerName: 'Team Co', followUpTime: '2030-04-01T09:00:00Z' });

  const member = await memberPage('mia', 'mia-password-1');
  try {
    // The member has no team page, and the overview starts with the member's own follow-ups.
    assert.deepEqual(await member.locator('nav.main-nav a').allTextContents(), ['概览', '客户', '跟进', '销售看板', '导入']);
    const first = member.locator('.overview > section').first();
    await eventually(async () => assert.equal(await first.locator('h2').innerText(), '我的跟进 1'));
    assert.deepEqual(await first.locator('li .record-link').allTextContents(), ['Mia Co']);

    // The follow-up list opens on them too; "all" shows the team's.
    await member.getByRole('link', { name: '跟进', exact: true }).click();
    const ownerFilter = member.getByLabel('负责人', { exact: true });
    await eventually(async () => assert.deepEqual((await tableRows(member)).map((r) => r[0]), ['Mia Co']));
    assert.equal(await ownerFilter.inputValue(), 'me');
    await ownerFilter.selectOption('');
    await eventually(async () => assert.deepEqual((await tableRows(member)).map((r) => r[0]), ['Team Co', 'Mia Co']));

    // Completed from the overview.
    await member.getByRole('link', { name: '概览', exact: true }).click();
    await first.getByRole('button', { name: /^完成: Mia Co/ }).click();
    await form(member).locator('[name=outcome]').fill('signed');
    await form(member).getByRole('button', { name: '完成', exact: true }).click();
    await form(member).waitFor({ state: 'detached' });
    await eventually(async () => assert.equal(await first.locator('h2').innerText(), '我的跟进 0'));
    const done = (await suite.api.followUps()).find((f) => f.id === mine.id);
    assert.ok(done.completedAt, 'the completion is stored');

    // The administrator sees who completed it, and what changed.
    await admin.goto(`/customers/${customer.id}`);
    await admin.getByRole('button', { name: /^历史: / }).click();
    const entries = admin.locator('dialog[open] .history-entry');
    await eventually(async () => assert.equal(await entries.count(), 2));
    const completion = entries.first();
    assert.equal(await completion.locator('.history-user').innerText(), 'mia');
    assert.equal(await completion.locator('.history-action').innerText(), '标为完成');
    const lines = await completion.locator('.history-changes li').allInnerTexts();
    assert.ok(lines.some((l) => /^完成时间: — → \d{4}/.test(l)), `the completion time: ${lines}`);
    assert.ok(lines.includes('结果: — → signed'), `the outcome: ${lines}`);
    assert.equal(await entries.nth(1).locator('.history-action').innerText(), '创建');
    assert.equal(await entries.nth(1).locator('.history-user').innerText(), 'admin');
    await admin.locator('dialog[open]').getByRole('button', { name: '关闭' }).click();

    // Disabled, the member's next click lands on the login page with the reason.
    await admin.goto('/team');
    await admin.getByRole('button', { name: '停用: mia' }).click();
    await admin.locator('dialog[open]').getByRole('button', { name: '停用' }).click();
    await eventually(async () => assert.equal((await tableRows(admin)).find((r) => r[0] === 'mia')?.[3], '已停用'));
    await member.getByRole('link', { name: '客户', exact: true }).click();
    await member.locator('#login-password').waitFor();
    assert.equal(new URL(member.url()).pathname, '/login');
    assert.equal((await member.locator('.login-form [role=alert]').textContent()).trim(), '账号已停用，请联系管理员。');
    member.checkClean();
  } finally {
    await member.closeAll();
  }
}));

test('the account dialog shows who is logged in and refuses a bad password change before or from the server', () => suite.withPage({ path: '/' }, async (admin) => {
  // The settings' administrator changes its password in the settings only.
  await admin.locator('#my-account').click();
  const adminDialog = admin.locator('#account-dialog');
  await eventually(async () => assert.equal(await adminDialog.locator('dd').count(), 3));
  assert.equal(await adminDialog.locator('dd').first().innerText(), 'admin');
  assert.equal(await adminDialog.locator('dd').nth(2).innerText(), '管理员');
  assert.equal(await adminDialog.locator('#change-password').count(), 0);
  assert.match(await adminDialog.innerText(), /只能在设置中修改/);
  await adminDialog.getByRole('button', { name: '关闭' }).click();

  await makeMember('noah', 'noah-password-1');
  const member = await memberPage('noah', 'noah-password-1');
  try {
    await member.locator('#my-account').click();
    const dialog = member.locator('#account-dialog');
    await eventually(async () => assert.deepEqual(await dialog.locator('dd').allInnerTexts(), ['noah', 'noah display', '成员']));
    await dialog.locator('#change-password').click();

    // [current, new, repeat, field with the error or null for the form's, message, sent to the server]
    const cases = [
      ['noah-password-1', 'short', 'short', 'newPassword', '密码至少需要 10 个字符。', false],
      ['noah-password-1', 'long-enough-1', 'long-enough-2', 'repeatPassword', '两次输入的新密码不一致。', false],
      ['not-my-password', 'long-enough-1', 'long-enough-1', null, '当前密码不正确。', true],
    ];
    for (const [current, next, repeat, field, message, sent] of cases) {
      const before = member.apiRequests.filter((u) => u.pathname === '/api/me/password').length;
      await form(member).locator('[name=currentPassword]').fill(current);
      await form(member).locator('[name=newPassword]').fill(next);
      await form(member).locator('[name=repeatPassword]').fill(repeat);
      await form(member).getByRole('button', { name: '修改密码' }).click();
      const shown = field ? fieldError(member, field) : form(member).locator('.form-error');
      await eventually(async () => assert.equal((await shown.textContent()).trim(), message));
      const after = member.apiRequests.filter((u) => u.pathname === '/api/me/password').length;
      assert.equal(after > before, sent, `${message}: sent to the server`);
    }
    assert.equal(await loginStatus('noah', 'noah-password-1'), 200, 'nothing changed yet');

    await form(member).locator('[name=currentPassword]').fill('noah-password-1');
    await form(member).getByRole('button', { name: '修改密码' }).click();
    await form(member).waitFor({ state: 'detached' });
    await eventually(async () => assert.equal(await member.locator('#toast').innerText(), '密码已修改。'));
    assert.equal(await loginStatus('noah', 'long-enough-1'), 200);
    assert.equal(await loginStatus('noah', 'noah-password-1'), 401);
    member.checkClean();
  } finally {
    await member.closeAll();
  }
}));

test('the team page makes and changes accounts, shows the server\'s refusals, and tells a member it is the administrators\'', () => suite.withPage({ path: '/team' }, async (admin) => {
  await makeMember('olga', 'olga-password-1');
  await admin.reload();
  await admin.locator('#logout').waitFor();
  const row = async (name) => (await tableRows(admin)).find((r) => r[0] === name);
  await eventually(async () => assert.ok(await row('olga')));
  // The settings' administrator is listed first and cannot be changed here.
  assert.equal((await tableRows(admin))[0][0], 'admin');
  assert.equal(await admin.getByRole('button', { name: '编辑: admin' }).count(), 0);

  await admin.getByRole('button', { name: '新建账号' }).click();
  await form(admin).locator('[name=password]').fill('lena-password-1');
  await form(admin).locator('[name=repeatPassword]').fill('lena-password-1');
  for (const [username, message] of [
    ['OLGA', '这个用户名已被使用（不区分大小写）。'],
    ['lena smith', '用户名须为 1–64 个字母、数字、“.”、“_”或“-”。'],
    ['Admin', '设置中指定的管理员不能在这里创建或修改。'],
  ]) {
    await form(admin).locator('[name=username]').fill(username);
    await form(admin).getByRole('button', { name: '保存' }).click();
    await eventually(async () => assert.equal((await form(admin).locator('.form-error').textContent()).trim(), message));
  }
  await form(admin).locator('[name=username]').fill('lena');
  await form(admin).locator('[name=displayName]').fill('Lena');
  await form(admin).locator('[name=role]').selectOption('admin');
  await form(admin).locator('[name=feishuUserId]').fill('ou_lena');
  await form(admin).getByRole('button', { name: '保存' }).click();
  await form(admin).waitFor({ state: 'detached' });
  await eventually(async () => assert.deepEqual(await row('lena'), ['lena', 'Lena', '管理员', '启用中', 'ou_lena', '编辑重设密码停用']));

  // An edit sends what changed: role and Feishu id here.
  await admin.getByRole('button', { name: '编辑: lena' }).click();
  assert.equal(await form(admin).locator('[name=role]').inputValue(), 'admin');
  await form(admin).locator('[name=role]').selectOption('member');
  await form(admin).locator('[name=feishuUserId]').fill('ou_lena_2');
  await form(admin).getByRole('button', { name: '保存' }).click();
  await form(admin).waitFor({ state: 'detached' });
  await eventually(async () => assert.deepEqual((await row('lena')).slice(0, 5), ['lena', 'Lena', '成员', '启用中', 'ou_lena_2']));
  const { users } = await suite.api.call('GET', '/api/users');
  const lena = users.find((u) => u.username === 'lena');
  assert.deepEqual([lena.displayName, lena.role, lena.feishuUserId, lena.disabled], ['Lena', 'member', 'ou_lena_2', false]);

  // A reset password is the one that logs in; the form checks the repeat.
  await admin.getByRole('button', { name: '重设密码: lena' }).click();
  await form(admin).locator('[name=password]').fill('lena-new-password');
  await form(admin).locator('[name=repeatPassword]').fill('lena-new-passwort');
  await form(admin).getByRole('button', { name: '重设密码' }).click();
  await eventually(async () => assert.equal((await fieldError(admin, 'repeatPassword').textContent()).trim(), '两次输入的新密码不一致。'));
  await form(admin).locator('[name=repeatPassword]').fill('lena-new-password');
  await form(admin).getByRole('button', { name: '重设密码' }).click();
  await form(admin).waitFor({ state: 'detached' });
  assert.equal(await loginStatus('lena', 'lena-new-password'), 200);
  assert.equal(await loginStatus('lena', 'lena-password-1'), 401);

  // A member who comes by address is told the page is the administrators'.
  const member = await memberPage('olga', 'olga-password-1');
  try {
    for (const path of ['/team', '/team/history']) {
      await member.goto(path);
      await eventually(async () => assert.equal((await member.locator('.admins-only p').textContent()).trim(), '只有管理员可以查看和管理团队的账号。'));
      assert.equal(await member.locator('table').count(), 0);
      assert.equal(await member.getByRole('link', { name: '团队', exact: true }).count(), 0);
    }
    member.checkClean();
  } finally {
    await member.closeAll();
  }
}));

test('a customer\'s history shows old and new values a page at a time, and an admin restores a deleted customer from the history', () => suite.withPage({ path: '/' }, async (page) => {
  const customer = await suite.api.createCustomer({ customerName: 'Acme', description: 'acme need' });
  await suite.api.call('PUT', `/api/customers/${customer.id}`, { customerName: 'Acme Ltd', type: 'retail' });
  for (let i = 1; i <= 21; i += 1) await suite.api.call('PUT', `/api/customers/${customer.id}`, { version: `v${i}` });

  await page.goto(`/customers/${customer.id}`);
  await page.locator('#customer-history-toggle').click();
  const entries = page.locator('#customer-history-panel .history-entry');
  await eventually(async () => assert.equal(await entries.count(), 20));
  assert.deepEqual(await entries.first().locator('.history-changes li').allInnerTexts(), ['版本: v20 → v21']);
  // The next page comes on request, up to the first entry.
  await page.getByRole('button', { name: '更多（还有 3 条）' }).click();
  await eventually(async () => assert.equal(await entries.count(), 23));
  assert.equal(await page.locator('.history-more').count(), 0);
  assert.deepEqual(await entries.nth(21).locator('.history-changes li').allInnerTexts(), ['客户名称: Acme → Acme Ltd', '类型: — → retail']);
  const created = entries.nth(22);
  assert.equal(await created.locator('.history-action').innerText(), '创建');
  assert.match(await created.locator('.history-record').innerText(), /客户名称\s+Acme\s+需求描述\s+acme need/);

  // Deleted, then restored from the administrators' history.
  await suite.api.call('DELETE', `/api/customers/${customer.id}`);
  await page.goto('/team');
  await page.getByRole('link', { name: '全部修改历史' }).click();
  await page.locator('#history-action').selectOption('delete');
  const deletion = page.locator('.history-entry.history-delete');
  await eventually(async () => assert.equal(await deletion.count(), 1));
  assert.equal(new URL(page.url()).searchParams.get('action'), 'delete');
  await deletion.getByRole('button', { name: '恢复: Acme Ltd' }).click();
  await page.locator('main h1', { hasText: 'Acme Ltd' }).waitFor();
  assert.equal(new URL(page.url()).pathname, `/customers/${customer.id}`);
  assert.equal((await suite.api.customers()).find((c) => c.id === customer.id)?.customerName, 'Acme Ltd');
}));
