#pragma once
// The folded search texts of one state of a store, end to end, so that a
// word is looked for in long passes over a few buffers rather than record by
// record. The texts are kept in runs of consecutive records; a state made
// from an earlier one takes over every run whose records are unchanged, so a
// save folds only the runs it touched and the first search after it costs
// no more than any other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace crm::storage {

// `Entry` is a shared pointer to an immutable stored record: the same
// pointer always stands for the same text, which is what lets runs be shared.
// `fold(const Entry&)` makes one record's search text.
template <class Entry>
class SearchIndex {
 public:
  SearchIndex() = default;

  // The index of these entries; runs of `previous` whose records stand in
  // the same sequence here are shared instead of folded again.
  template <class Fold>
  SearchIndex(const std::vector<Entry>& entries, const SearchIndex* previous, Fold fold) {
    std::unordered_map<const void*, const std::shared_ptr<const Run>*> earlier;
    if (previous != nullptr) {
      earlier.reserve(previous->runs_.size());
      for (const auto& run : previous->runs_) earlier.emplace(run->records.front(), &run);
    }
    size_t begin = 0;
    while (begin < entries.size()) {
      size_t end = begin + 1;
      while (end < entries.size() && end - begin < kLongestRun && !EndsRun(entries[end - 1].get())) ++end;
      const auto it = earlier.find(entries[begin].get());
      if (it == earlier.end()) {
        runs_.push_back(FoldRun(entries, begin, end, fold, nullptr));
      } else if (Same(**it->second, entries, begin, end)) {
        runs_.push_back(*it->second);
      } else {
        runs_.push_back(FoldRun(entries, begin, end, fold, it->second->get()));
      }
      begin = end;
    }
  }

  // Which records (by position) contain every word (already folded): the
  // first word is looked for across each run, each hit checked for the
  // others in its own record's text, then the search goes on after that record.
  std::vector<char> Matches(const std::vector<std::string>& words, size_t size) const {
    std::vector<char> keep(size, 0);
    size_t base = 0;
    for (const auto& run : runs_) {
      const std::string_view all(run->text);
      size_t from = 0;
      size_t record = 0;
      while (from < all.size()) {
        const size_t hit = all.find(words.front(), from);
        if (hit == std::string_view::npos) break;
        // Offsets only grow, and so do hits: the record moves forward only.
        while (run->offsets[record + 1] <= hit) ++record;
        const size_t start = run->offsets[record];
        const size_t end = run->offsets[record + 1];
        if (hit + words.front().size() <= end) {
          const std::string_view text = all.substr(start, end - start);
          keep[base + record] = std::all_of(words.begin() + 1, words.end(), [&](const std::string& w) {
            return text.find(w) != std::string_view::npos;
          });
          from = end;
        } else {
          from = hit + 1;  // a hit across two records' texts counts for neither
        }
      }
      base += run->records.size();
    }
    return keep;
  }

  size_t RunCount() const { return runs_.size(); }

 private:
  // Runs end where a record's address says so, about one in kMeanRun, so
  // that removing or inserting a record moves no boundary but its own run's;
  // kLongestRun bounds a run whatever the addresses.
  static constexpr uint64_t kMeanRun = 512;
  static constexpr size_t kLongestRun = 4096;

  struct Run {
    std::vector<const void*> records;  // whose texts these are, in order
    std::string text;
    std::vector<size_t> offsets;  // record i's text is [offsets[i], offsets[i + 1])
  };

  static bool EndsRun(const void* record) {
    // splitmix64's finaliser: every address bit reaches the low ones.
    uint64_t x = reinterpret_cast<uintptr_t>(record);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x % kMeanRun == 0;
  }

  static bool Same(const Run& run, const std::vector<Entry>& entries, size_t begin, size_t end) {
    if (run.records.size() != end - begin) return false;
    for (size_t i = begin; i < end; ++i) {
      if (run.records[i - begin] != entries[i].get()) return false;
    }
    return true;
  }

  // The run of entries [begin, end). With `earlier` (a run that began with
  // the same record), the texts of the records both runs begin and end with
  // are copied from it, so an append or a change folds only the new records.
  template <class FoldOne>
  static std::shared_ptr<const Run> FoldRun(const std::vector<Entry>& entries, size_t begin, size_t end,
                                            FoldOne& fold, const Run* earlier) {
    const size_t size = end - begin;
    size_t head = 0;  // records at the start shared with `earlier`
    size_t tail = 0;  // and at the end, after those
    if (earlier != nullptr) {
      const size_t most = std::min(size, earlier->records.size());
      while (head < most && earlier->records[head] == entries[begin + head].get()) ++head;
      while (tail < most - head &&
             earlier->records[earlier->records.size() - 1 - tail] == entries[end - 1 - tail].get()) {
        ++tail;
      }
    }
    std::string middle;
    std::vector<size_t> middleEnds;
    middleEnds.reserve(size - head - tail);
    for (size_t i = begin + head; i < end - tail; ++i) {
      middle += fold(entries[i]);
      middleEnds.push_back(middle.size());
    }
    const size_t headBytes = head > 0 ? earlier->offsets[head] : 0;
    const size_t tailFrom = tail > 0 ? earlier->offsets[earlier->records.size() - tail] : 0;
    const size_t tailBytes = tail > 0 ? earlier->text.size() - tailFrom : 0;

    auto run = std::make_shared<Run>();
    run->records.reserve(size);
    for (size_t i = begin; i < end; ++i) run->records.push_back(entries[i].get());
    run->text.reserve(headBytes + middle.size() + tailBytes);
    run->offsets.reserve(size + 1);
    if (head > 0) {
      run->text.append(earlier->text, 0, headBytes);
      run->offsets.assign(earlier->offsets.begin(), earlier->offsets.begin() + static_cast<std::ptrdiff_t>(head));
    }
    run->offsets.push_back(headBytes);
    run->text += middle;
    for (size_t e : middleEnds) run->offsets.push_back(headBytes + e);
    if (tail > 0) {
      // The shared end's offsets move by the difference in what precedes it.
      const size_t from = earlier->records.size() - tail;
      for (size_t j = from + 1; j <= earlier->records.size(); ++j) {
        run->offsets.push_back(earlier->offsets[j] - tailFrom + run->text.size());
      }
      run->text.append(earlier->text, tailFrom, tailBytes);
    }
    return run;
  }

  std::vector<std::shared_ptr<const Run>> runs_;
};

}  // namespace crm::storage
