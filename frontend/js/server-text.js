// The server names each failure with a stable code in the X-Error-Code
// header (its list: src/util/error_codes.hpp); the label of a code is the
// key server.<code>, in both languages, and the labels test keeps the two
// lists equal. The reply's text, kept as the server wrote it, fills what a label
// shows of it: {value}, the value the request sent, which the server's texts
// put in double quotes (Unknown sort key "name"), and {text}, the whole text,
// where the server's own words are the news (a store failure names the
// system's fault). A reply without a code, or with one this page has no
// label for, is shown as it came.

import { t, hasLabel } from './i18n.js';

// The part between the first and the last double quote; empty when none.
function quotedValue(text) {
  const first = text.indexOf('"');
  const last = text.lastIndexOf('"');
  return first >= 0 && last > first ? text.slice(first + 1, last) : '';
}

// The text to show for a server's error reply, in the current language.
export function serverMessage(code, text) {
  if (!code || !hasLabel(`server.${code}`)) return text;
  return t(`server.${code}`, { value: quotedValue(text), text });
}
