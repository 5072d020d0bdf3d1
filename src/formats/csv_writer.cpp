/*
 * Writes a record's fields as one CSV line, copying plain fields whole and going byte by byte only
 * through quoted ones.
 */
#include "formats/csv_writer.hpp"

namespace crm::formats {

void AppendCsvRecord(const std::vector<std::string_view>& fields, std::string& out) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string_view f = fields[i];
    if (f.find_first_of("\",\r\n") == std::string_view::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // Doubles the quote: a"b goes out as "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += "\r\n";
}

}  // namespace crm::formats
