#pragma once
// Paths and query strings of request targets: percent-decoding, form-decoding
// of the query, re-escaping a path for a Location header, and path cleaning.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace crm::http {

// Percent-decodes a path ("+" stays "+"). A malformed escape is an error.
Result<std::string> DecodePath(std::string_view raw);

// Escapes a decoded path for use in a URL: every byte except letters, digits,
// "-_.~", "/" and "$&+,:;=@" becomes %XX (so "?", "#", "%", spaces and
// non-ASCII bytes are escaped and the text reads back as the same path).
std::string EscapePath(std::string_view path);

// Lexical cleaning of a slash-separated path: runs of "/" become one, "."
// elements go, each ".." removes the element before it, ".." at the root is
// dropped, and a trailing "/" goes (except for "/" itself). "" gives ".".
std::string CleanPath(std::string_view path);

// The cleaning the router applies to request paths: an empty path becomes
// "/", a missing leading "/" is added, then CleanPath, and a trailing "/" that
// was there stays.
std::string CleanRequestPath(std::string_view path);

// The query as name/value pairs, form-decoded ("+" is a space, %XX), in order.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Strict reading: a pair with a malformed escape, or a ";" used as a
// separator, makes the whole query malformed (the error says why).
Result<QueryValues> ParseQuery(std::string_view rawQuery);

// Lenient reading used for single parameters: malformed pairs are skipped.
// The first value given to `name`, or nullopt when there is none.
std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace crm::http
