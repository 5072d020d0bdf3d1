// Owners in the browser: a new customer or follow-up is the user's own
// unless another owner is picked, a follow-up created on a customer's page
// takes the customer's owner, a name the server does not know is refused in
// the form, and the lists filter by "mine", "no owner" or a name.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { useSuite } from './support/suite.mjs';
import { eventually, tableRows } from './support/browser.mjs';

// A customer whose owner is a colleague: written to the data file directly,
// since until accounts are kept the administrator is the only name the API takes.
const COLLEAGUES_CUSTOMER = {
  id: 'c0ffee00c0ffee00c0ffee00c0ffee00', createdAt: '2026-01-01T00:00:00Z', customerName: 'Colleague Co',
  intendedProduct: '', version: '', description: 'colleague need', solution: '', type: '', module: '',
  statusProgress: '', reporter: '', owner: 'colleague',
};

const suite = useSuite({
  seed: async (api, server) => {
    writeFileSync(join(server.dir, 'data', 'customers.json'), JSON.stringify([COLLEAGUES_CUSTOMER]));
    await api.createCustomer({ customerName: 'Free Co', description: 'free need' });
  },
});

const form = (page) => page.locator('dialog[open][data-form]');
// Whether the page asked the server for that list with that owner.
const askedFor = (page, path, owner) => page.apiRequests.some((u) => u.pathname === path && u.searchParams.get('owner') === owner);

test('the owner picker defaults to the user, refuses an unknown name, and the owner filter narrows the list', () => suite.withPage({ path: '/customers' }, async (page) => {
  const names = async () => (await tableRows(page)).map((r) => r[0]);
  await eventually(async () => assert.deepEqual(await names(), ['Free Co', 'Colleague Co']));

  // A new customer is the user's own; the picker offers the user's name.
  await page.getByRole('button', { name: '新建客户' }).click();
  const owner = form(page).locator('[name=owner]');
  assert.equal(await owner.inputValue(), suite.server.username);
  await eventually(async () => assert.ok((await form(page).locator('datalist option').evaluateAll((os) => os.map((o) => o.value)))
    .includes(suite.server.username)));
  await form(page).locator('[name=customerName]').fill('Mine Co');
  await form(page).locator('[name=description]').fill('mine need');
  // A name no account has: the server's refusal shows in the form, nothing is stored.
  await owner.fill('nobody');
  await form(page).getByRole('button', { name: '保存' }).click();
  await eventually(async () => assert.match(await form(page).locator('.form-error').textContent(), /没有用户名为“nobody”的账号，无法设为负责人/));
  assert.equal((await suite.api.customers()).length, 2);
  await owner.fill(suite.server.username.toUpperCase());
  await form(page).getByRole('button', { name: '保存' }).click();
  await form(page).waitFor({ state: 'detached' });
  const mine = (await suite.api.customers()).find((c) => c.customerName === 'Mine Co');
  assert.equal(mine.owner, suite.server.username, 'stored in the account\'s spelling');

  // The owner filter: mine, none, a colleague; kept in the address and sent to the server.
  const filter = page.getByLabel('负责人', { exact: true });
  assert.deepEqual((await filter.locator('option').allTextContents()).slice(0, 3), ['全部', '我负责的', '无负责人']);
  await filter.selectOption('me');
  await eventually(async () => assert.deepEqual(await names(), ['Mine Co']));
  assert.ok(askedFor(page, '/api/customers', 'me'));
  await eventually(async () => assert.equal(await page.evaluate(() => new URLSearchParams(location.search).get('owner')), 'me'));
  await filter.selectOption('none');
  await eventually(async () => assert.deepEqual(await names(), ['Free Co']));
  await eventually(async () => assert.ok((await filter.locator('option').allTextContents()).includes('colleague')));
  await filter.selectOption('colleague');
  await eventually(async () => assert.deepEqual(await names(), ['Colleague Co']));
  // The table shows each owner.
  assert.ok((await tableRows(page))[0].includes('colleague'));

  // A follow-up from the colleague's customer is the colleague's unless changed.
  await page.getByRole('link', { name: 'Colleague Co' }).click();
  await page.locator('main h1', { hasText: 'Colleague Co' }).waitFor();
  await page.getByRole('button', { name: '新建跟进' }).click();
  assert.equal(await form(page).locator('[name=owner]').inputValue(), 'colleague');
  await form(page).locator('[name=owner]').fill(suite.server.username);
  await form(page).locator('[name=followUpTime]').fill('2031-03-04T10:00');
  await form(page).getByRole('button', { name: '保存' }).click();
  await form(page).waitFor({ state: 'detached' });
  const [followUp] = await suite.api.followUps();
  assert.equal(followUp.owner, suite.server.username);

  // The follow-up list filters by owner too.
  await suite.api.createFollowUp({ customerName: 'Free Co', followUpTime: '2031-03-05T10:00:00Z' });
  await page.goto('/followups?owner=none');
  await eventually(async () => assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['Free Co']));
  assert.ok(askedFor(page, '/api/followups', 'none'));
  await page.getByLabel('负责人', { exact: true }).selectOption('me');
  await eventually(async () => assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['Colleague Co']));
}));
