#include "formats/xlsx_writer.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>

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

// How many characters wide a text shows: its longest line, a wide (East
// Asian) character counting as two. Bytes that are not UTF-8 count one each.
double DisplayWidth(std::string_view text) {
  double widest = 0, line = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      widest = std::max(widest, line);
      line = 0;
      ++i;
      continue;
    }
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + length > text.size()) length = 1;
    uint32_t point = length == 1 ? c : c & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // From the CJK radicals on, with the Hangul syllables and full-width forms.
    line += point >= 0x2E80 && point < 0xFF61 ? 2 : point >= 0x1F300 ? 2 : 1;
    i += length;
  }
  return std::max(widest, line);
}

// Column widths, in characters: room for a header's filter button, and
// bounds so that one long description does not push the rest off screen.
constexpr double kMinColumnWidth = 8;
constexpr double kMaxColumnWidth = 60;
constexpr double kFilterButtonWidth = 2;
// The date-time format and the width its texts take ("2026-12-18 14:05:09").
constexpr const char* kDateTimeFormat = "yyyy-mm-dd hh:mm:ss";
constexpr double kDateTimeWidth = 19;

}  // namespace

std::optional<double> ExcelDateTime(int64_t localSeconds, int32_t nanos) {
  constexpr int64_t kSerialZero = -2209161600;  // 1899-12-30T00:00, serial 0
  constexpr int64_t kFirst = -2203891200;       // 1900-03-01T00:00, serial 61
  constexpr int64_t kEnd = 253402300800;        // 10000-01-01T00:00
  if (localSeconds < kFirst || localSeconds >= kEnd) return std::nullopt;
  const int64_t seconds = localSeconds - kSerialZero;
  return static_cast<double>(seconds / 86400) +
         (static_cast<double>(seconds % 86400) + static_cast<double>(nanos) / 1e9) / 86400.0;
}

struct XlsxTextWriter::Impl {
  std::string tmpDir;
  lxw_workbook* workbook = nullptr;
  lxw_worksheet* sheet = nullptr;
  lxw_format* dateTime = nullptr;
  lxw_row_t row = 0;
  bool headerRow = false;
  size_t columns = 0;          // the widest row's cells
  std::vector<double> widths;  // each column's widest text so far
};

XlsxTextWriter::XlsxTextWriter(const std::string& path, const std::string& sheetName, const std::string& tmpDir,
                               bool headerRow)
    : impl_(std::make_unique<Impl>()) {
  impl_->tmpDir = tmpDir;
  impl_->headerRow = headerRow;
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = impl_->tmpDir.data();
  options.use_zip64 = LXW_TRUE;
  impl_->workbook = workbook_new_opt(path.c_str(), &options);
  if (impl_->workbook == nullptr) return;
  impl_->sheet = workbook_add_worksheet(impl_->workbook, sheetName.c_str());
  impl_->dateTime = workbook_add_format(impl_->workbook);
  if (impl_->dateTime != nullptr) format_set_num_format(impl_->dateTime, kDateTimeFormat);
  // The header stays in view while the rows scroll under it.
  if (impl_->sheet != nullptr && headerRow) worksheet_freeze_panes(impl_->sheet, 1, 0);
}

XlsxTextWriter::~XlsxTextWriter() {
  // Never closed: the library still owns its memory and temporary files.
  if (impl_->workbook != nullptr) workbook_close(impl_->workbook);
}

Status XlsxTextWriter::AddRow(const std::vector<std::string_view>& cells) {
  std::vector<XlsxCell> typed;
  typed.reserve(cells.size());
  for (std::string_view text : cells) typed.push_back({text, std::nullopt});
  return AddRow(typed);
}

Status XlsxTextWriter::AddRow(const std::vector<XlsxCell>& cells) {
  if (impl_->sheet == nullptr) return Error{"cannot create the workbook"};
  if (impl_->row >= LXW_ROW_MAX) return Error{"more rows than a sheet can hold", ErrorKind::Invalid, codes::kExportTooManyRows};
  if (cells.size() > impl_->widths.size()) impl_->widths.resize(cells.size(), 0);
  impl_->columns = std::max(impl_->columns, cells.size());
  std::string text;
  for (size_t col = 0; col < cells.size(); ++col) {
    const auto column = static_cast<lxw_col_t>(col);
    if (cells[col].dateTime) {
      const lxw_error e =
          worksheet_write_number(impl_->sheet, impl_->row, column, *cells[col].dateTime, impl_->dateTime);
      if (e != LXW_NO_ERROR) return Error{lxw_strerror(e)};
      impl_->widths[col] = std::max(impl_->widths[col], kDateTimeWidth);
      continue;
    }
    if (cells[col].text.empty()) continue;
    AssignCellText(cells[col].text, text);
    const lxw_error e = worksheet_write_string(impl_->sheet, impl_->row, column, text.c_str(), nullptr);
    if (e == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) {
      return Error{"a text is longer than a cell can hold", ErrorKind::Invalid, codes::kExportTextTooLong};
    }
    if (e != LXW_NO_ERROR) return Error{lxw_strerror(e)};
    const double width = DisplayWidth(cells[col].text) + (impl_->headerRow && impl_->row == 0 ? kFilterButtonWidth : 0);
    impl_->widths[col] = std::max(impl_->widths[col], width);
  }
  ++impl_->row;
  return {};
}

Status XlsxTextWriter::Close() {
  if (impl_->workbook == nullptr) return Error{"cannot create the workbook"};
  // The sheet's layout goes ahead of its rows in the file, but the library
  // writes it when closing: it can follow from every row written.
  if (impl_->sheet != nullptr && impl_->headerRow && impl_->row > 0 && impl_->columns > 0) {
    const auto lastColumn = static_cast<lxw_col_t>(impl_->columns - 1);
    worksheet_autofilter(impl_->sheet, 0, 0, impl_->row - 1, lastColumn);
    for (size_t col = 0; col < impl_->columns; ++col) {
      const double width = std::clamp(std::ceil(impl_->widths[col]) + 1, kMinColumnWidth, kMaxColumnWidth);
      const auto column = static_cast<lxw_col_t>(col);
      worksheet_set_column(impl_->sheet, column, column, width, nullptr);
    }
  }
  const lxw_error e = workbook_close(impl_->workbook);
  impl_->workbook = nullptr;
  if (e != LXW_NO_ERROR) return Error{lxw_strerror(e)};
  return {};
}

}  // namespace crm::formats
