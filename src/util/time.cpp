/*
 * Converts between instants, calendar dates and RFC 3339 text. Parsing counts the days of the
 * written date with DaysFromCivil and subtracts the zone offset to reach the instant; formatting
 * adds the offset, splits off whole days and turns them back with CivilFromDays. Both date
 * functions count in years that begin on 1 March, which puts the leap day at the year's end.
 */
#include "util/time.hpp"

#include <ctime>

namespace crm {
namespace {

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; ParseRFC3339 tests the month before it calls this.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Rounds down, not toward zero: second -1 gives day -1, leaving second 86399 of 1969-12-31 instead
// of a negative time of day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Refuses a range that runs past the end, and sets `out` only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous March-based year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. For 1970-01-01 the year is 1969 and the month number 10,
  // so doy is 1532 / 5 = 306. With era 4 and yoe 369, doe is 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Civil CivilFromDays(int64_t z) {
  // Moves day 0 to 0000-03-01, the start of a 400-year era of 146097 days.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula: doy 306 gives mp 10, which is January, and day 306 - 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

Timestamp Timestamp::FromUnix(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds) {
  Timestamp t;
  t.unixSeconds = unixSeconds;
  t.nanos = nanos;
  t.offsetSeconds = offsetSeconds;
  return t;
}

Timestamp Timestamp::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &local);
  // The offset is the one in force at this instant, so it follows daylight saving time.
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), static_cast<int32_t>(local.tm_gmtoff));
}

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test stands before the first direct index. The shortest valid text has 20 characters:
  // 19 up to the seconds, then "Z".
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is refused, so leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100,000,000 ns, so ".5" gives 500,000,000. After nine digits the
      // scale is 0 and further ones are skipped, which truncates instead of rounding.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t localSeconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // 12:00 at +08:00 is 04:00 UTC: the offset of 28800 is subtracted.
  return Timestamp::FromUnix(localSeconds - offset, nanos, offset);
}

std::string FormatRFC3339(const Timestamp& t) {
  const int64_t local = t.unixSeconds + t.offsetSeconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(36);
  int64_t y = c.year;
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string ys = std::to_string(y);
  if (ys.size() < 4) out.append(4 - ys.size(), '0');
  out += ys;
  out.push_back('-');
  Append2(out, static_cast<int>(c.month));
  out.push_back('-');
  Append2(out, static_cast<int>(c.day));
  out.push_back('T');
  Append2(out, static_cast<int>(secOfDay / 3600));
  out.push_back(':');
  Append2(out, static_cast<int>(secOfDay / 60 % 60));
  out.push_back(':');
  Append2(out, static_cast<int>(secOfDay % 60));
  if (t.nanos != 0) {
    char frac[10];
    int32_t n = t.nanos;
    // Fills nine digits from the right, keeping leading zeros; the trim below then turns 120000000
    // into ".12". As nanos is not 0, at least one digit stays.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (t.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    int32_t off = t.offsetSeconds;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    Append2(out, off / 3600);
    out.push_back(':');
    Append2(out, off / 60 % 60);
  }
  return out;
}

std::string LocalLogStamp() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

}  // namespace crm
