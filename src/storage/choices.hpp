#pragma once
// The values a text field already holds, offered as choices so that one
// team's spelling of a status is reused rather than typed anew: the most
// used first, equal counts in the order the lists sort text. Empty values
// are no choice.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace crm::storage {

// The ranked values of each asked-for field, in the order the fields were asked for.
using ChoiceLists = std::vector<std::vector<std::string>>;

class ChoiceCount {
 public:
  void Add(std::string_view value);
  // At most `limit` values, most used first.
  std::vector<std::string> Ranked(size_t limit) const;

 private:
  std::unordered_map<std::string, size_t> counts_;
};

}  // namespace crm::storage
