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
#include "models/field_table.hpp"
#include "util/error_codes.hpp"
#include "util/result.hpp"

namespace crm::handlers {

enum class ExportFormat { Csv, Xlsx };

// `format` from the query: csv (also when absent or empty) or xlsx; any other
// value fails with the text of a 400 reply.
Result<ExportFormat> ReadExportFormat(std::string_view rawQuery);

class ListExport {
 public:
  // Starts a file whose first row holds `headers`.
  static Result<std::unique_ptr<ListExport>> Start(ExportFormat format, const std::vector<std::string_view>& headers);
  virtual ~ListExport() = default;
  virtual Status AddRow(const std::vector<std::string_view>& cells) = 0;
  // Completes the file and makes it the reply, named "<stem>-<local date>.<ext>".
  virtual Status Reply(http::Response& res, std::string_view stem) = 0;
};

// Answers GET <list>/export for a list query read from the same request:
// `format` from the query, then one row per record that `each` visits in the
// query's order, holding the texts of the fields that have a column, in
// column order, under their titles, as a file named after `stem`. Unset
// optional texts are empty cells.
template <class Record, class F, size_t N>
void ReplyListExport(const http::Request& req, http::Response& res, const ListQuery& query,
                     const std::array<F, N>& fields, std::string_view stem,
                     const std::function<Status(const ListQuery&, const std::function<Status(const Record&)>&)>& each) {
  // The file's own failures are the server's (a 500 with the system's words);
  // a row the format cannot hold is the request's (a 400).
  auto fileFailed = [](const Error& e) { return Error{e.message, ErrorKind::Internal, codes::kExportFileFailed}; };
  auto format = ReadExportFormat(req.rawQuery);
  if (!format) return http::WriteError(res, format.error());

  const auto [fileColumns, n] = models::FileColumnsOf(fields);
  const std::span<const F* const> columns(fileColumns.data(), n);
  std::vector<std::string> titles;
  for (const F* f : columns) titles.push_back(models::ColumnTitle(f->label));
  auto file = ListExport::Start(*format, std::vector<std::string_view>(titles.begin(), titles.end()));
  if (!file) return http::WriteError(res, fileFailed(file.error()));

  Status written;
  std::vector<std::string> texts(columns.size());
  std::vector<std::string_view> cells(columns.size());
  Status listed = each(query, [&](const Record& r) -> Status {
    for (size_t i = 0; i < columns.size(); ++i) {
      texts[i] = models::FieldText(r, *columns[i]);
      cells[i] = texts[i];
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
