#pragma once
// The worksheet part of a workbook, read as a stream of XML into rows of
// display texts (see workbook.hpp for the shape of the rows).
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/number_format.hpp"
#include "formats/row.hpp"
#include "formats/shared_strings.hpp"
#include "formats/workbook.hpp"
#include "formats/xml_stream.hpp"

namespace crm::formats {

// The number format of each cell style (the workbook's cellXfs), by style index.
struct CellStyles {
  std::vector<int> formatIds;                     // style index -> number format id
  std::unordered_map<int, std::string> custom;     // number format id -> code (ids from 164 on, or overrides)
};

// Text escapes of the package's string type: "_x000D_" stands for U+000D,
// "_x005F_" for an underscore. Anything that is not such an escape stays.
std::string DecodeOoxmlEscapes(std::string_view text);

class SheetReader : public XmlHandler {
 public:
  SheetReader(const SharedStrings& sharedStrings, const CellStyles& styles, bool date1904,
              const SheetLimits& limits);

  void StartElement(std::string_view name, const XmlAttributes& attrs) override;
  void EndElement(std::string_view name) override;
  void Text(std::string_view text) override;

  std::vector<Row> TakeRows() { return std::move(rows_); }

 private:
  std::string CellText();
  const NumberFormat& FormatForStyle(size_t style);
  void Place(std::string text);
  // Whether a text of this size still fits in the limits.
  bool TextFits(size_t size) const;

  const SharedStrings& sharedStrings_;
  const CellStyles& styles_;
  const bool date1904_;
  const SheetLimits limits_;

  std::vector<Row> rows_;
  size_t cells_ = 0;
  size_t textBytes_ = 0;
  size_t bytes_ = 0;  // the result's estimated size
  // Parsed once per format id (many styles share one format), found by style.
  std::unordered_map<int, NumberFormat> formatsById_;
  std::vector<const NumberFormat*> formatOfStyle_;

  bool inSheetData_ = false;
  long row_ = 0;        // current row, from 1
  long nextCol_ = 1;   // column of a cell that does not say where it is
  // current cell
  bool inCell_ = false;
  long col_ = 0;
  std::string type_;
  size_t style_ = 0;
  bool hasValue_ = false, hasFormula_ = false, hasInline_ = false;
  bool inV_ = false, inInline_ = false, inT_ = false;
  int inPhonetic_ = 0;
  std::string value_;
  std::string inline_;
};

}  // namespace crm::formats
