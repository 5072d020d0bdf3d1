#pragma once
// The file store's list order: for each position i and each later position j
// in increasing order, exchange the two records when the key at i is strictly
// earlier than the key at j. With distinct keys this is a plain descending
// sort; with ties the exchanges decide where equal records end up. The
// rule is kept because stored files already list their ties so and callers
// rely on it: records created in the same instant
// keep the places people and scripts know them by, page after page. (The
// PostgreSQL store, which never had that past, orders ties by storing order.)
//
// Running the procedure costs n²/2 comparisons (seconds at 100,000 records),
// so its outcome is computed instead, from two facts about it:
//  - The records at or above any key K come out in the order the procedure
//    gives when run on those records alone: records below K never change
//    which record a pass picks nor where a record at or above K moves.
//  - Run on records at or above K, the pass over position i moves a record
//    of key K only when it stands at i, and then it moves to where the first
//    later record of a greater key stood. Seen from the records of key K in
//    their current order: each greater record met in the original order
//    sends the first of those seen so far to the back.
// So each key's records, taken in file order, are rotated by one for every
// greater record that lies after them in the file; a key's records then come
// out in that order, keys latest first.
#include <algorithm>
#include <deque>
#include <numeric>
#include <vector>

namespace crm::storage {

// The permutation the exchange procedure applies: result[k] is the index in
// `keys` of the record that ends at position k.
template <class Key>
std::vector<size_t> ExchangeOrder(const std::vector<Key>& keys) {
  const size_t n = keys.size();
  std::vector<size_t> byKey(n);
  std::iota(byKey.begin(), byKey.end(), size_t{0});
  if (n < 2) return byKey;
  // Latest key first; equal keys in file order.
  std::stable_sort(byKey.begin(), byKey.end(), [&](size_t a, size_t b) { return keys[b] < keys[a]; });
  bool distinct = true;
  for (size_t k = 1; k < n && distinct; ++k) distinct = keys[byKey[k]] < keys[byKey[k - 1]];
  if (distinct) return byKey;

  // How many records of a greater key lie at file positions below p: a
  // Fenwick tree over the positions of the keys already placed.
  std::vector<size_t> tree(n + 1, 0);
  auto place = [&](size_t p) {
    for (size_t i = p + 1; i <= n; i += i & (~i + 1)) ++tree[i];
  };
  auto greaterBefore = [&](size_t p) {
    size_t count = 0;
    for (size_t i = p; i > 0; i -= i & (~i + 1)) count += tree[i];
    return count;
  };

  std::vector<size_t> order;
  order.reserve(n);
  size_t placed = 0;
  for (size_t begin = 0; begin < n;) {
    size_t end = begin + 1;
    while (end < n && !(keys[byKey[end]] < keys[byKey[begin]])) ++end;
    if (end - begin == 1) {
      order.push_back(byKey[begin]);
    } else {
      // The key's records in file order, each greater record after one of
      // them rotating those met so far by one.
      std::deque<size_t> met;
      size_t before = greaterBefore(byKey[begin]);
      for (size_t g = begin; g < end; ++g) {
        met.push_back(byKey[g]);
        const size_t next = g + 1 < end ? greaterBefore(byKey[g + 1]) : placed;
        const size_t turns = (next - before) % met.size();
        before = next;
        for (size_t t = 0; t < turns; ++t) {
          met.push_back(met.front());
          met.pop_front();
        }
      }
      order.insert(order.end(), met.begin(), met.end());
    }
    for (size_t g = begin; g < end; ++g) place(byKey[g]);
    placed += end - begin;
    begin = end;
  }
  return order;
}

}  // namespace crm::storage
