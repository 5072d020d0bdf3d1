#pragma once
// What a search looks in, the same for every store: a record's texts (its
// identifier aside, unset optional texts left out, each element of a list on
// its own), case-folded, one per line.
#include <array>
#include <string>
#include <variant>

#include "models/field_table.hpp"
#include "util/text_order.hpp"

namespace crm::storage {

template <class Record, class F, size_t N>
std::string SearchText(const Record& r, const std::array<F, N>& fields) {
  std::string text;
  for (const auto& f : fields) {
    if (f.key == "id") continue;
    if (const auto* member = std::get_if<std::string Record::*>(&f.member)) {
      text += FoldCase(r.*(*member));
      text += '\n';
    } else if (const auto* optional = std::get_if<models::OptionalText Record::*>(&f.member)) {
      if (const auto& value = r.*(*optional)) {
        text += FoldCase(*value);
        text += '\n';
      }
    } else if (const auto* list = std::get_if<models::TextList Record::*>(&f.member)) {
      for (const auto& item : r.*(*list)) {
        text += FoldCase(item);
        text += '\n';
      }
    }
  }
  return text;
}

}  // namespace crm::storage
