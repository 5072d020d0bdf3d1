/*
 * Accepts a date by its shape first and then by converting it to a day count and back, which
 * leaves month lengths and leap years to the calendar functions. Import cells in either accepted
 * form end as the same ten-character text.
 */
#include "util/date.hpp"

#include <algorithm>

#include "util/time.hpp"

namespace crm {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only, at most four from the callers here, so it checks neither characters nor
// overflow.
unsigned Number(std::string_view digits) {
  unsigned n = 0;
  for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

bool Exists(unsigned year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // A day past the month's end comes back as another month.
  const Civil back = CivilFromDays(DaysFromCivil(year, month, day));
  // 2026-02-29 comes back as March 1, so the month differs and the date is refused.
  return back.month == month && back.day == day;
}

}  // namespace

bool IsCalendarDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const std::string_view year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2);
  if (!AllDigits(year) || !AllDigits(month) || !AllDigits(day)) return false;
  return Exists(Number(year), Number(month), Number(day));
}

std::optional<std::string> DateFromCell(std::string_view cell) {
  const size_t first = cell.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  cell = cell.substr(first, cell.find_last_not_of(" \t\r\n") - first + 1);
  if (IsCalendarDate(cell)) return std::string(cell);
  const size_t a = cell.find('/');
  // Without a first slash b is npos too, so the next test refuses none, one or more than two
  // slashes.
  const size_t b = a == std::string_view::npos ? a : cell.find('/', a + 1);
  if (b == std::string_view::npos || cell.find('/', b + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view year = cell.substr(0, a), month = cell.substr(a + 1, b - a - 1), day = cell.substr(b + 1);
  if (year.size() != 4 || month.size() > 2 || day.size() > 2) return std::nullopt;
  // An empty month or day passes the size test above and is refused here.
  if (!AllDigits(year) || !AllDigits(month) || !AllDigits(day)) return std::nullopt;
  if (!Exists(Number(year), Number(month), Number(day))) return std::nullopt;
  std::string out(year);
  // Going through the number drops a leading zero, so "3" and "03" both become "-03".
  out += Number(month) < 10 ? "-0" : "-";
  out += std::to_string(Number(month));
  out += Number(day) < 10 ? "-0" : "-";
  out += std::to_string(Number(day));
  return out;
}

}  // namespace crm
