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
#include "handlers/paging.hpp"
#include "http/response.hpp"
#include "models/field_table.hpp"
#include "util/result.hpp"

namespace crm::handlers {

enum class ExportFormat { Csv, Xlsx };

// `format` from the query: csv (also when absent or empty) or xlsx; any other
// value fails with the text of a 400 reply.
Result<ExportFormat> ReadExportFormat(std::string_view rawQuery);

// The column title of a record field in an export, in both of the user
// interface's languages ("客户名称/Customer name"), as the import template has them.
std::string_view ColumnTitle(std::string_view key);

class ListExport {
 public:
  // Starts a file whose first row holds `headers`.
  static Result<std::unique_ptr<ListExport>> Start(ExportFormat format, const std::vector<std::string_view>& headers);
  virtual ~ListExport() = default;
  virtual Status AddRow(const std::vector<std::string_view>& cells) = 0;
  // Completes the file and makes it the reply, named "<stem>-<local date>.<ext>".
  virtual Status Reply(http::Response& res, std::string_view stem) = 0;
};

// Answers GET <list>/export: the list query and `format` from the request,
// then one row per record that `each` visits in the query's order, holding
// the texts of `columns` (keys of `fields`) under their titles, as a file
// named after `stem`.
template <class Record, class F, size_t N>
void ReplyListExport(const http::Request& req, http::Response& res, const std::array<F, N>& fields, bool withRange,
                     std::span<const std::string_view> columns, std::string_view stem,
                     const std::function<Status(const ListQuery&, const std::function<Status(const Record&)>&)>& each) {
  const auto keys = models::KeysOf(fields);
  auto query = ReadListQuery(req.rawQuery, keys, withRange);
  if (!query) return http::WriteError(res, 400, query.error().message);
  auto format = ReadExportFormat(req.rawQuery);
  if (!format) return http::WriteError(res, 400, format.error().message);

  std::vector<std::string_view> headers;
  for (auto key : columns) headers.push_back(ColumnTitle(key));
  auto file = ListExport::Start(*format, headers);
  if (!file) return http::WriteError(res, 500, file.error().message);

  Status written;
  std::vector<std::string> texts(columns.size());
  std::vector<std::string_view> cells(columns.size());
  Status listed = each(*query, [&](const Record& r) -> Status {
    for (size_t i = 0; i < columns.size(); ++i) {
      texts[i] = models::FieldText(r, fields, columns[i]);
      cells[i] = texts[i];
    }
    written = (*file)->AddRow(cells);
    return written;
  });
  if (!written) return http::WriteError(res, 400, "Cannot export as this format: " + written.error().message);
  if (!listed) return http::WriteError(res, 500, listed.error().message);
  if (Status s = (*file)->Reply(res, stem); !s) return http::WriteError(res, 500, s.error().message);
}

}  // namespace crm::handlers
