/*
 * Prepares UTF-8 text for comparison through ICU, which works on UTF-16 here. FoldCase converts,
 * folds and converts back, with a shortcut for pure ASCII. CollationKey converts and asks the
 * calling thread's collator for a sort key.
 */
#include "util/text_order.hpp"

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

namespace crm {
namespace {

std::u16string ToUtf16(std::string_view utf8) {
  // UTF-16 never needs more units than UTF-8 has bytes (four bytes become two units, three become
  // one), so one call is enough; the extra unit holds the terminator.
  std::u16string out(utf8.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string ToUtf8(const std::u16string& text) {
  // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units.
  std::string out(text.size() * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
              static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

struct CollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};

// One collator per thread: ICU collators are cheap to read from but are not
// meant to be shared between threads without care.
UCollator* Collator() {
  // Built at the thread's first call, reused by later ones and closed when the thread ends.
  thread_local std::unique_ptr<UCollator, CollatorCloser> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open("zh", &status);
    if (U_FAILURE(status)) c = ucol_open("", &status);
    ucol_setAttribute(c, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    // Secondary strength still keeps accents apart, so "e" and "é" get different keys.
    ucol_setStrength(c, UCOL_SECONDARY);  // letter case is no difference
    return std::unique_ptr<UCollator, CollatorCloser>(c);
  }();
  return collator.get();
}

}  // namespace

std::string FoldCase(std::string_view utf8) {
  // For ASCII, default folding is the same as lowering A to Z, so the shortcut gives the result
  // ICU would, without two conversions.
  bool ascii = true;
  for (unsigned char c : utf8) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::u16string text = ToUtf16(utf8);
  // Full folding may grow a text (ß -> ss): try once with room to spare.
  std::u16string folded(text.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), text.data(),
                                       static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &status);
  // When folding fails, the text comes back as it was rather than empty.
  if (U_FAILURE(status)) return std::string(utf8);
  folded.resize(static_cast<size_t>(length));
  return ToUtf8(folded);
}

std::string CollationKey(std::string_view utf8) {
  const std::u16string text = ToUtf16(utf8);
  UCollator* collator = Collator();
  std::vector<uint8_t> key(text.size() * 4 + 16);
  int32_t needed = ucol_getSortKey(collator, text.data(), static_cast<int32_t>(text.size()), key.data(),
                                   static_cast<int32_t>(key.size()));
  // ucol_getSortKey returns the full length needed even when the buffer is too small, so a second
  // call with that size gets the whole key. A return of 0 means failure and ends in an empty key.
  if (needed > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<size_t>(needed));
    needed = ucol_getSortKey(collator, text.data(), static_cast<int32_t>(text.size()), key.data(), needed);
  }
  // The key ends in a zero byte that memcmp order does not need.
  const size_t length = needed > 0 ? static_cast<size_t>(needed) - 1 : 0;
  return std::string(reinterpret_cast<const char*>(key.data()), length);
}

}  // namespace crm
