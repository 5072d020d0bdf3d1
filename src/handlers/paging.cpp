/*
 * Turns a raw query string into a checked list query. ReadPageRequest never fails, because each
 * paging value that does not read becomes its default. ReadListQuery starts from that paging and
 * then reads search, sort, order and time range in turn, stopping at the first bad value with an
 * error that quotes it or comes from the search check.
 */
#include "handlers/paging.hpp"

#include "http/url.hpp"
#include "util/error_codes.hpp"

#include <algorithm>
#include <charconv>

namespace crm::handlers {
namespace {

// Base-10 integer: optional sign and digits only, within the signed 64-bit range.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t start = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    start = 1;
  }
  // A sign alone, such as "-", has no digits to read.
  if (start == s.size()) return std::nullopt;
  for (size_t i = start; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int64_t value = 0;
  // from_chars accepts a leading '-' but not '+': parse the sign ourselves.
  std::string digits = (negative ? "-" : "") + std::string(s.substr(start));
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The characters are already checked, so what fails here is a value outside 64 bits:
  // "9223372036854775808" gives nothing, and ReadPositive then falls back to the default.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

int64_t ReadPositive(std::string_view rawQuery, std::string_view name, int64_t fallback) {
  auto text = http::FirstQueryValue(rawQuery, name);
  if (!text || text->empty()) return fallback;
  auto value = ParseInt(*text);
  if (!value || *value < 1) return fallback;
  return *value;
}

}  // namespace

PageRequest ReadPageRequest(std::string_view rawQuery) {
  PageRequest r;
  r.page = ReadPositive(rawQuery, "page", 1);
  r.pageSize = ReadPositive(rawQuery, "pageSize", 10);
  return r;
}

Result<ListQuery> ReadListQuery(std::string_view rawQuery, std::span<const std::string_view> keys,
                                bool withRange) {
  ListQuery query;
  query.page = ReadPageRequest(rawQuery);
  // Folds an empty value into an absent one, so that a cleared form field ("q=") neither filters
  // nor fails.
  auto present = [&](std::string_view name) {
    auto value = http::FirstQueryValue(rawQuery, name);
    return value && !value->empty() ? value : std::nullopt;
  };
  if (auto q = present("q")) {
    if (Status s = storage::CheckSearchText(*q); !s) return s.error();
    query.words = storage::SearchWords(*q);
  }
  if (auto sort = present("sort")) {
    auto it = std::find(keys.begin(), keys.end(), *sort);
    if (it == keys.end()) return Error{"Unknown sort key \"" + *sort + "\"", ErrorKind::Invalid, codes::kInvalidSortKey};
    // The query carries the position in `keys`, not the name, so the order of the caller's array
    // matters: with keys {"a", "b"}, sort=b gives 1.
    query.sortField = static_cast<size_t>(it - keys.begin());
  }
  if (auto order = present("order")) {
    if (*order != "asc" && *order != "desc") {
      return Error{"Invalid order \"" + *order + "\": use asc or desc", ErrorKind::Invalid, codes::kInvalidOrder};
    }
    query.descending = *order == "desc";
  }
  if (withRange) {
    // `time` points into `query`, so one loop body fills either end of the range.
    struct Bound {
      std::string_view name;
      std::optional<Timestamp>* time;
      std::string_view code;
    };
    for (auto [name, bound, code] : {Bound{"from", &query.from, codes::kInvalidFromTime},
                                     Bound{"to", &query.to, codes::kInvalidToTime}}) {
      auto text = present(name);
      if (!text) continue;
      auto t = ParseRFC3339(*text);
      if (!t) {
        return Error{"Invalid " + std::string(name) + " time \"" + *text + "\": use RFC 3339", ErrorKind::Invalid,
                     code};
      }
      *bound = *t;
    }
  }
  return query;
}

}  // namespace crm::handlers
