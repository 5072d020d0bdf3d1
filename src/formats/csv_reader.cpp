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

// The line of a position, for positions that only move forward: each byte
// is counted once however many positions are asked for.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  size_t LineAt(size_t pos) {
    line_ += static_cast<size_t>(std::count(text_.begin() + static_cast<long>(pos_),
                                            text_.begin() + static_cast<long>(pos), '\n'));
    pos_ = pos;
    return line_;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

std::string CsvFault::Reason() const {
  const std::string at = "line " + std::to_string(line) + ", record " + std::to_string(record) + ", field " +
                         std::to_string(field);
  switch (kind) {
    case Kind::None:
      return {};
    case Kind::UnclosedQuote:
      return "unclosed quote starting on line " + std::to_string(line) + " (record " + std::to_string(record) +
             ", field " + std::to_string(field) + ")";
    case Kind::TextAfterQuote:
      return "text after the closing quote of a quoted field on " + at;
    case Kind::QuoteInField:
      return "a quote inside a field that does not start with one on " + at;
    case Kind::FieldCount:
      return "record " + std::to_string(record) + " has " + std::to_string(fields) +
             (fields == 1 ? " field" : " fields") + ", the header has " + std::to_string(expected) + " (line " +
             std::to_string(line) + ")";
    case Kind::TooManyFields:
      return "more fields than the import takes in one file, reached on " + at;
  }
  return {};
}

Result<std::vector<Row>> ParseCsv(std::string_view text, const CsvLimits& limits, CsvPositions* positions) {
  LineCounter lines(text);
  // Fills in the fault (when positions are asked for) and gives the error.
  auto fail = [&](CsvFault::Kind kind, size_t pos, size_t record, size_t field, const std::string& what) -> Error {
    if (positions != nullptr) {
      positions->fault.kind = kind;
      positions->fault.line = lines.LineAt(pos);
      positions->fault.record = record;
      positions->fault.field = field;
    }
    return ErrorAt(text, pos, what);
  };
  if (positions != nullptr) *positions = {};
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
      if (positions != nullptr) positions->recordLines.push_back(lines.LineAt(recordStart));
      Row row;
      bool recordDone = false;
      while (!recordDone) {
        std::string field;
        if (i < n && text[i] == '"') {
          const size_t openAt = i;
          ++i;
          for (;;) {
            size_t stop = text.find_first_of("\"\r", i);
            if (stop == std::string_view::npos) {
              return fail(CsvFault::Kind::UnclosedQuote, openAt, rows.size() + 1, row.size() + 1,
                          "quoted field never closes");
            }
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
            return fail(CsvFault::Kind::TextAfterQuote, i, rows.size() + 1, row.size() + 1,
                        "extraneous or missing \" in quoted field");
          }
        } else {
          size_t stop = text.find_first_of(",\n", i);
          if (stop == std::string_view::npos) stop = n;
          std::string_view raw = text.substr(i, stop - i);
          if (size_t q = raw.find('"'); q != std::string_view::npos) {
            return fail(CsvFault::Kind::QuoteInField, i + q, rows.size() + 1, row.size() + 1,
                        "bare \" in non-quoted field");
          }
          if (stop == n || text[stop] == '\n') {
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);  // CR before LF, or at the very end
            recordDone = true;
          }
          field.assign(raw);
          i = stop == n ? n : stop + 1;
        }
        if (++fieldsTotal > limits.maxFields) {
          return fail(CsvFault::Kind::TooManyFields, recordStart, rows.size() + 1, row.size() + 1, "too many fields");
        }
        row.push_back(std::move(field));
      }
      const bool shortKept = limits.keepShortRecords && !rows.empty() && row.size() < rows.front().size();
      if (!rows.empty() && row.size() != rows.front().size() && !shortKept) {
        if (positions != nullptr) {
          positions->fault.fields = row.size();
          positions->fault.expected = rows.front().size();
        }
        return fail(CsvFault::Kind::FieldCount, recordStart, rows.size() + 1, row.size(),
                    "wrong number of fields (" + std::to_string(row.size()) + " instead of " +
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
