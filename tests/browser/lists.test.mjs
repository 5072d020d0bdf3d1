// How the lists read: long texts cut to a few lines with a way to expand
// and no word broken in the middle, and the overview's figures and bars
// leading to the lists of what they count. Each flow runs on a laptop and on a phone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap, tableRows } from './support/browser.mjs';

const hoursFromNow = (h) => new Date(Date.now() + h * 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');
const LONG = 'The customer wants every regional sales office to share one pipeline, with quotations approved by the '
  + 'regional director before they are sent, and weekly summaries for the board. '.repeat(4);

const suite = useSuite({
  seed: async (api) => {
    for (let i = 1; i <= 12; i += 1) {
      await api.createCustomer({ customerName: `Filler ${String(i).padStart(2, '0')}`, statusProgress: i % 3 === 0 ? '已签约' : '洽谈中' });
    }
    await api.createCustomer({
      customerName: 'Verbose Holdings', description: LONG, solution: LONG, module: 'quotation approval workflow',
      reporter: 'regional operations manager', statusProgress: '洽谈中',
    });
    // Follow-ups from far past to far future; the server sends the latest first.
    const hours = [-72, -5, 3, 30, 24 * 40, 24 * 400];
    for (const [i, h] of hours.entries()) {
      await api.createFollowUp({
        customerName: `Filler ${String(i + 1).padStart(2, '0')}`, dealStatus: i < 2 ? '意向' : '报价',
        industry: i === 2 ? LONG : '制造', followUpTime: hoursFromNow(h),
      });
    }
  },
});

// Words that a line break cuts in two: a word whose text spans two lines.
function brokenWords(page, selector) {
  return page.locator(selector).evaluateAll((els) => {
    const broken = [];
    for (const el of els) {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const m of node.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (tops.size > 1) broken.push(m[0]);
        }
      }
    }
    return broken;
  });
}

for (const vp of VIEWPORTS) {
  test(`long texts are cut to a few lines with a button to expand, and no word is broken (${vp.name} px)`, () => suite.withPage({ ...vp, path: vp.phone ? '/followups' : '/customers' }, async (page) => {
    // The laptop's customer table; the phone's follow-up cards (the customer
    // list is compact cards there, and the customer page shows all).
    if (!vp.phone) {
      // The long texts are columns the user shows by choice.
      await page.getByRole('button', { name: '显示列' }).click();
      for (const column of ['需求描述', '解决方案']) await page.getByRole('checkbox', { name: column }).check();
      await page.getByRole('button', { name: '显示列' }).click();
    }
    const row = vp.phone
      ? page.locator('table.data-table tbody tr', { hasText: '报价' }).filter({ hasText: 'regional' })
      : page.locator('table.data-table tbody tr', { hasText: 'Verbose Holdings' });
    await row.waitFor();
    const more = row.getByRole('button', { name: /^展开:/ });
    await eventually(async () => assert.ok(await more.count() >= 1, 'a cut text offers to expand'));
    const short = (await row.boundingBox()).height;
    const cut = await row.locator('.clamp').evaluateAll((els) => Math.max(...els.map((el) => el.getBoundingClientRect().height)));
    assert.ok(cut < 80, `a long text takes three lines at most (${cut} px)`);
    assert.deepEqual(await brokenWords(page, 'table.data-table tbody td'), []);
    await snap(page, `long-text-${vp.name}.png`);

    await more.first().click();
    const expanded = row.getByRole('button', { name: /^收起:/ });
    assert.equal(await expanded.getAttribute('aria-expanded'), 'true');
    const tall = (await row.boundingBox()).height;
    assert.ok(tall > short + 40, `expanded from ${short} to ${tall} px`);
    assert.deepEqual(await brokenWords(page, 'table.data-table tbody td'), []);
    await expanded.click();
    await eventually(async () => assert.ok((await row.boundingBox()).height < tall));
    // Short texts get no button.
    assert.equal(await page.locator('table.data-table tbody tr', { hasText: '意向' }).first().getByRole('button', { name: /^展开:/ }).count(), 0);
  }));

  test(`the overview's figures and bars open the lists filtered to what they count (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/' }, async (page) => {
    const stat = (label) => page.locator('a.stat', { hasText: label });
    await stat('已过期未完成').waitFor();
    assert.equal(await stat('已过期未完成').locator('.stat-value').textContent(), '2');
    await snap(page, `overview-${vp.name}.png`);
    await stat('已过期未完成').click();
    await page.waitForURL('**/followups?state=due');
    // The server selects by time: the list holds the past follow-ups, the
    // ones not announced yet (those the figure counted) first.
    await eventually(async () => assert.equal(await page.locator('.filter-chips li').textContent(), '时间已过（未提醒的排在前面）×'));
    const names = async () => (await tableRows(page)).map((r) => r[0]);
    await eventually(async () => assert.deepEqual(await names(), ['Filler 02', 'Filler 01']));
    assert.equal(await page.locator('th', { has: page.getByRole('button', { name: '提醒状态' }) }).getAttribute('aria-sort'), 'ascending');
    const asked = page.apiRequests.filter((u) => u.pathname === '/api/followups').at(-1).searchParams;
    assert.equal(asked.get('sort'), 'notificationSent');
    assert.equal(asked.get('order'), 'asc');
    assert.ok(Math.abs(Date.parse(asked.get('to')) - Date.now()) < 60e3, `up to now: ${asked.get('to')}`);
    // Removing the filter shows all again, in the list's own order.
    await page.getByRole('button', { name: '去掉筛选：时间已过（未提醒的排在前面）' }).click();
    await eventually(async () => assert.deepEqual(await names(), ['Filler 01', 'Filler 02', 'Filler 03', 'Filler 04', 'Filler 05', 'Filler 06']));
    assert.equal(new URL(page.url()).search, '');

    await page.getByRole('link', { name: '概览', exact: true }).click();
    const week = await stat('未来 7 天的跟进').locator('.stat-value').textContent();
    await stat('未来 7 天的跟进').click();
    await eventually(async () => assert.equal(String((await names()).length), week));

    await page.getByRole('link', { name: '概览', exact: true }).click();
    // A bar filters the list by its value.
    const bar = page.locator('figure.chart', { hasText: '客户按进展状态' }).locator('a.bar-link', { hasText: '已签约' });
    await bar.click();
    await page.waitForURL((url) => url.pathname === '/customers' && url.searchParams.get('statusProgress') === '已签约');
    assert.equal(await page.getByRole('searchbox').inputValue(), '');
    if (vp.phone) {
      await eventually(async () => assert.deepEqual(await page.locator('.card-name').allTextContents(), ['Filler 12', 'Filler 09', 'Filler 06', 'Filler 03']));
    } else {
      await eventually(async () => assert.deepEqual((await tableRows(page)).map((r) => r[0]), ['Filler 12', 'Filler 09', 'Filler 06', 'Filler 03']));
    }
  }));
}
