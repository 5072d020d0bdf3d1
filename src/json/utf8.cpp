/*
 * Copies text with each byte outside well-formed UTF-8 swapped for U+FFFD; valid text is copied at
 * once.
 */
#include "json/utf8.hpp"

namespace crm::json {

std::string ReplaceInvalidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  // A replacement turns one byte into three, so 16 spare bytes cover eight.
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace crm::json
