/*
 * Checks RFC 3339 reading and writing, and the Timestamp between them. A timestamp holds an
 * instant and the offset it was written with: formatting uses both, comparisons only the instant.
 * The last test changes the process's time zone and has to put it back.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace crm {
namespace {

// Output is the shortest form: trailing zeros of the fraction go, so .500000000 becomes .5, and
// +00:00 becomes Z.
TEST(Rfc3339, ReadsAndWritesBackKeepingTheOffset) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-01-15T10:30:00Z", "2024-01-15T10:30:00Z"},
      {"2024-01-15T10:30:00+08:00", "2024-01-15T10:30:00+08:00"},
      {"2024-01-15T10:30:00-05:30", "2024-01-15T10:30:00-05:30"},
      {"2024-01-15T10:30:00.500000000Z", "2024-01-15T10:30:00.5Z"},
      {"2024-01-15T10:30:00.123456789+00:00", "2024-01-15T10:30:00.123456789Z"},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out) << c.in;
  }
}

// Each entry breaks one rule of form or range, and none may be repaired silently, for example by
// rolling February 30 over into March.
TEST(Rfc3339, RefusesTextsThatAreNotStrictDateTimes) {
  const char* bad[] = {
      "",
      "2024-01-15",
      "2024-01-15 10:30:00Z",      // space instead of T
      "2024-01-15t10:30:00Z",      // lower-case t
      "2024-01-15T10:30:00z",      // lower-case z
      "2024-01-15T10:30:00",       // no zone
      "2024-01-15T10:30Z",         // no seconds
      "2024-13-01T00:00:00Z",      // month 13
      "2023-02-29T00:00:00Z",      // not a leap year
      "2024-02-30T00:00:00Z",
      "2024-01-15T24:00:00Z",      // hour 24
      "2024-01-15T10:60:00Z",
      "2024-01-15T10:30:60Z",
      "2024-01-15T10:30:00.Z",     // empty fraction
      "2024-01-15T10:30:00+0800",  // offset without colon
      "2024-01-15T10:30:00+24:00",
      "2024-01-15T10:30:00Z ",     // trailing text
      "+2024-01-15T10:30:00Z",
      "2024-1-15T10:30:00Z",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
}

TEST(Timestamp, ComparesInstantsWhateverTheOffset) {
  // 18:30 at +08:00 is 10:30 UTC, the same instant as b; c is one nanosecond later.
  auto a = *ParseRFC3339("2024-01-15T18:30:00+08:00");
  auto b = *ParseRFC3339("2024-01-15T10:30:00Z");
  auto c = *ParseRFC3339("2024-01-15T10:30:00.000000001Z");
  EXPECT_EQ(a, b);
  EXPECT_LT(b, c);
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(FormatRFC3339(Timestamp{}), "0001-01-01T00:00:00Z");
  // 08:00 at +08:00 is midnight UTC, so this is the zero instant despite its offset.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T08:00:00+08:00")->IsZero());
  EXPECT_LT(Timestamp{}, *ParseRFC3339("0001-01-01T00:00:01Z"));
}

TEST(Timestamp, NowIsInTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv pointed to. Afterwards old only tells
  // whether TZ was set at all.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // Makes the C library read TZ again; it is needed after each change.
  tzset();
  const Timestamp now = Timestamp::Now();
  EXPECT_EQ(now.offsetSeconds, 8 * 3600);
  EXPECT_NE(FormatRFC3339(now).find("+08:00"), std::string::npos);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(Timestamp::Now()).back(), 'Z');
  // An unset TZ is not the same as an empty one, so it is removed again and not set to "". Later
  // tests in this process then see the zone they started with.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace crm
