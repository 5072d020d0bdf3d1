/*
 * Checks that numbers, dates, durations and fractions come out of a format code as the exact text
 * to display. Tables of value, code and expected text run through one parameterized test that
 * calls FormatNumber, so a new case is a new table row. Plain tests cover which codes count as
 * dates and which code belongs to a built-in id. The fraction search is compared with a slow
 * reference that tries every denominator.
 */
#include "formats/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace crm::formats {
namespace {

// The text is compared whole, so padding counts: 3 with # ?/? must end in four spaces. Rows that
// leave out date1904 use the 1900 system.
struct Case {
  double value;
  const char* code;
  const char* text;
  bool date1904 = false;
};

// GoogleTest uses this operator to name a parameter in its output; without it the struct would
// print as raw bytes. The stream keeps its default six digits, so 0.1 + 0.2 is shown as 0.3 there.
std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.value << " with [" << c.code << "]";
}

class NumberFormatCase : public ::testing::TestWithParam<Case> {};

TEST_P(NumberFormatCase, RendersAsDisplayed) {
  const Case& c = GetParam();
  // In the 1900 system serial 60 is the nonexistent 1900-02-29 and serial 61 is March 1. The 1904
  // system needs 1462 days fewer for the same date: 45306, and 43844 with the flag set, both show
  // 2024-01-15.
  EXPECT_EQ(FormatNumber(c.value, c.code, c.date1904), c.text);
}

// General: 15 significant digits, no binary noise, scientific only far out.
INSTANTIATE_TEST_SUITE_P(General, NumberFormatCase, ::testing::Values(
    Case{0, "General", "0"},
    Case{-0.0, "General", "0"},
    Case{42, "General", "42"},
    Case{-42.5, "General", "-42.5"},
    Case{0.1 + 0.2, "General", "0.3"},
    Case{0.30000000000000004, "", "0.3"},
    Case{1.0 / 3, "General", "0.333333333333333"},
    Case{123456789012345.0, "General", "123456789012345"},
    Case{1234567890123456.0, "General", "1.23456789012346E+15"},
    Case{1e20, "General", "1E+20"},
    Case{0.0001, "General", "0.0001"},
    Case{1.5e-10, "General", "1.5E-10"},
    Case{45306, "General", "45306"},
    Case{100, "@", "100"},
    Case{100, "\"x\"@", "100"},
    Case{2.5, "\"Total: \"General", "Total: 2.5"}));

// The built-in codes by their ids.
INSTANTIATE_TEST_SUITE_P(Builtin, NumberFormatCase, ::testing::Values(
    Case{1234.5, "0", "1235"},
    Case{2.5, "0", "3"},
    Case{-2.5, "0", "-3"},
    Case{0.125, "0.00", "0.13"},
    Case{1.005, "0.00", "1.01"},
    Case{-0.001, "0.00", "0.00"},
    Case{1234567.891, "#,##0", "1,234,568"},
    Case{-1234567.891, "#,##0.00", "-1,234,567.89"},
    Case{999.999, "#,##0.00", "1,000.00"},
    Case{0.5, "#,##0", "1"},
    Case{0.256, "0%", "26%"},
    Case{0.256, "0.00%", "25.60%"},
    Case{12345, "0.00E+00", "1.23E+04"},
    Case{0.000123, "0.00E+00", "1.23E-04"},
    Case{9.999, "0.00E+00", "1.00E+01"},
    Case{0, "0.00E+00", "0.00E+00"},
    Case{12345, "##0.0E+0", "12.3E+3"},
    Case{1.5, "# ?/?", "1 1/2"},
    Case{0.75, "# ?\?/??", "  3/4 "},
    Case{3, "# ?/?", "3    "},
    Case{-1, "0 ?/?", "-1    "},
    Case{0.001, "?/8", "0/8"},
    Case{2.25, "# ?/8", "2 2/8"},
    Case{1234, "$#,##0_);($#,##0)", "$1,234 "},
    Case{-1234, "$#,##0_);($#,##0)", "($1,234)"},
    Case{-1234.5, "#,##0.00;[Red](#,##0.00)", "(1,234.50)"}));

// Dates and times: serial days since 1899-12-30 (or 1904-01-01).
INSTANTIATE_TEST_SUITE_P(DatesAndTimes, NumberFormatCase, ::testing::Values(
    Case{45306, "yyyy-mm-dd", "2024-01-15"},
    Case{45306, "yyyy\"年\"m\"月\"d\"日\"", "2024年1月15日"},
    Case{45306, "mm-dd-yy", "01-15-24"},
    Case{45306, "yyyy/m/d", "2024/1/15"},
    Case{45306.5625, "yyyy/m/d h:mm", "2024/1/15 13:30"},
    Case{45306, "d-mmm-yy", "15-Jan-24"},
    Case{45306, "d-mmm", "15-Jan"},
    Case{45306, "mmm-yy", "Jan-24"},
    Case{45306, "dddd, mmmm d, yyyy", "Monday, January 15, 2024"},
    Case{45306, "ddd mmmmm", "Mon J"},
    Case{45306.5625, "h:mm AM/PM", "1:30 PM"},
    Case{45306.0625, "h:mm:ss AM/PM", "1:30:00 AM"},
    Case{45306.0, "hh:mm a/p", "12:00 a"},
    Case{0.5625, "h:mm", "13:30"},
    Case{0.56251157407407, "h:mm:ss", "13:30:01"},
    Case{45306.5625, "m/d/yy h:mm", "1/15/24 13:30"},
    Case{45306.5625, "yyyy-mm-dd hh:mm:ss", "2024-01-15 13:30:00"},
    Case{0.00208333333333, "mm:ss", "03:00"},
    Case{1.5, "[h]:mm:ss", "36:00:00"},
    Case{0.0625, "[mm]:ss", "90:00"},
    Case{0.0000115740740740741, "mmss.0", "0001.0"},
    Case{0.5000057870370, "hh:mm:ss.000", "12:00:00.500"},
    Case{0.99999999, "yyyy-mm-dd hh:mm:ss", "1900-01-01 00:00:00"},
    Case{1, "yyyy-mm-dd", "1900-01-01"},
    Case{1, "dddd", "Sunday"},
    Case{59, "yyyy-mm-dd", "1900-02-28"},
    Case{60, "yyyy-mm-dd", "1900-02-29"},
    Case{61, "yyyy-mm-dd", "1900-03-01"},
    Case{0, "yyyy-mm-dd", "1900-01-00"},
    Case{43844, "yyyy-mm-dd", "2024-01-15", true},
    Case{0, "yyyy-mm-dd", "1904-01-01", true},
    Case{45306, "YYYY/MM/DD", "2024/01/15"},
    Case{45306.5625, "上午/下午h\"时\"mm\"分\"", "下午1时30分"},
    Case{-1, "yyyy-mm-dd", "-1"},
    Case{-1, "hh:mm", "-1"},
    Case{45306, "[$-804]yyyy\"年\"m\"月\"d\"日\";@", "2024年1月15日"}));

// Elapsed time without a calendar part is a span: negative values keep their
// sign (a negative section writes its own), whatever follows the first part.
INSTANTIATE_TEST_SUITE_P(SignedDurations, NumberFormatCase, ::testing::Values(
    Case{-1.2, "[h]", "-28"},
    Case{-1.2, "[hh]", "-28"},
    Case{-1.2, "[m]", "-1728"},
    Case{-1.2, "[mm]", "-1728"},
    Case{-1.2, "[s]", "-103680"},
    Case{-1.2, "[ss]", "-103680"},
    Case{-1.2, "[h]:mm:ss", "-28:48:00"},
    Case{-1.2, "[hh]:mm", "-28:48"},
    Case{-1.2, "[mm]:ss", "-1728:00"},
    Case{-1.2, "[ss].00", "-103680.00"},
    Case{-0.0416666666666667, "[h]:mm:ss", "-1:00:00"},
    Case{1.2, "[h]", "28"},
    Case{1.2, "[h]:mm:ss", "28:48:00"},
    Case{-1.2, "[h]:mm;[Red](\"minus \"[h]:mm)", "(minus 28:48)"},
    Case{-0.000001, "[h]:mm:ss", "0:00:00"},
    Case{-1.2, "[h] dd", "-1.2"}));

// Custom codes: sections, conditions, literals, escapes, scaling.
INSTANTIATE_TEST_SUITE_P(Custom, NumberFormatCase, ::testing::Values(
    Case{5, "0;(0);\"zero\"", "5"},
    Case{-5, "0;(0);\"zero\"", "(5)"},
    Case{0, "0;(0);\"zero\"", "zero"},
    Case{-5, "0.0;-0.0", "-5.0"},
    Case{-5, "0;;", ""},
    Case{7, "\"Qty: \"0\" pcs\"", "Qty: 7 pcs"},
    Case{7, "\\#0", "#7"},
    Case{3.14159, "0.0#", "3.14"},
    Case{3.1, "0.0#", "3.1"},
    Case{3, "#.##", "3."},
    Case{0.5, "#.##", ".5"},
    Case{1234.567, ".00", "1234.57"},
    Case{1234567.8, "#,###.0", "1,234,567.8"},
    Case{3.1, "0.0?", "3.1 "},
    Case{42, "00000", "00042"},
    Case{5551234, "000-0000", "555-1234"},
    Case{1234567, "#,##0,", "1,235"},
    Case{1234567, "0.0,,\"M\"", "1.2M"},
    Case{1500, "[>=1000]0.0,\"K\";0", "1.5K"},
    Case{150, "[>=1000]0.0,\"K\";0", "150"},
    Case{12, "[Red][<=100]0;[Blue]0", "12"},
    Case{1234.5, "[$€-407]#,##0.00", "€1,234.50"},
    Case{1234.5, "#,##0.00 [$USD]", "1,234.50 USD"},
    Case{0.5, "0.0%;-0.0%", "50.0%"},
    Case{1234.5, "* #,##0.00", "1,234.50"},
    Case{1.25, "0 \\k\\g", "1 kg"}));

// Elapsed time counts as a date-time even without a calendar part. Letters inside quotes are
// literal text, so the d and y of "day" must not turn a number section into a date.
TEST(NumberFormat, ReportsDateSections) {
  EXPECT_TRUE(NumberFormat::Parse("yyyy-mm-dd").IsDateTime());
  EXPECT_TRUE(NumberFormat::Parse("[h]:mm").IsDateTime());
  EXPECT_FALSE(NumberFormat::Parse("#,##0.00").IsDateTime());
  EXPECT_FALSE(NumberFormat::Parse("\"day\"0").IsDateTime());
}

TEST(NumberFormat, BuiltinIdsMapToTheirCodes) {
  // Id 0 maps to the empty code, which FormatNumber treats like General: the General table expects
  // 0.3 for 0.30000000000000004 with an empty code.
  EXPECT_EQ(BuiltinNumberFormatCode(0), "");
  EXPECT_EQ(BuiltinNumberFormatCode(3), "#,##0");
  EXPECT_EQ(BuiltinNumberFormatCode(14), "yyyy/m/d");
  EXPECT_EQ(BuiltinNumberFormatCode(22), "yyyy/m/d h:mm");
  EXPECT_EQ(BuiltinNumberFormatCode(46), "[h]:mm:ss");
  EXPECT_EQ(BuiltinNumberFormatCode(49), "@");
  EXPECT_EQ(BuiltinNumberFormatCode(164), "");  // custom ids come from the workbook
}

// The default date and date-time formats show as the Chinese short date.
TEST(NumberFormat, DefaultDateFormatsAsShortChineseDate) {
  // The fraction 0.67847222222 of a day is 16.2833 hours, or 16:17. Code 14 has no time part, so
  // the fraction is dropped and does not round the day up.
  EXPECT_EQ(FormatNumber(41689.67847222222, BuiltinNumberFormatCode(14)), "2014/2/19");
  EXPECT_EQ(FormatNumber(41689.67847222222, BuiltinNumberFormatCode(22)), "2014/2/19 16:17");
  // 40227 is 41689 less the 1462 days between the two epochs, hence the same date.
  EXPECT_EQ(FormatNumber(40227.67847222222, BuiltinNumberFormatCode(22), true), "2014/2/19 16:17");
}

// The closest fraction by trying every denominator, the way the renderer
// chose it before its search was bounded: the reference for the fast search.
std::string FractionByEveryDenominator(double x, int places) {
  // The largest denominator that fits the places: two places give 100, less one, so 99.
  int64_t maxDen = 1;
  for (int k = 0; k < places; ++k) maxDen *= 10;
  --maxDen;
  // The nearest numerator is off by at most half a step, so an error of 2 is beaten by the first
  // denominator and 0/1 is only a placeholder.
  int64_t num = 0, den = 1;
  double best = 2;
  for (int64_t q = 1; q <= maxDen; ++q) {
    const int64_t p = std::llround(x * static_cast<double>(q));
    const double err = std::fabs(x - static_cast<double>(p) / static_cast<double>(q));
    // Ties stay with the smaller denominator: 0.5 takes 1/2, and 2/4 is no better. The margin
    // keeps floating-point noise from replacing 1/3 with 3/9.
    if (err < best - 1e-12) {
      best = err;
      num = p;
      den = q;
    }
  }
  char buf[64];
  // The numerator is padded on the left and the denominator on the right, so the slash stays in
  // one column: 0.5 at two places gives " 1/2 ".
  std::snprintf(buf, sizeof buf, "%*lld/%-*lld", places, static_cast<long long>(num), places,
                static_cast<long long>(den));
  return buf;
}

TEST(NumberFormat, FractionSearchMatchesTryingEveryDenominator) {
  std::vector<double> values = {0, 0.5, 0.25, 1.0 / 3, 2.0 / 3, 0.1, 0.999999, 0.0000001, 0.12345678,
                                3.14159265358979, 2.718281828459045, 1.5, 9.999, 12345.3, 0.30000000000000004};
  // Values on and right beside fractions with small denominators: the ties.
  for (int q = 1; q <= 120; ++q) {
    // Up to denominator 30 every numerator is tried; beyond that every seventh, which keeps the
    // list short enough for the slow reference.
    for (int p = 0; p <= q; p += (q > 30 ? 7 : 1)) {
      const double v = static_cast<double>(p) / q;
      // The neighbouring doubles and v + 1e-13 fall inside the 1e-12 tie margin, while v + 5e-7
      // falls outside it, so both sides of the rule are tested.
      values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 2.0), v + 1e-13, v + 5e-7});
    }
  }
  // The fixed seed repeats the same values on each run of a build, so a failure can be reproduced.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 300; ++i) values.push_back(unit(rng));
  // Values above 1 check that the whole part goes into the numerator when the code has no place
  // for it: 1.5 becomes 3/2.
  for (int i = 0; i < 100; ++i) values.push_back(unit(rng) * 50);
  for (int places = 1; places <= 4; ++places) {
    const std::string q(static_cast<size_t>(places), '?');
    const std::string code = q + "/" + q;
    const size_t step = places == 4 ? 3 : 1;  // the reference costs 10,000 tries a value at four places
    for (size_t i = 0; i < values.size(); i += step) {
      if (values[i] < 0) continue;
      EXPECT_EQ(FormatNumber(values[i], code), FractionByEveryDenominator(values[i], places))
          << values[i] << " with [" << code << "]";
    }
  }
}

}  // namespace
}  // namespace crm::formats
