// The search in the header: "/" reaches it from anywhere but a text field,
// it shows a few customers and follow-ups that match, each leading to its
// record, and links to the whole lists of matches.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, VIEWPORTS } from './support/suite.mjs';
import { eventually, snap } from './support/browser.mjs';

const daysFromNow = (d) => new Date(Date.now() + d * 86400e3).toISOString().replace(/\.\d+Z$/, 'Z');

const suite = useSuite({
  seed: async (api) => {
    for (let i = 1; i <= 7; i += 1) await api.createCustomer({ customerName: `Harbor Foods ${i}`, statusProgress: 'Lead' });
    await api.createCustomer({ customerName: 'Quiet Mills', statusProgress: 'Won' });
    await api.createCustomer({ customerName: 'Twin Name', statusProgress: 'Lead' });
    await api.createCustomer({ customerName: 'Twin Name', statusProgress: 'Won' });
    // A follow-up found by its notes of the deal, not by its customer's name.
    await api.createFollowUp({ customerName: 'Quiet Mills', dealStatus: 'zeppelin quote', followUpTime: daysFromNow(2) });
    await api.createFollowUp({ customerName: 'Twin Name', dealStatus: 'zeppelin renewal', followUpTime: daysFromNow(3) });
    const done = await api.createFollowUp({ customerName: 'Harbor Foods 1', dealStatus: 'closed', followUpTime: daysFromNow(-3) });
    await api.updateFollowUp(done.id, { completedAt: daysFromNow(-2) });
  },
});

const box = (page) => page.getByRole('combobox', { name: '搜索客户和跟进' });
const results = (page) => page.locator('#global-search-results');
const groupHits = (page, title) => results(page).locator('section', { has: page.getByRole('heading', { name: title }) }).locator('a.search-hit .search-hit-name');

for (const vp of VIEWPORTS) {
  test(`the header search finds customers and follow-ups and opens them (${vp.name} px)`, () => suite.withPage({ ...vp, path: '/followups' }, async (page) => {
    await box(page).fill('harbor');
    await eventually(async () => assert.equal(await groupHits(page, '客户').count(), 5));
    // A few of each, and the way to all of them.
    assert.deepEqual(await groupHits(page, '跟进').allTextContents(), ['Harbor Foods 1'], 'done follow-ups are found too');
    await snap(page, `header-search-${vp.name}.png`, { fullPage: false });
    await results(page).getByRole('link', { name: '查看全部 7 位匹配的客户' }).click();
    await page.waitForURL((url) => url.pathname === '/customers' && url.searchParams.get('q') === 'harbor');
    assert.equal(await results(page).isHidden(), true, 'the list closes once a result is chosen');

    // A follow-up leads to its customer's page when one customer has the name.
    await box(page).fill('zeppelin');
    await eventually(async () => assert.deepEqual((await groupHits(page, '跟进').allTextContents()).sort(), ['Quiet Mills', 'Twin Name']));
    assert.equal(await results(page).locator('section', { has: page.getByRole('heading', { name: '客户' }) }).textContent(), '客户没有匹配的记录');
    await results(page).getByRole('link', { name: /^Quiet Mills/ }).click();
    await page.waitForURL((url) => /^\/customers\/[^/]+$/.test(url.pathname));
    await eventually(async () => assert.equal(await page.locator('h1').textContent(), 'Quiet Mills'));

    // Two customers share the other name: the list of them, to choose from.
    await box(page).fill('zeppelin renewal');
    await eventually(async () => assert.deepEqual(await groupHits(page, '跟进').allTextContents(), ['Twin Name']));
    await box(page).press('Enter');
    await page.waitForURL((url) => url.pathname === '/customers' && url.searchParams.get('q') === 'Twin Name');
  }));
}

test('"/" focuses the search unless the user is typing; the arrows and Escape work the list', () => suite.withPage({ path: '/customers' }, async (page) => {
  await page.locator('table.data-table').waitFor();
  await page.locator('h1').click();
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'global-search');
  assert.equal(await box(page).inputValue(), '', 'the key is not typed into the box');

  // In a text field "/" is just a character.
  const listSearch = page.getByRole('searchbox', { name: '搜索全部客户' });
  await listSearch.fill('');
  await listSearch.press('/');
  assert.equal(await listSearch.inputValue(), '/');
  assert.equal(await page.evaluate(() => document.activeElement.id), '');
  await listSearch.fill('');

  await page.locator('h1').click();
  await page.keyboard.press('/');
  await page.keyboard.type('mills');
  await eventually(async () => assert.deepEqual(await groupHits(page, '客户').allTextContents(), ['Quiet Mills']));
  assert.equal(await box(page).getAttribute('aria-expanded'), 'true');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Quiet MillsWon');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'global-search');
  await page.keyboard.press('Escape');
  assert.equal(await results(page).isHidden(), true);
  assert.equal(await box(page).getAttribute('aria-expanded'), 'false');
}));

// Pictures of the open search in both languages, kept with the artifacts.
test('the open header search, in Chinese and in English', () => suite.withPage({ path: '/customers' }, async (page) => {
  for (const lang of ['zh', 'en']) {
    if (lang === 'en') await page.locator('#lang-switch').click();
    await page.locator('#global-search').fill('harbor');
    await eventually(async () => assert.equal(await results(page).locator('a.search-hit').count(), 6));
    await snap(page, `header-search-${lang}-1280.png`, { fullPage: false });
  }
  assert.equal(await results(page).getByRole('heading').first().textContent(), 'Customers');
}));
