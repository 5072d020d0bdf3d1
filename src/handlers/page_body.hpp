#pragma once
// A large list page's reply body, made while it is sent: the records are the
// store's (the page holds them), and only their compact text for the piece
// being sent is made at a time, so a page of any size costs its list of
// records and one piece, not its whole reply twice over.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "http/response.hpp"
#include "storage/record_page.hpp"

namespace crm::handlers {

// Pages of at least this many records are sent piece by piece; smaller ones
// are built whole. The bytes are the same either way.
inline constexpr size_t kProducedPageRecords = 512;
// A piece ends after the record that takes it past this size.
inline constexpr size_t kPagePieceBytes = 64 * 1024;

// The body `head` + the records' compact texts separated by commas + `tail`.
template <class Record>
class PageBody final : public http::BodyProducer {
 public:
  PageBody(std::string head, storage::Page<Record> page, std::string tail)
      : head_(std::move(head)), page_(std::move(page)), tail_(std::move(tail)) {
    // The length is stated before the first byte goes: one pass to measure
    // what the sending pass will make again.
    length_ = head_.size() + tail_.size();
    std::string text;
    for (const auto& stored : page_.records) {
      text.clear();
      stored->AppendReplyJson(text);
      length_ += text.size();
    }
    if (!page_.records.empty()) length_ += page_.records.size() - 1;  // the commas
  }

  uint64_t Length() const override { return length_; }

  bool Next(std::string& piece) override {
    piece.clear();
    if (!headSent_) {
      piece.append(head_);
      headSent_ = true;
    }
    auto& records = page_.records;
    while (next_ < records.size() && piece.size() < kPagePieceBytes) {
      if (next_ > 0) piece.push_back(',');
      records[next_]->AppendReplyJson(piece);
      // Each record is let go once sent: one the store replaces meanwhile
      // need not stay in memory till the reply ends.
      records[next_++].reset();
    }
    if (next_ < records.size()) return true;
    piece.append(tail_);
    return false;
  }

 private:
  std::string head_;
  storage::Page<Record> page_;
  std::string tail_;
  uint64_t length_ = 0;
  bool headSent_ = false;
  size_t next_ = 0;
};

}  // namespace crm::handlers
