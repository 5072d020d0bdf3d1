#include "storage/list_query.hpp"

#include "util/error_codes.hpp"
#include "util/text_order.hpp"

namespace crm::storage {

std::string ListQuery::SelectionKey() const {
  std::string key;
  for (const auto& w : words) key += w + '\n';
  key += '|' + (sortField ? std::to_string(*sortField) : std::string("-")) + (descending ? 'd' : 'a');
  key += '|' + (from ? FormatRFC3339(*from) : std::string("-"));
  key += '|' + (to ? FormatRFC3339(*to) : std::string("-"));
  key += '|' + (done ? std::string(*done ? "done" : "open") : std::string("-"));
  // Values are any text: each carries its length, so no text can pass for another.
  for (const auto& e : equals) key += '|' + std::to_string(e.field) + '=' + std::to_string(e.value.size()) + ':' + e.value;
  for (const auto& id : ids) key += "|id" + std::to_string(id.size()) + ':' + id;
  return key;
}

std::vector<std::string> SearchWords(std::string_view q) {
  std::vector<std::string> words;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < q.size()) {
    while (i < q.size() && space(q[i])) ++i;
    size_t j = i;
    while (j < q.size() && !space(q[j])) ++j;
    if (j > i) words.push_back(FoldCase(q.substr(i, j - i)));
    i = j;
  }
  return words;
}

Status CheckSearchText(std::string_view q) {
  const auto tooLong = [] {
    return Error{"The search is too long: at most " + std::to_string(kMaxSearchWords) + " words and " +
                     std::to_string(kMaxSearchBytes) + " bytes",
                 ErrorKind::Invalid, codes::kSearchTooLong};
  };
  if (q.size() > kMaxSearchBytes) return tooLong();
  // Counted without splitting, so that the refusal costs no more than the text's length.
  size_t words = 0;
  bool inWord = false;
  for (char c : q) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  if (words > kMaxSearchWords) return tooLong();
  return {};
}

std::string InstantSortKey(const Timestamp& t) {
  // Big-endian with the sign bit flipped, so that byte order is time order.
  const uint64_t seconds = static_cast<uint64_t>(t.unixSeconds) ^ (uint64_t{1} << 63);
  const uint32_t nanos = static_cast<uint32_t>(t.nanos);
  std::string key(12, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) key[8 + i] = static_cast<char>(nanos >> (24 - 8 * i));
  return key;
}

std::string FlagSortKey(bool b) { return std::string(1, b ? '\1' : '\0'); }

std::string TextListSortKey(const std::vector<std::string>& list) {
  // Collation keys hold no zero byte: the zero after each ends it, before
  // any byte of a longer key.
  std::string key;
  for (const auto& item : list) {
    key += CollationKey(item);
    key += '\0';
  }
  return key;
}

std::string OptionalTextSortKey(const std::optional<std::string>& value) {
  if (!value) return std::string();
  if (auto t = ParseRFC3339(*value)) return '\1' + InstantSortKey(*t);
  return '\2' + CollationKey(*value);
}

}  // namespace crm::storage
