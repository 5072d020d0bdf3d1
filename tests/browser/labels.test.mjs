// The labels of the two languages: every key the code asks for exists in
// both, so that no label ever shows as its key, and every text the server
// is known to send has a label. Runs in node, without a browser.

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
    for (const m of text.matchAll(/'((?:common|form|session|customers?|followups?|agenda|overview|import|server|state|login|nav|error|pager)\.[a-zA-Z]+)'/g)) used.add(m[1]);
  }
  assert.ok(used.size > 100, `found the keys in use (${used.size})`);
  assert.deepEqual([...used].filter((k) => !zh.has(k)), [], 'keys in use without a label');
});

test('each known server text has a label of its own in both languages', async () => {
  const serverText = readFileSync(join(frontend, 'server-text.js'), 'utf8');
  const pairs = [...serverText.matchAll(/\['([^']+)', '(server\.[a-zA-Z]+)'\]/g)];
  assert.ok(pairs.length >= 25, `the table lists the server's texts (${pairs.length})`);
  const { serverMessage } = await import(join(frontend, 'server-text.js'));
  for (const lang of ['zh', 'en']) {
    setLang(lang);
    for (const [, text, key] of pairs) {
      assert.notEqual(t(key), key, `${key} has a ${lang} label`);
      assert.equal(serverMessage(text), t(key));
    }
  }
  // Texts that carry the value the request sent: the value shows in the label.
  const varying = [
    ['Unknown sort key "name"', 'name'],
    ['Invalid order "up": use asc or desc', 'up'],
    ['Invalid from time "yesterday": use RFC 3339', 'yesterday'],
    ['Invalid to time "2030-13-01": use RFC 3339', '2030-13-01'],
    ['Invalid done "maybe": use true or false', 'maybe'],
    ['Invalid format "pdf": use csv or xlsx', 'pdf'],
    ['Cannot export as this format: disk full', 'disk full'],
    ['Cannot filter by "customerName": use type, module or statusProgress', 'customerName'],
    ['Invalid preview "yes": use 1', 'yes'],
  ];
  for (const lang of ['zh', 'en']) {
    setLang(lang);
    const shown = new Set();
    for (const [text, value] of varying) {
      const label = serverMessage(text);
      assert.notEqual(label, text, `${text} has a ${lang} label`);
      assert.ok(label.includes(value), `${label} names ${value}`);
      shown.add(label.replace(value, ''));
    }
    assert.equal(shown.size, varying.length, 'each text has a label of its own');
    // The workbook's limits have labels that say what to do instead.
    for (const reason of ['a text is longer than a cell can hold', 'more rows than a sheet can hold']) {
      const label = serverMessage(`Cannot export as this format: ${reason}`);
      assert.match(label, /CSV/, `${label} suggests CSV`);
      assert.ok(!label.includes(reason), `${label} is not the general label`);
    }
  }
  setLang('zh');
  assert.equal(serverMessage('Unable to parse CSV file').startsWith('无法解析 CSV 文件'), true);
  assert.equal(serverMessage('open data/customers.json: permission denied'), 'open data/customers.json: permission denied', 'an unknown text is shown as it came');
});
