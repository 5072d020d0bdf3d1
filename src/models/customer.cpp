/*
 * Checks and normalizes the values that may be set on a customer, and moves them between request
 * bodies, JSON, data files, import rows and the record. The field-by-field work is driven by the
 * table kCustomerFields. Reading a body, checking it and applying it are separate steps:
 * CustomerFromRequest and ApplyCustomerUpdate call no check themselves, so the Check function has
 * to run before them, also because it rewrites the tags in the body. Import rows take their own
 * path through CustomerFromRow and SetImportedCell, which call none of those checks.
 */
#include "models/customer.hpp"

#include <algorithm>
#include <boost/json/value.hpp>

#include "util/amount.hpp"
#include "util/date.hpp"
#include "util/error_codes.hpp"
#include "util/text.hpp"

namespace crm::models {
namespace {

constexpr auto kCustomerKeys = KeysOf(kCustomerFields);
// `first` gives the field of each column and `second` the number of columns: index 1 leads to
// `version`, index 8 to `intendedProduct`.
constexpr auto kColumns = FileColumnsOf(kCustomerFields);
static_assert(FileColumnsAreDense(kCustomerFields), "each column once, from A on");
// An import row holds texts: a field it reads is a text, an optional text
// (set when the cell is not empty) or a list (the cell split at commas).
static_assert([] {
  // SetImportedCell has a branch for these three member types alone; an imported field of another
  // type would compile there and lose its cell silently.
  for (const auto& f : kCustomerFields) {
    if (f.imported && !std::holds_alternative<std::string Customer::*>(f.member) &&
        !std::holds_alternative<OptionalText Customer::*>(f.member) &&
        !std::holds_alternative<TextList Customer::*>(f.member)) {
      return false;
    }
  }
  return true;
}());

constexpr std::string_view kBlank = " \t\r\n\f\v";

size_t CharacterCount(std::string_view text) {
  // Every byte that does not continue a UTF-8 sequence begins a character.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 for them. "客户" is six
    // bytes but counts as 2.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII text as
    // negative, hence below 0x20, and take them for control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// local@domain.tld: one @, something before it, a domain of dot-separated
// non-empty labels (at least two), no white space or control characters.
bool LooksLikeEmail(std::string_view text) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos) return false;
  // Tabs and line breaks already count as control characters, so only the space needs its own
  // search.
  if (HasControl(text) || text.find(' ') != std::string_view::npos) return false;
  const std::string_view domain = text.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
  return domain.find('.') != std::string_view::npos && domain.find("..") == std::string_view::npos;
}

bool LooksLikePhone(std::string_view text) {
  return text.find_first_not_of("0123456789 +-()#") == std::string_view::npos;
}

Error InvalidTags(const std::string& why) {
  return Error{"Invalid tags: " + why, ErrorKind::Invalid, codes::kInvalidTags};
}

// Empty texts are skipped, which lets one check serve a create's unset texts and an update's
// absent or cleared ones. Only the first failure is reported.
Status CheckContact(std::string_view email, std::string_view phone) {
  if (!email.empty() && !LooksLikeEmail(email)) {
    return Error{"Invalid e-mail address \"" + std::string(email) + "\"", ErrorKind::Invalid, codes::kInvalidEmail};
  }
  if (!phone.empty() && !LooksLikePhone(phone)) {
    return Error{"Invalid phone number \"" + std::string(phone) + "\": use digits, spaces and + - ( ) #",
                 ErrorKind::Invalid, codes::kInvalidPhone};
  }
  return {};
}

Status CheckDeal(std::string_view amount, std::string_view date) {
  if (!amount.empty() && !AmountCents(amount)) {
    return Error{"Invalid deal amount \"" + std::string(amount) + "\": use digits with at most two decimals, like 1200.50",
                 ErrorKind::Invalid, codes::kInvalidDealAmount};
  }
  if (!date.empty() && !IsCalendarDate(date)) {
    return Error{"Invalid expected close date \"" + std::string(date) + "\": use YYYY-MM-DD", ErrorKind::Invalid,
                 codes::kInvalidCloseDate};
  }
  return {};
}

// An import cell's tags: split at commas (ASCII or full-width), each
// trimmed, empty pieces and repeats dropped. The import keeps a row's texts
// as they come, so the tags' limits are not enforced here.
TextList SplitTags(std::string_view cell) {
  TextList tags;
  size_t start = 0;
  // The bound includes the size itself: after a trailing comma `start` equals it, the last piece
  // is empty and dropped, and the loop breaks.
  while (start <= cell.size()) {
    size_t comma = cell.find(',', start);
    const size_t wide = cell.find("\xEF\xBC\x8C", start);  // U+FF0C
    size_t width = 1;
    // npos is the largest size_t, so this picks the nearer separator even when one kind is
    // missing. In "a，b,c" the wide comma at byte 1 beats the ASCII one at 5; the next piece starts
    // at 1 + 3 = 4.
    if (wide < comma) {
      comma = wide;
      width = 3;
    }
    const std::string_view piece = Trim(cell.substr(start, comma == std::string_view::npos ? cell.npos : comma - start), kBlank);
    if (!piece.empty() && std::find(tags.begin(), tags.end(), piece) == tags.end()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + width;
  }
  return tags;
}

}  // namespace

// The result is built in `kept` and assigned at the very end, so a failure leaves the caller's
// tags as they were.
Status NormalizeTags(TextList& tags) {
  TextList kept;
  for (const auto& tag : tags) {
    const std::string_view trimmed = Trim(tag, kBlank);
    if (trimmed.empty()) return InvalidTags("a tag is empty");
    if (CharacterCount(trimmed) > kMaxTagLength) {
      return InvalidTags("\"" + std::string(trimmed) + "\" is longer than " + std::to_string(kMaxTagLength) +
                         " characters");
    }
    if (trimmed.find(',') != std::string_view::npos || trimmed.find("\xEF\xBC\x8C") != std::string_view::npos ||
        HasControl(trimmed)) {
      return InvalidTags("\"" + std::string(trimmed) + "\" holds a comma or a control character");
    }
    if (std::find(kept.begin(), kept.end(), trimmed) == kept.end()) kept.emplace_back(trimmed);
  }
  // Counted after repeats are dropped: 21 tags of which two are equal still pass as 20.
  if (kept.size() > kMaxTags) return InvalidTags("more than " + std::to_string(kMaxTags) + " tags");
  tags = std::move(kept);
  return {};
}

Status CheckCustomerCreate(CreateCustomerRequest& body) {
  if (Status s = CheckContact(body.email, body.phone); !s) return s;
  if (Status s = CheckDeal(body.dealAmount, body.expectedCloseDate); !s) return s;
  return NormalizeTags(body.tags);
}

Status CheckCustomerUpdate(UpdateCustomerRequest& body) {
  // Absent and null both become an empty view, which the checks let pass. The view points into
  // `body` and is used only while that lives.
  const auto text = [](const ClearableText& given) -> std::string_view {
    return given && *given ? std::string_view(**given) : std::string_view();
  };
  if (Status s = CheckContact(text(body.email), text(body.phone)); !s) return s;
  if (Status s = CheckDeal(text(body.dealAmount), text(body.expectedCloseDate)); !s) return s;
  return body.tags ? NormalizeTags(*body.tags) : Status();
}

bool operator==(const Customer& a, const Customer& b) { return FieldsEqual(a, b, kCustomerFields); }

void WriteCustomer(json::Writer& w, const Customer& c) { WriteFields(w, c, kCustomerFields); }

Status ReadCustomer(const boost::json::value& v, Customer& c) {
  return ReadFields(v, c, kCustomerFields, "Customer");
}

std::span<const std::string_view> CustomerKeys() { return kCustomerKeys; }

// `i` is a position in CustomerKeys(), which follows the same table; it is not range-checked here,
// so the caller must keep it below the number of keys.
Status SetCustomerField(Customer& c, size_t i, const json::FieldValue& v) {
  return SetFieldFromFile(c, kCustomerFields[i], v);
}

Status ReadCreateCustomerRequest(const boost::json::value& v, CreateCustomerRequest& r) {
  return ReadCreateBody(v, r, kCustomerFields, "CreateCustomerRequest");
}

Status ReadUpdateCustomerRequest(const boost::json::value& v, UpdateCustomerRequest& r) {
  return ReadUpdateBody(v, r, kCustomerFields, "UpdateCustomerRequest");
}

void SetImportedCell(Customer& c, const CustomerField& field, std::string& cell) {
  if (const auto* text = std::get_if<std::string Customer::*>(&field.member)) {
    c.*(*text) = std::move(cell);
  } else if (const auto* optional = std::get_if<OptionalText Customer::*>(&field.member)) {
    // Returning early leaves the optional untouched, so in a fresh record an empty cell means
    // absent rather than an empty text.
    if (cell.empty()) return;
    // The deal's cells as a spreadsheet renders them ("1,200.50", 2026/3/1)
    // are stored in the API's form; a cell that reads as neither leaves the
    // member unset, so that sums and dates never meet text that is no amount.
    if (*optional == &Customer::dealAmount) {
      c.dealAmount = AmountFromCell(cell);
    } else if (*optional == &Customer::expectedCloseDate) {
      c.expectedCloseDate = DateFromCell(cell);
    } else {
      c.*(*optional) = std::move(cell);
    }
  } else if (const auto* list = std::get_if<TextList Customer::*>(&field.member)) {
    c.*(*list) = SplitTags(cell);
  }
}

Customer CustomerFromRow(std::vector<std::string>& cells) {
  Customer c;
  for (size_t column = 0; column < kColumns.second; ++column) {
    // A short row ends the loop: with nine cells, columns 0 to 8 are filled and the contact
    // details, from column 10 on, stay unset. Cells beyond the last known column are ignored.
    if (column >= cells.size()) break;
    const auto* field = kColumns.first[column];
    // The owner's column 9 is passed over but still takes up its place, so the contact name is
    // read from column 10.
    if (!field->imported) continue;
    SetImportedCell(c, *field, cells[column]);
  }
  return c;
}

Customer CustomerFromRequest(CreateCustomerRequest body) {
  Customer c;
  ApplyCreate(c, std::move(body), kCustomerFields);
  return c;
}

void ApplyCustomerUpdate(Customer& c, const UpdateCustomerRequest& u) { ApplyUpdate(c, u, kCustomerFields); }

}  // namespace crm::models
