#include "formats/csv_reader.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace crm::formats {

namespace {

Error ErrorAt(std::string_view text, size_t pos, const std::string& what) {
  size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
  return Error{what + " on line " + std::to_string(line)};
}

}  // namespace

Result<std::vector<Row>> ParseCsv(std::string_view text, const CsvLimits& limits) {
  try {
    std::vector<Row> rows;
    const size_t n = text.size();
    size_t i = 0;
    size_t fieldsTotal = 0;
    while (i < n) {
      // Empty lines give no record.
      if (text[i] == '\n') { ++i; continue; }
      if (text[i] == '\r' && (i + 1 == n || text[i + 1] == '\n')) { i += (i + 1 == n) ? 1 : 2; continue; }

      const size_t recordStart = i;
      Row row;
      bool recordDone = false;
      while (!recordDone) {
        std::string field;
        if (i < n && text[i] == '"') {
          const size_t openAt = i;
          ++i;
          for (;;) {
            size_t stop = text.find_first_of("\"\r", i);
            if (stop == std::string_view::npos) return ErrorAt(text, openAt, "quoted field never closes");
            field.append(text.substr(i, stop - i));
            i = stop;
            if (text[i] == '\r') {
              // CR LF inside quotes counts as LF; a lone CR is kept
              if (i + 1 < n && text[i + 1] == '\n') {
                field.push_back('\n');
                i += 2;
              } else {
                field.push_back('\r');
                ++i;
              }
              continue;
            }
            if (i + 1 < n && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;  // the closing quote
            break;
          }
          if (i == n) {
            recordDone = true;
          } else if (text[i] == ',') {
            ++i;
          } else if (text[i] == '\n') {
            ++i;
            recordDone = true;
          } else if (text[i] == '\r' && (i + 1 == n || text[i + 1] == '\n')) {
            i += (i + 1 == n) ? 1 : 2;
            recordDone = true;
          } else {
            return ErrorAt(text, i, "extraneous or missing \" in quoted field");
          }
        } else {
          size_t stop = text.find_first_of(",\n", i);
          if (stop == std::string_view::npos) stop = n;
          std::string_view raw = text.substr(i, stop - i);
          if (size_t q = raw.find('"'); q != std::string_view::npos) {
            return ErrorAt(text, i + q, "bare \" in non-quoted field");
          }
          if (stop == n || text[stop] == '\n') {
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);  // CR before LF, or at the very end
            recordDone = true;
          }
          field.assign(raw);
          i = stop == n ? n : stop + 1;
        }
        if (++fieldsTotal > limits.maxFields) return ErrorAt(text, i, "too many fields");
        row.push_back(std::move(field));
      }
      if (!rows.empty() && row.size() != rows.front().size()) {
        return ErrorAt(text, recordStart, "wrong number of fields (" + std::to_string(row.size()) + " instead of " +
                                               std::to_string(rows.front().size()) + ")");
      }
      rows.push_back(std::move(row));
    }
    return rows;
  } catch (const std::exception& e) {
    return Error{std::string("cannot parse CSV: ") + e.what()};
  }
}

}  // namespace crm::formats
