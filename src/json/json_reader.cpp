/*
 * Parses JSON text with Boost.JSON and copies single values into typed fields, turning failures
 * into error texts. After either parse function, BindMembers finds a member's field through
 * MatchKey and hands the value to a callback. The Read functions suit that callback, because the
 * failed Status they return stops the walk. The parser lets malformed UTF-8 through, so the text
 * readers must repair it as they copy.
 */
#include "json/json_reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include "util/utf8.hpp"
#include "util/text.hpp"

namespace crm::json {
namespace {

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // bad bytes become U+FFFD when a text is taken
  return opt;
}

// The number 5 given for a text field "name" reads: json: cannot read number into field "name" of
// type string.
Error TypeError(const boost::json::value& v, std::string_view key, std::string_view want) {
  return Error{"json: cannot read " + std::string(KindName(v)) + " into field \"" +
               std::string(key) + "\" of type " + std::string(want)};
}

}  // namespace

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Result<boost::json::value> ParseFirstValue(std::string_view body) {
  boost::json::stream_parser parser({}, Options());
  boost::system::error_code ec;
  // write_some stops after the first complete value, so `{"a":1} x` yields the object and the rest
  // is not looked at.
  parser.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 could still go on, so the parser waits until it is told that the
  // input has ended. For cut-off text the same call reports the error.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    // Tells a body that is empty or only whitespace apart from broken JSON.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error{"EOF"};
    return Error{"json: " + ec.message()};
  }
  // release() reports failure by throwing, while callers get failures as a Result.
  try {
    return parser.release();
  } catch (const std::exception& e) {
    return Error{std::string("json: ") + e.what()};
  }
}

Result<boost::json::value> ParseDocument(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, Options());
  if (ec) {
    if (text.empty()) return Error{"unexpected end of JSON input"};
    return Error{"json: " + ec.message()};
  }
  return v;
}

// The exact pass runs over the whole list first. With keys "ID" and "id", the key "id" gives 1,
// although entry 0 would match when case is ignored.
int MatchKey(std::string_view key, std::span<const std::string_view> keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualsIgnoreAsciiCase(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Status ReadText(const boost::json::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, key, "string");
  const auto& s = v.get_string();
  out = ReplaceInvalidUtf8(std::string_view(s.data(), s.size()));
  return {};
}

Status ReadOptionalText(const boost::json::value& v, std::string_view key,
                        std::optional<std::string>& out) {
  // Unlike in ReadText, null clears a value that was set before.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Reading into a local leaves out unchanged when the value has the wrong kind.
  std::string text;
  if (Status s = ReadText(v, key, text); !s) return s;
  out = std::move(text);
  return {};
}

Status ReadBool(const boost::json::value& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(v, key, "bool");
  out = v.get_bool();
  return {};
}

Status ReadOptionalBool(const boost::json::value& v, std::string_view key,
                        std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_bool()) return TypeError(v, key, "bool");
  out = v.get_bool();
  return {};
}

Status ReadTimestamp(const boost::json::value& v, std::string_view key, Timestamp& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, key, "time");
  const auto& s = v.get_string();
  auto t = ParseRFC3339(std::string_view(s.data(), s.size()));
  if (!t) {
    // The rejected text is quoted in the error, so its bad bytes are replaced here as well.
    return Error{"parsing time \"" + ReplaceInvalidUtf8(std::string_view(s.data(), s.size())) +
                 "\" as RFC 3339: cannot parse field \"" + std::string(key) + "\""};
  }
  out = *t;
  return {};
}

Status ReadTextList(const boost::json::value& v, std::string_view key, std::vector<std::string>& out) {
  // Clearing first makes a later duplicate member replace the list instead of adding to it. A
  // failure part way keeps what was read: ["a",1] fails with "a" in out. A null element fails too.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(v, key, "array of strings");
  for (const auto& element : v.get_array()) {
    if (!element.is_string()) return TypeError(element, key, "string");
    const auto& s = element.get_string();
    out.push_back(ReplaceInvalidUtf8(std::string_view(s.data(), s.size())));
  }
  return {};
}

}  // namespace crm::json
