#pragma once
// Prepares uploaded CSV bytes for the CSV reader: a UTF-8 byte-order mark at
// the start is dropped; text that is not valid UTF-8 but decodes completely
// as GB18030 (which includes GBK and GB2312) is converted to UTF-8; anything
// else is left as it is.
#include <string>
#include <string_view>

namespace crm::formats {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes);

std::string PrepareCsvText(std::string bytes);

}  // namespace crm::formats
