// Conversions between the server's RFC 3339 timestamps and the browser's
// local time.

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})$/i;

// Parses RFC 3339 text into a Date (milliseconds; finer digits are dropped).
// Returns null for text that is not RFC 3339.
export function parseTime(text) {
  const m = RFC3339.exec(text || '');
  if (!m) return null;
  const [, y, mo, d, hh, mm, ss, frac = '', zone] = m;
  const ms = Number((frac + '000').slice(0, 3));
  let utc = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(hh), Number(mm), Number(ss), ms);
  // Date.UTC maps years 0-99 to 1900-1999; put them back.
  if (Number(y) < 100) {
    const fix = new Date(utc);
    fix.setUTCFullYear(Number(y));
    utc = fix.getTime();
  }
  if (zone.toUpperCase() !== 'Z') {
    const sign = zone[0] === '-' ? -1 : 1;
    const offset = Number(zone.slice(1, 3)) * 60 + Number(zone.slice(4, 6));
    utc -= sign * offset * 60000;
  }
  return new Date(utc);
}

// An unset timestamp is the first instant of year 1; it means "no time".
export function isUnset(date) {
  return !date || date.getUTCFullYear() <= 1;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

// RFC 3339 text of a Date in the browser's zone, with its offset, e.g.
// 2030-01-02T09:30:00+08:00.
export function toRfc3339Local(date) {
  const offset = -date.getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  const abs = Math.abs(offset);
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
}

// Value for <input type="datetime-local"> (local time, minutes).
export function toLocalInputValue(date) {
  if (isUnset(date)) return '';
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// Date from a datetime-local value ("2030-01-02T09:30" or with seconds).
export function fromLocalInputValue(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(value || '');
  if (!m) return null;
  const [, y, mo, d, hh, mm, ss = '0'] = m;
  const date = new Date(Number(y), Number(mo) - 1, Number(d), Number(hh), Number(mm), Number(ss));
  return Number.isNaN(date.getTime()) ? null : date;
}

// "2030-01-02 09:30" in the browser's zone.
export function formatDateTime(date) {
  if (isUnset(date)) return '—';
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

export function formatTime(date) {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// Local calendar day of a Date as "YYYY-MM-DD", for grouping.
export function dayKey(date) {
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function startOfDay(date) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

export function addDays(date, days) {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + days,
    date.getHours(), date.getMinutes(), date.getSeconds(), date.getMilliseconds());
}

// Name of the browser's time zone and its offset, e.g. "Asia/Shanghai, UTC+08:00".
export function zoneLabel(now = new Date()) {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || '';
  const offset = toRfc3339Local(now).slice(19);
  return zone ? `${zone}, UTC${offset}` : `UTC${offset}`;
}
