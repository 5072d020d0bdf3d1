#include "formats/charset.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace crm::formats {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The whole input converted, or nothing when some byte does not decode.
std::optional<std::string> Gb18030ToUtf8(std::string_view in) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  size_t used = 0;
  bool ok = true;
  while (srcLeft > 0) {
    char* dst = out.data() + used;
    size_t dstLeft = out.size() - used;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ: not GB18030; EINVAL: cut off in the middle of a character
    break;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(used);
  return out;
}

}  // namespace

std::string PrepareCsvText(std::string bytes) {
  if (std::string_view(bytes).starts_with(kUtf8Bom)) bytes.erase(0, kUtf8Bom.size());
  if (IsValidUtf8(bytes)) return bytes;
  std::optional<std::string> converted = Gb18030ToUtf8(bytes);
  if (!converted) return bytes;
  // GB18030 has a byte-order mark of its own; it converts to U+FEFF.
  if (std::string_view(*converted).starts_with(kUtf8Bom)) converted->erase(0, kUtf8Bom.size());
  return std::move(*converted);
}

}  // namespace crm::formats
