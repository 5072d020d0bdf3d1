/*
 * Defines the JSON forms of a saved view and the checks for its name and query. The query check
 * looks up, for the view's list, which sort keys, filters and columns it takes, then copies the
 * accepted members into a new JSON object; the first member that fails ends it with an error.
 * Record handling is driven by the view's field table, and the API reply walks that table itself
 * so as to embed the query as an object.
 */
#include "models/view.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <vector>

#include "json/json_reader.hpp"
#include "models/customer.hpp"
#include "models/followup.hpp"
#include "util/error_codes.hpp"
#include "util/utf8.hpp"

namespace crm::models {
namespace {

constexpr auto kViewKeys = KeysOf(kViewFields);
constexpr std::string_view kQueryKey = "query";

// The columns the customer list works out from each customer's follow-ups.
constexpr std::array<std::string_view, 2> kCustomerDerivedColumns{"nextFollowUp", "lastContact"};
// The follow-up list's own filter beside its fields: done or open.
constexpr std::string_view kDoneFilter = "done";

// What one list takes, from its field table.
struct ListShape {
  // These are views, not copies: the key texts must outlive the shape, which ShapeOfList keeps
  // until the program ends.
  std::vector<std::string_view> sortKeys;
  std::vector<std::string_view> filters;
  std::vector<std::string_view> columns;
};

// Every field can be sorted by, but only choices, owners and tags can be filtered by, and the id
// is no column. The table's order carries over and later decides the order in which filters are
// written.
template <class F, size_t N>
ListShape ShapeOf(const std::array<F, N>& fields) {
  ListShape shape;
  for (const auto& f : fields) {
    shape.sortKeys.push_back(f.key);
    if (f.form == Form::Choice || f.form == Form::Owner || f.form == Form::Tags) shape.filters.push_back(f.key);
    if (f.key != "id") shape.columns.push_back(f.key);
  }
  return shape;
}

// Both shapes are built on the first call and shared read-only afterwards; the language makes that
// first building thread-safe. Any name other than the first of kViewLists gets the follow-ups'
// shape, so the name has to be checked beforehand (KnownViewList).
const ListShape& ShapeOfList(std::string_view list) {
  static const ListShape kCustomers = [] {
    ListShape shape = ShapeOf(kCustomerFields);
    // Added to the columns alone: a view may show these two, but not sort or filter by them
    // through this step.
    shape.columns.insert(shape.columns.end(), kCustomerDerivedColumns.begin(), kCustomerDerivedColumns.end());
    return shape;
  }();
  static const ListShape kFollowUps = [] {
    ListShape shape = ShapeOf(kFollowUpFields);
    shape.filters.push_back(kDoneFilter);
    return shape;
  }();
  return list == kViewLists[0] ? kCustomers : kFollowUps;
}

bool Holds(const std::vector<std::string_view>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// For error texts: the keys a, b and c give "a, b or c", and a single key stands alone.
std::string Joined(const std::vector<std::string_view>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += i + 1 == keys.size() ? " or " : ", ";
    out += keys[i];
  }
  return out;
}

// Counts UTF-8 sequences, not bytes: "名称" is 2 here though its size() is 6. Both callers repair
// invalid bytes first.
size_t Characters(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += Utf8SequenceLength(text, i)) ++n;
  return n;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII characters are negative and would pass as below
    // 0x20 without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

Error BadQuery(const std::string& why) { return Error{"Invalid view query: " + why, ErrorKind::Invalid, codes::kInvalidViewQuery}; }

// A bounded text member (bad bytes read as U+FFFD, as every text here does).
Result<std::string> BoundedText(const boost::json::value& v, const std::string& what) {
  if (!v.is_string()) return BadQuery(what + " must be a text");
  std::string text = ReplaceInvalidUtf8(std::string_view(v.get_string().data(), v.get_string().size()));
  // Measured after the repair, so the limit applies to the text that is kept.
  if (Characters(text) > kViewTextMax) {
    return BadQuery(what + " is longer than " + std::to_string(kViewTextMax) + " characters");
  }
  return text;
}

std::string KeyText(const boost::json::string_view key) { return ReplaceInvalidUtf8(std::string_view(key.data(), key.size())); }

}  // namespace

bool operator==(const View& a, const View& b) { return FieldsEqual(a, b, kViewFields); }

void WriteView(json::Writer& w, const View& v) { WriteFields(w, v, kViewFields); }

void WriteViewReply(json::Writer& w, const View& v) {
  w.BeginObject();
  for (const auto& f : kViewFields) {
    w.Key(f.key);
    if (f.key == kQueryKey) {
      // The stored form is the writer's own; a file edited by hand into
      // something else reads as no query rather than breaking the reply.
      auto parsed = json::ParseDocument(v.query);
      w.Raw(parsed && parsed->is_object() ? v.query : "{}");
    } else {
      // The key is already written, so each member type in kViewFields needs a branch here: a type
      // without one would leave its key with no value.
      std::visit(
          [&](auto member) {
            const auto& value = v.*member;
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
              w.String(value);
            } else if constexpr (std::is_same_v<T, Timestamp>) {
              w.String(FormatRFC3339(value));
            } else if constexpr (std::is_same_v<T, bool>) {
              w.Bool(value);
            }
          },
          f.member);
    }
  }
  w.EndObject();
}

std::span<const std::string_view> ViewKeys() { return kViewKeys; }

// The index i is a position in kViewFields, the table ViewKeys is made from, and must be within
// it.
Status SetViewField(View& v, size_t i, const json::FieldValue& value) {
  return SetFieldFromFile(v, kViewFields[i], value);
}

void ApplyViewChange(View& v, const ViewChange& change) { ApplyUpdate(v, change, kViewFields); }

bool KnownViewList(std::string_view list) {
  return std::find(kViewLists.begin(), kViewLists.end(), list) != kViewLists.end();
}

Result<std::string> CheckViewName(std::string_view name) {
  std::string text = ReplaceInvalidUtf8(name);
  const size_t first = text.find_first_not_of(' ');
  // "  Big deals " has its first other character at 2 and its last at 10, so 10 - 2 + 1 = 9 bytes
  // are kept. Only spaces are dropped: a leading tab stays and fails the control character check
  // below.
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
  if (text.empty()) return Error{"A view needs a name", ErrorKind::Invalid, codes::kInvalidViewName};
  if (Characters(text) > kViewNameMax || HasControl(text)) {
    return Error{"Invalid view name: at most " + std::to_string(kViewNameMax) + " characters, no control characters",
                 ErrorKind::Invalid, codes::kInvalidViewName};
  }
  return text;
}

Result<std::string> CheckViewQuery(const boost::json::value& query, std::string_view list) {
  const ListShape& shape = ShapeOfList(list);
  if (query.is_null()) return std::string("{}");
  if (!query.is_object()) return BadQuery("the query must be an object");
  static const std::vector<std::string_view> kMembers{"q", "filters", "sort", "order", "columns", "pageSize"};
  const auto& members = query.get_object();
  // Names are checked before any value, so an unknown member fails even when it is null.
  for (const auto& m : members) {
    if (!Holds(kMembers, std::string_view(m.key().data(), m.key().size()))) {
      return Error{"Unknown view query key \"" + KeyText(m.key()) + "\": use " + Joined(kMembers), ErrorKind::Invalid,
                   codes::kUnknownViewKey};
    }
  }
  // Members are written in the order of the steps below, whatever order they came in, and a null
  // one counts as absent. An error return simply drops the unfinished text.
  json::Writer w;
  w.BeginObject();
  if (const auto* q = members.if_contains("q"); q && !q->is_null()) {
    auto text = BoundedText(*q, "q");
    if (!text) return text.error();
    if (!text->empty()) w.Key("q").String(*text);
  }
  if (const auto* filters = members.if_contains("filters"); filters && !filters->is_null()) {
    if (!filters->is_object()) return BadQuery("filters must be an object");
    // The writing loop below looks up known filters only and would pass over an unknown one
    // silently, so all names are checked here first.
    for (const auto& f : filters->get_object()) {
      const std::string_view key(f.key().data(), f.key().size());
      if (!Holds(shape.filters, key)) {
        return Error{"Cannot filter the " + std::string(list) + " list by \"" + KeyText(f.key()) + "\": use " +
                         Joined(shape.filters),
                     ErrorKind::Invalid, codes::kUnknownViewFilter};
      }
    }
    bool any = false;
    // In the list's order of filters, so that equal queries are equal texts.
    for (std::string_view key : shape.filters) {
      const auto* value = filters->get_object().if_contains(key);
      if (value == nullptr || value->is_null()) continue;
      auto text = BoundedText(*value, "the filter " + std::string(key));
      if (!text) return text.error();
      if (text->empty()) continue;
      // The value is the text "true" or "false"; a JSON boolean has already failed in BoundedText,
      // and an empty text was skipped as no filter.
      if (key == kDoneFilter && *text != "true" && *text != "false") {
        return BadQuery("the filter done must be true or false");
      }
      // Opened only once there is a filter to keep: {"owner":""} leaves no filters member at all.
      if (!any) w.Key("filters").BeginObject();
      any = true;
      w.Key(key).String(*text);
    }
    if (any) w.EndObject();
  }
  if (const auto* sort = members.if_contains("sort"); sort && !sort->is_null()) {
    if (!sort->is_string()) return BadQuery("sort must be a text");
    const std::string key = ReplaceInvalidUtf8(std::string_view(sort->get_string().data(), sort->get_string().size()));
    if (!Holds(shape.sortKeys, key)) {
      return Error{"Unknown sort key \"" + key + "\"", ErrorKind::Invalid, codes::kInvalidSortKey};
    }
    w.Key("sort").String(key);
  }
  if (const auto* order = members.if_contains("order"); order && !order->is_null()) {
    if (!order->is_string()) return BadQuery("order must be a text");
    const std::string text = ReplaceInvalidUtf8(std::string_view(order->get_string().data(), order->get_string().size()));
    // Unlike q, an empty text is not left out here: it is neither word and fails. An order may
    // come without a sort.
    if (text != "asc" && text != "desc") {
      return Error{"Invalid order \"" + text + "\": use asc or desc", ErrorKind::Invalid, codes::kInvalidOrder};
    }
    w.Key("order").String(text);
  }
  if (const auto* columns = members.if_contains("columns"); columns && !columns->is_null()) {
    if (!columns->is_array()) return BadQuery("columns must be an array of texts");
    // Columns keep the order they were sent in, since it is part of the view, and an empty array
    // is stored as one. The views in seen point into the query, which outlives them.
    std::vector<std::string_view> seen;
    w.Key("columns").BeginArray();
    for (const auto& c : columns->get_array()) {
      if (!c.is_string()) return BadQuery("columns must be an array of texts");
      const std::string_view key(c.get_string().data(), c.get_string().size());
      if (!Holds(shape.columns, key)) {
        return Error{"The " + std::string(list) + " list has no column \"" + ReplaceInvalidUtf8(key) + "\"",
                     ErrorKind::Invalid, codes::kUnknownViewColumn};
      }
      if (Holds(seen, key)) return BadQuery("the column " + std::string(key) + " is named twice");
      seen.push_back(key);
      w.String(key);
    }
    w.EndArray();
  }
  if (const auto* size = members.if_contains("pageSize"); size && !size->is_null()) {
    const auto* whole = size->if_int64();
    const auto* unsignedWhole = size->if_uint64();
    // Zero stands for whatever cannot be a page size, so the range check below refuses it: 50
    // passes, while 50.0 is a double and becomes 0, as does a text. The unsigned value is compared
    // before the cast, so a huge one cannot wrap to a negative number.
    const int64_t n = whole ? *whole : unsignedWhole && *unsignedWhole <= kViewPageSizeMax ? static_cast<int64_t>(*unsignedWhole) : 0;
    if (n < 1 || n > kViewPageSizeMax) {
      return BadQuery("pageSize must be a whole number from 1 to " + std::to_string(kViewPageSizeMax));
    }
    w.Key("pageSize").Int(n);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace crm::models
