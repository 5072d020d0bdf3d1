#include "storage/choices.hpp"

#include <algorithm>

#include "util/text_order.hpp"

namespace crm::storage {

void ChoiceCount::Add(std::string_view value, size_t times) {
  if (value.empty() || times == 0) return;
  auto it = counts_.find(std::string(value));
  if (it == counts_.end()) {
    counts_.emplace(value, times);
  } else {
    it->second += times;
  }
}

std::vector<std::string> ChoiceCount::Ranked(size_t limit) const {
  struct Ranked {
    const std::string* value;
    size_t count;
    std::string key;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(counts_.size());
  for (const auto& [value, count] : counts_) ranked.push_back({&value, count, CollationKey(value)});
  // Texts that collate equal (they differ in letter case only) are still
  // distinct choices: their bytes decide, so the order never depends on the hash.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.key != b.key) return a.key < b.key;
    return *a.value < *b.value;
  });
  std::vector<std::string> out;
  out.reserve(std::min(limit, ranked.size()));
  for (size_t i = 0; i < ranked.size() && i < limit; ++i) out.push_back(*ranked[i].value);
  return out;
}

}  // namespace crm::storage
