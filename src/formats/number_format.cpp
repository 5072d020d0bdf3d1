#include "formats/number_format.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace crm::formats {

namespace {

// ---------------------------------------------------------------- decimals
// A positive value as at most 15 significant decimal digits: the digits a
// spreadsheet keeps, which also removes binary noise such as 0.1 + 0.2.
struct Decimal {
  std::string digits;  // no trailing zeros; "0" for zero
  int exp10 = 0;       // place of the first digit: value = d.ddd × 10^exp10
  bool zero = true;
};

Decimal Decompose(double x) {
  Decimal d;
  if (!(x > 0)) return Decimal{"0", 0, true};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14e", x);
  // d.dddddddddddddde±XX
  std::string_view s(buf);
  size_t e = s.find('e');
  d.digits.push_back(s[0]);
  d.digits.append(s.substr(2, e - 2));
  d.exp10 = std::atoi(buf + e + 1);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.zero = d.digits == "0";
  return d;
}

// The value rounded half away from zero to `frac` decimals, as its integer
// digits (no leading zeros, "" for zero) and exactly `frac` decimal digits.
struct Rounded {
  std::string intDigits;
  std::string fracDigits;
  bool IsZero() const {
    return intDigits.empty() && fracDigits.find_first_not_of('0') == std::string::npos;
  }
};

Rounded RoundDecimal(const Decimal& d, int frac) {
  std::string n;  // value × 10^frac as an integer
  if (!d.zero) {
    long keep = static_cast<long>(d.exp10) + frac + 1;
    if (keep <= 0) {
      n = (keep == 0 && d.digits[0] >= '5') ? "1" : "0";
    } else {
      n = d.digits.substr(0, std::min<size_t>(d.digits.size(), keep));
      n.append(static_cast<size_t>(keep) - n.size(), '0');
      if (d.digits.size() > static_cast<size_t>(keep) && d.digits[keep] >= '5') {
        int i = static_cast<int>(n.size()) - 1;
        for (; i >= 0 && n[i] == '9'; --i) n[i] = '0';
        if (i < 0) n.insert(n.begin(), '1');
        else ++n[i];
      }
    }
  } else {
    n = "0";
  }
  if (n.size() < static_cast<size_t>(frac) + 1) n.insert(0, frac + 1 - n.size(), '0');
  Rounded r;
  r.intDigits = n.substr(0, n.size() - frac);
  r.fracDigits = n.substr(n.size() - frac);
  size_t nz = r.intDigits.find_first_not_of('0');
  r.intDigits = nz == std::string::npos ? "" : r.intDigits.substr(nz);
  return r;
}

// ---------------------------------------------------------------- dates
// A day count as the year, month and day the format code works with.
std::tuple<int, int, int> CivilParts(int64_t days) {
  const Civil c = CivilFromDays(days);
  return {static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day)};
}

constexpr int64_t kDays18991230 = -25569;  // relative to 1970-01-01
constexpr int64_t kDays19040101 = -24107;
constexpr double kMaxSerial = 2958466.0;      // 10000-01-01 in the 1900 system

const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// ---------------------------------------------------------------- tokens
enum class Tok {
  Literal,
  Digit,     // 0 # ?
  Point,
  Comma,
  Percent,
  Exponent,  // E+ E-
  Slash,
  General,
  Text,      // @
  Year,
  MonthOrMinute,
  Month,
  Minute,
  Day,
  Hour,
  Second,
  ElapsedHour,
  ElapsedMinute,
  ElapsedSecond,
  AmPm,
  SubSecond,
};

struct Token {
  Tok kind;
  std::string text;   // literal text; AM marker for kAmPm
  std::string text2;  // PM marker for kAmPm
  int count = 0;      // run length of date letters; digits of kSubSecond; 1 for "E+"
  char ch = 0;        // the placeholder of kDigit
};

bool IsDateTok(Tok k) {
  switch (k) {
    case Tok::Year: case Tok::MonthOrMinute: case Tok::Month: case Tok::Minute:
    case Tok::Day: case Tok::Hour: case Tok::Second: case Tok::ElapsedHour:
    case Tok::ElapsedMinute: case Tok::ElapsedSecond: case Tok::AmPm: case Tok::SubSecond:
      return true;
    default:
      return false;
  }
}

size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(n, s.size() - i);
}

bool StartsWithNoCase(std::string_view s, size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char a = s[i + k];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != word[k]) return false;
  }
  return true;
}


}  // namespace

struct NumberFormat::Section {
  enum class Kind { Empty, Number, Date, Text };
  Kind kind = Kind::Empty;
  std::vector<Token> tokens;

  bool hasCondition = false;
  std::string condOp;
  double condValue = 0;

  // number layout
  bool grouping = false;
  int scaleThousands = 0;
  int percents = 0;
  int intPlaces = 0;
  bool intHasHash = false;
  int fracPlaces = 0;
  bool exponent = false;
  bool fraction = false;
  size_t numerBegin = 0, slashAt = 0, denomEnd = 0;  // token indices of a fraction
  int numerPlaces = 0;
  int denomPlaces = 0;
  int64_t fixedDenom = 0;
  int subsecondDigits = 0;
  bool twelveHour = false;
  bool duration = false;  // elapsed [h] [m] [s] without a calendar part: a signed span of time

  bool Matches(double v) const {
    if (condOp == "<") return v < condValue;
    if (condOp == "<=") return v <= condValue;
    if (condOp == ">") return v > condValue;
    if (condOp == ">=") return v >= condValue;
    if (condOp == "=") return v == condValue;
    if (condOp == "<>") return v != condValue;
    return true;
  }
};

namespace {

using Section = NumberFormat::Section;

void AddLiteral(std::vector<Token>& out, std::string_view text) {
  if (!out.empty() && out.back().kind == Tok::Literal) {
    out.back().text.append(text);
  } else {
    out.push_back(Token{Tok::Literal, std::string(text), {}, 0, 0});
  }
}

void ParseBracket(std::string_view inner, Section& sec) {
  if (inner.empty()) return;
  if (inner[0] == '$') {  // [$€-407] currency and locale; [$-804] locale only
    size_t dash = inner.find('-');
    std::string_view sym = inner.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1);
    if (!sym.empty()) AddLiteral(sec.tokens, sym);
    return;
  }
  char first = AsciiLower(inner[0]);
  if (first == 'h' || first == 'm' || first == 's') {
    bool same = std::all_of(inner.begin(), inner.end(), [&](char c) { return AsciiLower(c) == first; });
    if (same) {
      Tok k = first == 'h' ? Tok::ElapsedHour : first == 'm' ? Tok::ElapsedMinute : Tok::ElapsedSecond;
      sec.tokens.push_back(Token{k, {}, {}, static_cast<int>(inner.size()), 0});
      return;
    }
  }
  if (first == '<' || first == '>' || first == '=') {
    size_t n = 1;
    while (n < inner.size() && n < 2 && (inner[n] == '=' || inner[n] == '>')) ++n;
    std::string op(inner.substr(0, n));
    if (op != "<" && op != "<=" && op != ">" && op != ">=" && op != "=" && op != "<>") return;
    std::string_view num = inner.substr(n);
    double value = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
    if (ec != std::errc() || p != num.data() + num.size()) return;
    sec.hasCondition = true;
    sec.condOp = op;
    sec.condValue = value;
    return;
  }
  // Colours ([Red], [Color12]), [DBNum1] and the like only change the look.
}

std::vector<Section> Tokenize(std::string_view code) {
  std::vector<Section> sections(1);
  size_t i = 0;
  while (i < code.size()) {
    Section& sec = sections.back();
    auto& out = sec.tokens;
    char c = code[i];
    switch (c) {
      case ';':
        sections.emplace_back();
        ++i;
        continue;
      case '"': {
        size_t end = code.find('"', i + 1);
        if (end == std::string_view::npos) end = code.size();
        AddLiteral(out, code.substr(i + 1, end - i - 1));
        i = end + 1;
        continue;
      }
      case '\\':
        if (i + 1 < code.size()) {
          size_t n = Utf8Len(code, i + 1);
          AddLiteral(out, code.substr(i + 1, n));
          i += 1 + n;
        } else {
          ++i;
        }
        continue;
      case '_':  // space as wide as the next character
        AddLiteral(out, " ");
        i += 1 + (i + 1 < code.size() ? Utf8Len(code, i + 1) : 0);
        continue;
      case '*':  // repeat to fill the column: nothing in plain text
        i += 1 + (i + 1 < code.size() ? Utf8Len(code, i + 1) : 0);
        continue;
      case '[': {
        size_t end = code.find(']', i + 1);
        if (end == std::string_view::npos) {
          AddLiteral(out, code.substr(i));
          i = code.size();
          continue;
        }
        ParseBracket(code.substr(i + 1, end - i - 1), sec);
        i = end + 1;
        continue;
      }
      case '0': case '#': case '?':
        out.push_back(Token{Tok::Digit, {}, {}, 0, c});
        ++i;
        continue;
      case '.':
        out.push_back(Token{Tok::Point, {}, {}, 0, 0});
        ++i;
        continue;
      case ',':
        out.push_back(Token{Tok::Comma, {}, {}, 0, 0});
        ++i;
        continue;
      case '%':
        out.push_back(Token{Tok::Percent, {}, {}, 0, 0});
        ++i;
        continue;
      case '/':
        out.push_back(Token{Tok::Slash, {}, {}, 0, 0});
        ++i;
        continue;
      case '@':
        out.push_back(Token{Tok::Text, {}, {}, 0, 0});
        ++i;
        continue;
      default:
        break;
    }
    if ((c == 'E' || c == 'e') && i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) {
      out.push_back(Token{Tok::Exponent, {}, {}, code[i + 1] == '+' ? 1 : 0, 0});
      i += 2;
      continue;
    }
    if (StartsWithNoCase(code, i, "general")) {
      out.push_back(Token{Tok::General, {}, {}, 0, 0});
      i += 7;
      continue;
    }
    if (StartsWithNoCase(code, i, "am/pm")) {
      out.push_back(Token{Tok::AmPm, "AM", "PM", 0, 0});
      i += 5;
      continue;
    }
    if (StartsWithNoCase(code, i, "a/p")) {
      out.push_back(Token{Tok::AmPm, std::string(1, code[i]), std::string(1, code[i + 2]), 0, 0});
      i += 3;
      continue;
    }
    if (code.substr(i).starts_with("上午/下午")) {
      out.push_back(Token{Tok::AmPm, "上午", "下午", 0, 0});
      i += std::string_view("上午/下午").size();
      continue;
    }
    char lc = AsciiLower(c);
    if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      size_t n = 1;
      while (i + n < code.size() && AsciiLower(code[i + n]) == lc) ++n;
      Tok k = lc == 'y' ? Tok::Year : lc == 'm' ? Tok::MonthOrMinute : lc == 'd' ? Tok::Day
            : lc == 'h' ? Tok::Hour : Tok::Second;
      out.push_back(Token{k, {}, {}, static_cast<int>(n), 0});
      i += n;
      continue;
    }
    size_t n = Utf8Len(code, i);
    AddLiteral(out, code.substr(i, n));
    i += n;
  }
  return sections;
}

// Turns tokens that have no meaning in a date section back into literals and
// decides, for every "m", whether it is a month or a minute.
void CompileDate(Section& sec) {
  auto& t = sec.tokens;
  std::vector<Token> out;
  for (size_t i = 0; i < t.size(); ++i) {
    Token& tok = t[i];
    if (tok.kind == Tok::Point && i + 1 < t.size() && t[i + 1].kind == Tok::Digit && t[i + 1].ch == '0') {
      int n = 0;
      while (i + 1 < t.size() && t[i + 1].kind == Tok::Digit && t[i + 1].ch == '0') { ++n; ++i; }
      out.push_back(Token{Tok::SubSecond, {}, {}, std::min(n, 3), 0});
      sec.subsecondDigits = std::max(sec.subsecondDigits, std::min(n, 3));
      continue;
    }
    switch (tok.kind) {
      case Tok::Digit: AddLiteral(out, std::string(1, tok.ch)); break;
      case Tok::Point: AddLiteral(out, "."); break;
      case Tok::Comma: AddLiteral(out, ","); break;
      case Tok::Percent: AddLiteral(out, "%"); break;
      case Tok::Slash: AddLiteral(out, "/"); break;
      case Tok::Exponent: AddLiteral(out, tok.count ? "E+" : "E-"); break;
      case Tok::General: case Tok::Text: break;
      case Tok::Literal: AddLiteral(out, tok.text); break;
      case Tok::AmPm: sec.twelveHour = true; out.push_back(tok); break;
      default: out.push_back(tok); break;
    }
  }
  // An "m" right after an hour or right before a second is a minute.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].kind != Tok::MonthOrMinute) continue;
    bool minute = false;
    for (size_t j = i; j-- > 0;) {
      Tok k = out[j].kind;
      if (!IsDateTok(k)) continue;
      minute = k == Tok::Hour || k == Tok::ElapsedHour;
      break;
    }
    if (!minute) {
      for (size_t j = i + 1; j < out.size(); ++j) {
        Tok k = out[j].kind;
        if (!IsDateTok(k) || k == Tok::AmPm) continue;
        minute = k == Tok::Second || k == Tok::ElapsedSecond || k == Tok::SubSecond;
        break;
      }
    }
    out[i].kind = minute ? Tok::Minute : Tok::Month;
  }
  bool elapsed = false, calendar = false;
  for (const Token& tok : out) {
    elapsed |= tok.kind == Tok::ElapsedHour || tok.kind == Tok::ElapsedMinute || tok.kind == Tok::ElapsedSecond;
    calendar |= tok.kind == Tok::Year || tok.kind == Tok::Month || tok.kind == Tok::Day;
  }
  sec.duration = elapsed && !calendar;
  t = std::move(out);
}

void CompileNumber(Section& sec) {
  auto& t = sec.tokens;
  const size_t n = t.size();
  size_t expAt = n, pointAt = n;
  for (size_t i = 0; i < n; ++i) {
    if (t[i].kind == Tok::Exponent) {
      if (expAt == n) expAt = i;
      else t[i] = Token{Tok::Literal, t[i].count ? "E+" : "E-", {}, 0, 0};
    }
  }
  for (size_t i = 0; i < expAt; ++i) {
    if (t[i].kind == Tok::Point) { pointAt = i; break; }
  }
  for (size_t i = 0; i < n; ++i) {
    if (t[i].kind == Tok::Point && i != pointAt) t[i] = Token{Tok::Literal, ".", {}, 0, 0};
  }
  // A fraction: digit placeholders, "/", then placeholders or a fixed denominator.
  if (expAt == n && pointAt == n) {
    for (size_t i = 1; i < n && !sec.fraction; ++i) {
      if (t[i].kind != Tok::Slash || t[i - 1].kind != Tok::Digit) continue;
      size_t b = i;
      while (b > 0 && t[b - 1].kind == Tok::Digit) --b;
      size_t e = i + 1;
      std::string fixed;
      bool hasFixed = false;
      int places = 0;
      while (e < n) {
        if (t[e].kind == Tok::Digit) {
          fixed.push_back(t[e].ch == '0' ? '0' : '?');
          ++places;
        } else if (t[e].kind == Tok::Literal && !t[e].text.empty() &&
                   t[e].text[0] >= '1' && t[e].text[0] <= '9') {
          // A literal run such as "16" right after the slash fixes the denominator.
          size_t k = 0;
          while (k < t[e].text.size() && t[e].text[k] >= '0' && t[e].text[k] <= '9') ++k;
          fixed.append(t[e].text.substr(0, k));
          hasFixed = true;
          if (k < t[e].text.size()) {  // keep the rest as a literal after the fraction
            Token rest{Tok::Literal, t[e].text.substr(k), {}, 0, 0};
            t[e].text.resize(k);
            t.insert(t.begin() + static_cast<long>(e) + 1, rest);
            ++e;
            break;
          }
        } else {
          break;
        }
        ++e;
      }
      if (places == 0 && !hasFixed) continue;
      if (hasFixed) {
        if (fixed.find('?') != std::string::npos) continue;
        sec.fixedDenom = std::max<int64_t>(1, std::strtoll(fixed.c_str(), nullptr, 10));
      }
      sec.fraction = true;
      sec.numerBegin = b;
      sec.slashAt = i;
      sec.denomEnd = e;
      sec.numerPlaces = static_cast<int>(i - b);
      sec.denomPlaces = std::min(places, 4);
    }
  }
  const size_t intEnd = sec.fraction ? sec.numerBegin : std::min(pointAt, expAt);
  for (size_t i = 0; i < t.size(); ++i) {
    switch (t[i].kind) {
      case Tok::Digit:
        if (i < intEnd) {
          ++sec.intPlaces;
          if (t[i].ch == '#') sec.intHasHash = true;
        } else if (!sec.fraction && pointAt != n && i > pointAt && i < expAt) {
          ++sec.fracPlaces;
        }
        break;
      case Tok::Percent: ++sec.percents; break;
      case Tok::Slash:
        if (!sec.fraction || i != sec.slashAt) t[i] = Token{Tok::Literal, "/", {}, 0, 0};
        break;
      default: break;
    }
  }
  sec.exponent = expAt != n;
  // Commas: between integer placeholders they group thousands; right after the
  // last placeholder of a number each one divides by 1000; elsewhere they are text.
  enum class CommaRole { None, Group, Scale, Text };
  std::vector<CommaRole> roles(t.size(), CommaRole::None);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Tok::Comma) continue;
    size_t prev = i;
    while (prev > 0 && t[prev - 1].kind == Tok::Comma) --prev;
    bool afterDigit = prev > 0 && t[prev - 1].kind == Tok::Digit;
    size_t next = i;
    while (next < t.size() && t[next].kind == Tok::Comma) ++next;
    bool beforeIntDigit = next < t.size() && t[next].kind == Tok::Digit && next < intEnd;
    roles[i] = afterDigit && beforeIntDigit ? CommaRole::Group
             : afterDigit                     ? CommaRole::Scale
                                               : CommaRole::Text;
  }
  for (size_t i = 0; i < t.size(); ++i) {
    if (roles[i] == CommaRole::None) continue;
    if (roles[i] == CommaRole::Group) sec.grouping = true;
    if (roles[i] == CommaRole::Scale) ++sec.scaleThousands;
    // Grouping and scaling commas print nothing where they stand.
    t[i] = Token{Tok::Literal, roles[i] == CommaRole::Text ? "," : "", {}, 0, 0};
  }
}

Section::Kind Classify(const Section& sec) {
  if (sec.tokens.empty()) return Section::Kind::Empty;
  bool date = false, digits = false, text = false;
  for (const Token& t : sec.tokens) {
    if (IsDateTok(t.kind)) date = true;
    if (t.kind == Tok::Digit || t.kind == Tok::General) digits = true;
    if (t.kind == Tok::Text) text = true;
  }
  if (date) return Section::Kind::Date;
  if (text && !digits) return Section::Kind::Text;
  return Section::Kind::Number;
}

std::string Group(const std::string& digits) {
  std::string out;
  size_t first = digits.find_first_of("0123456789");
  if (first == std::string::npos) return digits;
  out = digits.substr(0, first);
  std::string_view run(digits.data() + first, digits.size() - first);
  for (size_t i = 0; i < run.size(); ++i) {
    out.push_back(run[i]);
    size_t left = run.size() - i - 1;
    if (left > 0 && left % 3 == 0) out.push_back(',');
  }
  return out;
}

// Fills integer placeholders right to left; digits that do not fit go in front.
std::vector<std::string> FillInteger(const std::vector<Token>& t, size_t end, const std::string& digits,
                                     bool grouping) {
  std::vector<std::string> out(end);
  std::vector<size_t> places;
  for (size_t i = 0; i < end; ++i)
    if (t[i].kind == Tok::Digit) places.push_back(i);
  if (places.empty()) return out;
  size_t left = digits.size();
  for (size_t k = places.size(); k-- > 0;) {
    std::string& o = out[places[k]];
    if (left > 0) {
      o = std::string(1, digits[--left]);
    } else {
      char ch = t[places[k]].ch;
      o = ch == '0' ? "0" : ch == '?' ? " " : "";
    }
  }
  if (left > 0) out[places[0]].insert(0, digits.substr(0, left));
  if (grouping) {
    std::string all;
    for (size_t p : places) { all += out[p]; out[p].clear(); }
    out[places[0]] = Group(all);
  }
  return out;
}

// Digits of `v` padded to `width` places: "0" pads with zeros, "?" with spaces, "#" not at all.
std::string FormatFixedDigits(int64_t v, int width, char placeholder, bool padLeft) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width && placeholder != '#') {
    std::string pad(width - s.size(), placeholder == '0' ? '0' : ' ');
    s = padLeft ? pad + s : s + pad;
  }
  return s;
}

// The fraction p/q closest to x (>= 0) with 1 <= q <= max_den, chosen the way
// trying every denominator in turn would choose it: the smallest denominator
// among fractions whose errors lie within 1e-12 of each other. Only the two
// fractions with denominators up to max_den that enclose x can be closest
// (every other one lies beyond one of them), and the continued fraction of x
// finds them in a few steps, however large max_den is.
struct Fraction {
  int64_t num = 0;
  int64_t den = 1;
};

Fraction BestFraction(double x, int64_t maxDen) {
  // Convergents h/k of x; (h0/k0, h1/k1) are the last two found.
  int64_t h0 = 0, k0 = 1, h1 = 1, k1 = 0;
  long double y = x;
  for (int step = 0; step < 64; ++step) {
    const long double aReal = std::floor(y);
    // After the first step k1 >= 1, so a term beyond max_den ends the search
    // (and would not fit the integers).
    if (step > 0 && aReal > static_cast<long double>(maxDen)) break;
    const int64_t a = static_cast<int64_t>(aReal);
    const int64_t k2 = k0 + a * k1;
    if (k2 > maxDen) break;
    const int64_t h2 = h0 + a * h1;
    h0 = h1, k0 = k1, h1 = h2, k1 = k2;
    const long double rest = y - aReal;
    if (rest <= 0) break;
    y = 1 / rest;
  }
  // The other enclosing fraction: the intermediate one with the largest
  // denominator allowed.
  const int64_t j = k1 > 0 ? (maxDen - k0) / k1 : 0;
  const int64_t qs[] = {k1, k0 + j * k1};
  // Among the candidates, try denominators in increasing order and keep one
  // only when it is better by more than 1e-12.
  Fraction best;
  double bestErr = 2;
  const int64_t lo = std::min(qs[0], qs[1]), hi = std::max(qs[0], qs[1]);
  for (int64_t q : {lo, hi}) {
    if (q < 1 || q > maxDen) continue;
    const int64_t p = std::llround(x * static_cast<double>(q));
    const double err = std::fabs(x - static_cast<double>(p) / static_cast<double>(q));
    if (err < bestErr - 1e-12) {
      bestErr = err;
      best = Fraction{p, q};
    }
  }
  return best;
}

std::string RenderFraction(const Section& sec, double x, bool negative) {
  const auto& t = sec.tokens;
  double whole = 0, frac = x;
  const bool hasWhole = sec.intPlaces > 0;
  if (hasWhole) {
    whole = std::floor(x);
    frac = x - whole;
  }
  int64_t maxDen = 1;
  for (int k = 0; k < std::max(sec.denomPlaces, 1); ++k) maxDen *= 10;
  --maxDen;
  // A numerator beyond the integers a double holds exactly has no fraction to show.
  const double denBound = sec.fixedDenom > 0 ? static_cast<double>(sec.fixedDenom) : static_cast<double>(maxDen);
  if (!(frac * denBound < 0x1p53)) return (negative ? "-" : "") + FormatGeneral(x);
  Fraction f;
  if (sec.fixedDenom > 0) {
    f.den = sec.fixedDenom;
    f.num = std::llround(frac * static_cast<double>(f.den));
  } else {
    f = BestFraction(frac, maxDen);
  }
  if (hasWhole && f.num == f.den) { whole += 1; f.num = 0; }
  std::string wholeDigits = whole >= 1 ? RoundDecimal(Decompose(whole), 0).intDigits : "";
  const bool zero = wholeDigits.empty() && f.num == 0;
  // A whole number with no fraction left shows the whole part followed by
  // blanks where the fraction would stand.
  const bool blankFraction = f.num == 0 && hasWhole;
  if (blankFraction && wholeDigits.empty()) wholeDigits = "0";
  auto ints = FillInteger(t, sec.numerBegin, wholeDigits, sec.grouping);
  const char numerPad = t[sec.numerBegin].ch;
  const char denomPad =
      sec.slashAt + 1 < t.size() && t[sec.slashAt + 1].kind == Tok::Digit ? t[sec.slashAt + 1].ch : '0';
  size_t lastIntPlace = 0;
  for (size_t i = 0; i < sec.numerBegin; ++i)
    if (t[i].kind == Tok::Digit) lastIntPlace = i;
  std::string out;
  size_t blankFrom = std::string::npos, blankTo = std::string::npos;
  for (size_t i = 0; i < t.size(); ++i) {
    const Token& tok = t[i];
    if (i < sec.numerBegin) {
      out += tok.kind == Tok::Digit ? ints[i] : tok.text;
      if (i == lastIntPlace) blankFrom = out.size();
    } else if (i == sec.numerBegin) {
      out += FormatFixedDigits(f.num, sec.numerPlaces, numerPad, true);
    } else if (i == sec.slashAt) {
      out += "/";
    } else if (i == sec.slashAt + 1) {
      out += sec.fixedDenom > 0 ? std::to_string(f.den) : FormatFixedDigits(f.den, sec.denomPlaces, denomPad, false);
      blankTo = out.size();
    } else if (i > sec.numerBegin && i < sec.denomEnd) {
      // the rest of the numerator or denominator run
    } else if (tok.kind == Tok::Literal) {
      out += tok.text;
    } else if (tok.kind == Tok::Percent) {
      out += "%";
    }
  }
  if (blankFraction && blankFrom != std::string::npos && blankTo != std::string::npos && blankFrom < blankTo)
    out.replace(blankFrom, blankTo - blankFrom, std::string(blankTo - blankFrom, ' '));
  if (negative && !zero) out.insert(0, "-");
  return out;
}

// Lays out rounded digits on the section's placeholders: integer digits right
// to left, decimals left to right, then the exponent text of a scientific
// section ("E+04"; empty otherwise).
std::string LayOutDigits(const Section& sec, const Rounded& r, const std::string& expText, double x, bool negative) {
  const auto& t = sec.tokens;
  size_t intEnd = t.size();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == Tok::Point || t[i].kind == Tok::Exponent) { intEnd = i; break; }
  }
  auto ints = FillInteger(t, intEnd, r.intDigits, sec.grouping);
  // Decimal places: trailing zeros vanish under "#" and turn to spaces under "?".
  std::vector<std::string> fracs;
  {
    std::vector<char> ph;
    bool afterPoint = false;
    for (const Token& tok : t) {
      if (tok.kind == Tok::Point) afterPoint = true;
      else if (tok.kind == Tok::Exponent) break;
      else if (afterPoint && tok.kind == Tok::Digit) ph.push_back(tok.ch);
    }
    fracs.resize(ph.size());
    bool trailing = true;
    for (size_t k = ph.size(); k-- > 0;) {
      char dch = r.fracDigits[k];
      if (trailing && dch == '0' && ph[k] != '0') {
        fracs[k] = ph[k] == '?' ? " " : "";
      } else {
        trailing = false;
        fracs[k] = std::string(1, dch);
      }
    }
  }
  const size_t expDigitsAt = expText.find_first_of("0123456789");
  std::string out;
  bool expSeen = false, expDigitsDone = false;
  size_t fracK = 0;
  bool afterPoint = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const Token& tok = t[i];
    switch (tok.kind) {
      case Tok::Digit:
        if (expSeen) {
          if (!expDigitsDone) { out += expText.substr(expDigitsAt); expDigitsDone = true; }
        } else if (afterPoint) {
          if (fracK < fracs.size()) out += fracs[fracK++];
        } else if (i < intEnd) {
          out += ints[i];
        }
        break;
      case Tok::Point:
        // Without integer placeholders a non-zero integer part still shows.
        if (sec.intPlaces == 0 && !r.intDigits.empty())
          out += sec.grouping ? Group(r.intDigits) : r.intDigits;
        afterPoint = true;
        out += ".";
        break;
      case Tok::Exponent:
        expSeen = true;
        out += expText.substr(0, expDigitsAt);
        break;
      case Tok::Percent: out += "%"; break;
      case Tok::General: case Tok::Text: out += FormatGeneral(x); break;
      case Tok::Literal: out += tok.text; break;
      default: break;
    }
  }
  if (sec.exponent && !expDigitsDone) out += expText.substr(expDigitsAt);
  if (negative && !r.IsZero()) out.insert(0, "-");
  return out;
}

std::string RenderScientific(const Section& sec, double x, bool negative) {
  const auto& t = sec.tokens;
  Decimal d = Decompose(x);
  const int k = std::max(sec.intPlaces, 1);
  // The exponent: a multiple of the integer placeholders when they start with
  // "#" (engineering notation, ##0.0E+0), else what leaves k integer digits.
  auto choose = [&](int firstDigitExp) {
    if (sec.intPlaces > 1 && sec.intHasHash) {
      return static_cast<int>(std::floor(static_cast<double>(firstDigitExp) / k)) * k;
    }
    return firstDigitExp - (k - 1);
  };
  Rounded r;
  int e = 0;
  if (!d.zero) {
    e = choose(d.exp10);
    Decimal m = d;
    m.exp10 = d.exp10 - e;
    r = RoundDecimal(m, sec.fracPlaces);
    if (static_cast<int>(r.intDigits.size()) > k) {  // 9.99 → 10.0: move the exponent
      e = choose(d.exp10 + 1);
      m.exp10 = d.exp10 - e;
      r = RoundDecimal(m, sec.fracPlaces);
    }
  } else {
    r = RoundDecimal(d, sec.fracPlaces);
  }
  int expPlaces = 0;
  char expPad = '0';
  bool alwaysSign = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == Tok::Exponent) {
      alwaysSign = t[i].count == 1;
      for (size_t j = i + 1; j < t.size() && t[j].kind == Tok::Digit; ++j) {
        if (expPlaces == 0) expPad = t[j].ch;
        ++expPlaces;
      }
      break;
    }
  }
  std::string digits = std::to_string(std::abs(e));
  if (static_cast<int>(digits.size()) < expPlaces && expPad == '0') digits.insert(0, expPlaces - digits.size(), '0');
  const std::string expText = std::string("E") + (e < 0 ? "-" : alwaysSign ? "+" : "") + digits;
  return LayOutDigits(sec, r, expText, x, negative);
}

std::string RenderFixed(const Section& sec, double x, bool negative) {
  return LayOutDigits(sec, RoundDecimal(Decompose(x), sec.fracPlaces), "", x, negative);
}

// A number section: percent and thousands scaling, then one of the layouts.
std::string RenderNumber(const Section& sec, double x, bool negative) {
  x = x * std::pow(100.0, sec.percents) / std::pow(1000.0, sec.scaleThousands);
  // Scaling can leave the range of doubles (1E+308 shown as a percentage);
  // such a value has no digits to show.
  if (!std::isfinite(x)) return FormatGeneral(x);
  if (sec.fraction) return RenderFraction(sec, x, negative);
  if (sec.exponent) return RenderScientific(sec, x, negative);
  return RenderFixed(sec, x, negative);
}

std::string Pad2(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// `serial` is the magnitude; `negative` puts a minus before a duration that
// does not round to zero.
bool RenderDate(const Section& sec, double serial, bool date1904, bool negative, std::string& out) {
  if (!(serial >= 0) || serial >= kMaxSerial) return false;
  int64_t scale = 1;
  for (int k = 0; k < sec.subsecondDigits; ++k) scale *= 10;
  const int64_t perDay = 86400 * scale;
  const int64_t units = std::llround(serial * static_cast<double>(perDay));
  const int64_t day = units / perDay;
  const int64_t inDay = units % perDay;
  const int64_t secs = inDay / scale;
  const int64_t sub = inDay % scale;
  int hour = static_cast<int>(secs / 3600), minute = static_cast<int>(secs / 60 % 60), second = static_cast<int>(secs % 60);
  if (negative && units > 0) out += '-';

  int y = 1900, mo = 1, d = 0, wd = 0;
  if (date1904) {
    std::tie(y, mo, d) = CivilParts(kDays19040101 + day);
  } else if (day == 0) {
    y = 1900; mo = 1; d = 0;  // the day before 1900-01-01, as spreadsheets show it
  } else if (day == 60) {
    y = 1900; mo = 2; d = 29;  // the 1900 leap day that spreadsheets keep for compatibility
  } else {
    std::tie(y, mo, d) = CivilParts(kDays18991230 + day + (day < 60 ? 1 : 0));
  }
  // Weekdays follow the serial number, so the days before the 1900 leap day
  // keep the weekdays spreadsheets give them (serial 1 is a Sunday).
  wd = static_cast<int>((day + (date1904 ? 5 : 6)) % 7);
  bool hasElapsedHour = false;
  for (const Token& tok : sec.tokens) {
    if (tok.kind == Tok::ElapsedHour) hasElapsedHour = true;
  }
  const int64_t totalSecs = units / scale;

  for (const Token& tok : sec.tokens) {
    switch (tok.kind) {
      case Tok::Literal: out += tok.text; break;
      case Tok::Year:
        out += tok.count <= 2 ? Pad2(y % 100) : std::to_string(y);
        break;
      case Tok::Month:
        if (tok.count == 1) out += std::to_string(mo);
        else if (tok.count == 2) out += Pad2(mo);
        else if (tok.count == 3) out += std::string(kMonthNames[mo - 1], 3);
        else if (tok.count == 5) out += std::string(kMonthNames[mo - 1], 1);
        else out += kMonthNames[mo - 1];
        break;
      case Tok::Day:
        if (tok.count == 1) out += std::to_string(d);
        else if (tok.count == 2) out += Pad2(d);
        else if (tok.count == 3) out += std::string(kDayNames[wd], 3);
        else out += kDayNames[wd];
        break;
      case Tok::Hour: {
        int h = hour;
        if (sec.twelveHour) { h %= 12; if (h == 0) h = 12; }
        out += tok.count == 1 ? std::to_string(h) : Pad2(h);
        break;
      }
      case Tok::Minute:
        out += tok.count == 1 ? std::to_string(minute) : Pad2(minute);
        break;
      case Tok::Second:
        out += tok.count == 1 ? std::to_string(second) : Pad2(second);
        break;
      case Tok::ElapsedHour: {
        std::string s = std::to_string(totalSecs / 3600);
        if (static_cast<int>(s.size()) < tok.count) s.insert(0, tok.count - s.size(), '0');
        out += s;
        break;
      }
      case Tok::ElapsedMinute: {
        int64_t m = hasElapsedHour ? totalSecs / 60 % 60 : totalSecs / 60;
        std::string s = std::to_string(m);
        if (static_cast<int>(s.size()) < tok.count) s.insert(0, tok.count - s.size(), '0');
        out += s;
        break;
      }
      case Tok::ElapsedSecond: {
        bool minutesShown = false;
        for (const Token& o : sec.tokens)
          if (o.kind == Tok::ElapsedHour || o.kind == Tok::ElapsedMinute || o.kind == Tok::Minute) minutesShown = true;
        std::string s = std::to_string(minutesShown ? totalSecs % 60 : totalSecs);
        if (static_cast<int>(s.size()) < tok.count) s.insert(0, tok.count - s.size(), '0');
        out += s;
        break;
      }
      case Tok::SubSecond: {
        std::string s = std::to_string(sub);
        if (static_cast<int>(s.size()) < sec.subsecondDigits) s.insert(0, sec.subsecondDigits - s.size(), '0');
        out += "." + s.substr(0, tok.count);
        break;
      }
      case Tok::AmPm: out += hour < 12 ? tok.text : tok.text2; break;
      default: break;
    }
  }
  return true;
}

}  // namespace

std::string FormatGeneral(double value) {
  if (!std::isfinite(value)) return "#NUM!";
  if (value == 0) return "0";
  const bool neg = value < 0;
  Decimal d = Decompose(std::fabs(value));
  std::string out = neg ? "-" : "";
  if (d.exp10 >= 15 || d.exp10 < -9) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += d.exp10 < 0 ? "E-" : "E+";
    int e = std::abs(d.exp10);
    out += e < 10 ? "0" + std::to_string(e) : std::to_string(e);
    return out;
  }
  if (d.exp10 >= 0) {
    size_t intLen = static_cast<size_t>(d.exp10) + 1;
    if (d.digits.size() <= intLen) {
      out += d.digits;
      out.append(intLen - d.digits.size(), '0');
    } else {
      out.append(d.digits, 0, intLen);
      out += '.';
      out.append(d.digits, intLen);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp10 - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string_view BuiltinNumberFormatCode(int id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "$#,##0_);($#,##0)";
    case 6: return "$#,##0_);[Red]($#,##0)";
    case 7: return "$#,##0.00_);($#,##0.00)";
    case 8: return "$#,##0.00_);[Red]($#,##0.00)";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/??";
    // Spreadsheets show 14 and 22 in the reader's own short-date form, not by
    // a fixed code; this system's users read Chinese, where it is 2014/2/19.
    case 14: return "yyyy/m/d";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "yyyy/m/d h:mm";
    // Ids 27–36 and 50–58 depend on the writer's language; these are the
    // Simplified Chinese ones, the language this system's users work in.
    case 27: return "yyyy\"年\"m\"月\"";
    case 28: return "m\"月\"d\"日\"";
    case 29: return "m\"月\"d\"日\"";
    case 30: return "m-d-yy";
    case 31: return "yyyy\"年\"m\"月\"d\"日\"";
    case 32: return "h\"时\"mm\"分\"";
    case 33: return "h\"时\"mm\"分\"ss\"秒\"";
    case 34: return "上午/下午h\"时\"mm\"分\"";
    case 35: return "上午/下午h\"时\"mm\"分\"ss\"秒\"";
    case 36: return "yyyy\"年\"m\"月\"";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 41: return "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)";
    case 42: return "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)";
    case 43: return "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)";
    case 44: return "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    case 50: return "yyyy\"年\"m\"月\"";
    case 51: return "m\"月\"d\"日\"";
    case 52: return "yyyy\"年\"m\"月\"";
    case 53: return "m\"月\"d\"日\"";
    case 54: return "m\"月\"d\"日\"";
    case 55: return "上午/下午h\"时\"mm\"分\"";
    case 56: return "上午/下午h\"时\"mm\"分\"ss\"秒\"";
    case 57: return "yyyy\"年\"m\"月\"";
    case 58: return "m\"月\"d\"日\"";
    default: return "";
  }
}

NumberFormat::NumberFormat() = default;
NumberFormat::~NumberFormat() = default;
NumberFormat::NumberFormat(const NumberFormat&) = default;
NumberFormat& NumberFormat::operator=(const NumberFormat&) = default;
NumberFormat::NumberFormat(NumberFormat&&) noexcept = default;
NumberFormat& NumberFormat::operator=(NumberFormat&&) noexcept = default;

NumberFormat NumberFormat::Parse(std::string_view code) {
  NumberFormat f;
  if (code.empty() || (code.size() == 7 && StartsWithNoCase(code, 0, "general"))) return f;
  f.sections_ = Tokenize(code);
  for (Section& sec : f.sections_) {
    sec.kind = Classify(sec);
    if (sec.kind == Section::Kind::Date) CompileDate(sec);
    else if (sec.kind == Section::Kind::Number) CompileNumber(sec);
  }
  return f;
}

bool NumberFormat::IsDateTime() const {
  return std::any_of(sections_.begin(), sections_.end(),
                     [](const Section& s) { return s.kind == Section::Kind::Date; });
}

std::string NumberFormat::Format(double value, bool date1904) const {
  if (sections_.empty() || !std::isfinite(value)) return FormatGeneral(value);
  // Sections apply to positive, negative and zero values in that order (a
  // fourth one is for text); conditions in brackets replace those tests.
  const size_t count = std::min<size_t>(sections_.size(), 3);
  const Section* chosen = nullptr;
  bool showsSign = true;
  if (count == 1) {
    chosen = &sections_[0];
  } else if (!sections_[0].hasCondition && !sections_[1].hasCondition) {
    if (value > 0 || (value == 0 && count == 2)) {
      chosen = &sections_[0];
    } else if (value < 0) {
      chosen = &sections_[1];
      showsSign = false;  // the negative section writes its own sign, if any
    } else {
      chosen = &sections_[2];
    }
  } else {
    const Section& s0 = sections_[0];
    const Section& s1 = sections_[1];
    if (s0.hasCondition ? s0.Matches(value) : value >= 0) {
      chosen = &s0;
    } else if (!s1.hasCondition || s1.Matches(value)) {
      chosen = &s1;
    } else if (count >= 3) {
      chosen = &sections_[2];
    } else {
      return FormatGeneral(value);
    }
  }
  const bool negative = value < 0 && showsSign;
  const double magnitude = std::fabs(value);
  switch (chosen->kind) {
    case Section::Kind::Empty:
      return "";
    case Section::Kind::Text:  // a text section shows numbers as General
      return FormatGeneral(value);
    case Section::Kind::Date: {
      // Dates before the epoch do not exist; a duration is shown signed (or
      // without its sign in a negative section, which writes its own).
      std::string out;
      const bool asDuration = chosen->duration && value < 0;
      if (!RenderDate(*chosen, asDuration ? magnitude : value, date1904, asDuration && negative, out)) {
        return FormatGeneral(value);
      }
      return out;
    }
    case Section::Kind::Number:
      return RenderNumber(*chosen, magnitude, negative);
  }
  return FormatGeneral(value);
}

std::string FormatNumber(double value, std::string_view code, bool date1904) {
  return NumberFormat::Parse(code).Format(value, date1904);
}

}  // namespace crm::formats
