#pragma once
// HTTP header fields in arrival order. Names match without regard to letter
// case; Get() gives the first occurrence.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace crm::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  std::optional<std::string_view> Get(std::string_view name) const {
    for (const auto& f : fields_) {
      if (EqualsIgnoreCase(f.first, name)) return std::string_view(f.second);
    }
    return std::nullopt;
  }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Replaces every earlier value of the field.
  void Set(std::string_view name, std::string_view value) {
    Remove(name);
    fields_.emplace_back(std::string(name), std::string(value));
  }
  void Add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
  }
  void Remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
  }
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return EqualsIgnoreAsciiCase(a, b); }

}  // namespace crm::http
