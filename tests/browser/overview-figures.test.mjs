// The overview's figures over lists longer than a page: overdue follow-ups
// are counted and listed whether or not their reminder card went out, and
// the charts count every record, each bar opening the list filtered by
// its value (not a text search, which also finds names that contain it).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite } from './support/suite.mjs';
import { eventually, tableRows } from './support/browser.mjs';

const daysFromNow = (d) => new Date(Date.now() + d * 86400e3).toISOString().replace(/\.\d+Z$/, 'Z');

const suite = useSuite({
  seed: async (api) => {
    // The "Won" customers are the oldest, so that the latest hundred
    // entered hold none of them; eight "Wonka" names have another status.
    for (let i = 1; i <= 32; i += 1) await api.createCustomer({ customerName: `Acme ${i}`, statusProgress: 'Won', type: 'Old' });
    for (let i = 1; i <= 8; i += 1) await api.createCustomer({ customerName: `Wonka Retail ${i}`, statusProgress: 'Lead', type: 'New' });
    for (let i = 1; i <= 100; i += 1) await api.createCustomer({ customerName: `Later ${i}`, statusProgress: 'Lead', type: 'New' });
    // Twenty open follow-ups 1 to 20 days overdue, each card posted.
    for (let d = 1; d <= 20; d += 1) {
      const f = await api.createFollowUp({ customerName: `Acme ${d}`, dealStatus: 'Quoted', followUpTime: daysFromNow(-d) });
      await api.updateFollowUp(f.id, { notificationSent: true });
    }
    // Overdue but done, and one still to come: neither is overdue work.
    const done = await api.createFollowUp({ customerName: 'Acme 21', dealStatus: 'Closed', followUpTime: daysFromNow(-3) });
    await api.updateFollowUp(done.id, { completedAt: daysFromNow(-2), outcome: 'signed' });
    await api.createFollowUp({ customerName: 'Acme 22', dealStatus: 'Quoted', followUpTime: daysFromNow(3) });
  },
});

test('overdue follow-ups whose cards were posted are counted and listed, the earliest first', () => suite.withPage({ path: '/' }, async (page) => {
  const due = page.locator('a.stat', { hasText: '已过期未完成' });
  await due.waitFor();
  assert.equal(await due.locator('.stat-value').textContent(), '20');
  const attention = page.locator('section.attention:not(.my-followups)');
  assert.equal(await attention.locator('h2 .count').textContent(), '20');
  const names = await attention.locator('li a.record-link').allTextContents();
  assert.deepEqual(names, ['Acme 20', 'Acme 19', 'Acme 18', 'Acme 17', 'Acme 16', 'Acme 15', 'Acme 14', 'Acme 13']);
  await attention.getByRole('link', { name: '查看全部跟进' }).waitFor();

  // The figure's list holds the same twenty (the done one is left out).
  await due.click();
  await page.waitForURL('**/followups?state=due');
  await eventually(async () => assert.equal(await page.locator('.pager-info').textContent(), '第 1 / 2 页，共 20 条'));
}));

test('the charts count every record and each bar opens the list filtered by its value', () => suite.withPage({ path: '/' }, async (page) => {
  const bars = (caption) => page.locator('figure.chart', { hasText: caption }).locator('.bar title');
  await bars('客户按进展状态').first().waitFor({ state: 'attached' });
  assert.deepEqual(await bars('客户按进展状态').allTextContents(), ['Lead: 108', 'Won: 32']);
  assert.deepEqual(await bars('客户按类型').allTextContents(), ['New: 108', 'Old: 32']);
  // Follow-ups done or not: the deal chart counts them all.
  assert.deepEqual(await bars('跟进按成交状态').allTextContents(), ['Quoted: 21', 'Closed: 1']);

  await page.locator('figure.chart', { hasText: '客户按进展状态' }).locator('a.bar-link', { hasText: 'Won' }).click();
  await page.waitForURL((url) => url.pathname === '/customers' && url.searchParams.get('statusProgress') === 'Won' && !url.searchParams.has('q'));
  await eventually(async () => assert.match(await page.locator('.pager-info').textContent(), /共 32 条$/));
  assert.ok((await tableRows(page)).every((cells) => cells.includes('Won')), 'every row has the status');

  // The deal bar's list shows done follow-ups too, as the bar counted them.
  await page.getByRole('link', { name: '概览', exact: true }).click();
  await page.locator('figure.chart', { hasText: '跟进按成交状态' }).locator('a.bar-link', { hasText: 'Closed' }).click();
  await page.waitForURL((url) => url.pathname === '/followups' && url.searchParams.get('dealStatus') === 'Closed');
  await eventually(async () => assert.match(await page.locator('.pager-info').textContent(), /共 1 条$/));
}));
