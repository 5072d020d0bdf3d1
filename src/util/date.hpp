#pragma once
// A calendar date without a time, as a customer's expected close date holds
// it: YYYY-MM-DD, a date that exists (2026-02-29 does not).
#include <optional>
#include <string>
#include <string_view>

namespace crm {

bool IsCalendarDate(std::string_view text);

// The date as an import cell may render it: YYYY-MM-DD, or YYYY/M/D with
// one- or two-digit month and day, blanks around it dropped; written as
// YYYY-MM-DD. Nothing when it is no date.
std::optional<std::string> DateFromCell(std::string_view cell);

}  // namespace crm
