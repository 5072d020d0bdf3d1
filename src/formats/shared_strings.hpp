#pragma once
// The workbook's shared string table (the sharedStrings part): every text
// that cells refer to by index, read once when the workbook opens.
//
// The strings lie end to end in one buffer with one 4-byte end offset each,
// so a table of millions of short or empty strings costs little more than its
// text, and the count and the text are both limited.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/xml_stream.hpp"

namespace crm::formats {

struct SharedStringLimits {
  size_t maxCount = 1u << 20;
  size_t maxTextBytes = 64u << 20;
};

class SharedStrings {
 public:
  size_t Size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  friend class SharedStringsReader;
  std::string text_;
  std::vector<uint32_t> ends_;
};

class SharedStringsReader : public XmlHandler {
 public:
  // `part_size`: the part's inflated size, which its text cannot exceed.
  SharedStringsReader(const SharedStringLimits& limits, uint64_t partSize);

  void StartElement(std::string_view name, const XmlAttributes& attrs) override;
  void EndElement(std::string_view name) override;
  void Text(std::string_view text) override;

  SharedStrings Take() { return std::move(strings_); }

 private:
  const size_t maxCount_;
  const size_t maxText_;  // within what 4-byte offsets reach
  uint64_t partSizeHint_ = 0;
  SharedStrings strings_;
  bool inItem_ = false, inT_ = false;
  int inPhonetic_ = 0;
  std::string current_;
};

}  // namespace crm::formats
