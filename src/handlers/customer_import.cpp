// The bulk import: one uploaded workbook (.xlsx) or CSV file, rows after the
// header turned into customers by a fixed column order, rows whose
// description is already stored skipped as duplicates.
#include <malloc.h>

#include <algorithm>

#include "formats/charset.hpp"
#include "formats/csv_reader.hpp"
#include "formats/workbook.hpp"
#include "handlers/customer_handler.hpp"
#include "http/multipart.hpp"
#include "json/json_writer.hpp"

namespace crm::handlers {
namespace {

using formats::Row;

// File content of the form held in memory; larger uploads go to temporary files.
constexpr uint64_t kFormMemoryBudget = 10u << 20;

bool EndsWithXlsx(std::string_view name) {
  if (name.size() < 5) return false;
  std::string tail(name.substr(name.size() - 5));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".xlsx";
}


struct Rows {
  std::vector<Row> rows;
  const char* error = nullptr;  // the 400 text when the upload cannot be read
};

// The workbook is read where the upload lies, in memory or in its file,
// never copied: the form outlives the workbook.
Rows ReadWorkbookRows(const http::MultipartFile& file) {
  auto workbook = file.InMemory() ? formats::Workbook::OpenView(file.data)
                                  : formats::Workbook::OpenFile(file.path, file.offset, file.size);
  if (!workbook) return {{}, "Unable to open Excel file"};
  const auto& sheets = workbook->SheetNames();
  if (sheets.empty()) return {{}, "No sheets found in Excel file"};
  auto rows = workbook->ReadRows(sheets.front());
  if (!rows) return {{}, "Unable to read Excel file"};
  return {std::move(*rows), nullptr};
}

Rows ReadCsvRows(const http::MultipartFile& file) {
  auto bytes = file.ReadAll();
  if (!bytes) return {{}, "Unable to read file"};
  auto records = formats::ParseCsv(formats::PrepareCsvText(std::move(*bytes)));
  if (!records) return {{}, "Unable to parse CSV file"};
  return {std::move(*records), nullptr};
}

// An import allocates and frees much at once (rows, texts, a workbook's
// tables): once it is over, the freed pages go back to the system rather than
// keeping the process at its peak.
struct ReturnFreedMemory {
  ReturnFreedMemory() = default;
  ReturnFreedMemory(const ReturnFreedMemory&) = delete;
  ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
  ~ReturnFreedMemory() { ::malloc_trim(0); }
};

}  // namespace

void CustomerHandler::ImportCustomers(http::Request& req, http::Response& res) const {
  const ReturnFreedMemory trim;  // declared first: runs after everything below is freed
  http::MultipartLimits limits;
  limits.maxFileMemory = kFormMemoryBudget;
  auto form = http::ParseMultipartForm(req, limits);
  if (!form) return http::WriteError(res, 400, "Unable to parse form");
  const http::MultipartFile* file = form->FirstFile("file");
  if (file == nullptr) return http::WriteError(res, 400, "Unable to get file");

  Rows read = EndsWithXlsx(file->fileName) ? ReadWorkbookRows(*file) : ReadCsvRows(*file);
  if (read.error != nullptr) return http::WriteError(res, 400, read.error);

  // The header row is never imported; rows with fewer than two cells count nowhere.
  std::vector<models::Customer> candidates;
  candidates.reserve(read.rows.size());
  for (size_t i = 1; i < read.rows.size(); ++i) {
    if (read.rows[i].size() < 2) continue;
    candidates.push_back(models::CustomerFromRow(read.rows[i]));
    Row().swap(read.rows[i]);
  }
  std::vector<Row>().swap(read.rows);

  // Without a data row the row-by-row procedure never asks the store
  // anything, so an unreadable data file cannot fail such an import.
  const storage::ImportOutcome outcome =
      candidates.empty() ? storage::ImportOutcome{} : storage_->ImportCustomers(std::move(candidates));
  if (outcome.failure == storage::ImportFailure::CheckingDuplicate) {
    return http::WriteError(res, 500, "Error checking for duplicate customer");
  }
  if (outcome.failure == storage::ImportFailure::Saving) {
    return http::WriteError(res, 500, "Error saving customer");
  }
  json::Writer w;
  w.BeginObject();
  w.Key("duplicateCount").Int(outcome.counts.duplicates);
  w.Key("importedCount").Int(outcome.counts.imported);
  w.Key("message").String("Customers imported successfully");
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

}  // namespace crm::handlers
