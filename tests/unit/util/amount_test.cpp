// Amounts as text and cents, and calendar dates: the readings the API
// refuses, the import's cell forms, and sums far past 64 bits.
#include "util/amount.hpp"

#include <gtest/gtest.h>

#include "util/date.hpp"

namespace crm {
namespace {

// At most fifteen digits may stand before the point. A lone decimal counts tenths, so "1200.5" is
// 120050 cents, and leading zeros are harmless: "007" is 700.
TEST(Amount, ReadsDigitsWithUpToTwoDecimalsIntoCents) {
  const struct {
    const char* text;
    // Empty means the text must be refused.
    std::optional<int64_t> cents;
  } kCases[] = {
      {"0", 0},
      {"1200", 120000},
      {"1200.5", 120050},
      {"1200.05", 120005},
      {"0.75", 75},
      {"007", 700},
      {"999999999999999.99", 99999999999999999},
      {"1000000000000000", std::nullopt},  // sixteen digits before the point
      {"", std::nullopt},
      {"-3.75", std::nullopt},
      {"+3", std::nullopt},
      {"1,200", std::nullopt},
      {"1.234", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.2.3", std::nullopt},
      {"１２", std::nullopt},  // full-width digits
  };
  for (const auto& c : kCases) EXPECT_EQ(AmountCents(c.text), c.cents) << c.text;
}

TEST(Amount, SumsAreWrittenWithTwoDecimalsWhateverTheirSize) {
  EXPECT_EQ(FormatCents(0), "0.00");
  // 10 + 20 cents is exactly 30, where binary floating point would not give exactly 0.3.
  EXPECT_EQ(FormatCents(*AmountCents("0.1") + *AmountCents("0.2")), "0.30");
  EXPECT_EQ(FormatCents(5), "0.05");
  EXPECT_EQ(FormatCents(-375), "-3.75");
  // The whole part of -5 cents is 0, which has no sign of its own, so the minus must be written
  // separately.
  EXPECT_EQ(FormatCents(-5), "-0.05");
  // A million amounts at the limit: far beyond int64_t, exact.
  const CentsSum million = CentsSum(*AmountCents("999999999999999.99")) * 1000000;
  EXPECT_EQ(FormatCents(million), "999999999999999990000.00");
  EXPECT_EQ(ParseCents("99999999999999999000000"), million);
  // ParseCents reads a count of whole cents, so "-12" is minus twelve cents. Unlike AmountCents it
  // takes a minus sign but no decimal point.
  EXPECT_EQ(ParseCents("-12"), CentsSum(-12));
  for (const char* bad : {"", "-", "1.5", "12a", "1e3"}) EXPECT_EQ(ParseCents(bad), std::nullopt) << bad;
}

// The result is still amount text, not cents. Commas go and outer blanks are trimmed, but a blank
// between digits, as in "1 200", is refused.
TEST(Amount, ImportCellsLoseTheirGroupingAndSurroundingBlanks) {
  EXPECT_EQ(AmountFromCell(" 1,200.50 "), "1200.50");
  EXPECT_EQ(AmountFromCell("1200"), "1200");
  for (const char* bad : {"", "  ", "lots", "-5", "¥100", "1 200"}) EXPECT_EQ(AmountFromCell(bad), std::nullopt) << bad;
}

// Century years are leap years only when divisible by 400, so 2000-02-29 exists and 1900-02-29
// does not. The form is strict too: four, two and two digits.
TEST(CalendarDate, OnlyDatesThatExist) {
  for (const char* good : {"2026-01-31", "2028-02-29", "2000-02-29", "1999-12-31"}) {
    EXPECT_TRUE(IsCalendarDate(good)) << good;
  }
  for (const char* bad : {"2026-02-29", "1900-02-29", "2026-04-31", "2026-13-01", "2026-00-10", "2026-01-00",
                          "2026-1-05", "26-01-05", "2026/01/05", "2026-01-05T00:00:00Z", ""}) {
    EXPECT_FALSE(IsCalendarDate(bad)) << bad;
  }
  // Cells may use slashes and single digits, which are padded: 2026/3/1 becomes 2026-03-01.
  EXPECT_EQ(DateFromCell(" 2026/3/1 "), "2026-03-01");
  EXPECT_EQ(DateFromCell("2026/12/31"), "2026-12-31");
  EXPECT_EQ(DateFromCell("2026-03-01"), "2026-03-01");
  // "2026/2/30" has the right shape but names no real day, so the calendar check must also apply
  // to cells.
  for (const char* bad : {"2026/2/30", "3/1/26", "2026/3", "soon", "2026/03/01/1"}) {
    EXPECT_EQ(DateFromCell(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace crm
