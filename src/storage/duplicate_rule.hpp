#pragma once
// The import's duplicate rule, in one place for the import itself and for
// telling in advance what it would do: a candidate is a duplicate when its
// key is stored, or is that of a candidate accepted earlier in the same
// batch. Which key is compared is the import's choice (MatchRule): by
// default the description, byte for byte, the empty one included; or the
// name, the phone or the e-mail, each compared as people read it, or the
// identifier of our own export's column, where an empty key never matches.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/customer.hpp"
#include "util/text.hpp"
#include "util/text_order.hpp"

namespace crm::storage {

// What makes two customers the same to the import.
enum class MatchRule { Description, Name, Phone, Email, Id };

// The rule a client names ("description", "name", "phone", "email"); none
// for another name.
inline std::optional<MatchRule> MatchRuleNamed(std::string_view name) {
  if (name == "description") return MatchRule::Description;
  if (name == "name") return MatchRule::Name;
  if (name == "phone") return MatchRule::Phone;
  if (name == "email") return MatchRule::Email;
  if (name == "id") return MatchRule::Id;
  return std::nullopt;
}

// ---- The key of each rule, from the field the rule reads. An empty key
// never matches (the description rule aside, which compares every text).

// Names ignore letter case (full Unicode folding) and surrounding spaces:
// " ACME " and "acme" name one company.
inline std::string NameKey(std::string_view name) { return FoldCase(Trim(name)); }

// Phones compare by their digits: "+86 (10) 1234-5678" is "8610 12345678".
inline std::string PhoneKey(std::string_view phone) {
  std::string digits;
  for (char c : phone) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

// E-mail addresses ignore letter case and surrounding spaces.
inline std::string EmailKey(std::string_view email) { return FoldCase(Trim(email)); }

// The text a rule reads from a customer.
inline std::string_view MatchedField(const models::Customer& c, MatchRule match) {
  switch (match) {
    case MatchRule::Name: return c.customerName;
    case MatchRule::Phone: return c.phone ? std::string_view(*c.phone) : std::string_view();
    case MatchRule::Email: return c.email ? std::string_view(*c.email) : std::string_view();
    // An upload's identifier column (our own export's) is held in the
    // candidate's `id` until the import gives new customers their own.
    case MatchRule::Id: return c.id;
    case MatchRule::Description: break;
  }
  return c.description;
}

// What the import would do with one candidate: save it, or skip it as a
// duplicate of a stored customer or of an earlier candidate of the batch.
struct ImportVerdict {
  bool duplicate = false;
  std::optional<size_t> earlier;  // the earlier candidate's position in the batch
  std::optional<size_t> stored;   // the stored customer's number, counting AddStored calls from 0
};

class DuplicateRule {
 public:
  explicit DuplicateRule(MatchRule match = MatchRule::Description) : match_(match) {}
  DuplicateRule(const DuplicateRule&) = delete;
  DuplicateRule& operator=(const DuplicateRule&) = delete;
  DuplicateRule(DuplicateRule&&) = default;
  DuplicateRule& operator=(DuplicateRule&&) = default;

  MatchRule Match() const { return match_; }

  // Descriptions are kept as views (they must outlive the rule); the keys
  // of the other rules are made here and kept by the rule.
  void Reserve(size_t n) { first_.reserve(n); }
  // A stored customer's text of the field the rule reads.
  void AddStored(std::string_view field) {
    if (auto key = KeyOf(field)) first_.emplace(*key, Brought{true, storedCount_});
    ++storedCount_;
  }
  void AddStored(const models::Customer& c) { AddStored(MatchedField(c, match_)); }
  // The verdict on the candidate at `position` of the batch; an accepted
  // candidate's key makes later ones duplicates.
  ImportVerdict Judge(const models::Customer& candidate, size_t position) {
    auto key = KeyOf(MatchedField(candidate, match_));
    if (!key) return {};
    auto [it, accepted] = first_.emplace(*key, Brought{false, position});
    if (accepted) return {};
    ImportVerdict verdict;
    verdict.duplicate = true;
    if (it->second.stored) {
      verdict.stored = it->second.at;
    } else {
      verdict.earlier = it->second.at;
    }
    return verdict;
  }
  // The verdicts on a whole batch of candidates, in its order.
  template <class Candidates>
  std::vector<ImportVerdict> JudgeAll(const Candidates& candidates) {
    std::vector<ImportVerdict> verdicts;
    verdicts.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) verdicts.push_back(Judge(candidates[i], i));
    return verdicts;
  }

 private:
  // The key compared for a field's text; none: it never matches.
  std::optional<std::string_view> KeyOf(std::string_view field) {
    switch (match_) {
      case MatchRule::Description: return field;
      case MatchRule::Name: return Kept(NameKey(field));
      case MatchRule::Phone: return Kept(PhoneKey(field));
      case MatchRule::Email: return Kept(EmailKey(field));
      case MatchRule::Id: return field.empty() ? std::nullopt : std::optional<std::string_view>(field);
    }
    return field;
  }
  std::optional<std::string_view> Kept(std::string key) {
    if (key.empty()) return std::nullopt;
    return keys_.emplace_back(std::move(key));
  }

  // Who brought a key first: a stored customer or a candidate, and which.
  struct Brought {
    bool stored;
    size_t at;
  };
  MatchRule match_;
  size_t storedCount_ = 0;
  std::deque<std::string> keys_;                         // the made keys the map's views point into
  std::unordered_map<std::string_view, Brought> first_;  // key -> who brought it
};

}  // namespace crm::storage
