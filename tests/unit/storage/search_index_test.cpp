// The search index of a store state: which records hold every word, across
// the runs it keeps its texts in, and how little a state made from an
// earlier one folds again.
#include "storage/files/search_index.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace crm::storage {
namespace {

using Entry = std::shared_ptr<const std::string>;  // the record is its own folded text

// Counts how often an index folds a record. The counter sits behind a pointer, so the const call
// operator can raise it and copies of the functor share one count.
struct CountingFold {
  size_t* calls;
  std::string operator()(const Entry& e) const {
    ++*calls;
    // The line break ends a record's text, so a word without a break cannot match half in one
    // record and half in the next.
    return *e + '\n';
  }
};

// The yardstick for the index: one flag per record, in record order, set when the text holds each
// word somewhere. An empty word list keeps every record.
std::vector<char> Naive(const std::vector<Entry>& entries, const std::vector<std::string>& words) {
  std::vector<char> keep;
  for (const auto& e : entries) {
    bool all = true;
    for (const auto& w : words) all = all && e->find(w) != std::string::npos;
    keep.push_back(all ? 1 : 0);
  }
  return keep;
}

std::vector<Entry> MakeEntries(size_t n, std::mt19937& random) {
  static const char* const kParts[] = {"acme", "crm", "北京", "科技", "ab", "ba", "x"};
  std::vector<Entry> entries;
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    const size_t parts = 1 + random() % 3;
    // Parts are joined without a space, so words also arise by accident: "ba" twice gives "baba",
    // which holds "ab" as well.
    for (size_t p = 0; p < parts; ++p) text += kParts[random() % std::size(kParts)];
    entries.push_back(std::make_shared<const std::string>(text));
  }
  return entries;
}

TEST(SearchIndex, FindsWhatARecordByRecordSearchFinds) {
  std::mt19937 random(7);
  // Enough records for many runs, so that hits meet run ends too.
  const auto entries = MakeEntries(20000, random);
  size_t calls = 0;
  const SearchIndex<Entry> index(entries, nullptr, CountingFold{&calls});
  // Without several runs the comparison below would not reach hits near a run's end, so the test
  // stops here if the index has too few.
  ASSERT_GT(index.RunCount(), 4u);
  const std::vector<std::vector<std::string>> queries = {
      {"acme"}, {"北京"}, {"acme", "科技"}, {"ab"}, {"ba", "x"}, {"crm", "crm"}, {"nothing"},
      // Only across two records' texts (a text ends in a line break).
      {"x\nacme"},
  };
  for (const auto& words : queries) {
    EXPECT_EQ(index.Matches(words, entries.size()), Naive(entries, words)) << words.front();
  }
}

TEST(SearchIndex, AStateFromAnEarlierOneFoldsOnlyTheRunsThatChanged) {
  std::mt19937 random(11);
  auto entries = MakeEntries(20000, random);
  size_t first = 0;
  const SearchIndex<Entry> before(entries, nullptr, CountingFold{&first});
  EXPECT_EQ(first, entries.size());

  struct Change {
    const char* name;
    void (*apply)(std::vector<Entry>&);
  } changes[] = {
      {"append", [](std::vector<Entry>& e) { e.push_back(std::make_shared<const std::string>("newcomer")); }},
      {"replace", [](std::vector<Entry>& e) { e[9000] = std::make_shared<const std::string>("changed acme"); }},
      {"erase", [](std::vector<Entry>& e) { e.erase(e.begin() + 12345); }},
      {"insert", [](std::vector<Entry>& e) { e.insert(e.begin() + 5, std::make_shared<const std::string>("early")); }},
  };
  for (const auto& change : changes) {
    // Copies the pointers, not the texts: unchanged records are the same objects in both states,
    // and only the changed one is a new object.
    auto after = entries;
    change.apply(after);
    size_t calls = 0;
    const SearchIndex<Entry> index(after, &before, CountingFold{&calls});
    // One changed record touches at most the two runs around it.
    EXPECT_LE(calls, 2 * 4096u) << change.name;
    // The tighter of the two bounds: a quarter of about 20,000 records is 5,000, where the line
    // above allows 8,192.
    EXPECT_LT(calls, after.size() / 4) << change.name;
    // Three of the words exist after one change only, so for the other changes they must find
    // nothing; "acme" checks the records carried over.
    for (const auto& words : std::vector<std::vector<std::string>>{{"acme"}, {"newcomer"}, {"early"}, {"changed"}}) {
      EXPECT_EQ(index.Matches(words, after.size()), Naive(after, words)) << change.name << ' ' << words.front();
    }
  }
}

TEST(SearchIndex, AnAppendFoldsOnlyTheNewRecord) {
  std::mt19937 random(5);
  auto entries = MakeEntries(3000, random);
  size_t calls = 0;
  auto index = std::make_unique<const SearchIndex<Entry>>(entries, nullptr, CountingFold{&calls});
  for (int k = 0; k < 50; ++k) {
    entries.push_back(std::make_shared<const std::string>("added" + std::to_string(k)));
    // Reset for each step, so the count covers this one construction and not the folds of the
    // states before it.
    calls = 0;
    auto next = std::make_unique<const SearchIndex<Entry>>(entries, index.get(), CountingFold{&calls});
    ASSERT_EQ(calls, 1u) << k;
    // The assignment destroys the index that next was made from, so next must own or share
    // whatever it took over. The searches after the loop would read freed texts otherwise.
    index = std::move(next);
  }
  for (const auto& words : std::vector<std::vector<std::string>>{{"added4"}, {"added49"}, {"acme"}, {"ab", "x"}}) {
    EXPECT_EQ(index->Matches(words, entries.size()), Naive(entries, words)) << words.front();
  }
}

// Each state made from the one before, as saves make them: texts copied from
// the start and end of earlier runs must stay where their records are.
TEST(SearchIndex, ChainedChangesFindWhatARecordByRecordSearchFinds) {
  std::mt19937 random(13);
  auto entries = MakeEntries(5000, random);
  size_t calls = 0;
  auto index = std::make_unique<const SearchIndex<Entry>>(entries, nullptr, CountingFold{&calls});
  const std::vector<std::vector<std::string>> queries = {{"acme"}, {"北京"}, {"ab", "x"}, {"new"}, {"x\nacme"}};
  for (int step = 0; step < 200; ++step) {
    // 200 steps erase at most 200 of the 5,000 records, so the size stays far from zero and the
    // remainder is defined.
    const size_t at = random() % entries.size();
    auto fresh = std::make_shared<const std::string>(std::string(random() % 2 ? "new" : "") + "x" +
                                                     std::string(random() % 40, 'q'));
    switch (random() % 4) {
      case 0: entries[at] = fresh; break;
      case 1: entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at)); break;
      case 2: entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), fresh); break;
      default: entries.push_back(fresh); break;
    }
    calls = 0;
    auto next = std::make_unique<const SearchIndex<Entry>>(entries, index.get(), CountingFold{&calls});
    EXPECT_LE(calls, 2 * 4096u) << step;
    index = std::move(next);
    for (const auto& words : queries) {
      // Searched after each step, not only at the end, so a text that slipped out of place is
      // reported with the step that moved it.
      ASSERT_EQ(index->Matches(words, entries.size()), Naive(entries, words)) << step << ' ' << words.front();
    }
  }
}

TEST(SearchIndex, EmptyStatesAndEmptyTexts) {
  size_t calls = 0;
  const SearchIndex<Entry> empty({}, nullptr, CountingFold{&calls});
  EXPECT_TRUE(empty.Matches({"a"}, 0).empty());
  const std::vector<Entry> blanks = {std::make_shared<const std::string>(""), std::make_shared<const std::string>("a")};
  // Built on an index without records, so nothing can be taken over. The blank text still folds to
  // a lone line break, and the hit for "a" must land on the second record, not the first.
  const SearchIndex<Entry> index(blanks, &empty, CountingFold{&calls});
  EXPECT_EQ(index.Matches({"a"}, 2), (std::vector<char>{0, 1}));
}

}  // namespace
}  // namespace crm::storage
