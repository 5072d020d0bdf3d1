#pragma once
// The list order of both stores: for each position i and each later position j
// in increasing order, exchange the two records when the key at i is strictly
// earlier than the key at j. With distinct keys this is a plain descending
// sort; with ties the exchanges decide where equal records end up, so ties are
// resolved by running the procedure itself (on indices, to keep it cheap).
#include <algorithm>
#include <numeric>
#include <vector>

namespace crm::storage {

// The permutation the exchange procedure applies: result[k] is the index in
// `keys` of the record that ends at position k.
template <class Key>
std::vector<size_t> ExchangeOrder(const std::vector<Key>& keys) {
  const size_t n = keys.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (n < 2) return order;

  std::vector<size_t> byKey = order;
  std::sort(byKey.begin(), byKey.end(), [&](size_t a, size_t b) { return keys[b] < keys[a]; });
  bool distinct = true;
  for (size_t k = 1; k < n && distinct; ++k) distinct = keys[byKey[k - 1]] != keys[byKey[k]];
  if (distinct) return byKey;

  for (size_t i = 0; i + 1 < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (keys[order[i]] < keys[order[j]]) std::swap(order[i], order[j]);
    }
  }
  return order;
}

}  // namespace crm::storage
