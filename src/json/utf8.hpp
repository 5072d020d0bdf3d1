#pragma once
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace crm::json {

using crm::IsValidUtf8;
using crm::Utf8SequenceLength;

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

}  // namespace crm::json
