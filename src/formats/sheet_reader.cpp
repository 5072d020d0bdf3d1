/*
 * Turns the XML events of a worksheet into rows of display text. StartElement records where a cell
 * stands, its type and its style, Text gathers the characters of its value or inline string, and
 * the end of the cell makes CellText convert them and Place store the result. The in... flags
 * carry the position in the XML from one event to the next, so events must arrive in document
 * order. Text and Place both check the running totals against the limits through TextFits, so an
 * oversized sheet fails while it is being read. Number formats are parsed on first use and then
 * reused through FormatForStyle.
 */
#include "formats/sheet_reader.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace crm::formats {

namespace {

// The grid limits of the xlsx format; the last column, XFD, is 24*676 + 6*26 + 4 = 16384.
constexpr long kMaxRow = 1048576;
constexpr long kMaxCol = 16384;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are enough because the caller passes four hex digits at most, so cp never exceeds
// 0xFFFF. For example, 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// "B7" -> column 2; the row digits are ignored (the enclosing row says it).
long ColumnOf(std::string_view ref) {
  // Letters are digits from 1 to 26 in base 26, with no zero: "AB12" gives 1*26 + 2 = 28.
  long col = 0;
  size_t i = 0;
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + (c - 'A' + 1);
    // Checking inside the loop also keeps a long run of letters from overflowing col.
    if (col > kMaxCol) return -1;
  }
  if (i == 0) return -1;
  for (size_t j = i; j < ref.size(); ++j)
    if (ref[j] < '0' || ref[j] > '9') return -1;
  return col;
}

// The whole string must be a number: "12a" and "" give nullopt. from_chars does not skip leading
// blanks, so callers trim first.
std::optional<long> ParseLong(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An ISO 8601 date-time cell ("2024-01-15T13:30:00") as a serial day number.
std::optional<double> IsoToSerial(std::string_view s, bool date1904) {
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2);
  // The missing-part tests come first: once the day at position 8 has been read, s has at least 10
  // characters and s[4] and s[7] exist.
  if (!y || !mo || !d || s[4] != '-' || s[7] != '-' || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  // Subtracting the negative epoch day adds 25569, the serial of 1970-01-01 (24107 in the 1904
  // system). 2024-01-15 is day 19737 from 1970, so its serial is 45306; a time of 13:30 then adds
  // 48600/86400 = 0.5625.
  double serial = static_cast<double>(DaysFromCivil(*y, *mo, *d) - (date1904 ? -24107 : -25569));
  if (s.size() > 10) {
    if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
    auto h = num(11, 2), mi = num(14, 2);
    if (!h || !mi) return std::nullopt;
    double secs = *h * 3600.0 + *mi * 60.0;
    if (s.size() >= 19 && s[16] == ':') {
      double sec = 0;
      // The seconds may have a fraction; the scan stops at the first other character, so a zone
      // suffix such as "Z" is left unread.
      size_t end = 17;
      while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == '.')) ++end;
      auto [p, ec] = std::from_chars(s.data() + 17, s.data() + end, sec);
      if (ec != std::errc()) return std::nullopt;
      secs += sec;
    }
    serial += secs / 86400.0;
  }
  return serial;
}

}  // namespace

std::string DecodeOoxmlEscapes(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // An escape is seven characters, _xHHHH_, so the closing underscore at i + 6 must still lie
    // inside the text.
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      uint32_t cp = 0;
      bool hex = true;
      for (size_t k = 2; k < 6; ++k) {
        int h = HexValue(text[i + k]);
        if (h < 0) { hex = false; break; }
        cp = cp * 16 + static_cast<uint32_t>(h);
      }
      // Surrogate halves have no UTF-8 form of their own, so such an escape stays as literal text.
      if (hex && (cp < 0xD800 || cp > 0xDFFF)) {
        AppendUtf8(out, cp);
        // The closing underscore is consumed too, so "_x005F_x000D_" yields the literal "_x000D_"
        // and is not decoded a second time.
        i += 7;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

SheetReader::SheetReader(const SharedStrings& sharedStrings, const CellStyles& styles,
                         bool date1904, const SheetLimits& limits)
    : sharedStrings_(sharedStrings), styles_(styles), date1904_(date1904), limits_(limits) {}

void SheetReader::StartElement(std::string_view name, const XmlAttributes& attrs) {
  if (!inSheetData_) {
    if (name == "sheetData") inSheetData_ = true;
    return;
  }
  if (inCell_) {
    if (name == "v") {
      inV_ = true;
      value_.clear();
    } else if (name == "f") {
      // The formula's text is not kept; the flag alone makes the cell count as present, even
      // without a stored result.
      hasFormula_ = true;
    } else if (name == "is") {
      inInline_ = true;
      hasInline_ = true;
    } else if (name == "rPh") {
      ++inPhonetic_;
    } else if (name == "t" && inInline_ && inPhonetic_ == 0) {
      inT_ = true;
    }
    return;
  }
  if (name == "row") {
    if (auto r = attrs.Get("r")) {
      auto n = ParseLong(Trim(*r));
      if (!n || *n < 1 || *n > kMaxRow) return Fail("bad row number " + std::string(*r));
      row_ = *n;
    } else {
      // Without a number, the row follows the previous one.
      ++row_;
      if (row_ > kMaxRow) return Fail("too many rows");
    }
    nextCol_ = 1;
  } else if (name == "c") {
    if (row_ == 0) row_ = 1;  // a cell outside any row element: treat as the first row
    inCell_ = true;
    if (auto r = attrs.Get("r")) {
      col_ = ColumnOf(Trim(*r));
      if (col_ < 1) return Fail("bad cell reference " + std::string(*r));
    } else {
      col_ = nextCol_;
      if (col_ > kMaxCol) return Fail("too many columns");
    }
    type_ = attrs.Get("t").value_or("n");
    style_ = 0;
    if (auto s = attrs.Get("s")) {
      auto n = ParseLong(Trim(*s));
      if (!n || *n < 0) return Fail("bad style index " + std::string(*s));
      style_ = static_cast<size_t>(*n);
    }
    // The fields are reused for every cell, so nothing of the previous one may remain.
    hasValue_ = hasFormula_ = hasInline_ = false;
    inV_ = inInline_ = inT_ = false;
    inPhonetic_ = 0;
    value_.clear();
    inline_.clear();
  }
}

void SheetReader::EndElement(std::string_view name) {
  if (!inSheetData_) return;
  if (inCell_) {
    if (name == "v") {
      inV_ = false;
      hasValue_ = true;
    } else if (name == "is") {
      inInline_ = false;
    } else if (name == "rPh") {
      --inPhonetic_;
    } else if (name == "t") {
      inT_ = false;
    } else if (name == "c") {
      inCell_ = false;
      nextCol_ = col_ + 1;
      // A cell that carries only a style is not stored and uses none of the limits.
      if (hasValue_ || hasFormula_ || hasInline_) {
        std::string text = CellText();
        // CellText reports a bad shared string index through Fail and returns an empty text, which
        // must not be placed as a value.
        if (Failure()) return;
        Place(std::move(text));
      }
    }
    return;
  }
  // A row without stored cells may have no entry in rows_, hence the size test before indexing.
  if (name == "row" && row_ >= 1 && static_cast<size_t>(row_) <= rows_.size()) {
    // Rows grow a cell at a time; what they keep is what they hold.
    Row& done = rows_[static_cast<size_t>(row_ - 1)];
    if (done.capacity() > done.size()) done.shrink_to_fit();
  } else if (name == "sheetData") {
    inSheetData_ = false;
  }
}

void SheetReader::Text(std::string_view text) {
  const bool keep = inV_ || (inT_ && inPhonetic_ == 0);
  if (!keep) return;
  // A cell's text is bounded by what the sheet may still hold, however long
  // the element that carries it.
  if (!TextFits(value_.size() + inline_.size() + text.size())) return Fail("sheet text too large");
  (inV_ ? value_ : inline_).append(text);
}

// Tests both budgets, raw text bytes and estimated memory, without changing either. Comparing with
// limit minus size avoids overflow in the sum. A text of 20 bytes costs 32 bytes of memory, one of
// 15 costs none.
bool SheetReader::TextFits(size_t size) const {
  if (size > limits_.maxTextBytes || textBytes_ > limits_.maxTextBytes - size) return false;
  const size_t cost = TextCost(size);
  return cost <= limits_.maxBytes && bytes_ <= limits_.maxBytes - cost;
}

// Two caches work together: formatsById_ owns one parsed format per id, and formatOfStyle_ points
// into it per style, so entries must not move once inserted. A custom code takes precedence over
// the built-in one for the same id, and a style out of range shows as General.
const NumberFormat& SheetReader::FormatForStyle(size_t style) {
  static const NumberFormat kGeneral;
  if (style >= styles_.formatIds.size()) return kGeneral;
  if (formatOfStyle_.size() <= style) formatOfStyle_.resize(styles_.formatIds.size());
  const NumberFormat*& slot = formatOfStyle_[style];
  if (slot == nullptr) {
    const int id = styles_.formatIds[style];
    auto it = formatsById_.find(id);
    if (it == formatsById_.end()) {
      auto custom = styles_.custom.find(id);
      it = formatsById_
               .emplace(id, NumberFormat::Parse(custom != styles_.custom.end() ? std::string_view(custom->second)
                                                                              : BuiltinNumberFormatCode(id)))
               .first;
    }
    slot = &it->second;
  }
  return *slot;
}

std::string SheetReader::CellText() {
  if (!hasValue_ && !hasInline_) return {};  // a formula without a stored result
  if (type_ == "s") {
    auto idx = ParseLong(Trim(value_));
    if (!idx || *idx < 0 || static_cast<size_t>(*idx) >= sharedStrings_.Size()) {
      Fail("shared string index " + value_ + " out of range");
      return {};
    }
    return std::string(sharedStrings_[static_cast<size_t>(*idx)]);
  }
  if (type_ == "inlineStr") {
    return DecodeOoxmlEscapes(hasInline_ ? inline_ : value_);
  }
  if (type_ == "str") return DecodeOoxmlEscapes(value_);
  if (type_ == "b") {
    std::string_view v = Trim(value_);
    if (v == "1" || v == "true") return "TRUE";
    if (v == "0" || v == "false") return "FALSE";
    return value_;
  }
  if (type_ == "e") return value_;
  if (type_ == "d") {
    if (auto serial = IsoToSerial(Trim(value_), date1904_)) {
      return FormatForStyle(style_).Format(*serial, date1904_);
    }
    return value_;
  }
  // a number
  std::string_view v = Trim(value_);
  if (v.empty()) return {};
  double number = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
  // Text that is not entirely a number is shown as it stands; from_chars also accepts "inf" and
  // "nan", which isfinite turns away.
  if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(number)) return value_;
  // Shortcut for plain General cells, skipped when the workbook defines its own code for id 0.
  if (style_ >= styles_.formatIds.size() || styles_.formatIds[style_] == 0) {
    if (styles_.custom.count(0) == 0) return FormatGeneral(number);
  }
  return FormatForStyle(style_).Format(number, date1904_);
}

// Stores a text at row_ and col_, filling gaps with blank rows and cells. All limits are checked
// before anything is resized, so a lone cell at a far position fails without allocating the gap.
void SheetReader::Place(std::string text) {
  const size_t r = static_cast<size_t>(row_ - 1);
  const size_t c = static_cast<size_t>(col_ - 1);
  if (r >= limits_.maxRows) return Fail("sheet has more than " + std::to_string(limits_.maxRows) + " rows");
  const size_t newRows = rows_.size() <= r ? r + 1 - rows_.size() : 0;
  const size_t rowSize = rows_.size() > r ? rows_[r].size() : 0;
  // For C5 in an empty sheet, newRows is 5 and newCells is 3, so 8 is added to cells_.
  const size_t newCells = rowSize <= c ? c + 1 - rowSize : 0;
  // Blank rows count as cells here too.
  if (cells_ + newRows + newCells > limits_.maxCells) return Fail("sheet has too many cells");
  const size_t structure = newRows * kRowCost + newCells * kCellCost;
  // The min keeps the unsigned subtraction from wrapping around.
  if (structure > limits_.maxBytes - std::min(bytes_, limits_.maxBytes)) return Fail("sheet too large");
  // Charged before TextFits so that the text is measured against what the structure leaves; taken
  // back if the text does not fit.
  bytes_ += structure;
  if (!TextFits(text.size())) {
    bytes_ -= structure;
    return Fail("sheet text too large");
  }
  cells_ += newRows + newCells;
  textBytes_ += text.size();
  bytes_ += TextCost(text.size());
  if (rows_.size() <= r) rows_.resize(r + 1);
  Row& row = rows_[r];
  if (row.size() <= c) row.resize(c + 1);
  row[c] = std::move(text);
}

}  // namespace crm::formats
