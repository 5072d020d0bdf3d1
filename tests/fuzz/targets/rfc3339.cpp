// The RFC 3339 reader and writer.
// Properties:
//  - a parsed time formats and parses back to the same instant and offset,
//    and formats to the same text again;
//  - the instant agrees with the C library's own calendar arithmetic
//    (timegm) for the date, time and offset in the text, and the fraction
//    gives the first nine digits as nanoseconds;
//  - every instant from year 0 to 9999 in its own offset formats to a text
//    that parses back to it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "check.hpp"
#include "util/time.hpp"

namespace {

using namespace crm;

void CheckRoundTrip(const Timestamp& t) {
  const std::string text = FormatRFC3339(t);
  auto back = ParseRFC3339(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == t);
  FUZZ_CHECK(back->offsetSeconds == t.offsetSeconds);
  FUZZ_CHECK(FormatRFC3339(*back) == text);
}

int Num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The instant of an accepted text by timegm, from its fixed fields.
void CheckAgainstLibc(std::string_view s, const Timestamp& t) {
  tm fields{};
  fields.tm_year = Num(s, 0, 4) - 1900;
  fields.tm_mon = Num(s, 5, 2) - 1;
  fields.tm_mday = Num(s, 8, 2);
  fields.tm_hour = Num(s, 11, 2);
  fields.tm_min = Num(s, 14, 2);
  fields.tm_sec = Num(s, 17, 2);
  const int64_t local = timegm(&fields);
  // timegm normalises impossible dates; an accepted text has none.
  FUZZ_CHECK(fields.tm_mday == Num(s, 8, 2) && fields.tm_mon == Num(s, 5, 2) - 1);
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    int digits = 0;
    for (++pos; s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      if (digits++ < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (s[pos] != 'Z') {
    offset = (Num(s, pos + 1, 2) * 3600 + Num(s, pos + 4, 2) * 60) * (s[pos] == '-' ? -1 : 1);
  }
  FUZZ_CHECK(t.unixSeconds == local - offset);
  FUZZ_CHECK(t.nanos == nanos);
  FUZZ_CHECK(t.offsetSeconds == offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    // Any text.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto t = ParseRFC3339(text);
    if (!t) return 0;
    FUZZ_CHECK(t->nanos >= 0 && t->nanos <= 999999999);
    CheckAgainstLibc(text, *t);
    CheckRoundTrip(*t);
    return 0;
  }
  // Any instant whose local time in its offset falls in years 0 to 9999.
  FuzzedDataProvider in(data + 1, size - 1);
  constexpr int64_t kYear0 = -62167219200;    // 0000-01-01T00:00:00Z
  constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  const int32_t offset = in.ConsumeIntegralInRange<int32_t>(-(23 * 60 + 59), 23 * 60 + 59) * 60;
  const int64_t local = in.ConsumeIntegralInRange<int64_t>(kYear0, kYear10000 - 1);
  const int32_t nanos = in.ConsumeIntegralInRange<int32_t>(0, 999999999);
  CheckRoundTrip(Timestamp::FromUnix(local - offset, nanos, offset));
  return 0;
}
