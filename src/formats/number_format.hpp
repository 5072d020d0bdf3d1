#pragma once
// Renders a numeric cell value as the text a spreadsheet displays for it,
// following the cell's number format code: General, digit placeholders,
// thousands separators and scaling, percent, scientific notation, simple
// fractions, dates and times (including elapsed [h]/[m]/[s]), sections with
// conditions, quoted and escaped literals. Colours, fill characters and
// locale tags are accepted and ignored (a currency tag shows its symbol).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace crm::formats {

// The format code of a built-in number format id ("" for General and for ids
// without a fixed code, which then render as General).
std::string_view BuiltinNumberFormatCode(int id);

// "General": up to 15 significant digits without binary noise, fixed notation
// for magnitudes from 1E-9 up to below 1E+15, scientific (1.5E+20) outside.
std::string FormatGeneral(double value);

// A parsed format code. Parsing never fails: anything not understood is shown
// as a literal, the way a spreadsheet shows unquoted text it does not know.
class NumberFormat {
 public:
  struct Section;

  NumberFormat();  // General
  static NumberFormat Parse(std::string_view code);
  ~NumberFormat();
  NumberFormat(const NumberFormat&);
  NumberFormat& operator=(const NumberFormat&);
  NumberFormat(NumberFormat&&) noexcept;
  NumberFormat& operator=(NumberFormat&&) noexcept;

  // True when some section renders dates or times.
  bool IsDateTime() const;

  // `date1904`: the workbook counts serial days from 1904-01-01 instead of 1900.
  std::string Format(double value, bool date1904 = false) const;

 private:
  std::vector<Section> sections_;
};

// Parse and format in one step.
std::string FormatNumber(double value, std::string_view code, bool date1904 = false);

}  // namespace crm::formats
