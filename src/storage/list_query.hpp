#pragma once
// Which records of a list a caller wants, in which order: a search (every
// word must occur, without regard to letter case, in one of the record's
// texts), a time range on the list's own time key, exact values of some
// text fields, and a sort by one field.
// Without any of these a list is the whole list in its usual order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/record_page.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace crm::storage {

// An exact match: the text field at this position of the record's field
// table holds exactly this text. An optional text that is unset reads as the
// empty text, so the empty value finds the records without it (an owner is
// never the empty text).
struct FieldEquals {
  size_t field = 0;
  std::string value;
};

struct ListQuery {
  PageRequest page;
  std::vector<std::string> words;   // case-folded, none empty (SearchWords)
  std::optional<size_t> sortField;  // position in the record's field table
  bool descending = false;
  std::optional<Timestamp> from;  // the list's time key at or after this
  std::optional<Timestamp> to;    // and before this
  std::optional<bool> done;       // only the records done (true) or not done (false)
  std::vector<FieldEquals> equals;  // all of them hold
  // Only the records whose identifier is one of these (byte for byte); none:
  // no such condition.
  std::vector<std::string> ids;

  // The whole list in its usual order, one page of it.
  static ListQuery ForPage(int64_t page, int64_t pageSize) {
    ListQuery q;
    q.page = {page, pageSize};
    return q;
  }

  bool Plain() const {
    return words.empty() && !sortField && !from && !to && !done && equals.empty() && ids.empty();
  }
  // The same text for the same selection and order (the page aside).
  std::string SelectionKey() const;
};

// The words of a search text: split at white space, case-folded.
std::vector<std::string> SearchWords(std::string_view q);

// The most a search text may hold. Every word is one more pattern each row is
// matched against, so a search's cost grows with its words; a person types a
// few, never hundreds. Bytes are counted as received (before case folding).
inline constexpr size_t kMaxSearchWords = 32;
inline constexpr size_t kMaxSearchBytes = 1000;
// Fails (Invalid, codes::kSearchTooLong) when `q` is longer than
// kMaxSearchBytes or holds more than kMaxSearchWords words.
Status CheckSearchText(std::string_view q);

// Derived texts of a stored record: the sort key of each field, comparable
// byte by byte.
inline constexpr size_t SortKeySlot(size_t field) { return field; }

// Sort keys of non-text values: the instant, and false before true.
std::string InstantSortKey(const Timestamp& t);
std::string FlagSortKey(bool b);
// An optional text: unset first; then texts that read as times (a completion
// time is one) as instants, before other texts in text order.
std::string OptionalTextSortKey(const std::optional<std::string>& value);
// A list of texts: element by element in text order, a list before the
// longer lists it begins (the empty list first), as the database orders its
// arrays.
std::string TextListSortKey(const std::vector<std::string>& list);

}  // namespace crm::storage
