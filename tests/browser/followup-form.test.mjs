// The follow-up form's customer: picked from a search of the stored
// customers (by mouse or keyboard), which links the follow-up by id and
// tells apart customers of one name; a name no customer has is never saved
// without asking, and can become a new customer. The form's kind and notes.
// Each runs on a laptop and on a phone; the browser runs in Asia/Shanghai.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap } from './support/browser.mjs';

const ZONE = { timezoneId: 'Asia/Shanghai' };
const suite = useSuite();

const form = (page) => page.locator('dialog[open][data-form]');
const question = (page) => page.getByRole('alertdialog');
const named = async (name) => (await suite.api.customers()).filter((c) => c.customerName === name);
const followUpsOf = async (name) => (await suite.api.followUps()).filter((f) => f.customerName === name);

// A new follow-up's form with a time and the customer's name typed (last,
// so that the list of customers opens under it).
async function openNewForm(page, name) {
  await page.getByRole('button', { name: '新建跟进' }).click();
  await form(page).locator('[name=followUpTime]').fill('2031-04-05T09:00');
  await form(page).locator('[name=customerName]').fill(name);
}

// Opens the list of customers again from the keyboard.
async function openList(page) {
  await form(page).locator('[name=customerName]').focus();
  await page.keyboard.press('ArrowDown');
  await form(page).getByRole('listbox').waitFor();
}

for (const vp of VIEWPORTS) {
  test(`the customer is picked from a search, by keyboard, and linked by id; kind and notes are saved (${vp.name} px)`, async () => {
    const twin = `Picker Twin ${vp.name}`;
    await suite.api.createCustomer({ customerName: twin, company: '北京分部' });
    const shanghai = await suite.api.createCustomer({ customerName: twin, company: '上海分部', owner: 'admin' });
    await suite.withPage({ ...vp, ...ZONE, path: '/followups' }, async (page) => {
      await page.getByRole('button', { name: '新建跟进' }).click();
      const input = form(page).getByRole('combobox', { name: '客户名称' });
      await input.fill(`Picker Twin ${vp.name}`);
      const list = form(page).getByRole('listbox');
      // Both of the name, told apart by their details; an exact name offers no "new customer".
      await eventually(async () => assert.deepEqual(
        (await list.getByRole('option').allTextContents()).sort(),
        [`${twin}上海分部 · admin`, `${twin}北京分部`],
      ));
      if (vp.name === '1280') await snap(page, 'followup-picker-zh-1280.png', { fullPage: false });
      const options = await list.getByRole('option').allTextContents();
      const target = options.indexOf(`${twin}上海分部 · admin`);
      for (let i = 0; i <= target; i += 1) await page.keyboard.press('ArrowDown');
      assert.equal(await input.getAttribute('aria-activedescendant'), await list.getByRole('option').nth(target).getAttribute('id'));
      await page.keyboard.press('Enter');
      await list.waitFor({ state: 'hidden' });
      assert.equal(await form(page).count(), 1, 'Enter picked, it did not save');
      assert.equal((await form(page).locator('.picker-status').textContent()).trim(), `已关联客户“${twin}”。`);

      await form(page).locator('[name=kind]').selectOption({ label: '拜访' });
      await form(page).locator('[name=notes]').fill('谈续约\n带上合同');
      await form(page).locator('[name=followUpTime]').fill('2031-04-05T09:00');
      await form(page).getByRole('button', { name: '保存' }).click();
      await form(page).waitFor({ state: 'detached' });
      const [saved] = await followUpsOf(twin);
      assert.deepEqual([saved.customerId, saved.kind, saved.notes], [shanghai.id, 'visit', '谈续约\n带上合同']);

      // The kind and notes come back in the edit form, and can be taken away.
      await page.getByRole('button', { name: `编辑: ${twin}` }).click();
      assert.equal(await form(page).locator('[name=kind]').inputValue(), 'visit');
      assert.equal(await form(page).locator('[name=notes]').inputValue(), '谈续约\n带上合同');
      await form(page).locator('[name=kind]').selectOption('');
      await form(page).locator('[name=notes]').fill('');
      await form(page).getByRole('button', { name: '保存' }).click();
      await form(page).waitFor({ state: 'detached' });
      const edited = await suite.api.call('GET', `/api/followups/${saved.id}`);
      assert.deepEqual([edited.kind, edited.notes, edited.customerId], [undefined, undefined, shanghai.id]);
    });
  });

  test(`a name typed without picking: one customer links, several ask to pick, none asks before creating it (${vp.name} px)`, async () => {
    const only = `Only Co ${vp.name}`;
    const twin = `Two Co ${vp.name}`;
    const nobody = `Nobody Co ${vp.name}`;
    const one = await suite.api.createCustomer({ customerName: only });
    await suite.api.createCustomer({ customerName: twin });
    await suite.api.createCustomer({ customerName: twin });
    await suite.withPage({ ...vp, ...ZONE, path: '/followups' }, async (page) => {
      // Exactly one customer of the name: linked without a question.
      await openNewForm(page, only);
      await form(page).getByRole('button', { name: '保存' }).click();
      await form(page).waitFor({ state: 'detached' });
      assert.deepEqual((await followUpsOf(only)).map((f) => f.customerId), [one.id]);

      // Two of the name: the form says to pick one and saves nothing.
      await openNewForm(page, twin);
      await form(page).getByRole('button', { name: '保存' }).click();
      await eventually(async () => assert.equal((await form(page).locator('.form-error').textContent()).trim(),
        `有多位客户名为“${twin}”，请从列表中选出一位。`));
      assert.deepEqual(await followUpsOf(twin), []);
      await openList(page);
      await form(page).getByRole('option').first().click();
      await form(page).getByRole('button', { name: '保存' }).click();
      await form(page).waitFor({ state: 'detached' });
      const [picked] = await followUpsOf(twin);
      assert.ok((await named(twin)).some((c) => c.id === picked.customerId));

      // No customer of the name: asked; "change the name" saves nothing.
      await openNewForm(page, nobody);
      await form(page).getByRole('button', { name: '保存' }).click();
      await question(page).waitFor();
      assert.equal((await question(page).locator('p').first().textContent()).trim(),
        `没有名为“${nobody}”的客户。要新建这位客户，并把这条跟进关联到它吗？`);
      await question(page).getByRole('button', { name: '返回修改' }).click();
      await question(page).waitFor({ state: 'detached' });
      assert.equal(await form(page).locator('[name=customerName]').inputValue(), nobody, 'the form stays');
      assert.deepEqual([await named(nobody), await followUpsOf(nobody)], [[], []]);
      // Asked again, "create" makes the customer and links the follow-up.
      await form(page).getByRole('button', { name: '保存' }).click();
      await question(page).getByRole('button', { name: '新建客户并保存' }).click();
      await form(page).waitFor({ state: 'detached' });
      const [created] = await named(nobody);
      assert.ok(created, 'the customer was created');
      assert.deepEqual((await followUpsOf(nobody)).map((f) => f.customerId), [created.id]);

      // The list offers the new customer too; picking it creates it at once.
      const fresh = `Fresh Co ${vp.name}`;
      await openNewForm(page, fresh);
      await form(page).getByRole('option', { name: `新建客户“${fresh}”` }).click();
      await eventually(async () => assert.equal((await form(page).locator('.picker-status').textContent()).trim(), `已关联客户“${fresh}”。`));
      const [made] = await named(fresh);
      assert.ok(made);
      await form(page).getByRole('button', { name: '保存' }).click();
      await form(page).waitFor({ state: 'detached' });
      assert.deepEqual((await followUpsOf(fresh)).map((f) => f.customerId), [made.id]);
    });
  });
}

test('the customer picker in English', () => suite.withPage({ ...ZONE, path: '/followups' }, async (page) => {
  const name = 'English Picker Co';
  await suite.api.createCustomer({ customerName: name, company: 'Acme Ltd', contactName: 'Ann Lee' });
  await page.evaluate(() => localStorage.setItem('crm.lang', 'en'));
  await page.reload();
  await page.getByRole('button', { name: 'New follow-up' }).click();
  await form(page).getByRole('combobox', { name: 'Customer name' }).fill('English Picker');
  const list = form(page).getByRole('listbox');
  await eventually(async () => assert.deepEqual(await list.getByRole('option').allTextContents(),
    [`${name}Acme Ltd · Ann Lee`, 'Create the customer “English Picker”']));
  assert.deepEqual(await form(page).locator('[name=kind] option').allTextContents(),
    ['(not set)', 'Call', 'Visit', 'Meeting', 'E-mail', 'Other']);
  await snap(page, 'followup-picker-en-1280.png', { fullPage: false });
  await page.evaluate(() => localStorage.setItem('crm.lang', 'zh'));
}));
