#include "formats/shared_strings.hpp"

#include <algorithm>
#include <charconv>

#include "formats/sheet_reader.hpp"

namespace crm::formats {

SharedStringsReader::SharedStringsReader(const SharedStringLimits& limits, uint64_t partSize)
    : maxCount_(limits.maxCount), maxText_(std::min<size_t>(limits.maxTextBytes, UINT32_MAX)) {
  // The text is never longer than the part: reserving that much (within the
  // limit) spares copies as the buffer grows, and untouched pages cost nothing.
  strings_.text_.reserve(static_cast<size_t>(std::min<uint64_t>(partSize, maxText_)));
  partSizeHint_ = partSize;
}

void SharedStringsReader::StartElement(std::string_view name, const XmlAttributes& attrs) {
  if (name == "sst") {
    // The declared count is only a hint: reserving it costs address space, not memory.
    size_t declared = 0;
    if (auto v = attrs.Get("uniqueCount")) std::from_chars(v->data(), v->data() + v->size(), declared);
    strings_.ends_.reserve(std::min<uint64_t>({declared, maxCount_, partSizeHint_ / 4}));
  } else if (name == "si") {
    inItem_ = true;
    current_.clear();
  } else if (name == "rPh") {
    ++inPhonetic_;  // phonetic guides are not part of the text
  } else if (name == "t" && inItem_ && inPhonetic_ == 0) {
    inT_ = true;
  }
}

void SharedStringsReader::EndElement(std::string_view name) {
  if (name == "t") {
    inT_ = false;
  } else if (name == "rPh") {
    --inPhonetic_;
  } else if (name == "si") {
    inItem_ = false;
    if (strings_.ends_.size() >= maxCount_) {
      return Fail("more than " + std::to_string(maxCount_) + " shared strings");
    }
    const std::string text = DecodeOoxmlEscapes(current_);
    if (text.size() > maxText_ - strings_.text_.size()) return Fail("shared strings text too large");
    strings_.text_.append(text);
    strings_.ends_.push_back(static_cast<uint32_t>(strings_.text_.size()));
  }
}

void SharedStringsReader::Text(std::string_view text) {
  if (!inT_) return;
  // Escapes only shorten the text, so what is gathered is bounded by what is left.
  if (current_.size() + text.size() > maxText_ - strings_.text_.size()) {
    return Fail("shared strings text too large");
  }
  current_.append(text);
}

}  // namespace crm::formats
