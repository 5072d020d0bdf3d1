#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace crm::handlers {

// The record identifier of an item path: the fourth "/"-separated piece of
// the decoded path (empty pieces kept), cut before its first '?'. Nothing
// when the path has fewer than four pieces.
std::optional<std::string> PathIdentifier(std::string_view decodedPath);

}  // namespace crm::handlers
