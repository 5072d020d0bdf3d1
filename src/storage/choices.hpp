#pragma once
// The values a text field already holds, offered as choices so that one
// team's spelling of a status is reused rather than typed anew: the most
// used first, equal counts in the order the lists sort text. Empty values
// are no choice.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace crm::storage {

// The ranked values of each asked-for field, in the order the fields were asked for.
using ChoiceLists = std::vector<std::vector<std::string>>;

class ChoiceCount {
 public:
  // Counts the value `times` times (a store that counts by itself adds each value once with its count).
  void Add(std::string_view value, size_t times = 1);
  // At most `limit` values, most used first.
  std::vector<std::string> Ranked(size_t limit) const;

 private:
  std::unordered_map<std::string, size_t> counts_;
};

// The record member a field table's entry names when it is a text, else nullptr.
template <class Record, class Member>
std::string Record::*TextMemberOf(const Member& member) {
  const auto* text = std::get_if<std::string Record::*>(&member);
  return text != nullptr ? *text : nullptr;
}

// Reads the text of one field of a record: a text member, or an optional
// text (unset reads as the empty text, which is no choice and which the
// lists' exact matches take for "unset"), or a list of texts, whose values
// are its elements. A field that is none of these has no text: IsText() is
// false and it reads as empty.
template <class Record>
class FieldText {
 public:
  template <class Member>
  explicit FieldText(const Member& member) {
    if (const auto* text = std::get_if<std::string Record::*>(&member)) text_ = *text;
    if (const auto* optional = std::get_if<std::optional<std::string> Record::*>(&member)) optional_ = *optional;
    if (const auto* list = std::get_if<std::vector<std::string> Record::*>(&member)) list_ = *list;
  }
  bool IsText() const { return text_ != nullptr || optional_ != nullptr || list_ != nullptr; }
  // The single text of a text or optional text (a list reads as empty).
  std::string_view Of(const Record& r) const {
    if (text_ != nullptr) return r.*text_;
    if (optional_ != nullptr && r.*optional_) return *(r.*optional_);
    return {};
  }
  // Whether the record holds exactly this value: as its text, or as one of
  // its list's elements (the empty value: the list is empty).
  bool Holds(const Record& r, std::string_view value) const {
    if (list_ == nullptr) return IsText() && Of(r) == value;
    const auto& list = r.*list_;
    if (value.empty()) return list.empty();
    return std::find(list.begin(), list.end(), value) != list.end();
  }
  // Calls `visit` with each value the record holds: its text, or each element.
  template <class Visit>
  void Each(const Record& r, Visit&& visit) const {
    if (list_ == nullptr) {
      visit(Of(r));
      return;
    }
    for (const auto& item : r.*list_) visit(std::string_view(item));
  }

 private:
  std::string Record::*text_ = nullptr;
  std::optional<std::string> Record::*optional_ = nullptr;
  std::vector<std::string> Record::*list_ = nullptr;
};

// The choices of some text fields of a record type, counted over records
// handed in one at a time (a store without kept state goes through all of
// them). `table` is the record's field table, `fields` positions in it; a
// field that is no text (or optional text) has no choices.
template <class Record, class Table>
class FieldChoiceCount {
 public:
  FieldChoiceCount(const Table& table, std::span<const size_t> fields) : counts_(fields.size()) {
    for (size_t field : fields) members_.emplace_back(table[field].member);
  }
  void Add(const Record& r) {
    for (size_t i = 0; i < members_.size(); ++i) {
      members_[i].Each(r, [&](std::string_view value) { counts_[i].Add(value); });
    }
  }
  ChoiceLists Ranked(size_t limit) const {
    ChoiceLists lists;
    for (const auto& count : counts_) lists.push_back(count.Ranked(limit));
    return lists;
  }

 private:
  std::vector<FieldText<Record>> members_;
  std::vector<ChoiceCount> counts_;
};

}  // namespace crm::storage
