/*
 * Cuts an item's identifier out of a path by stepping over three slashes: "/api/customers/42/x"
 * gives "42", and "/api/customers/" gives an empty string, not nothing.
 */
#include "handlers/path_id.hpp"

namespace crm::handlers {

std::optional<std::string> PathIdentifier(std::string_view path) {
  size_t start = 0;
  for (int piece = 0; piece < 3; ++piece) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
  std::string_view id = path.substr(start);
  id = id.substr(0, id.find('/'));
  id = id.substr(0, id.find('?'));
  return std::string(id);
}

}  // namespace crm::handlers
