// Deletes wait a few seconds for undo: the record leaves the view at once,
// undo brings it back without the server ever seeing a delete, and the
// delete goes out when the time runs out or when the page is left. Each
// flow runs on a laptop and on a phone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap } from './support/browser.mjs';

const suite = useSuite();
const UNDO_MS = 6000;

const question = (page) => page.getByRole('alertdialog');
const ids = async () => (await suite.api.followUps()).map((f) => f.id);

async function followUp(name) {
  await suite.api.createFollowUp({ customerName: name, followUpTime: '2031-01-02T09:00:00Z' });
  return (await suite.api.followUps()).find((f) => f.customerName === name).id;
}

for (const vp of VIEWPORTS) {
  test(`undo after deleting a follow-up brings it back and nothing is deleted (${vp.name} px)`, async () => {
    const name = `Undo Co ${vp.name}`;
    const other = `Gone Co ${vp.name}`;
    const id = await followUp(name);
    const otherId = await followUp(other);
    await suite.withPage({ ...vp, path: '/followups' }, async (page) => {
      // The page's timers run on a clock the test moves, so the undo time
      // passes at once and exactly.
      await page.clock.install();
      await page.getByRole('button', { name: `删除: ${name}` }).click();
      assert.equal((await question(page).locator('p').first().textContent()).trim(), `确定删除与“${name}”的跟进吗？`);
      await question(page).getByRole('button', { name: '删除' }).click();
      await eventually(async () => assert.equal(await page.getByRole('button', { name: `编辑: ${name}` }).count(), 0));
      const toast = page.locator('#toast');
      assert.match(await toast.textContent(), /跟进已删除。/);
      await snap(page, `undo-toast-${vp.name}.png`);
      await toast.getByRole('button', { name: '撤销' }).click();
      await page.getByRole('button', { name: `编辑: ${name}` }).waitFor();
      assert.match(await toast.textContent(), /已撤销删除。/);
      // Another delete, not undone, goes out when its undo time is over and
      // not before; by then the undone one's time is long over too, and it is
      // still on the server and in the list.
      await page.getByRole('button', { name: `删除: ${other}` }).click();
      await question(page).getByRole('button', { name: '删除' }).click();
      await toast.getByRole('button', { name: '撤销' }).waitFor();
      await page.clock.runFor(UNDO_MS - 500);
      assert.ok((await ids()).includes(otherId), 'not sent before the undo time');
      await page.clock.runFor(1000);
      await eventually(async () => assert.ok(!(await ids()).includes(otherId)));
      assert.ok((await ids()).includes(id));
      assert.equal(await page.getByRole('button', { name: `编辑: ${name}` }).count(), 1);
    });
  });

  test(`a delete waiting for its undo time goes out when the page is left (${vp.name} px)`, async () => {
    const name = `Leave Co ${vp.name}`;
    const id = await followUp(name);
    await suite.withPage({ ...vp, path: '/followups' }, async (page) => {
      await page.getByRole('button', { name: `删除: ${name}` }).click();
      await question(page).getByRole('button', { name: '删除' }).click();
      await page.locator('#toast').getByRole('button', { name: '撤销' }).waitFor();
      assert.ok((await ids()).includes(id), 'not sent yet');
      const left = Date.now();
      // Another address loads a new page: the old one is left.
      await page.goto('/customers');
      await eventually(async () => assert.ok(!(await ids()).includes(id)));
      assert.ok(Date.now() - left < UNDO_MS, 'sent on leaving, not after the undo time');
    });
  });
}
