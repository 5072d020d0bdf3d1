/*
 * Converts between time_t and the date texts of HTTP headers. Writing uses one form; reading tries
 * three in turn, each with a fresh cursor from the start of the text. The cursor remembers its
 * first failure, so a form is read straight through and judged once at the end, when it must have
 * succeeded and used up the whole text. All times are UTC.
 */
#include "http/http_date.hpp"

#include <array>
#include <charconv>

namespace crm::http {
namespace {

// Indexed by tm_wday, which counts from Sunday as 0. The entries are whole literals, so their
// data() ends in a NUL as "%s" needs.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every reader fails softly.
struct Cursor {
  std::string_view s;
  // Once false it stays false: later readers then consume no text that could turn a failure into a
  // match, and numbers come back as 0.
  bool ok = true;

  bool Lit(std::string_view lit) {
    if (ok && s.substr(0, lit.size()) == lit) {
      s.remove_prefix(lit.size());
      return true;
    }
    ok = false;
    return false;
  }
  // Takes up to maxDigits digits and leaves the rest, so Num(2, 2) on "1994" yields 19 and the
  // literal expected next fails on "9".
  int Num(size_t minDigits, size_t maxDigits) {
    if (!ok) return 0;
    size_t n = 0;
    while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') ++n;
    if (n < minDigits) {
      ok = false;
      return 0;
    }
    int v = 0;
    std::from_chars(s.data(), s.data() + n, v);
    s.remove_prefix(n);
    return v;
  }
  // Returns 0 for January, as tm_mon counts; a failure also gives 0, so only `ok` tells the two
  // apart.
  int Month() {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (ok && s.substr(0, 3) == kMonths[i]) {
        s.remove_prefix(3);
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  template <size_t N>
  void Day(const std::array<std::string_view, N>& names) {
    for (auto n : names) {
      if (ok && s.substr(0, n.size()) == n) {
        s.remove_prefix(n.size());
        return;
      }
    }
    ok = false;
  }
  void Spaces() {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  }
};

std::optional<std::time_t> Build(int year, int mon, int day, int h, int m, int sec) {
  // Num never yields a negative number, so the time fields need upper limits only. Second 60 is
  // let through for leap seconds, and timegm carries it into the next minute.
  if (mon < 0 || mon > 11 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would apply the server's time zone.
  return ::timegm(&tm);
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(),
                tm.tm_mday, kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    Cursor c{text};
    // The weekday must be a known name but is not compared with the date. For "Sunday, ..." this
    // takes "Sun", the ", " then fails on "day", and the next form gets its turn.
    c.Day(kDays);
    c.Lit(", ");
    int day = c.Num(2, 2);
    c.Lit(" ");
    int mon = c.Month();
    c.Lit(" ");
    int year = c.Num(4, 4);
    c.Lit(" ");
    int h = c.Num(2, 2);
    c.Lit(":");
    int m = c.Num(2, 2);
    c.Lit(":");
    int s = c.Num(2, 2);
    c.Lit(" GMT");
    if (c.ok && c.s.empty()) return Build(year, mon, day, h, m, s);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    Cursor c{text};
    c.Day(kLongDays);
    c.Lit(", ");
    int day = c.Num(2, 2);
    c.Lit("-");
    int mon = c.Month();
    c.Lit("-");
    int year = c.Num(2, 2);
    c.Lit(" ");
    int h = c.Num(2, 2);
    c.Lit(":");
    int m = c.Num(2, 2);
    c.Lit(":");
    int s = c.Num(2, 2);
    c.Lit(" GMT");
    // Two-digit years from 69 up belong to the 1900s and lower ones to the 2000s: 94 gives 1994,
    // 37 gives 2037.
    year += year < 69 ? 2000 : 1900;
    if (c.ok && c.s.empty()) return Build(year, mon, day, h, m, s);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  {
    Cursor c{text};
    c.Day(kDays);
    c.Lit(" ");
    int mon = c.Month();
    c.Lit(" ");
    // asctime pads a one-digit day with a space, so "Nov  6" has a second space to skip and "Nov
    // 16" has none.
    c.Spaces();
    int day = c.Num(1, 2);
    c.Lit(" ");
    int h = c.Num(2, 2);
    c.Lit(":");
    int m = c.Num(2, 2);
    c.Lit(":");
    int s = c.Num(2, 2);
    c.Lit(" ");
    int year = c.Num(4, 4);
    if (c.ok && c.s.empty()) return Build(year, mon, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace crm::http
