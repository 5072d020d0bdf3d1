// The reminder health line against a server whose reminder loop runs every
// 300 ms and posts to a loopback webhook of this file's own: the time of
// the last delivered card, then, once the webhook refuses, the failure with
// the webhook's host and never its path or token. On the follow-ups page
// and the overview, at 1280 and 375 px, in Asia/Shanghai (UTC+08:00).

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap } from './support/browser.mjs';

const ZONE = { timezoneId: 'Asia/Shanghai' };
const TOKEN = 'b7e4c2a9-hook-token';

// The webhook: answers with `answer.status`, counts what it was sent.
const answer = { status: 200, body: '{"code":0,"msg":"success"}' };
const received = [];
const hook = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    received.push({ url: req.url, body });
    res.writeHead(answer.status, { 'Content-Type': 'application/json' });
    res.end(answer.body);
  });
});
await new Promise((ok) => hook.listen(0, '127.0.0.1', ok));
after(() => new Promise((ok) => hook.close(ok)));

const suite = useSuite({
  settings: {
    FEISHU_WEBHOOK_URL: `http://127.0.0.1:${hook.address().port}/open-apis/bot/v2/hook/${TOKEN}`,
    CRM_TEST_REMINDER_PERIOD_MS: '300',
  },
});

const due = (name) => suite.api.createFollowUp({ customerName: name, followUpTime: '2020-01-01T00:00:00Z' });
const status = async () => suite.api.call('GET', '/api/reminders/status');
// HH:MM in Shanghai of an RFC 3339 time.
const shanghaiClock = (text) => new Date(Date.parse(text) + 8 * 3600e3).toISOString().slice(11, 16);

test('the last delivered card, then a failure naming only the host, on both pages and screens', async () => {
  await due('Delivered Co');
  await eventually(async () => assert.equal((await status()).dueNow, 0), 10000);
  assert.equal(received.length, 1);
  assert.equal(received[0].url, `/open-apis/bot/v2/hook/${TOKEN}`);
  const delivered = shanghaiClock((await status()).lastSuccessAt);

  for (const vp of VIEWPORTS) {
    await suite.withPage({ ...vp, ...ZONE, path: '/followups' }, async (page) => {
      const line = page.locator('.reminder-health');
      await eventually(async () => assert.equal(await line.textContent(), `✓ 最近一次提醒送达 ${delivered}`));
      assert.ok(await line.evaluate((el) => el.classList.contains('health-ok')));
      await snap(page, `health-delivered-${vp.name}.png`);
      await page.evaluate(() => localStorage.setItem('crm.lang', 'en'));
      await page.goto('/');
      await eventually(async () => assert.equal(await line.textContent(), `✓ last card delivered ${delivered}`));
      await page.evaluate(() => localStorage.setItem('crm.lang', 'zh'));
    });
  }

  // Refused from now on: the line turns into a warning with the reason.
  answer.status = 500;
  answer.body = `{"msg":"bad token ${TOKEN}"}`;
  await due('Refused Co');
  await eventually(async () => assert.ok((await status()).lastFailure), 10000);
  for (const vp of VIEWPORTS) {
    // The loop fails again every 300 ms: the time shown lies between these two.
    const failedBefore = shanghaiClock((await status()).lastFailure.at);
    await suite.withPage({ ...vp, ...ZONE, path: '/' }, async (page) => {
      const line = page.locator('.reminder-health');
      await eventually(async () => assert.match(await line.textContent(),
        /^! 提醒发送失败（最近一次 \d{2}:\d{2}）：127\.0\.0\.1: Feishu API returned status code: 500 · 1 条已到期待提醒$/));
      const text = await line.textContent();
      assert.ok(!text.includes(TOKEN) && !text.includes('/open-apis'), text);
      assert.ok(await line.evaluate((el) => el.classList.contains('health-warn')));
      const failedAfter = shanghaiClock((await status()).lastFailure.at);
      const shown = /（最近一次 (\d{2}:\d{2})）/.exec(text)[1];
      assert.ok(shown === failedBefore || shown === failedAfter, `${shown}: the time of the last failure`);
      await snap(page, `health-failing-overview-${vp.name}.png`);
      await page.goto('/followups');
      await eventually(async () => assert.match(await line.textContent(), /提醒发送失败/));
    });
  }

  // Done, the refused follow-up is no longer due: the count goes.
  const refused = (await suite.api.followUps()).find((f) => f.customerName === 'Refused Co');
  await suite.api.updateFollowUp(refused.id, { completedAt: new Date().toISOString() });
  await suite.withPage({ ...ZONE, path: '/followups' }, async (page) => {
    await eventually(async () => assert.match(await page.locator('.reminder-health').textContent(), /^! 提醒发送失败（最近一次 \d{2}:\d{2}）：[^·]*$/));
  });
});
