// The number-format renderer, driven directly: a value, the 1904 flag and a
// format code.
// Properties:
//  - parsing once and formatting equals the one-step form, for copies too;
//  - "General" keeps at most 15 significant digits and reads back within
//    the rounding those digits allow.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.hpp"
#include "formats/number_format.hpp"

namespace {

using namespace crm::formats;

void CheckGeneral(double v) {
  const std::string text = FormatGeneral(v);
  FUZZ_CHECK(!text.empty() && text.size() <= 32);
  if (!std::isfinite(v)) return;
  size_t digits = 0;
  bool leading = true;
  for (size_t i = 0; i < text.size() && text[i] != 'E'; ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    if (leading && text[i] == '0') continue;
    leading = false;
    ++digits;
  }
  FUZZ_CHECK(digits <= 15);
  // Read back with the wider range of long double: the largest doubles
  // round up to 15 digits beyond the range of double.
  char* end = nullptr;
  const long double back = std::strtold(text.c_str(), &end);
  FUZZ_CHECK(end == text.c_str() + text.size());
  const long double exact = v;
  FUZZ_CHECK(std::fabs(back - exact) <= std::fabs(exact) * 1e-14L);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  double value;
  std::memcpy(&value, data, sizeof value);
  const bool date1904 = data[8] & 1;
  const std::string_view code(reinterpret_cast<const char*>(data + 9), size - 9);

  CheckGeneral(value);

  const NumberFormat format = NumberFormat::Parse(code);
  const std::string text = format.Format(value, date1904);
  FUZZ_CHECK(text == FormatNumber(value, code, date1904));
  NumberFormat copy = format;
  FUZZ_CHECK(copy.Format(value, date1904) == text);
  FUZZ_CHECK(copy.IsDateTime() == format.IsDateTime());
  NumberFormat moved = std::move(copy);
  FUZZ_CHECK(moved.Format(value, date1904) == text);

  // The built-in codes for every id the first byte can name.
  const int id = data[8] >> 1;
  const std::string_view builtin = BuiltinNumberFormatCode(id);
  (void)FormatNumber(value, builtin, date1904);
  return 0;
}
