// The pipeline board: a card dragged to another stage, or moved there from
// its "Move to" menu with the keyboard alone, changes the customer's status
// on the server, its history records the move, and the columns' counts and
// sums follow. On a phone the columns take the screen's width and snap.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite } from './support/suite.mjs';
import { eventually, snap } from './support/browser.mjs';

const STAGES = [{ name: '新线索' }, { name: '洽谈中' }, { name: '赢单', won: true }, { name: '输单', lost: true }];

const suite = useSuite({
  seed: async (api) => {
    await api.call('PUT', '/api/pipeline/stages', { stages: STAGES });
  },
});

async function customer(fields) {
  return suite.api.createCustomer({ statusProgress: '新线索', ...fields });
}

const statusOf = async (id) => (await suite.api.call('GET', `/api/customers/${id}`)).statusProgress;

// The status changes the customer's history holds, oldest first.
async function moves(id) {
  const reply = await suite.api.call('GET', `/api/customers/${id}/history`);
  const entries = Object.values(reply).find(Array.isArray) || [];
  return entries.filter((e) => e.changes?.statusProgress).reverse()
    .map((e) => `${e.changes.statusProgress.old}→${e.changes.statusProgress.new}`);
}

const column = (page, name) => page.locator(`.board-column[data-stage="${name}"]`);
const card = (page, name) => page.locator('.board-card', { hasText: name });

test('dragging a card to another stage moves the customer and its history says so (1280 px)', async () => {
  const dragged = await customer({ customerName: '拖拽科技', dealAmount: '1200.5' });
  await customer({ customerName: '留下科技', dealAmount: '0.1' });
  await suite.withPage({ viewport: { width: 1280, height: 900 }, path: '/board' }, async (page) => {
    await card(page, '拖拽科技').waitFor();
    assert.deepEqual(await page.locator('.board-column h2').allTextContents(), ['新线索', '洽谈中', '赢单赢单', '输单输单']);
    assert.equal((await column(page, '新线索').locator('.board-figures').textContent()).trim(), '2 位客户 · 1,200.60');
    await card(page, '拖拽科技').dragTo(column(page, '洽谈中'));
    await eventually(async () => assert.equal(await statusOf(dragged.id), '洽谈中'));
    await column(page, '洽谈中').locator('.board-card', { hasText: '拖拽科技' }).waitFor();
    assert.equal(await column(page, '新线索').locator('.board-card', { hasText: '拖拽科技' }).count(), 0);
    assert.equal((await column(page, '洽谈中').locator('.board-figures').textContent()).trim(), '1 位客户 · 1,200.50');
    assert.equal((await column(page, '新线索').locator('.board-figures').textContent()).trim(), '1 位客户 · 0.10');
    assert.deepEqual(await moves(dragged.id), ['新线索→洽谈中']);
    await snap(page, 'board-1280.png');
  });
});

test('the keyboard moves a card through its "Move to" menu; columns snap on a phone (375 px)', async () => {
  const moved = await customer({ customerName: '键盘科技', expectedCloseDate: '2027-03-01' });
  await suite.withPage({ viewport: { width: 375, height: 812 }, path: '/board' }, async (page) => {
    const toggle = card(page, '键盘科技').getByRole('button', { name: '把“键盘科技”移到另一阶段' });
    await toggle.focus();
    // ArrowDown opens the menu on its first stage (洽谈中), another goes to 赢单.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '赢单');
    await page.keyboard.press('Enter');
    await eventually(async () => assert.equal(await statusOf(moved.id), '赢单'));
    await column(page, '赢单').locator('.board-card', { hasText: '键盘科技' }).waitFor();
    assert.match(await page.locator('.board-view [role="status"]').textContent(), /“键盘科技”已移到“赢单”/);
    // Focus stays on the moved card's menu button, in its new column.
    await eventually(async () => assert.equal(await page.evaluate(
      () => document.activeElement.closest('.board-column')?.dataset.stage), '赢单'));
    assert.deepEqual(await moves(moved.id), ['新线索→赢单']);

    const layout = await page.evaluate(() => {
      const row = document.querySelector('.board-columns');
      const first = row.querySelector('.board-column').getBoundingClientRect();
      return { snap: getComputedStyle(row).scrollSnapType, width: first.width, scrolls: row.scrollWidth > row.clientWidth };
    });
    assert.equal(layout.snap, 'x mandatory');
    assert.ok(layout.width > 300 && layout.width <= 375, `one column fills the phone's width (${layout.width})`);
    assert.ok(layout.scrolls, 'the other columns are a sideways scroll away');
    await snap(page, 'board-375.png');
  });
});
