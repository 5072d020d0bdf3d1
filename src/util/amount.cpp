/*
 * Converts amounts between decimal text and whole cents with integer arithmetic alone. Import
 * cells are stripped first and then judged by AmountCents, so both ways in accept the same
 * grammar. Sums have their own formatter and parser, which are not inverses: the parser takes a
 * bare count of cents and refuses a point.
 */
#include "util/amount.hpp"

#include <algorithm>

namespace crm {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> AmountCents(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view part = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || whole.size() > kMaxAmountDigits || !std::all_of(whole.begin(), whole.end(), IsDigit)) {
    return std::nullopt;
  }
  if (point != std::string_view::npos && (part.empty() || part.size() > 2 || !std::all_of(part.begin(), part.end(), IsDigit))) {
    return std::nullopt;
  }
  int64_t cents = 0;
  for (char c : whole) cents = cents * 10 + (c - '0');
  cents *= 100;
  // A single decimal counts tenths: "1200.5" gives 120000 + 50 = 120050.
  if (!part.empty()) cents += (part[0] - '0') * 10 + (part.size() == 2 ? part[1] - '0' : 0);
  return cents;
}

std::optional<std::string> AmountFromCell(std::string_view cell) {
  std::string text;
  // Commas go wherever they stand, so "1,2,00" becomes "1200".
  for (char c : cell) {
    if (c != ',') text += c;
  }
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (!AmountCents(text)) return std::nullopt;
  return text;
}

std::string FormatCents(CentsSum cents) {
  const bool negative = cents < 0;
  // Built from the last digit up, so the most negative value needs no negation.
  std::string digits;
  CentsSum rest = cents;
  do {
    // The remainder takes the sign of rest, so a negative sum yields digits from 0 down to -9.
    const int digit = static_cast<int>(rest % 10);
    digits += static_cast<char>('0' + (digit < 0 ? -digit : digit));
    rest /= 10;
  } while (rest != 0);
  while (digits.size() < 3) digits += '0';
  std::string out = negative ? "-" : "";
  // The digits are stored last first: 5 cents is held as "500" and comes out as "0.05".
  for (size_t i = digits.size(); i-- > 2;) out += digits[i];
  out += '.';
  out += digits[1];
  out += digits[0];
  return out;
}

std::optional<CentsSum> ParseCents(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // 36 digits stay inside the range of the sum.
  if (text.empty() || text.size() > 36 || !std::all_of(text.begin(), text.end(), IsDigit)) return std::nullopt;
  CentsSum value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return negative ? -value : value;
}

}  // namespace crm
