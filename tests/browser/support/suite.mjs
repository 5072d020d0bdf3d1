// The set-up every browser test file shares: one server and one Chromium for
// the whole file (starting them is the slow part), an API client for
// arranging and checking data beside the browser, and a helper that runs one
// test body in a fresh logged-in page and fails on any script error or
// policy violation.

import { before, after } from 'node:test';
import { startServer, apiClient } from './server.mjs';
import { launchBrowser, openPage, login } from './browser.mjs';

// The two screens every flow is shown on: a laptop and a phone.
export const VIEWPORTS = [
  { name: '1280', viewport: { width: 1280, height: 900 } },
  { name: '375', viewport: { width: 375, height: 812 }, phone: true },
];

// Registers the file's before/after hooks. `seed(api)` fills the store once;
// `settings` are more environment for the server. The returned object is
// filled in when the hooks have run.
export function useSuite({ seed, settings } = {}) {
  const suite = {};
  before(async () => {
    suite.server = await startServer({ settings });
    suite.browser = await launchBrowser();
    suite.api = await apiClient(suite.server);
    if (seed) await seed(suite.api, suite.server);
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.stop();
  });

  // Runs fn(page) in a new page logged in at `path` (null: not logged in).
  // The login form has tests of its own; here the page starts with the API
  // client's token, as after a login, which saves a page load per test.
  suite.withPage = async (options, fn) => {
    const { path = '/', loginForm = false, ...pageOptions } = options;
    const page = await openPage(suite.browser, suite.server, pageOptions);
    try {
      if (path !== null && loginForm) {
        await login(page, suite.server, { path });
      } else if (path !== null) {
        // Only on the tab's first load, so that a later log-out or a
        // spoiled token stays as the test left it.
        await page.addInitScript((token) => {
          if (sessionStorage.getItem('crm.test.seeded')) return;
          sessionStorage.setItem('crm.test.seeded', '1');
          localStorage.setItem('crm.token', token);
        }, suite.api.token);
        await page.goto(path);
        await page.locator('#logout').waitFor();
      }
      await fn(page);
      page.checkClean();
    } finally {
      await page.closeAll();
    }
  };
  return suite;
}
