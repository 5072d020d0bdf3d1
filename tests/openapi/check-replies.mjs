// Checks every reply the HTTP suites recorded (tests/http/support/exchange_log.hpp)
// against the API's description: its status is one the operation lists, its
// Content-Type one that status lists, its body valid under that schema
// (JSON Schema 2020-12), an error's X-Error-Code present and one of the codes
// the description lists for that reply. A reply that drifts
// from the description fails the check, listed with the test that got it.
//
//   node check-replies.mjs CRM-SERVER EXCHANGES-FOLDER
//
// Left out, each by a rule and counted in the summary:
//  - requests whose path no description path matches (the front end's page
//    and files, unknown paths) or whose method the matched path has no
//    operation for (the router's 404 and 405 replies);
//  - requests that do not reach an operation as the description writes it:
//    a target whose path does not decode, or that the router would first
//    clean (empty, "." or ".." segments), which it answers with a redirect;
//  - replies 431: a request head beyond the server's limit is refused before
//    any route is chosen, the same on every path.
import fs from 'node:fs';
import path from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import { loadDescription, matchPath, resolve } from './description.mjs';

const [server, folder] = process.argv.slice(2);
if (!server || !folder) {
  console.error('usage: node check-replies.mjs CRM-SERVER EXCHANGES-FOLDER');
  process.exit(2);
}
const doc = loadDescription(server);

const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
// The description's own keywords, which validate nothing.
ajv.addVocabulary(['example', 'x-field-table', 'discriminator', 'xml', 'externalDocs']);
ajv.addSchema({ ...doc, $id: 'openapi' });
const validators = new Map();
function validatorFor(pointer) {
  if (!validators.has(pointer)) validators.set(pointer, ajv.compile({ $ref: 'openapi#' + pointer }));
  return validators.get(pointer);
}
const headerValidators = new Map();
function headerValidator(schema) {
  const key = JSON.stringify(schema);
  if (!headerValidators.has(key)) headerValidators.set(key, ajv.compile(schema));
  return headerValidators.get(key);
}
const escape = (key) => key.replace(/~/g, '~0').replace(/\//g, '~1');

const exchanges = [];
let files = [];
try {
  files = fs.readdirSync(folder).filter((f) => f.endsWith('.jsonl'));
} catch {
  // no folder: no exchange recorded
}
for (const file of files) {
  for (const line of fs.readFileSync(path.join(folder, file), 'utf8').split('\n')) {
    if (line) exchanges.push(JSON.parse(line));
  }
}

const skipped = { 'no description path (front end, unknown paths)': 0, 'method the path has no operation for': 0,
  'target the router cleans or cannot decode': 0, 'request head too large (431, before any route)': 0 };
const drifts = new Map();  // what drifted -> { count, example }
let checked = 0;
const seen = new Set();  // "METHOD template status" of the replies met

function drift(what, exchange, detail) {
  const entry = drifts.get(what) ?? { count: 0, exchange, detail };
  entry.count++;
  drifts.set(what, entry);
}

for (const x of exchanges) {
  const rawPath = x.target.split('?')[0];
  let decoded;
  try {
    decoded = decodeURIComponent(rawPath);
  } catch {
    skipped['target the router cleans or cannot decode']++;
    continue;
  }
  const segments = decoded.split('/');
  if (segments[0] !== '' || segments.some((s, i) => s === '.' || s === '..' || (s === '' && i > 0 && i < segments.length - 1))) {
    skipped['target the router cleans or cannot decode']++;
    continue;
  }
  const template = matchPath(doc.paths, decoded);
  if (!template) {
    skipped['no description path (front end, unknown paths)']++;
    continue;
  }
  // Methods are compared exactly: "get" is no GET.
  const method = x.method.toLowerCase();
  const operation = x.method === x.method.toUpperCase() ? doc.paths[template][method] : undefined;
  if (!operation) {
    skipped['method the path has no operation for']++;
    continue;
  }
  if (x.status === 431) {
    skipped['request head too large (431, before any route)']++;
    continue;
  }
  checked++;
  const where = `${x.method} ${template}`;
  const responses = operation.responses;
  const statusKey = [String(x.status), `${String(x.status)[0]}XX`, 'default'].find((k) => k in responses);
  if (!statusKey) {
    drift(`${where}: status ${x.status} is not described`, x);
    continue;
  }
  seen.add(`${x.method} ${template} ${statusKey}`);
  const response = resolve(doc, responses[statusKey]);
  const base = `/paths/${escape(template)}/${method}/responses/${statusKey}`;
  const pointerBase = responses[statusKey].$ref ? responses[statusKey].$ref.slice(1) : base;
  // The error code is the one header the suites record: present where the
  // description requires it, and one of the codes it lists.
  for (const [name, header] of Object.entries(response.headers ?? {})) {
    if (name.toLowerCase() !== 'x-error-code') continue;
    const described = resolve(doc, header);
    if (x.errorCode === undefined) {
      if (described.required) drift(`${where} ${x.status}: no X-Error-Code header`, x);
    } else if (described.schema && !headerValidator(described.schema)(x.errorCode)) {
      drift(`${where} ${x.status}: X-Error-Code "${x.errorCode}" is not among the codes described`, x);
    }
  }
  if (!response.content) {
    if (x.bodyBytes !== 0) drift(`${where} ${x.status}: a body where the description says none`, x);
    continue;
  }
  const mediaType = (x.contentType ?? '').split(';')[0].trim().toLowerCase();
  if (!(mediaType in response.content)) {
    drift(`${where} ${x.status}: Content-Type "${x.contentType ?? ''}" is not among ${Object.keys(response.content).join(', ')}`, x);
    continue;
  }
  if (x.body === undefined) continue;  // a file or a body too large to record: its type is what is checked
  let value = x.body;
  if (mediaType === 'application/json') {
    try {
      value = JSON.parse(x.body);
    } catch {
      drift(`${where} ${x.status}: the body is not JSON`, x);
      continue;
    }
  }
  if (!response.content[mediaType].schema) continue;
  const validate = validatorFor(`${pointerBase}/content/${escape(mediaType)}/schema`);
  if (!validate(value)) {
    const errors = validate.errors.map((e) => `${e.instancePath || '(body)'} ${e.message}`).slice(0, 5).join('; ');
    drift(`${where} ${x.status}: the body does not match its schema`, x, errors);
  }
}

const summary = `${exchanges.length} exchanges recorded in ${files.length} files, ${checked} checked against the description; left out: ` +
  Object.entries(skipped).map(([k, v]) => `${v} ${k}`).join(', ');
console.log(summary);
// The described replies no suite met: where the description rests on reading the code alone.
const unseen = [];
for (const [template, item] of Object.entries(doc.paths)) {
  for (const [method, operation] of Object.entries(item)) {
    if (!operation.responses) continue;
    for (const status of Object.keys(operation.responses)) {
      const key = `${method.toUpperCase()} ${template} ${status}`;
      if (!seen.has(key)) unseen.push(key);
    }
  }
}
if (checked > 0) console.log(`Described replies no suite met (${unseen.length}): ${unseen.join('; ')}`);
if (checked === 0) {
  console.error('No reply was checked: run this with the HTTP suites (ctest runs it after them).');
  process.exit(1);
}
if (drifts.size > 0) {
  console.error(`\n${drifts.size} kinds of reply drift from src/server/openapi.json:`);
  for (const [what, { count, exchange, detail }] of drifts) {
    console.error(`\n- ${what} (${count}x)`);
    console.error(`    e.g. ${exchange.test ?? '?'}: ${exchange.method} ${exchange.target} -> ${exchange.status}` +
      (exchange.body !== undefined ? ` ${JSON.stringify(exchange.body.slice(0, 300))}` : ''));
    if (detail) console.error(`    ${detail}`);
  }
  process.exit(1);
}
console.log('Every checked reply matches the description.');
