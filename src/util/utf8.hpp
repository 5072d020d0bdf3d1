#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace crm {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// byte there does not begin one (overlong forms, surrogates and code points
// above U+10FFFF count as ill-formed).
size_t Utf8SequenceLength(std::string_view s, size_t i);

bool IsValidUtf8(std::string_view s);

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

}  // namespace crm
