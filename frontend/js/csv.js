// CSV files that Excel opens correctly and that the customer import reads
// back: UTF-8 with a byte-order mark, comma separated, CRLF line ends, and
// quotes only around fields that need them. The first header field must stay
// unquoted: the import keeps the byte-order mark as part of that field and
// would then see a quote in the middle of it.

const NEEDS_QUOTES = /[",\r\n]/;

export function csvField(value) {
  const text = value === undefined || value === null ? '' : String(value);
  return NEEDS_QUOTES.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

// rows: arrays of cell values; every row should have the same length,
// since the import refuses a file whose records differ in field count.
export function toCsv(rows) {
  return '\uFEFF' + rows.map((row) => row.map(csvField).join(',')).join('\r\n') + '\r\n';
}

export function downloadCsv(filename, rows) {
  const blob = new Blob([toCsv(rows)], { type: 'text/csv;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = filename;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  // Revoke later: some browsers start reading the blob only after the click returns.
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// "customers-2030-01-02.csv"
export function datedFilename(stem, now = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${stem}-${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.csv`;
}
