// The labels of the two languages: every key the code asks for exists in
// both, so that no label ever shows as its key, and every error code the
// server sends has a label. Runs in node, without a browser.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const frontend = join(dirname(fileURLToPath(import.meta.url)), '../../frontend/js');
const { labelKeys, t, setLang } = await import(join(frontend, 'i18n.js'));

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    (e.isDirectory() ? sources(join(dir, e.name)) : e.name.endsWith('.js') ? [join(dir, e.name)] : []));
}

test('both languages have the same keys, and every key in the code is one of them', () => {
  const zh = new Set(labelKeys('zh'));
  const en = new Set(labelKeys('en'));
  assert.deepEqual([...zh].filter((k) => !en.has(k)), [], 'keys only in Chinese');
  assert.deepEqual([...en].filter((k) => !zh.has(k)), [], 'keys only in English');
  const used = new Set();
  for (const file of sources(frontend)) {
    // Names of kept choices (readPref, writePref) look like keys but are none.
    const text = readFileSync(file, 'utf8').split('\n').filter((line) => !/Pref\(/.test(line)).join('\n');
    // t('key') and keys handed on as literals ('followups.pastNote').
    for (const m of text.matchAll(/\bt\('([a-zA-Z]+\.[a-zA-Z.]+)'/g)) used.add(m[1]);
    for (const m of text.matchAll(/'((?:common|form|session|customers?|followups?|agenda|overview|import|server|state|login|nav|error|pager|account|team|history)\.[a-zA-Z]+)'/g)) used.add(m[1]);
  }
  assert.ok(used.size > 100, `found the keys in use (${used.size})`);
  assert.deepEqual([...used].filter((k) => !zh.has(k)), [], 'keys in use without a label');
});

// The server's codes are listed once, in a C++ header; the front end shows
// the label 'server.<code>' for each. The two lists must be the same: a code
// without a label would show the server's raw text, a label without a code
// is dead.
function serverCodes() {
  const header = readFileSync(join(frontend, '../../src/util/error_codes.hpp'), 'utf8');
  return [...header.matchAll(/^inline constexpr std::string_view k[A-Za-z]+ = "([^"]*)";/gm)].map((m) => m[1]);
}

test('every code the server sends has a label in both languages, and every label a code', () => {
  const codes = serverCodes();
  assert.ok(codes.length >= 40, `read the server's codes (${codes.length})`);
  assert.equal(new Set(codes).size, codes.length, 'each code is listed once');
  for (const code of codes) assert.match(code, /^[a-z][a-zA-Z]*$/, `${code} is lower camel case`);
  for (const lang of ['zh', 'en']) {
    const labelled = labelKeys(lang).filter((k) => k.startsWith('server.')).map((k) => k.slice('server.'.length));
    assert.deepEqual([...labelled].sort(), [...codes].sort(), `the ${lang} server labels are the codes`);
  }
});

test('a reply is shown by the label of its code, with the value its text quotes', async () => {
  const { serverMessage } = await import(join(frontend, 'server-text.js'));
  // Replies whose label shows the value the request sent: distinct labels that name it.
  const varying = [
    ['invalidSortKey', 'Unknown sort key "name"', 'name'],
    ['invalidOrder', 'Invalid order "up": use asc or desc', 'up'],
    ['invalidFromTime', 'Invalid from time "yesterday": use RFC 3339', 'yesterday'],
    ['invalidToTime', 'Invalid to time "2030-13-01": use RFC 3339', '2030-13-01'],
    ['invalidDone', 'Invalid done "maybe": use true or false', 'maybe'],
    ['invalidExportFormat', 'Invalid format "pdf": use csv or xlsx', 'pdf'],
    ['invalidFilter', 'Cannot filter by "customerName": use type, module or statusProgress', 'customerName'],
    ['invalidPreview', 'Invalid preview "a "quoted" b": use 1', 'a "quoted" b'],
  ];
  for (const lang of ['zh', 'en']) {
    setLang(lang);
    const shown = new Set();
    for (const [code, text, value] of varying) {
      const label = serverMessage(code, text);
      assert.notEqual(label, text, `${code} has a ${lang} label`);
      assert.ok(label.includes(value), `${label} names ${value}`);
      assert.ok(!label.includes('{'), `${label} has every blank filled`);
      shown.add(label.replace(value, ''));
    }
    assert.equal(shown.size, varying.length, 'each code has a label of its own');
    // Where the server's own words are the news, the label carries them.
    const storeText = 'open data/customers.json: permission denied';
    assert.ok(serverMessage('storeFailed', storeText).includes(storeText));
    assert.notEqual(serverMessage('storeFailed', storeText), storeText);
    // The workbook's limits have labels that say what to do instead.
    for (const code of ['exportTextTooLong', 'exportTooManyRows']) {
      assert.match(serverMessage(code, 'Cannot export as this format: whatever'), /CSV/, `${code} suggests CSV`);
    }
    // The code decides, never the text: the same text under another code reads as that code.
    assert.equal(serverMessage('customerNotFound', 'Follow-up not found'), t('server.customerNotFound'));
  }
  setLang('zh');
  assert.equal(serverMessage('invalidCSV', 'Unable to parse CSV file').startsWith('无法解析 CSV 文件'), true);
  assert.equal(serverMessage('wrongCredentials', '用户名或密码错误'), '用户名或密码错误');
  // Without a code, or with one this page does not know, the text is shown as it came.
  for (const code of ['', null, 'someLaterCode', 'constructor']) {
    assert.equal(serverMessage(code, 'Customer not found'), 'Customer not found', `code ${code}`);
  }
});
