// A follow-up's state and actions from the keyboard: a late follow-up is
// red until it is done, also once its reminder was posted; after "done"
// the focus goes to the next follow-up, not to the top of the page; the
// "later" menu is a menu the arrow keys move through. Each runs on a laptop
// and on a phone; the browser runs in Asia/Shanghai.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually } from './support/browser.mjs';

const ZONE = { timezoneId: 'Asia/Shanghai' };
const suite = useSuite();

const dialog = (page) => page.locator('dialog[open][data-form]');
const hoursFromNow = (h) => new Date(Date.now() + h * 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');
// The Shanghai calendar date `days` from today, as YYYY-MM-DD.
const shanghaiDate = (days) => new Date(Date.now() + 8 * 3600e3 + days * 86400e3).toISOString().slice(0, 10);
const stored = (id) => suite.api.call('GET', `/api/followups/${id}`);
// The accessible name of what has the focus.
const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') || document.activeElement?.textContent || '');

async function followUp(name, hours, { announced = false } = {}) {
  const f = await suite.api.createFollowUp({ customerName: name, followUpTime: hoursFromNow(hours) });
  if (announced) await suite.api.updateFollowUp(f.id, { notificationSent: true });
  return f;
}

// Whether a CSS colour is a red, a pale one included: red clearly above
// green and blue (the pale yellow of "due" before was not).
function isRed(css) {
  const [r, g, b] = css.match(/\d+/g).map(Number);
  return r - Math.max(g, b) >= 20;
}

for (const vp of VIEWPORTS) {
  test(`a late follow-up is red until done, announced or not, in the table and the agenda (${vp.name} px)`, async () => {
    const tag = `Badge${vp.name}`;
    const cases = [
      // name, hours from now, announced, the badge's text, red
      [`${tag} Posted`, -5, true, '已到期 · 已提醒', true],
      [`${tag} Late`, -4, false, '已到期', true],
      [`${tag} Coming`, 30, false, '等待中', false],
    ];
    for (const [name, hours, announced] of cases) await followUp(name, hours, { announced });
    await suite.withPage({ ...vp, ...ZONE, path: `/followups?q=${tag}` }, async (page) => {
      const check = async (item) => {
        for (const [name, , , text, red] of cases) {
          const badge = page.locator(item, { hasText: name }).locator('.badge');
          await eventually(async () => assert.equal(await badge.textContent(), text, name));
          const colours = await badge.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el).backgroundColor]);
          assert.equal(colours.every(isRed), red, `${name}: ${colours}`);
        }
      };
      await check('table.data-table tbody tr');
      await page.getByRole('button', { name: '日程' }).click();
      await check('.agenda-item');
      await page.getByRole('button', { name: '列表' }).click();
    });
  });

  test(`after "done" the focus goes to the next follow-up, in the table and on a customer's page (${vp.name} px)`, async () => {
    const tag = `Focus${vp.name}`;
    const [first, second, third] = ['A', 'B', 'C'].map((x) => `${tag} ${x}`);
    await followUp(first, -3);
    await followUp(second, -2);
    await followUp(third, -1);
    await suite.withPage({ ...vp, ...ZONE, path: `/followups?q=${tag}` }, async (page) => {
      const doneBy = async (name) => {
        const button = page.getByRole('button', { name: `完成: ${name}` });
        await button.focus();
        await page.keyboard.press('Enter');
        await dialog(page).locator('[name=outcome]').fill('ok');
        await dialog(page).getByRole('button', { name: '完成', exact: true }).click();
        await dialog(page).waitFor({ state: 'detached' });
        await button.waitFor({ state: 'detached' });
      };
      // The middle one: the next row takes the focus; the last one: the row before it.
      await doneBy(second);
      await eventually(async () => assert.equal(await focused(page), `完成: ${third}`));
      await doneBy(third);
      await eventually(async () => assert.equal(await focused(page), `完成: ${first}`));
    });

    // On a customer's page the done one moves down to the done ones; the
    // focus stays among the ones to do.
    const name = `${tag} Page`;
    const customer = await suite.api.createCustomer({ customerName: name });
    await suite.api.createFollowUp({ customerName: name, dealStatus: 'later', followUpTime: hoursFromNow(5) });
    await suite.api.createFollowUp({ customerName: name, dealStatus: 'earlier', followUpTime: hoursFromNow(-5) });
    await suite.withPage({ ...vp, ...ZONE, path: `/customers/${customer.id}` }, async (page) => {
      const item = (deal) => page.locator('.customer-followup', { hasText: deal });
      const button = item('later').getByRole('button', { name: /^完成: / });
      await button.focus();
      await page.keyboard.press('Enter');
      await dialog(page).getByRole('button', { name: '完成', exact: true }).click();
      await eventually(async () => assert.equal(await item('later').locator('.badge').textContent(), '已完成'));
      const expected = await item('earlier').getByRole('button', { name: /^完成: / }).getAttribute('aria-label');
      await eventually(async () => assert.equal(await focused(page), expected));
    });
  });

  test(`the "later" menu is a menu: arrows, Home, End and Escape (${vp.name} px)`, async () => {
    const name = `Menu${vp.name} Co`;
    const f = await followUp(name, -2, { announced: true });
    await suite.withPage({ ...vp, ...ZONE, path: `/followups?q=Menu${vp.name}` }, async (page) => {
      const toggle = page.getByRole('button', { name: `稍后提醒: ${name}` });
      const menu = page.getByRole('menu', { name: `稍后提醒: ${name}` });
      await toggle.focus();
      await page.keyboard.press('ArrowDown');
      await menu.waitFor();
      assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
      assert.equal(await focused(page), '1 小时后');
      const steps = [
        ['ArrowDown', '明天 09:00'], ['ArrowDown', '选择时间…'], ['ArrowDown', '1 小时后'],
        ['ArrowUp', '选择时间…'], ['Home', '1 小时后'], ['End', '选择时间…'],
      ];
      for (const [key, expected] of steps) {
        await page.keyboard.press(key);
        assert.equal(await focused(page), expected, `after ${key}`);
      }
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'hidden' });
      assert.equal(await focused(page), `稍后提醒: ${name}`);
      assert.equal(await toggle.getAttribute('aria-expanded'), 'false');

      // ArrowUp opens it on the last choice; Enter takes the one in focus.
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(page), '选择时间…');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Enter');
      await eventually(async () => assert.equal((await stored(f.id)).followUpTime, `${shanghaiDate(1)}T09:00:00+08:00`));
      assert.equal((await stored(f.id)).notificationSent, false);
    });
  });
}
