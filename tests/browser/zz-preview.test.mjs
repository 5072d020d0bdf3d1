import { test } from 'node:test';
import { useSuite } from './support/suite.mjs';
const suite = useSuite();
const hoursFromNow = (h) => new Date(Date.now() + h * 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');
test('preview', async () => {
  const c = await suite.api.createCustomer({ customerName: '上海汽车零部件有限公司', statusProgress: '洽谈中', owner: 'admin', description: '需要多团队共享客户' });
  const fu = [
    { id: 'f1', customerName: c.customerName, customerId: c.id, dealStatus: '报价', kind: 'visit', notes: '带上报价单和合同草稿', followUpTime: hoursFromNow(48) },
    { id: 'f2', customerName: c.customerName, customerId: c.id, dealStatus: '首次', customerLevel: 'A', kind: 'call', followUpTime: hoursFromNow(-30), notificationSent: true },
    { id: 'f3', customerName: c.customerName, customerId: c.id, dealStatus: '试用', followUpTime: hoursFromNow(-72), completedAt: hoursFromNow(-70), outcome: '客户同意试用一个月' },
  ];
  const amb = [{ id: 'f4', customerName: c.customerName, dealStatus: '旧', followUpTime: hoursFromNow(-200) }];
  for (const vp of [{ w: 1280, h: 900 }, { w: 375, h: 812, phone: true }]) {
    await suite.withPage({ viewport: { width: vp.w, height: vp.h }, phone: vp.phone, timezoneId: 'Asia/Shanghai', path: null }, async (page) => {
      await page.route(`**/api/customers/${c.id}/followups`, (r) => r.fulfill({ json: { followUps: fu, ambiguous: amb } }));
      await page.route(`**/api/customers/${c.id}`, async (r) => {
        const res = await r.fetch(); const j = await res.json();
        r.fulfill({ json: { ...j, contactName: '王芳', phone: '+86 (21) 5555-0101', email: 'wang.fang@example.com', company: '上汽集团', address: '上海市嘉定区安亭镇墨玉路 888 号', website: 'www.example.com', tags: ['重点客户', 'VIP', '汽车'] } });
      });
      await page.addInitScript((token) => localStorage.setItem('crm.token', token), suite.api.token);
      await page.goto(`/customers/${c.id}`);
      await page.locator('.timeline-group').first().waitFor();
      await page.screenshot({ path: `/tmp/ferecord-dbg/preview-${vp.w}.png`, fullPage: true });
      await page.locator('.customer-followup', { hasText: '首次' }).getByRole('button', { name: /^完成: / }).click();
      await page.locator('dialog[open]').waitFor();
      await page.screenshot({ path: `/tmp/ferecord-dbg/done-${vp.w}.png` });
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: '新建跟进' }).first().waitFor();
      console.log('SCROLL', await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]));
    });
  }
});
