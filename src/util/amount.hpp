#pragma once
// Money as decimal text and whole cents, never as floating point: a deal's
// amount is written "1200", "1200.5" or "0.75" (digits, then a point and
// one or two decimals when there are any; no sign, no grouping), and sums
// are counted in cents, wide enough for a million amounts at the limit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crm {

// At most this many digits before the point: an amount stays below 10^15
// units, so its cents fit an int64_t and a database bigint.
inline constexpr size_t kMaxAmountDigits = 15;

// A sum of amounts in cents; 10^17 cents times any count of customers a
// store holds stays far below its range.
using CentsSum = __int128;

// The amount's cents, or nothing when the text is no amount.
std::optional<int64_t> AmountCents(std::string_view text);

// The amount as an import cell may render it: grouping commas and blanks
// around it are dropped ("1,200.50" reads as "1200.50"). Nothing when what
// is left is no amount.
std::optional<std::string> AmountFromCell(std::string_view cell);

// Whole cents as decimal text with two decimals: "1200.50", "0.30", "-3.75".
std::string FormatCents(CentsSum cents);

// A whole number of cents written in decimal ("-12", "123456789012345678901"),
// as a database sums them; nothing for other texts.
std::optional<CentsSum> ParseCents(std::string_view text);

}  // namespace crm
