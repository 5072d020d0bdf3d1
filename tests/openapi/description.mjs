// The API's description as the server built here serves it, and the
// matching of a request path to the description's path templates as the
// server's router matches its patterns (src/http/router.hpp).
import { execFileSync } from 'node:child_process';

// The document, from `crm-server openapi` (the same document as GET /api/openapi.json).
export function loadDescription(server) {
  return JSON.parse(execFileSync(server, ['openapi'], { encoding: 'utf8', maxBuffer: 64 << 20 }));
}

// The description's path for a decoded request path: a literal segment
// matches itself, "{name}" one non-empty segment; of several matches the one
// with a literal earliest wins (/api/customers/export before /api/customers/{id}),
// as the server's router chooses.
export function matchPath(paths, path) {
  const segments = path.split('/');
  let best = null;
  let bestRank = null;
  for (const template of Object.keys(paths)) {
    const parts = template.split('/');
    if (parts.length !== segments.length) continue;
    let fits = true;
    const rank = [];
    for (let i = 0; i < parts.length && fits; i++) {
      const wildcard = /^\{[^}]+\}$/.test(parts[i]);
      if (wildcard) {
        // A path value ends before a '?' (sent as %3F): empty before it is no match.
        fits = segments[i].split('?')[0] !== '';
        rank.push(1);
      } else {
        fits = parts[i] === segments[i];
        rank.push(0);
      }
    }
    if (!fits) continue;
    if (bestRank === null || rank.join('') < bestRank.join('')) {
      best = template;
      bestRank = rank;
    }
  }
  return best;
}

// Follows a local "$ref" ("#/components/...") to what it names.
export function resolve(doc, value) {
  while (value && typeof value === 'object' && typeof value.$ref === 'string') {
    const pointer = value.$ref.replace(/^#\//, '').split('/').map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'));
    value = pointer.reduce((node, key) => (node === undefined ? undefined : node[key]), doc);
  }
  return value;
}

export const operationKeys = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
