// When the server cannot be reached: the lists show the error with a way to
// try again, and the overview comes back by itself once the server answers.
// The outage is made by failing every API request in the browser. Each flow
// runs on a laptop and on a phone.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap } from './support/browser.mjs';

const suite = useSuite({
  seed: async (api) => {
    await api.createCustomer({ customerName: 'Steady Co', statusProgress: '洽谈中' });
    await api.createFollowUp({ customerName: 'Steady Co', followUpTime: '2031-01-02T09:00:00Z' });
  },
});

const API = '**/api/**';
const NETWORK_ERROR = '无法连接服务器，请稍后重试。';

// How often an error box tries again by itself (RETRY_MS in ui.js).
const RETRY_MS = 5000;

for (const vp of VIEWPORTS) {
  test(`an outage shows the error with a retry, and the retry brings the list back (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/' }, async (page) => {
    await page.locator('.stat').first().waitFor();
    // The page's time stands still, so the error box never tries again by
    // itself: whatever brings a list back is the click.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.route(API, (route) => route.abort('connectionrefused'));
    for (const [link, ready] of [['客户', 'Steady Co'], ['跟进', 'Steady Co']]) {
      await page.getByRole('link', { name: link, exact: true }).click();
      const alert = page.locator('main [role=alert]');
      await eventually(async () => assert.equal((await alert.locator('p').textContent()).trim(), NETWORK_ERROR));
      const retry = alert.getByRole('button', { name: '重试' });
      if (link === '客户') await snap(page, `outage-${vp.name}.png`);
      // While the server is away, trying again asks again and keeps the error.
      const asked = page.apiRequests.length;
      await retry.click();
      await eventually(async () => assert.ok(page.apiRequests.length > asked, 'the click sends a request'));
      await eventually(async () => assert.equal(await alert.count(), 1));
      await page.unroute(API);
      assert.equal(await alert.count(), 1, 'the list does not come back before the click');
      await alert.getByRole('button', { name: '重试' }).click();
      await page.getByRole('link', { name: ready }).first().waitFor();
      assert.equal(await alert.count(), 0);
      await page.route(API, (route) => route.abort('connectionrefused'));
    }
    await page.unroute(API);
  }));

  test(`the overview clears its error by itself once the server is back (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/customers' }, async (page) => {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await page.route(API, (route) => route.abort('connectionrefused'));
    await page.getByRole('link', { name: '概览', exact: true }).click();
    const alert = page.locator('main [role=alert]');
    await eventually(async () => assert.equal((await alert.locator('p').textContent()).trim(), NETWORK_ERROR));
    await page.unroute(API);
    // No click: the overview tries again on its own when the retry time is over.
    await page.clock.runFor(RETRY_MS - 500);
    assert.equal(await alert.count(), 1, 'not before the retry time');
    await page.clock.runFor(1000);
    await eventually(async () => assert.equal(await alert.count(), 0));
    const stats = await page.locator('.stat .stat-value').allTextContents();
    assert.deepEqual(stats.slice(0, 2), ['1', '1']);
  }));
}
