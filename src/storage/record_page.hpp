#pragma once
// What the record stores hand back: records together with their stored JSON
// encoding, so that replies reuse it instead of encoding the record again,
// and pages of a list cut by the store itself, so that a store never has to
// hand over a whole list to serve one page.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json/json_writer.hpp"
#include "json/record_array_reader.hpp"

namespace crm::storage {

// Texts derived from one stored record (its sort keys),
// each made once, on first use, by whichever thread needs it first, and kept
// for as long as the record is stored unchanged.
class DerivedTexts {
 public:
  // One per field of the largest field table (json_file_store.hpp checks it).
  static constexpr size_t kSlots = 24;
  DerivedTexts() = default;
  DerivedTexts(const DerivedTexts&) = delete;
  DerivedTexts& operator=(const DerivedTexts&) = delete;
  ~DerivedTexts() {
    for (auto& slot : slots_) delete slot.load(std::memory_order_acquire);
  }

  template <class Make>
  const std::string& Get(size_t slot, Make make) const {
    const std::string* text = slots_[slot].load(std::memory_order_acquire);
    if (text != nullptr) return *text;
    auto* made = new std::string(make());
    const std::string* expected = nullptr;
    if (slots_[slot].compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread made it first
    return *expected;
  }

 private:
  mutable std::array<std::atomic<const std::string*>, kSlots> slots_{};
};

// One record with its encoding as an indented element of the data file (the
// compact form of replies is that text without its layout whitespace).
template <class Record>
struct StoredRecord {
  Record record;
  std::string fileJson;
  DerivedTexts derived;

  void AppendReplyJson(std::string& out) const { json::AppendCompact(fileJson, out); }
  std::string ReplyJson() const {
    std::string out;
    AppendReplyJson(out);
    return out;
  }
};

template <class Record>
using Stored = std::shared_ptr<const StoredRecord<Record>>;

// The record with its data-file encoding, written by `write(json::Writer&,
// const Record&)`: the element as it stands inside the indented array,
// written as the only element of one and cut out, so the layout is the
// writer's own.
template <class Record, class Write>
std::shared_ptr<StoredRecord<Record>> EncodeStored(Record record, Write write) {
  auto entry = std::make_shared<StoredRecord<Record>>();
  json::Writer indented("  ");
  indented.BeginArray();
  write(indented, record);
  indented.EndArray();
  std::string& text = indented.Output();
  entry->fileJson = text.substr(2, text.size() - 4);
  entry->record = std::move(record);
  return entry;
}

// Which page of a list: both values at least 1, without upper bound.
struct PageRequest {
  int64_t page = 1;
  int64_t pageSize = 10;
};

struct PageSlice {
  size_t begin = 0;  // first position of the page in the whole list
  size_t end = 0;    // one past the last
  int64_t totalPages = 0;
};

// Where the page lies in a list of `total` records; never overflows.
PageSlice CutPage(size_t total, const PageRequest& request);

// One page of a list in list order, and the size of the whole list.
template <class Record>
struct Page {
  std::vector<Stored<Record>> records;
  size_t total = 0;
  int64_t totalPages = 0;
};

}  // namespace crm::storage
