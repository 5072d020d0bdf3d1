#pragma once
// The import's duplicate rule, in one place for the import itself and for
// telling in advance what it would do: a candidate is a duplicate when its
// description is stored, or is that of a candidate accepted earlier in the
// same batch. Descriptions compare byte for byte, the empty one included.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace crm::storage {

// What the import would do with one candidate: save it, or skip it as a
// duplicate of a stored customer or of an earlier candidate of the batch.
struct ImportVerdict {
  bool duplicate = false;
  std::optional<size_t> earlier;  // the earlier candidate's position in the batch
};

class DuplicateRule {
 public:
  // Texts are kept as views: they must outlive the rule.
  void Reserve(size_t n) { first_.reserve(n); }
  void AddStored(std::string_view description) { first_.emplace(description, kStored); }
  // The verdict on the candidate at `position` of the batch; an accepted
  // candidate's description makes later ones duplicates.
  ImportVerdict Judge(std::string_view description, size_t position) {
    auto [it, accepted] = first_.emplace(description, position);
    if (accepted) return {};
    ImportVerdict verdict;
    verdict.duplicate = true;
    if (it->second != kStored) verdict.earlier = it->second;
    return verdict;
  }
  // The verdicts on a whole batch of candidates (records with a
  // description), in its order.
  template <class Candidates>
  std::vector<ImportVerdict> JudgeAll(const Candidates& candidates) {
    std::vector<ImportVerdict> verdicts;
    verdicts.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) verdicts.push_back(Judge(candidates[i].description, i));
    return verdicts;
  }

 private:
  static constexpr size_t kStored = SIZE_MAX;
  std::unordered_map<std::string_view, size_t> first_;  // description -> who brought it
};

}  // namespace crm::storage
