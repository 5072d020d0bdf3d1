/*
 * Turns the raw text of request targets into decoded paths, cleaned paths and query values, and
 * escapes decoded paths again. Percent-decoding goes through one helper, which leaves '+' alone
 * for paths and reads it as a space for query text. The strict and the lenient query reader split
 * pairs alike, but a bad pair fails the whole query in the first and is passed over in the second.
 * Path cleaning works on the text as given and decodes nothing, so "%2e%2e" counts as an ordinary
 * element there.
 */
#include "http/url.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace crm::http {
namespace {

namespace urls = boost::urls;

// Percent-decoding through Boost.URL: it checks only the escapes, so bytes a
// strict URL grammar would refuse (spaces, quotes, raw UTF-8) pass unchanged,
// as clients send them.
std::optional<std::string> Decode(std::string_view raw, bool plusIsSpace) {
  auto pct = urls::make_pct_string_view(raw);
  if (!pct) return std::nullopt;
  urls::encoding_opts opts;
  opts.space_as_plus = plusIsSpace;
  urls::decode_view view(*pct, opts);
  std::string out;
  // The view decodes while it is walked and its size is the decoded length: "a%20b" reserves 3
  // bytes, not 5.
  out.reserve(view.size());
  for (char c : view) out.push_back(c);
  return out;
}

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '/': case '$': case '&': case '+': case ',': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Calls f(name, value) for every well-formed pair; returns the first problem.
template <class F>
std::optional<std::string> ForEachPair(std::string_view query, F&& f) {
  // Only the first problem is kept, and good pairs after a bad one still reach f. A true result
  // from f ends the walk early.
  std::optional<std::string> problem;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested before decoding, so an escaped "%3B" is accepted. In "a=1;b=2&c=3" the whole first
    // piece is refused and c=3 still goes to f.
    if (pair.find(';') != std::string_view::npos) {
      if (!problem) problem = "invalid semicolon separator in query";
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // The first '=' divides the pair: "a=b=c" gives the value "b=c", and a bare "a" gives an empty
    // value.
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto name = Decode(rawName, true);
    auto value = name ? Decode(rawValue, true) : std::nullopt;
    if (!name || !value) {
      if (!problem) problem = "invalid escape in query pair \"" + std::string(pair) + "\"";
      continue;
    }
    if (f(std::move(*name), std::move(*value))) break;
  }
  return problem;
}

}  // namespace

Result<std::string> DecodePath(std::string_view raw) {
  auto out = Decode(raw, false);
  if (!out) return Error{"invalid escape in path"};
  return std::move(*out);
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Without the cast a signed char would shift to a negative index into kHex. Byte 0xE9 gives
    // indexes 14 and 9, hence "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  // These are views into path, so nothing is copied until the result is joined.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." must not be cancelled by the next one, or "../../x" would shrink to "x".
      // "/a/../../b" gives "/b", while "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  if (path[0] != '/') p.push_back('/');
  p.append(path);
  std::string cleaned = CleanPath(p);
  // CleanPath dropped the trailing slash, so "/a/" comes back as "/a" and gets it again. The root
  // already ends in one and must not become "//".
  if (p.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

Result<QueryValues> ParseQuery(std::string_view rawQuery) {
  QueryValues values;
  auto problem = ForEachPair(rawQuery, [&](std::string name, std::string value) {
    values.emplace_back(std::move(name), std::move(value));
    // Returning false keeps the walk going, so repeated names are collected too.
    return false;
  });
  if (problem) return Error{*problem};
  return values;
}

std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view name) {
  // Every list request asks for a dozen parameters, so the pairs are not
  // decoded into strings one by one: a name without escapes or '+' is
  // compared as it stands, and only the value that matches is decoded. The
  // pairs skipped and the one chosen are those ForEachPair would give.
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const std::string_view rawName = pair.substr(0, eq);
    if (rawName.find_first_of("%+") == std::string_view::npos) {
      if (rawName != name) continue;
    } else {
      auto decoded = Decode(rawName, true);
      if (!decoded || *decoded != name) continue;
    }
    auto value = Decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A matching name with a malformed value does not end the search: for "a=%zz&a=1" the result
    // is "1".
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace crm::http
