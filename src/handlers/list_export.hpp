#pragma once
// Exports of a list: a CSV or .xlsx file written row by row to an unnamed
// temporary file, then sent from there, so that a list of any size exports
// without being built in memory.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "handlers/choices.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/paging.hpp"
#include "http/response.hpp"
#include "http/url.hpp"
#include "models/field_table.hpp"
#include "util/error_codes.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace crm::handlers {

enum class ExportFormat { Csv, Xlsx };

// `format` from the query: csv (also when absent or empty) or xlsx; any other
// value fails with the text of a 400 reply.
Result<ExportFormat> ReadExportFormat(std::string_view rawQuery);

// `tz` from the query: the client's zone as an offset from UTC, "+08:00",
// "-05:30" or "Z" (a "+" left unencoded arrives as a space and reads as
// "+"), in seconds east of UTC; none when absent. Another value fails with
// the text of a 400 reply.
Result<std::optional<int32_t>> ReadClientOffset(std::string_view rawQuery);

// One cell of an exported row: the field's text, and for a time field its
// time (none when unset), which the export writes in the client's zone.
struct ExportCell {
  std::string_view text;
  std::optional<Timestamp> time;
};

class ListExport {
 public:
  // Starts a file whose first row holds `headers`. With the client's offset
  // times are written in its zone and the file is named by its date; without
  // it a CSV writes the times' texts as stored, a workbook shows them in the
  // server's zone, and the file is named by the server's date.
  static Result<std::unique_ptr<ListExport>> Start(ExportFormat format, const std::vector<std::string_view>& headers,
                                                   std::optional<int32_t> clientOffset = std::nullopt);
  virtual ~ListExport() = default;
  virtual Status AddRow(const std::vector<ExportCell>& cells) = 0;
  // Completes the file and makes it the reply, named "<stem>-<date>.<ext>".
  virtual Status Reply(http::Response& res, std::string_view stem) = 0;
};

// Whether a field of a table is exported as a time, and its time in a record.
template <class Record, class F>
bool IsTimeField(const F& f) {
  return f.timeText || std::holds_alternative<Timestamp Record::*>(f.member);
}
template <class Record, class F>
std::optional<Timestamp> FieldTime(const Record& r, const F& f, const std::string& text) {
  if (const auto* member = std::get_if<Timestamp Record::*>(&f.member)) {
    const Timestamp& t = r.**member;
    if (t.IsZero()) return std::nullopt;
    return t;
  }
  return text.empty() ? std::nullopt : ParseRFC3339(text);
}

// Answers GET <list>/export for a list query read from the same request:
// `format` from the query, then one row per record that `each` visits in the
// query's order, holding the texts of the fields that have a column, in
// column order, under their titles, as a file named after `stem`. Unset
// optional texts are empty cells; times follow the client's zone (`tz`).
template <class Record, class F, size_t N>
void ReplyListExport(const http::Request& req, http::Response& res, const ListQuery& query,
                     const std::array<F, N>& fields, std::string_view stem,
                     const std::function<Status(const ListQuery&, const std::function<Status(const Record&)>&)>& each) {
  // The file's own failures are the server's (a 500 with the system's words);
  // a row the format cannot hold is the request's (a 400).
  auto fileFailed = [](const Error& e) { return Error{e.message, ErrorKind::Internal, codes::kExportFileFailed}; };
  auto format = ReadExportFormat(req.rawQuery);
  if (!format) return http::WriteError(res, format.error());
  auto clientOffset = ReadClientOffset(req.rawQuery);
  if (!clientOffset) return http::WriteError(res, clientOffset.error());

  const auto [fileColumns, n] = models::FileColumnsOf(fields);
  std::vector<const F*> columns(fileColumns.begin(), fileColumns.begin() + n);
  // `idColumn=1` adds the identifier as the last column, so that the file
  // imports back onto the same records (the import's match=id).
  if (auto idColumn = http::FirstQueryValue(req.rawQuery, "idColumn")) {
    if (*idColumn != "1") {
      return http::WriteError(res, Error{"Invalid idColumn \"" + *idColumn + "\": use 1", ErrorKind::Invalid,
                                         codes::kInvalidIdColumn});
    }
    columns.push_back(&fields[models::FieldPosition(fields, "id")]);
  }
  std::vector<std::string> titles;
  for (const F* f : columns) titles.push_back(models::ColumnTitle(f->label));
  auto file = ListExport::Start(*format, std::vector<std::string_view>(titles.begin(), titles.end()), *clientOffset);
  if (!file) return http::WriteError(res, fileFailed(file.error()));

  Status written;
  std::vector<bool> timed(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) timed[i] = IsTimeField<Record>(*columns[i]);
  std::vector<std::string> texts(columns.size());
  std::vector<ExportCell> cells(columns.size());
  Status listed = each(query, [&](const Record& r) -> Status {
    for (size_t i = 0; i < columns.size(); ++i) {
      texts[i] = models::FieldText(r, *columns[i]);
      cells[i].text = texts[i];
      if (timed[i]) cells[i].time = FieldTime(r, *columns[i], texts[i]);
    }
    written = (*file)->AddRow(cells);
    return written;
  });
  if (!written) {
    const Error& e = written.error();
    return http::WriteError(res, Error{"Cannot export as this format: " + e.message, ErrorKind::Invalid,
                                       e.code.empty() ? codes::kExportFailed : e.code});
  }
  if (!listed) return http::WriteError(res, StoreFailed(listed.error()));
  if (Status s = (*file)->Reply(res, stem); !s) return http::WriteError(res, fileFailed(s.error()));
}

}  // namespace crm::handlers
