#pragma once
// CSV that spreadsheets open correctly and that the import reads back:
// UTF-8 with a byte-order mark, comma separated, CRLF line ends, and quotes
// only around fields that need them (a quote, comma, CR or LF inside). The
// first field of a file must then never need quotes: the import keeps the
// byte-order mark as part of it. Cells are kept as they are, also those a
// spreadsheet would read as a formula (=, +, -, @): the file must import back
// unchanged.
#include <string>
#include <string_view>
#include <vector>

namespace crm::formats {

// Appends one record (fields and the CRLF) to `out`.
void AppendCsvRecord(const std::vector<std::string_view>& fields, std::string& out);

inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

}  // namespace crm::formats
