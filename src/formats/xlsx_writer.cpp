#include "formats/xlsx_writer.hpp"

#include <xlsxwriter.h>

#include "util/error_codes.hpp"

namespace crm::formats {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The sheet spells control characters as "_xHHHH_" (the library writes CR as
// "_x000D_"), and readers turn every such sequence back into a character. A
// text that holds one literally must keep it: its underscore is written as
// "_x005F_", the escape of "_" itself.
void AssignCellText(std::string_view cell, std::string& out) {
  out.clear();
  for (size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '_' && i + 6 < cell.size() && cell[i + 1] == 'x' && IsHex(cell[i + 2]) && IsHex(cell[i + 3]) &&
        IsHex(cell[i + 4]) && IsHex(cell[i + 5]) && cell[i + 6] == '_') {
      out += "_x005F_";
    } else {
      out += cell[i];
    }
  }
}

}  // namespace

struct XlsxTextWriter::Impl {
  std::string tmpDir;
  lxw_workbook* workbook = nullptr;
  lxw_worksheet* sheet = nullptr;
  lxw_row_t row = 0;
};

XlsxTextWriter::XlsxTextWriter(const std::string& path, const std::string& sheetName,
                               const std::string& tmpDir)
    : impl_(std::make_unique<Impl>()) {
  impl_->tmpDir = tmpDir;
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = impl_->tmpDir.data();
  options.use_zip64 = LXW_TRUE;
  impl_->workbook = workbook_new_opt(path.c_str(), &options);
  if (impl_->workbook != nullptr) impl_->sheet = workbook_add_worksheet(impl_->workbook, sheetName.c_str());
}

XlsxTextWriter::~XlsxTextWriter() {
  // Never closed: the library still owns its memory and temporary files.
  if (impl_->workbook != nullptr) workbook_close(impl_->workbook);
}

Status XlsxTextWriter::AddRow(const std::vector<std::string_view>& cells) {
  if (impl_->sheet == nullptr) return Error{"cannot create the workbook"};
  if (impl_->row >= LXW_ROW_MAX) return Error{"more rows than a sheet can hold", ErrorKind::Invalid, codes::kExportTooManyRows};
  std::string text;
  for (size_t col = 0; col < cells.size(); ++col) {
    if (cells[col].empty()) continue;
    AssignCellText(cells[col], text);
    const lxw_error e = worksheet_write_string(impl_->sheet, impl_->row, static_cast<lxw_col_t>(col),
                                               text.c_str(), nullptr);
    if (e == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) {
      return Error{"a text is longer than a cell can hold", ErrorKind::Invalid, codes::kExportTextTooLong};
    }
    if (e != LXW_NO_ERROR) return Error{lxw_strerror(e)};
  }
  ++impl_->row;
  return {};
}

Status XlsxTextWriter::Close() {
  if (impl_->workbook == nullptr) return Error{"cannot create the workbook"};
  const lxw_error e = workbook_close(impl_->workbook);
  impl_->workbook = nullptr;
  if (e != LXW_NO_ERROR) return Error{lxw_strerror(e)};
  return {};
}

}  // namespace crm::formats
