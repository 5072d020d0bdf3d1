// Moving a follow-up's time: a follow-up already announced is announced
// again at a new time in the future, a time in the past asks first, and
// "later" (snooze) moves the time and re-arms the reminder. Each flow runs on
// a laptop and on a phone; the browser runs in Asia/Shanghai (UTC+08:00).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap } from './support/browser.mjs';

const ZONE = { timezoneId: 'Asia/Shanghai' };
const suite = useSuite();

const dialog = (page) => page.locator('dialog[open][data-form]');
const question = (page) => page.getByRole('alertdialog');

// The Shanghai calendar date `days` from today, as YYYY-MM-DD.
const shanghaiDate = (days) => new Date(Date.now() + 8 * 3600e3 + days * 86400e3).toISOString().slice(0, 10);
const hoursFromNow = (h) => new Date(Date.now() + h * 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');

async function followUp(name, fields) {
  await suite.api.createFollowUp({ customerName: name, dealStatus: '意向', ...fields });
  const created = (await suite.api.followUps()).find((f) => f.customerName === name);
  if (fields.notificationSent) await suite.api.updateFollowUp(created.id, { notificationSent: true });
  return created.id;
}
const stored = async (id) => (await suite.api.followUps()).find((f) => f.id === id);

for (const vp of VIEWPORTS) {
  test(`moving an announced follow-up into the future re-arms it and says so (${vp.name} px)`, async () => {
    const name = `Rearm Co ${vp.name}`;
    const id = await followUp(name, { followUpTime: hoursFromNow(-3), notificationSent: true });
    await suite.withPage({ ...vp, ...ZONE, path: '/followups' }, async (page) => {
      await page.getByRole('button', { name: `编辑: ${name}` }).click();
      const note = dialog(page).locator('.field-note');
      assert.equal(await note.isVisible(), false, 'nothing to say while the time is unchanged');
      await dialog(page).locator('[name=followUpTime]').fill(`${shanghaiDate(2)}T10:30`);
      assert.equal((await note.textContent()).trim(), '这条跟进已提醒过。保存后，会在新的时间再次提醒。');
      await snap(page, `rearm-${vp.name}.png`);
      await dialog(page).getByRole('button', { name: '保存' }).click();
      await dialog(page).waitFor({ state: 'detached' });
      await eventually(async () => assert.equal((await page.locator('#toast').textContent()).trim(), `跟进已更新，将在 ${shanghaiDate(2)} 10:30 再次提醒。`));
      const after = await stored(id);
      assert.equal(after.followUpTime, `${shanghaiDate(2)}T10:30:00+08:00`);
      assert.equal(after.notificationSent, false);
      await eventually(async () => assert.equal(
        await page.locator('tr, .agenda-item', { hasText: name }).locator('.badge').first().textContent(), '等待中'));
    });
  });

  test(`a time in the past asks first, and an announced follow-up stays announced (${vp.name} px)`, async () => {
    const name = `Past Co ${vp.name}`;
    const id = await followUp(name, { followUpTime: hoursFromNow(-3), notificationSent: true });
    const waitingName = `Waiting Co ${vp.name}`;
    const waitingId = await followUp(waitingName, { followUpTime: hoursFromNow(48) });
    await suite.withPage({ ...vp, ...ZONE, path: '/followups' }, async (page) => {
      await page.getByRole('button', { name: `编辑: ${name}` }).click();
      await dialog(page).locator('[name=followUpTime]').fill(`${shanghaiDate(-1)}T08:00`);
      assert.equal((await dialog(page).locator('.field-note').textContent()).trim(), '这个时间已经过去，而这条跟进已提醒过：保存后不会再次提醒。');
      await dialog(page).getByRole('button', { name: '保存' }).click();
      await question(page).waitFor();
      assert.match(await question(page).textContent(), new RegExp(`所选时间 ${shanghaiDate(-1)} 08:00 已经过去。仍要保存吗？`));
      await snap(page, `past-time-${vp.name}.png`);
      // "Change it" goes back to the form with nothing sent.
      await question(page).getByRole('button', { name: '返回修改' }).click();
      await question(page).waitFor({ state: 'detached' });
      assert.equal(await dialog(page).isVisible(), true);
      assert.notEqual((await stored(id)).followUpTime, `${shanghaiDate(-1)}T08:00:00+08:00`);

      await dialog(page).getByRole('button', { name: '保存' }).click();
      await question(page).getByRole('button', { name: '仍然保存' }).click();
      await dialog(page).waitFor({ state: 'detached' });
      const after = await stored(id);
      assert.equal(after.followUpTime, `${shanghaiDate(-1)}T08:00:00+08:00`);
      assert.equal(after.notificationSent, true, 'no second card for a time already passed');

      // A waiting follow-up moved into the past is reminded at once; the
      // form says so before it asks.
      await page.getByRole('button', { name: `编辑: ${waitingName}` }).click();
      await dialog(page).locator('[name=followUpTime]').fill(`${shanghaiDate(-1)}T09:00`);
      assert.equal((await dialog(page).locator('.field-note').textContent()).trim(), '这个时间已经过去：保存后，提醒会在一分钟内发出。');
      await dialog(page).getByRole('button', { name: '保存' }).click();
      await question(page).getByRole('button', { name: '仍然保存' }).click();
      await dialog(page).waitFor({ state: 'detached' });
      assert.equal((await stored(waitingId)).followUpTime, `${shanghaiDate(-1)}T09:00:00+08:00`);
      assert.equal((await stored(waitingId)).notificationSent, false);
    });
  });

  test(`"later" moves a passed follow-up by an hour, to tomorrow 09:00 or to a chosen time, and re-arms it (${vp.name} px)`, async () => {
    const names = ['Hour', 'Tomorrow', 'Chosen'].map((n) => `Snooze ${n} ${vp.name}`);
    const ids = [];
    for (const [i, name] of names.entries()) {
      ids.push(await followUp(name, { followUpTime: hoursFromNow(-1 - i), notificationSent: i !== 1 }));
    }
    await suite.withPage({ ...vp, ...ZONE, path: '/followups' }, async (page) => {
      const open = async (name) => {
        await page.getByRole('button', { name: `稍后提醒: ${name}` }).click();
        return page.getByRole('menu', { name: `稍后提醒: ${name}` });
      };
      let menu = await open(names[0]);
      assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['1 小时后', '明天 09:00', '选择时间…']);
      // The open choices sit inside the table's scrolling box, not cut off by it.
      const wrap = await page.locator('.table-wrap').boundingBox();
      const box = await menu.boundingBox();
      assert.ok(box.y >= wrap.y && box.y + box.height <= wrap.y + wrap.height + 1, 'the choices are not cut off');
      await snap(page, `snooze-${vp.name}.png`);
      const before = Date.now();
      await menu.getByRole('menuitem', { name: '1 小时后' }).click();
      await eventually(async () => assert.equal((await stored(ids[0])).notificationSent, false));
      const moved = Date.parse((await stored(ids[0])).followUpTime);
      assert.ok(Math.abs(moved - (before + 3600e3)) < 90e3, `an hour from now: ${(await stored(ids[0])).followUpTime}`);
      await eventually(async () => assert.match((await page.locator('#toast').textContent()).trim(), /^已推迟到 \d{4}-\d{2}-\d{2} \d{2}:\d{2}，届时会再次提醒。$/));

      menu = await open(names[1]);
      await menu.getByRole('menuitem', { name: '明天 09:00' }).click();
      await eventually(async () => assert.equal((await stored(ids[1])).followUpTime, `${shanghaiDate(1)}T09:00:00+08:00`));
      assert.equal((await stored(ids[1])).notificationSent, false);
      // The list has shown the change (the row offers no "later" now)
      // before the next menu opens, so that its reload cannot close it.
      await eventually(async () => assert.equal(await page.getByRole('button', { name: `稍后提醒: ${names[1]}` }).count(), 0));

      // A chosen time must lie ahead.
      menu = await open(names[2]);
      await menu.getByRole('menuitem', { name: '选择时间…' }).click();
      const when = dialog(page).locator('[name=when]');
      assert.equal(await when.inputValue(), `${shanghaiDate(1)}T09:00`);
      await when.fill(`${shanghaiDate(-2)}T09:00`);
      await dialog(page).getByRole('button', { name: '稍后提醒' }).click();
      assert.equal((await dialog(page).locator('.field-error').textContent()).trim(), '请选择一个将来的时间。');
      await when.fill(`${shanghaiDate(5)}T14:15`);
      await dialog(page).getByRole('button', { name: '稍后提醒' }).click();
      await dialog(page).waitFor({ state: 'detached' });
      assert.equal((await stored(ids[2])).followUpTime, `${shanghaiDate(5)}T14:15:00+08:00`);
      assert.equal((await stored(ids[2])).notificationSent, false);
      // Now waiting, none of them offers "later" any more.
      await eventually(async () => assert.equal(await page.getByRole('button', { name: new RegExp(`^稍后提醒: Snooze .* ${vp.name}$`) }).count(), 0));
    });
  });
}
