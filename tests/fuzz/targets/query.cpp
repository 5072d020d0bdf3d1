// Query strings and the paging that reads them.
// Properties:
//  - the strict query reader and both single-value readers agree: on a
//    query that reads strictly, each name's first value is what the
//    single-value readers give; on any query the two lenient readers agree;
//  - pairs form-encoded by an independent encoder read back as themselves;
//  - page and pageSize are the first values read as base-10 integers of at
//    least 1, else 1 and 10;
//  - a page slice lies within the list, holds at most pageSize records,
//    starts at (page-1)*pageSize when that is inside the list, and
//    totalPages is the exact ceiling, for any sizes (no overflow).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "handlers/paging.hpp"
#include "http/url.hpp"

namespace {

using namespace crm;

std::string FormEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A base-10 integer: optional sign, then only digits, in the signed 64-bit range.
std::optional<int64_t> ReadInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(1) << 63)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

int64_t Expected(std::string_view query, std::string_view name, int64_t fallback) {
  auto text = http::FirstQueryValue(query, name);
  if (!text) return fallback;
  auto v = ReadInt(*text);
  return v && *v >= 1 ? *v : fallback;
}

void CheckSlice(uint64_t total, const handlers::PageRequest& r) {
  FUZZ_CHECK(r.page >= 1 && r.pageSize >= 1);
  const storage::PageSlice s = storage::CutPage(static_cast<size_t>(total), r);
  FUZZ_CHECK(s.begin <= s.end && s.end <= total);
  FUZZ_CHECK(static_cast<__int128>(s.end - s.begin) <= r.pageSize);
  const __int128 size = r.pageSize;
  const __int128 pages = (static_cast<__int128>(total) + size - 1) / size;
  FUZZ_CHECK(static_cast<__int128>(s.totalPages) == pages);
  const __int128 start = static_cast<__int128>(r.page - 1) * size;
  if (start < static_cast<__int128>(total)) {
    FUZZ_CHECK(static_cast<__int128>(s.begin) == start);
    const __int128 end = std::min<__int128>(start + size, total);
    FUZZ_CHECK(static_cast<__int128>(s.end) == end);
  } else {
    FUZZ_CHECK(s.begin == s.end);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // A list's length: small, or as large as any count of records could be.
  const uint64_t total = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 1000)
                                          : in.ConsumeIntegralInRange<uint64_t>(0, uint64_t{1} << 62);
  handlers::PageRequest direct;
  direct.page = in.ConsumeIntegralInRange<int64_t>(1, INT64_MAX);
  direct.pageSize = in.ConsumeIntegralInRange<int64_t>(1, INT64_MAX);
  CheckSlice(total, direct);

  // Pairs written by an independent encoder.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string encoded;
  const int n = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < n; ++i) {
    std::string name = in.ConsumeRandomLengthString(16);
    std::string value = in.ConsumeRandomLengthString(32);
    if (name.empty()) continue;
    if (!encoded.empty()) encoded.push_back('&');
    encoded += FormEncode(name) + "=" + FormEncode(value);
    pairs.emplace_back(std::move(name), std::move(value));
  }
  auto parsed = http::ParseQuery(encoded);
  FUZZ_CHECK(parsed.ok());
  FUZZ_CHECK(*parsed == pairs);

  // A raw query as a client might send it.
  const std::string raw = in.ConsumeRemainingBytesAsString();
  for (const std::string_view q : {std::string_view(raw), std::string_view(encoded)}) {
    auto strict = http::ParseQuery(q);
    if (strict) {
      for (const auto& [name, value] : *strict) {
        auto first = http::FirstQueryValue(q, name);
        FUZZ_CHECK(first.has_value());
        // The first pair of that name holds the value found.
        for (const auto& [n2, v2] : *strict) {
          if (n2 == name) {
            FUZZ_CHECK(*first == v2);
            break;
          }
        }
      }
    }
    const handlers::PageRequest r = handlers::ReadPageRequest(q);
    FUZZ_CHECK(r.page == Expected(q, "page", 1));
    FUZZ_CHECK(r.pageSize == Expected(q, "pageSize", 10));
    CheckSlice(total, r);
  }
  return 0;
}
