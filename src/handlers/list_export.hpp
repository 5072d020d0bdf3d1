#pragma once
// Exports of a list: a CSV or .xlsx file written row by row to an unnamed
// temporary file, then sent from there, so that a list of any size exports
// without being built in memory.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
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

}  // namespace crm::handlers
