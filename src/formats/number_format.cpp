#include "formats/number_format.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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
  std::string int_digits;
  std::string frac_digits;
  bool IsZero() const {
    return int_digits.empty() && frac_digits.find_first_not_of('0') == std::string::npos;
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
  r.int_digits = n.substr(0, n.size() - frac);
  r.frac_digits = n.substr(n.size() - frac);
  size_t nz = r.int_digits.find_first_not_of('0');
  r.int_digits = nz == std::string::npos ? "" : r.int_digits.substr(nz);
  return r;
}

// ---------------------------------------------------------------- dates
// Days since 1970-01-01 to civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

constexpr int64_t kDays1899_12_30 = -25569;  // relative to 1970-01-01
constexpr int64_t kDays1904_01_01 = -24107;
constexpr double kMaxSerial = 2958466.0;      // 10000-01-01 in the 1900 system

const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// ---------------------------------------------------------------- tokens
enum class Tok {
  kLiteral,
  kDigit,     // 0 # ?
  kPoint,
  kComma,
  kPercent,
  kExponent,  // E+ E-
  kSlash,
  kGeneral,
  kText,      // @
  kYear,
  kMonthOrMinute,
  kMonth,
  kMinute,
  kDay,
  kHour,
  kSecond,
  kElapsedHour,
  kElapsedMinute,
  kElapsedSecond,
  kAmPm,
  kSubSecond,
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
    case Tok::kYear: case Tok::kMonthOrMinute: case Tok::kMonth: case Tok::kMinute:
    case Tok::kDay: case Tok::kHour: case Tok::kSecond: case Tok::kElapsedHour:
    case Tok::kElapsedMinute: case Tok::kElapsedSecond: case Tok::kAmPm: case Tok::kSubSecond:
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
  enum class Kind { kEmpty, kNumber, kDate, kText };
  Kind kind = Kind::kEmpty;
  std::vector<Token> tokens;

  bool has_condition = false;
  std::string cond_op;
  double cond_value = 0;

  // number layout
  bool grouping = false;
  int scale_thousands = 0;
  int percents = 0;
  int int_places = 0;
  bool int_has_hash = false;
  int frac_places = 0;
  bool exponent = false;
  bool fraction = false;
  size_t numer_begin = 0, slash_at = 0, denom_end = 0;  // token indices of a fraction
  int numer_places = 0;
  int denom_places = 0;
  int64_t fixed_denom = 0;
  int subsecond_digits = 0;
  bool twelve_hour = false;
  bool duration = false;  // elapsed [h] [m] [s] without a calendar part: a signed span of time

  bool Matches(double v) const {
    if (cond_op == "<") return v < cond_value;
    if (cond_op == "<=") return v <= cond_value;
    if (cond_op == ">") return v > cond_value;
    if (cond_op == ">=") return v >= cond_value;
    if (cond_op == "=") return v == cond_value;
    if (cond_op == "<>") return v != cond_value;
    return true;
  }
};

namespace {

using Section = NumberFormat::Section;

void AddLiteral(std::vector<Token>& out, std::string_view text) {
  if (!out.empty() && out.back().kind == Tok::kLiteral) {
    out.back().text.append(text);
  } else {
    out.push_back(Token{Tok::kLiteral, std::string(text), {}, 0, 0});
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
      Tok k = first == 'h' ? Tok::kElapsedHour : first == 'm' ? Tok::kElapsedMinute : Tok::kElapsedSecond;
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
    sec.has_condition = true;
    sec.cond_op = op;
    sec.cond_value = value;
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
        out.push_back(Token{Tok::kDigit, {}, {}, 0, c});
        ++i;
        continue;
      case '.':
        out.push_back(Token{Tok::kPoint, {}, {}, 0, 0});
        ++i;
        continue;
      case ',':
        out.push_back(Token{Tok::kComma, {}, {}, 0, 0});
        ++i;
        continue;
      case '%':
        out.push_back(Token{Tok::kPercent, {}, {}, 0, 0});
        ++i;
        continue;
      case '/':
        out.push_back(Token{Tok::kSlash, {}, {}, 0, 0});
        ++i;
        continue;
      case '@':
        out.push_back(Token{Tok::kText, {}, {}, 0, 0});
        ++i;
        continue;
      default:
        break;
    }
    if ((c == 'E' || c == 'e') && i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) {
      out.push_back(Token{Tok::kExponent, {}, {}, code[i + 1] == '+' ? 1 : 0, 0});
      i += 2;
      continue;
    }
    if (StartsWithNoCase(code, i, "general")) {
      out.push_back(Token{Tok::kGeneral, {}, {}, 0, 0});
      i += 7;
      continue;
    }
    if (StartsWithNoCase(code, i, "am/pm")) {
      out.push_back(Token{Tok::kAmPm, "AM", "PM", 0, 0});
      i += 5;
      continue;
    }
    if (StartsWithNoCase(code, i, "a/p")) {
      out.push_back(Token{Tok::kAmPm, std::string(1, code[i]), std::string(1, code[i + 2]), 0, 0});
      i += 3;
      continue;
    }
    if (code.substr(i).starts_with("上午/下午")) {
      out.push_back(Token{Tok::kAmPm, "上午", "下午", 0, 0});
      i += std::string_view("上午/下午").size();
      continue;
    }
    char lc = AsciiLower(c);
    if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      size_t n = 1;
      while (i + n < code.size() && AsciiLower(code[i + n]) == lc) ++n;
      Tok k = lc == 'y' ? Tok::kYear : lc == 'm' ? Tok::kMonthOrMinute : lc == 'd' ? Tok::kDay
            : lc == 'h' ? Tok::kHour : Tok::kSecond;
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
    if (tok.kind == Tok::kPoint && i + 1 < t.size() && t[i + 1].kind == Tok::kDigit && t[i + 1].ch == '0') {
      int n = 0;
      while (i + 1 < t.size() && t[i + 1].kind == Tok::kDigit && t[i + 1].ch == '0') { ++n; ++i; }
      out.push_back(Token{Tok::kSubSecond, {}, {}, std::min(n, 3), 0});
      sec.subsecond_digits = std::max(sec.subsecond_digits, std::min(n, 3));
      continue;
    }
    switch (tok.kind) {
      case Tok::kDigit: AddLiteral(out, std::string(1, tok.ch)); break;
      case Tok::kPoint: AddLiteral(out, "."); break;
      case Tok::kComma: AddLiteral(out, ","); break;
      case Tok::kPercent: AddLiteral(out, "%"); break;
      case Tok::kSlash: AddLiteral(out, "/"); break;
      case Tok::kExponent: AddLiteral(out, tok.count ? "E+" : "E-"); break;
      case Tok::kGeneral: case Tok::kText: break;
      case Tok::kLiteral: AddLiteral(out, tok.text); break;
      case Tok::kAmPm: sec.twelve_hour = true; out.push_back(tok); break;
      default: out.push_back(tok); break;
    }
  }
  // An "m" right after an hour or right before a second is a minute.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].kind != Tok::kMonthOrMinute) continue;
    bool minute = false;
    for (size_t j = i; j-- > 0;) {
      Tok k = out[j].kind;
      if (!IsDateTok(k)) continue;
      minute = k == Tok::kHour || k == Tok::kElapsedHour;
      break;
    }
    if (!minute) {
      for (size_t j = i + 1; j < out.size(); ++j) {
        Tok k = out[j].kind;
        if (!IsDateTok(k) || k == Tok::kAmPm) continue;
        minute = k == Tok::kSecond || k == Tok::kElapsedSecond || k == Tok::kSubSecond;
        break;
      }
    }
    out[i].kind = minute ? Tok::kMinute : Tok::kMonth;
  }
  bool elapsed = false, calendar = false;
  for (const Token& tok : out) {
    elapsed |= tok.kind == Tok::kElapsedHour || tok.kind == Tok::kElapsedMinute || tok.kind == Tok::kElapsedSecond;
    calendar |= tok.kind == Tok::kYear || tok.kind == Tok::kMonth || tok.kind == Tok::kDay;
  }
  sec.duration = elapsed && !calendar;
  t = std::move(out);
}

void CompileNumber(Section& sec) {
  auto& t = sec.tokens;
  const size_t n = t.size();
  size_t exp_at = n, point_at = n;
  for (size_t i = 0; i < n; ++i) {
    if (t[i].kind == Tok::kExponent) {
      if (exp_at == n) exp_at = i;
      else t[i] = Token{Tok::kLiteral, t[i].count ? "E+" : "E-", {}, 0, 0};
    }
  }
  for (size_t i = 0; i < exp_at; ++i) {
    if (t[i].kind == Tok::kPoint) { point_at = i; break; }
  }
  for (size_t i = 0; i < n; ++i) {
    if (t[i].kind == Tok::kPoint && i != point_at) t[i] = Token{Tok::kLiteral, ".", {}, 0, 0};
  }
  // A fraction: digit placeholders, "/", then placeholders or a fixed denominator.
  if (exp_at == n && point_at == n) {
    for (size_t i = 1; i < n && !sec.fraction; ++i) {
      if (t[i].kind != Tok::kSlash || t[i - 1].kind != Tok::kDigit) continue;
      size_t b = i;
      while (b > 0 && t[b - 1].kind == Tok::kDigit) --b;
      size_t e = i + 1;
      std::string fixed;
      bool has_fixed = false;
      int places = 0;
      while (e < n) {
        if (t[e].kind == Tok::kDigit) {
          fixed.push_back(t[e].ch == '0' ? '0' : '?');
          ++places;
        } else if (t[e].kind == Tok::kLiteral && !t[e].text.empty() &&
                   t[e].text[0] >= '1' && t[e].text[0] <= '9') {
          // A literal run such as "16" right after the slash fixes the denominator.
          size_t k = 0;
          while (k < t[e].text.size() && t[e].text[k] >= '0' && t[e].text[k] <= '9') ++k;
          fixed.append(t[e].text.substr(0, k));
          has_fixed = true;
          if (k < t[e].text.size()) {  // keep the rest as a literal after the fraction
            Token rest{Tok::kLiteral, t[e].text.substr(k), {}, 0, 0};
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
      if (places == 0 && !has_fixed) continue;
      if (has_fixed) {
        if (fixed.find('?') != std::string::npos) continue;
        sec.fixed_denom = std::max<int64_t>(1, std::strtoll(fixed.c_str(), nullptr, 10));
      }
      sec.fraction = true;
      sec.numer_begin = b;
      sec.slash_at = i;
      sec.denom_end = e;
      sec.numer_places = static_cast<int>(i - b);
      sec.denom_places = std::min(places, 4);
    }
  }
  const size_t int_end = sec.fraction ? sec.numer_begin : std::min(point_at, exp_at);
  for (size_t i = 0; i < t.size(); ++i) {
    switch (t[i].kind) {
      case Tok::kDigit:
        if (i < int_end) {
          ++sec.int_places;
          if (t[i].ch == '#') sec.int_has_hash = true;
        } else if (!sec.fraction && point_at != n && i > point_at && i < exp_at) {
          ++sec.frac_places;
        }
        break;
      case Tok::kPercent: ++sec.percents; break;
      case Tok::kSlash:
        if (!sec.fraction || i != sec.slash_at) t[i] = Token{Tok::kLiteral, "/", {}, 0, 0};
        break;
      default: break;
    }
  }
  sec.exponent = exp_at != n;
  // Commas: between integer placeholders they group thousands; right after the
  // last placeholder of a number each one divides by 1000; elsewhere they are text.
  enum class CommaRole { kNone, kGroup, kScale, kText };
  std::vector<CommaRole> roles(t.size(), CommaRole::kNone);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Tok::kComma) continue;
    size_t prev = i;
    while (prev > 0 && t[prev - 1].kind == Tok::kComma) --prev;
    bool after_digit = prev > 0 && t[prev - 1].kind == Tok::kDigit;
    size_t next = i;
    while (next < t.size() && t[next].kind == Tok::kComma) ++next;
    bool before_int_digit = next < t.size() && t[next].kind == Tok::kDigit && next < int_end;
    roles[i] = after_digit && before_int_digit ? CommaRole::kGroup
             : after_digit                     ? CommaRole::kScale
                                               : CommaRole::kText;
  }
  for (size_t i = 0; i < t.size(); ++i) {
    if (roles[i] == CommaRole::kNone) continue;
    if (roles[i] == CommaRole::kGroup) sec.grouping = true;
    if (roles[i] == CommaRole::kScale) ++sec.scale_thousands;
    // Grouping and scaling commas print nothing where they stand.
    t[i] = Token{Tok::kLiteral, roles[i] == CommaRole::kText ? "," : "", {}, 0, 0};
  }
}

Section::Kind Classify(const Section& sec) {
  if (sec.tokens.empty()) return Section::Kind::kEmpty;
  bool date = false, digits = false, text = false;
  for (const Token& t : sec.tokens) {
    if (IsDateTok(t.kind)) date = true;
    if (t.kind == Tok::kDigit || t.kind == Tok::kGeneral) digits = true;
    if (t.kind == Tok::kText) text = true;
  }
  if (date) return Section::Kind::kDate;
  if (text && !digits) return Section::Kind::kText;
  return Section::Kind::kNumber;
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
    if (t[i].kind == Tok::kDigit) places.push_back(i);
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
std::string FormatFixedDigits(int64_t v, int width, char placeholder, bool pad_left) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width && placeholder != '#') {
    std::string pad(width - s.size(), placeholder == '0' ? '0' : ' ');
    s = pad_left ? pad + s : s + pad;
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

Fraction BestFraction(double x, int64_t max_den) {
  // Convergents h/k of x; (h0/k0, h1/k1) are the last two found.
  int64_t h0 = 0, k0 = 1, h1 = 1, k1 = 0;
  long double y = x;
  for (int step = 0; step < 64; ++step) {
    const long double a_real = std::floor(y);
    // After the first step k1 >= 1, so a term beyond max_den ends the search
    // (and would not fit the integers).
    if (step > 0 && a_real > static_cast<long double>(max_den)) break;
    const int64_t a = static_cast<int64_t>(a_real);
    const int64_t k2 = k0 + a * k1;
    if (k2 > max_den) break;
    const int64_t h2 = h0 + a * h1;
    h0 = h1, k0 = k1, h1 = h2, k1 = k2;
    const long double rest = y - a_real;
    if (rest <= 0) break;
    y = 1 / rest;
  }
  // The other enclosing fraction: the intermediate one with the largest
  // denominator allowed.
  const int64_t j = k1 > 0 ? (max_den - k0) / k1 : 0;
  const int64_t qs[] = {k1, k0 + j * k1};
  // Among the candidates, try denominators in increasing order and keep one
  // only when it is better by more than 1e-12.
  Fraction best;
  double best_err = 2;
  const int64_t lo = std::min(qs[0], qs[1]), hi = std::max(qs[0], qs[1]);
  for (int64_t q : {lo, hi}) {
    if (q < 1 || q > max_den) continue;
    const int64_t p = std::llround(x * static_cast<double>(q));
    const double err = std::fabs(x - static_cast<double>(p) / static_cast<double>(q));
    if (err < best_err - 1e-12) {
      best_err = err;
      best = Fraction{p, q};
    }
  }
  return best;
}

std::string RenderFraction(const Section& sec, double x, bool negative) {
  const auto& t = sec.tokens;
  double whole = 0, frac = x;
  const bool has_whole = sec.int_places > 0;
  if (has_whole) {
    whole = std::floor(x);
    frac = x - whole;
  }
  int64_t max_den = 1;
  for (int k = 0; k < std::max(sec.denom_places, 1); ++k) max_den *= 10;
  --max_den;
  // A numerator beyond the integers a double holds exactly has no fraction to show.
  const double den_bound = sec.fixed_denom > 0 ? static_cast<double>(sec.fixed_denom) : static_cast<double>(max_den);
  if (!(frac * den_bound < 0x1p53)) return (negative ? "-" : "") + FormatGeneral(x);
  Fraction f;
  if (sec.fixed_denom > 0) {
    f.den = sec.fixed_denom;
    f.num = std::llround(frac * static_cast<double>(f.den));
  } else {
    f = BestFraction(frac, max_den);
  }
  if (has_whole && f.num == f.den) { whole += 1; f.num = 0; }
  std::string whole_digits = whole >= 1 ? RoundDecimal(Decompose(whole), 0).int_digits : "";
  const bool zero = whole_digits.empty() && f.num == 0;
  // A whole number with no fraction left shows the whole part followed by
  // blanks where the fraction would stand.
  const bool blank_fraction = f.num == 0 && has_whole;
  if (blank_fraction && whole_digits.empty()) whole_digits = "0";
  auto ints = FillInteger(t, sec.numer_begin, whole_digits, sec.grouping);
  const char numer_pad = t[sec.numer_begin].ch;
  const char denom_pad =
      sec.slash_at + 1 < t.size() && t[sec.slash_at + 1].kind == Tok::kDigit ? t[sec.slash_at + 1].ch : '0';
  size_t last_int_place = 0;
  for (size_t i = 0; i < sec.numer_begin; ++i)
    if (t[i].kind == Tok::kDigit) last_int_place = i;
  std::string out;
  size_t blank_from = std::string::npos, blank_to = std::string::npos;
  for (size_t i = 0; i < t.size(); ++i) {
    const Token& tok = t[i];
    if (i < sec.numer_begin) {
      out += tok.kind == Tok::kDigit ? ints[i] : tok.text;
      if (i == last_int_place) blank_from = out.size();
    } else if (i == sec.numer_begin) {
      out += FormatFixedDigits(f.num, sec.numer_places, numer_pad, true);
    } else if (i == sec.slash_at) {
      out += "/";
    } else if (i == sec.slash_at + 1) {
      out += sec.fixed_denom > 0 ? std::to_string(f.den) : FormatFixedDigits(f.den, sec.denom_places, denom_pad, false);
      blank_to = out.size();
    } else if (i > sec.numer_begin && i < sec.denom_end) {
      // the rest of the numerator or denominator run
    } else if (tok.kind == Tok::kLiteral) {
      out += tok.text;
    } else if (tok.kind == Tok::kPercent) {
      out += "%";
    }
  }
  if (blank_fraction && blank_from != std::string::npos && blank_to != std::string::npos && blank_from < blank_to)
    out.replace(blank_from, blank_to - blank_from, std::string(blank_to - blank_from, ' '));
  if (negative && !zero) out.insert(0, "-");
  return out;
}

// Lays out rounded digits on the section's placeholders: integer digits right
// to left, decimals left to right, then the exponent text of a scientific
// section ("E+04"; empty otherwise).
std::string LayOutDigits(const Section& sec, const Rounded& r, const std::string& exp_text, double x, bool negative) {
  const auto& t = sec.tokens;
  size_t int_end = t.size();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == Tok::kPoint || t[i].kind == Tok::kExponent) { int_end = i; break; }
  }
  auto ints = FillInteger(t, int_end, r.int_digits, sec.grouping);
  // Decimal places: trailing zeros vanish under "#" and turn to spaces under "?".
  std::vector<std::string> fracs;
  {
    std::vector<char> ph;
    bool after_point = false;
    for (const Token& tok : t) {
      if (tok.kind == Tok::kPoint) after_point = true;
      else if (tok.kind == Tok::kExponent) break;
      else if (after_point && tok.kind == Tok::kDigit) ph.push_back(tok.ch);
    }
    fracs.resize(ph.size());
    bool trailing = true;
    for (size_t k = ph.size(); k-- > 0;) {
      char dch = r.frac_digits[k];
      if (trailing && dch == '0' && ph[k] != '0') {
        fracs[k] = ph[k] == '?' ? " " : "";
      } else {
        trailing = false;
        fracs[k] = std::string(1, dch);
      }
    }
  }
  const size_t exp_digits_at = exp_text.find_first_of("0123456789");
  std::string out;
  bool exp_seen = false, exp_digits_done = false;
  size_t frac_k = 0;
  bool after_point = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const Token& tok = t[i];
    switch (tok.kind) {
      case Tok::kDigit:
        if (exp_seen) {
          if (!exp_digits_done) { out += exp_text.substr(exp_digits_at); exp_digits_done = true; }
        } else if (after_point) {
          if (frac_k < fracs.size()) out += fracs[frac_k++];
        } else if (i < int_end) {
          out += ints[i];
        }
        break;
      case Tok::kPoint:
        // Without integer placeholders a non-zero integer part still shows.
        if (sec.int_places == 0 && !r.int_digits.empty())
          out += sec.grouping ? Group(r.int_digits) : r.int_digits;
        after_point = true;
        out += ".";
        break;
      case Tok::kExponent:
        exp_seen = true;
        out += exp_text.substr(0, exp_digits_at);
        break;
      case Tok::kPercent: out += "%"; break;
      case Tok::kGeneral: case Tok::kText: out += FormatGeneral(x); break;
      case Tok::kLiteral: out += tok.text; break;
      default: break;
    }
  }
  if (sec.exponent && !exp_digits_done) out += exp_text.substr(exp_digits_at);
  if (negative && !r.IsZero()) out.insert(0, "-");
  return out;
}

std::string RenderScientific(const Section& sec, double x, bool negative) {
  const auto& t = sec.tokens;
  Decimal d = Decompose(x);
  const int k = std::max(sec.int_places, 1);
  // The exponent: a multiple of the integer placeholders when they start with
  // "#" (engineering notation, ##0.0E+0), else what leaves k integer digits.
  auto choose = [&](int first_digit_exp) {
    if (sec.int_places > 1 && sec.int_has_hash) {
      return static_cast<int>(std::floor(static_cast<double>(first_digit_exp) / k)) * k;
    }
    return first_digit_exp - (k - 1);
  };
  Rounded r;
  int e = 0;
  if (!d.zero) {
    e = choose(d.exp10);
    Decimal m = d;
    m.exp10 = d.exp10 - e;
    r = RoundDecimal(m, sec.frac_places);
    if (static_cast<int>(r.int_digits.size()) > k) {  // 9.99 → 10.0: move the exponent
      e = choose(d.exp10 + 1);
      m.exp10 = d.exp10 - e;
      r = RoundDecimal(m, sec.frac_places);
    }
  } else {
    r = RoundDecimal(d, sec.frac_places);
  }
  int exp_places = 0;
  char exp_pad = '0';
  bool always_sign = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == Tok::kExponent) {
      always_sign = t[i].count == 1;
      for (size_t j = i + 1; j < t.size() && t[j].kind == Tok::kDigit; ++j) {
        if (exp_places == 0) exp_pad = t[j].ch;
        ++exp_places;
      }
      break;
    }
  }
  std::string digits = std::to_string(std::abs(e));
  if (static_cast<int>(digits.size()) < exp_places && exp_pad == '0') digits.insert(0, exp_places - digits.size(), '0');
  const std::string exp_text = std::string("E") + (e < 0 ? "-" : always_sign ? "+" : "") + digits;
  return LayOutDigits(sec, r, exp_text, x, negative);
}

std::string RenderFixed(const Section& sec, double x, bool negative) {
  return LayOutDigits(sec, RoundDecimal(Decompose(x), sec.frac_places), "", x, negative);
}

// A number section: percent and thousands scaling, then one of the layouts.
std::string RenderNumber(const Section& sec, double x, bool negative) {
  x = x * std::pow(100.0, sec.percents) / std::pow(1000.0, sec.scale_thousands);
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
  for (int k = 0; k < sec.subsecond_digits; ++k) scale *= 10;
  const int64_t per_day = 86400 * scale;
  const int64_t units = std::llround(serial * static_cast<double>(per_day));
  const int64_t day = units / per_day;
  const int64_t in_day = units % per_day;
  const int64_t secs = in_day / scale;
  const int64_t sub = in_day % scale;
  int hour = static_cast<int>(secs / 3600), minute = static_cast<int>(secs / 60 % 60), second = static_cast<int>(secs % 60);
  if (negative && units > 0) out += '-';

  int y = 1900, mo = 1, d = 0, wd = 0;
  if (date1904) {
    CivilFromDays(kDays1904_01_01 + day, y, mo, d);
  } else if (day == 0) {
    y = 1900; mo = 1; d = 0;  // the day before 1900-01-01, as spreadsheets show it
  } else if (day == 60) {
    y = 1900; mo = 2; d = 29;  // the 1900 leap day that spreadsheets keep for compatibility
  } else {
    CivilFromDays(kDays1899_12_30 + day + (day < 60 ? 1 : 0), y, mo, d);
  }
  // Weekdays follow the serial number, so the days before the 1900 leap day
  // keep the weekdays spreadsheets give them (serial 1 is a Sunday).
  wd = static_cast<int>((day + (date1904 ? 5 : 6)) % 7);
  bool has_elapsed_hour = false;
  for (const Token& tok : sec.tokens) {
    if (tok.kind == Tok::kElapsedHour) has_elapsed_hour = true;
  }
  const int64_t total_secs = units / scale;

  for (const Token& tok : sec.tokens) {
    switch (tok.kind) {
      case Tok::kLiteral: out += tok.text; break;
      case Tok::kYear:
        out += tok.count <= 2 ? Pad2(y % 100) : std::to_string(y);
        break;
      case Tok::kMonth:
        if (tok.count == 1) out += std::to_string(mo);
        else if (tok.count == 2) out += Pad2(mo);
        else if (tok.count == 3) out += std::string(kMonthNames[mo - 1], 3);
        else if (tok.count == 5) out += std::string(kMonthNames[mo - 1], 1);
        else out += kMonthNames[mo - 1];
        break;
      case Tok::kDay:
        if (tok.count == 1) out += std::to_string(d);
        else if (tok.count == 2) out += Pad2(d);
        else if (tok.count == 3) out += std::string(kDayNames[wd], 3);
        else out += kDayNames[wd];
        break;
      case Tok::kHour: {
        int h = hour;
        if (sec.twelve_hour) { h %= 12; if (h == 0) h = 12; }
        out += tok.count == 1 ? std::to_string(h) : Pad2(h);
        break;
      }
      case Tok::kMinute:
        out += tok.count == 1 ? std::to_string(minute) : Pad2(minute);
        break;
      case Tok::kSecond:
        out += tok.count == 1 ? std::to_string(second) : Pad2(second);
        break;
      case Tok::kElapsedHour: {
        std::string s = std::to_string(total_secs / 3600);
        if (static_cast<int>(s.size()) < tok.count) s.insert(0, tok.count - s.size(), '0');
        out += s;
        break;
      }
      case Tok::kElapsedMinute: {
        int64_t m = has_elapsed_hour ? total_secs / 60 % 60 : total_secs / 60;
        std::string s = std::to_string(m);
        if (static_cast<int>(s.size()) < tok.count) s.insert(0, tok.count - s.size(), '0');
        out += s;
        break;
      }
      case Tok::kElapsedSecond: {
        bool minutes_shown = false;
        for (const Token& o : sec.tokens)
          if (o.kind == Tok::kElapsedHour || o.kind == Tok::kElapsedMinute || o.kind == Tok::kMinute) minutes_shown = true;
        std::string s = std::to_string(minutes_shown ? total_secs % 60 : total_secs);
        if (static_cast<int>(s.size()) < tok.count) s.insert(0, tok.count - s.size(), '0');
        out += s;
        break;
      }
      case Tok::kSubSecond: {
        std::string s = std::to_string(sub);
        if (static_cast<int>(s.size()) < sec.subsecond_digits) s.insert(0, sec.subsecond_digits - s.size(), '0');
        out += "." + s.substr(0, tok.count);
        break;
      }
      case Tok::kAmPm: out += hour < 12 ? tok.text : tok.text2; break;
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
    size_t int_len = static_cast<size_t>(d.exp10) + 1;
    if (d.digits.size() <= int_len) {
      out += d.digits;
      out.append(int_len - d.digits.size(), '0');
    } else {
      out.append(d.digits, 0, int_len);
      out += '.';
      out.append(d.digits, int_len);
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
    if (sec.kind == Section::Kind::kDate) CompileDate(sec);
    else if (sec.kind == Section::Kind::kNumber) CompileNumber(sec);
  }
  return f;
}

bool NumberFormat::IsDateTime() const {
  return std::any_of(sections_.begin(), sections_.end(),
                     [](const Section& s) { return s.kind == Section::Kind::kDate; });
}

std::string NumberFormat::Format(double value, bool date1904) const {
  if (sections_.empty() || !std::isfinite(value)) return FormatGeneral(value);
  // Sections apply to positive, negative and zero values in that order (a
  // fourth one is for text); conditions in brackets replace those tests.
  const size_t count = std::min<size_t>(sections_.size(), 3);
  const Section* chosen = nullptr;
  bool shows_sign = true;
  if (count == 1) {
    chosen = &sections_[0];
  } else if (!sections_[0].has_condition && !sections_[1].has_condition) {
    if (value > 0 || (value == 0 && count == 2)) {
      chosen = &sections_[0];
    } else if (value < 0) {
      chosen = &sections_[1];
      shows_sign = false;  // the negative section writes its own sign, if any
    } else {
      chosen = &sections_[2];
    }
  } else {
    const Section& s0 = sections_[0];
    const Section& s1 = sections_[1];
    if (s0.has_condition ? s0.Matches(value) : value >= 0) {
      chosen = &s0;
    } else if (!s1.has_condition || s1.Matches(value)) {
      chosen = &s1;
    } else if (count >= 3) {
      chosen = &sections_[2];
    } else {
      return FormatGeneral(value);
    }
  }
  const bool negative = value < 0 && shows_sign;
  const double magnitude = std::fabs(value);
  switch (chosen->kind) {
    case Section::Kind::kEmpty:
      return "";
    case Section::Kind::kText:  // a text section shows numbers as General
      return FormatGeneral(value);
    case Section::Kind::kDate: {
      // Dates before the epoch do not exist; a duration is shown signed (or
      // without its sign in a negative section, which writes its own).
      std::string out;
      const bool as_duration = chosen->duration && value < 0;
      if (!RenderDate(*chosen, as_duration ? magnitude : value, date1904, as_duration && negative, out)) {
        return FormatGeneral(value);
      }
      return out;
    }
    case Section::Kind::kNumber:
      return RenderNumber(*chosen, magnitude, negative);
  }
  return FormatGeneral(value);
}

std::string FormatNumber(double value, std::string_view code, bool date1904) {
  return NumberFormat::Parse(code).Format(value, date1904);
}

}  // namespace crm::formats
