// Login, the token in the browser, the way back to the login page on 401,
// log-out, and the language switch.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite } from './support/suite.mjs';
import { eventually } from './support/browser.mjs';


const suite = useSuite();

test('a deep link asks for a login, refuses a wrong password and then opens the page asked for', () => suite.withPage({ path: null }, async (page) => {
  await page.goto('/customers');
  await page.locator('#login-password').waitFor();
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.locator('#login-title').textContent(), '登录');
  // Before login the header holds the title and the language switch only.
  assert.equal((await page.locator('#app-header').innerText()).replace(/\s+/g, ' ').trim(), '销售客户管理 English');

  await page.locator('#login-password').fill('wrong password');
  await page.locator('form.login-form button[type=submit]').click();
  await eventually(async () => assert.equal(
    (await page.locator('.login-form [role=alert]').textContent()).trim(), '用户名或密码错误'));
  assert.equal(await page.evaluate(() => localStorage.getItem('crm.token')), null);

  await page.locator('#login-password').fill(suite.server.password);
  await page.locator('form.login-form button[type=submit]').click();
  await page.locator('#logout').waitFor();
  assert.equal(new URL(page.url()).pathname, '/customers');
  const token = await page.evaluate(() => localStorage.getItem('crm.token'));
  assert.equal(token.split('.').length, 3, 'a JWT is kept in the browser');

  // The token outlives a reload.
  await page.reload();
  await page.locator('#logout').waitFor();
  assert.equal(new URL(page.url()).pathname, '/customers');

  await page.locator('#logout').click();
  await page.locator('#login-password').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('crm.token')), null);
  assert.equal((await page.locator('.login-form [role=status]').textContent()).trim(), '已退出登录。');
}));

test('a token the server refuses leads back to the login page with the server\'s reason', () => suite.withPage({ path: '/followups' }, async (page) => {
  // A token signed with another key, as after a server restart with a new secret.
  await page.evaluate(() => {
    const [head, claims] = localStorage.getItem('crm.token').split('.');
    localStorage.setItem('crm.token', `${head}.${claims}.AAAA`);
  });
  await page.getByRole('link', { name: '客户', exact: true }).click();
  await page.locator('#login-password').waitFor();
  assert.equal((await page.locator('.login-form [role=alert]').textContent()).trim(), '登录已过期，请重新登录。');
  assert.equal(await page.evaluate(() => localStorage.getItem('crm.token')), null);

  // Logging in again returns to the page where the 401 happened.
  await page.locator('#login-password').fill(suite.server.password);
  await page.locator('form.login-form button[type=submit]').click();
  await page.locator('#logout').waitFor();
  assert.equal(new URL(page.url()).pathname, '/customers');
}));

test('labels are Chinese by default and the switch to English holds across reloads', () => suite.withPage({ path: '/customers' }, async (page) => {
  assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
  assert.equal(await page.locator('main h1').textContent(), '客户');

  await page.locator('#lang-switch').click();
  await eventually(async () => assert.equal(await page.locator('main h1').textContent(), 'Customers'));
  assert.equal(await page.locator('html').getAttribute('lang'), 'en');
  const nav = await page.locator('nav.main-nav a').allTextContents();
  assert.deepEqual(nav, ['Overview', 'Customers', 'Follow-ups', 'Board', 'Import', 'Team'], 'an administrator has the team page');
  // The switch keeps the keyboard focus.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lang-switch');

  await page.reload();
  await page.locator('#logout').waitFor();
  assert.equal(await page.locator('main h1').textContent(), 'Customers');
  assert.equal(await page.locator('#logout').textContent(), 'Log out');

  await page.locator('#lang-switch').click();
  await eventually(async () => assert.equal(await page.locator('main h1').textContent(), '客户'));
}));

test('the server\'s login and token texts show in English in the English UI, and follow a switch of language', () => suite.withPage({ path: null }, async (page) => {
  await page.goto('/login');
  await page.locator('#lang-switch').click();
  await page.locator('#login-password').fill('wrong password');
  await page.locator('form.login-form button[type=submit]').click();
  await eventually(async () => assert.equal(
    (await page.locator('.login-form [role=alert]').textContent()).trim(), 'Wrong user name or password.'));

  await page.locator('#login-password').fill(suite.server.password);
  await page.locator('form.login-form button[type=submit]').click();
  await page.locator('#logout').waitFor();
  await page.evaluate(() => {
    const [head, claims] = localStorage.getItem('crm.token').split('.');
    localStorage.setItem('crm.token', `${head}.${claims}.AAAA`);
  });
  await page.getByRole('link', { name: 'Follow-ups', exact: true }).click();
  await page.locator('#login-password').waitFor();
  const notice = page.locator('.login-form [role=alert]');
  assert.equal((await notice.textContent()).trim(), 'Your login has expired or is not valid. Please log in again.');
  await page.locator('#lang-switch').click();
  await eventually(async () => assert.equal((await notice.textContent()).trim(), '登录已过期，请重新登录。'));
}));

// Before the user picks a language, the browser's own chooses the login
// page's; a choice once made wins over it.
test('the login page speaks the browser\'s language until the user chooses one', async () => {
  const cases = [
    { locale: 'en-US', stored: null, title: 'Log in', lang: 'en' },
    { locale: 'en-GB', stored: null, title: 'Log in', lang: 'en' },
    { locale: 'zh-TW', stored: null, title: '登录', lang: 'zh-CN' },
    { locale: 'fr-FR', stored: null, title: '登录', lang: 'zh-CN' },
    { locale: 'en-US', stored: 'zh', title: '登录', lang: 'zh-CN' },
    { locale: 'zh-CN', stored: 'en', title: 'Log in', lang: 'en' },
  ];
  for (const { locale, stored, title, lang } of cases) {
    await suite.withPage({ path: null, locale }, async (page) => {
      if (stored) await page.addInitScript((v) => localStorage.setItem('crm.lang', v), stored);
      await page.goto('/');
      await page.locator('#login-password').waitFor();
      const what = `${locale}, chosen ${stored}`;
      assert.equal(await page.locator('#login-title').textContent(), title, what);
      assert.equal(await page.evaluate(() => document.documentElement.lang), lang, what);
    });
  }
});
