#pragma once
// Prepares uploaded CSV bytes for the CSV reader: a UTF-8 byte-order mark at
// the start is dropped; text that is not valid UTF-8 but decodes completely
// as GB18030 (which includes GBK and GB2312) is converted to UTF-8; anything
// else is left as it is.
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace crm::formats {

std::string PrepareCsvText(std::string bytes);

}  // namespace crm::formats
