#pragma once
// Text as people compare it in the user interface's languages (ICU): case
// folding for searches, and collation keys for sorting, in which Chinese
// sorts by pinyin, Latin letters without regard to case, and digits inside
// text by their value ("v2" before "v10").
#include <string>
#include <string_view>

namespace crm {

// The text with its letter case folded (full Unicode folding), as UTF-8.
// Bytes that are not UTF-8 read as U+FFFD.
std::string FoldCase(std::string_view utf8);

// A byte string whose byte order (memcmp) is the collation order of the
// texts. Texts that differ only in letter case get equal keys.
std::string CollationKey(std::string_view utf8);

}  // namespace crm
