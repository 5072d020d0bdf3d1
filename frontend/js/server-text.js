// The server answers failures with fixed texts: Chinese from the login and
// the token check, English from the record endpoints and the import. Each
// known text has a label in both languages; any other text (a store failure
// carries the operating system's words and a file name) is shown as it came.

import { t } from './i18n.js';

const KNOWN = new Map([
  // Login and token check
  ['方法不允许', 'server.methodNotAllowed'],
  ['请求参数错误', 'server.badLoginRequest'],
  ['用户名或密码错误', 'server.badCredentials'],
  ['无法生成Token', 'server.tokenFailed'],
  ['未授权访问', 'server.noToken'],
  ['无效的校验格式', 'server.badAuthHeader'],
  ['无效或过期的Token', 'server.badToken'],
  // Customers and follow-ups
  ['Invalid URL format', 'server.badUrl'],
  ['Customer not found', 'server.customerNotFound'],
  ['Follow-up not found', 'server.followUpNotFound'],
  ['Invalid request body', 'server.badBody'],
  ['Invalid follow-up time format', 'server.badTime'],
  ['Invalid completion time format', 'server.badCompletionTime'],
  // Import
  ['Unable to parse form', 'server.badForm'],
  ['Unable to get file', 'server.noFile'],
  ['Unable to open Excel file', 'server.badWorkbook'],
  ['No sheets found in Excel file', 'server.noSheets'],
  ['Unable to read Excel file', 'server.badSheet'],
  ['Unable to read file', 'server.unreadableFile'],
  ['Unable to parse CSV file', 'server.badCsv'],
  ['Error checking for duplicate customer', 'server.duplicateCheckFailed'],
  ['Error saving customer', 'server.importSaveFailed'],
  ['Customers imported successfully', 'server.imported'],
  // The HTTP layer
  ['Method not allowed', 'server.methodNotAllowed'],
  ['400 Bad Request', 'server.badRequest'],
  ['403 Forbidden', 'server.forbidden'],
  ['404 page not found', 'server.notFound'],
  ['413 Request Entity Too Large', 'server.tooLarge'],
  ['431 Request Header Fields Too Large', 'server.headersTooLarge'],
  ['500 Internal Server Error', 'server.internal'],
]);

// Texts with a part that varies, the value the request carried: matched by
// pattern, the part shown in the label as {value}. The first match wins.
const PATTERNS = [
  // List parameters
  [/^Unknown sort key "(.*)"$/s, 'server.badSortKey'],
  [/^Invalid order "(.*)": use asc or desc$/s, 'server.badOrder'],
  [/^Invalid from time "(.*)": use RFC 3339$/s, 'server.badFromTime'],
  [/^Invalid to time "(.*)": use RFC 3339$/s, 'server.badToTime'],
  [/^Invalid done "(.*)": use true or false$/s, 'server.badDone'],
  // Exports
  [/^Invalid format "(.*)": use csv or xlsx$/s, 'server.badExportFormat'],
  [/^Cannot export as this format: a text is longer than a cell can hold$/, 'server.exportTextTooLong'],
  [/^Cannot export as this format: more rows than a sheet can hold$/, 'server.exportTooManyRows'],
  [/^Cannot export as this format: (.*)$/s, 'server.exportFailed'],
  // Choice filters and the import preview
  [/^Cannot filter by "(.*)": use [a-zA-Z, ]+$/s, 'server.cannotFilter'],
  [/^Invalid preview "(.*)": use 1$/s, 'server.badPreview'],
];

export function isKnownServerText(text) {
  return KNOWN.has(text) || PATTERNS.some(([pattern]) => pattern.test(text));
}

// The text to show for a server's error reply, in the current language.
export function serverMessage(text) {
  const key = KNOWN.get(text);
  if (key) return t(key);
  for (const [pattern, label] of PATTERNS) {
    const m = pattern.exec(text);
    if (m) return t(label, { value: m[1] ?? '' });
  }
  return text;
}
