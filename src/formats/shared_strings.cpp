#include "formats/shared_strings.hpp"

#include <algorithm>
#include <charconv>

#include "formats/sheet_reader.hpp"

namespace crm::formats {

SharedStringsReader::SharedStringsReader(const SharedStringLimits& limits, uint64_t part_size)
    : max_count_(limits.max_count), max_text_(std::min<size_t>(limits.max_text_bytes, UINT32_MAX)) {
  // The text is never longer than the part: reserving that much (within the
  // limit) spares copies as the buffer grows, and untouched pages cost nothing.
  strings_.text_.reserve(static_cast<size_t>(std::min<uint64_t>(part_size, max_text_)));
  part_size_hint_ = part_size;
}

void SharedStringsReader::StartElement(std::string_view name, const XmlAttributes& attrs) {
  if (name == "sst") {
    // The declared count is only a hint: reserving it costs address space, not memory.
    size_t declared = 0;
    if (auto v = attrs.Get("uniqueCount")) std::from_chars(v->data(), v->data() + v->size(), declared);
    strings_.ends_.reserve(std::min<uint64_t>({declared, max_count_, part_size_hint_ / 4}));
  } else if (name == "si") {
    in_item_ = true;
    current_.clear();
  } else if (name == "rPh") {
    ++in_phonetic_;  // phonetic guides are not part of the text
  } else if (name == "t" && in_item_ && in_phonetic_ == 0) {
    in_t_ = true;
  }
}

void SharedStringsReader::EndElement(std::string_view name) {
  if (name == "t") {
    in_t_ = false;
  } else if (name == "rPh") {
    --in_phonetic_;
  } else if (name == "si") {
    in_item_ = false;
    if (strings_.ends_.size() >= max_count_) {
      return Fail("more than " + std::to_string(max_count_) + " shared strings");
    }
    const std::string text = DecodeOoxmlEscapes(current_);
    if (text.size() > max_text_ - strings_.text_.size()) return Fail("shared strings text too large");
    strings_.text_.append(text);
    strings_.ends_.push_back(static_cast<uint32_t>(strings_.text_.size()));
  }
}

void SharedStringsReader::Text(std::string_view text) {
  if (!in_t_) return;
  // Escapes only shorten the text, so what is gathered is bounded by what is left.
  if (current_.size() + text.size() > max_text_ - strings_.text_.size()) {
    return Fail("shared strings text too large");
  }
  current_.append(text);
}

}  // namespace crm::formats
