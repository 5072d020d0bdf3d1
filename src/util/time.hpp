#pragma once
// Timestamps: an instant with nanosecond precision plus the zone offset it
// was read or taken in. Written as RFC 3339 (fraction trimmed, "Z" for a zero
// offset); compared as instants whatever their offsets.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crm {

struct Timestamp {
  // Seconds of 0001-01-01T00:00:00Z relative to the Unix epoch: the "unset" instant.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unixSeconds = kZeroUnixSeconds;  // the instant, in UTC
  int32_t nanos = 0;                       // 0..999,999,999
  int32_t offsetSeconds = 0;               // zone offset east of UTC, kept for writing

  bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }

  // The instant alone decides equality and order.
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.unixSeconds <=> b.unixSeconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }

  // The system clock in the local zone (TZ when set, else the system's zone).
  static Timestamp Now();
  static Timestamp FromUnix(int64_t unixSeconds, int32_t nanos = 0, int32_t offsetSeconds = 0);
};

// A proleptic Gregorian date and its days since 1970-01-01, both ways.
struct Civil {
  int64_t year;
  unsigned month, day;
};
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
Civil CivilFromDays(int64_t days);

// Strict RFC 3339 date-time: YYYY-MM-DD "T" hh:mm:ss [.fraction] ("Z" | +hh:mm | -hh:mm),
// upper-case T and Z, seconds required. Impossible dates and times are refused.
std::optional<Timestamp> ParseRFC3339(std::string_view text);

// RFC 3339 with as many fraction digits as needed and the kept offset.
std::string FormatRFC3339(const Timestamp& t);

// "YYYY/MM/DD hh:mm:ss" in the local zone, for the process log.
std::string LocalLogStamp();

}  // namespace crm
