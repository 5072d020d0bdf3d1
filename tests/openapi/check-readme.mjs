// Checks that the README's endpoint table and the API's description list the
// same operations, with the same need of a token and of the admin role:
//
//   node check-readme.mjs CRM-SERVER README.md
//
// The table's rows are those of the "## Endpoints" section whose Method cell
// is a method and whose Path cell is one `path`; a path with "..." or words
// for a path ("any other path") names the front end's files and page, which
// the description leaves out. The Token cell reads "no" for an open route,
// "admin" or "yes (admin)" for an administrators' route (the description's
// 403 AdminOnly). A Token cell in other words ("the metrics token") names a
// route with a guard of its own outside the API (/metrics), which the
// description leaves out too.
import fs from 'node:fs';
import { loadDescription, operationKeys } from './description.mjs';

const [server, readme] = process.argv.slice(2);
const doc = loadDescription(server);

const text = fs.readFileSync(readme, 'utf8');
const section = text.split(/^## /m).find((s) => s.startsWith('Endpoints'));
if (!section) {
  console.error(`${readme} has no "## Endpoints" section`);
  process.exit(1);
}
// "GET /api/x" -> "no" | "yes" | "admin"
const need = (token, adminOnly) => (!token ? 'no' : adminOnly ? 'admin' : 'yes');
const fromReadme = new Map();
for (const line of section.split('\n')) {
  const cells = line.split(/(?<!\\)\|/).map((c) => c.trim());
  if (cells.length < 5 || !/^[A-Z]+$/.test(cells[1])) continue;
  const path = /^`([^`]+)`$/.exec(cells[2]);
  if (!path || path[1].includes('...')) continue;
  if (!/^(no|yes|admin)\b/.test(cells[3])) continue;
  fromReadme.set(`${cells[1]} ${path[1]}`, need(!/^no\b/.test(cells[3]), /^(admin|yes \(admin\))$/.test(cells[3])));
}

const fromDoc = new Map();
for (const [path, item] of Object.entries(doc.paths)) {
  for (const key of operationKeys) {
    if (!item[key]) continue;
    const security = item[key].security ?? doc.security ?? [];
    const adminOnly = item[key].responses?.['403']?.$ref === '#/components/responses/AdminOnly';
    fromDoc.set(`${key.toUpperCase()} ${path}`, need(security.length > 0, adminOnly));
  }
}

const problems = [];
for (const [op, token] of fromReadme) {
  if (!fromDoc.has(op)) problems.push(`README.md lists ${op}, which src/server/openapi.json does not describe`);
  else if (fromDoc.get(op) !== token) {
    problems.push(`${op}: README.md's Token column says "${token}", src/server/openapi.json "${fromDoc.get(op)}"`);
  }
}
for (const op of fromDoc.keys()) {
  if (!fromReadme.has(op)) problems.push(`src/server/openapi.json describes ${op}, which README.md's endpoint table lacks`);
}
if (problems.length > 0) {
  console.error(problems.join('\n'));
  process.exit(1);
}
console.log(`README.md's endpoint table and the description agree on ${fromDoc.size} operations.`);
