#pragma once
// Where the pipeline's stage list is kept (models/pipeline.hpp): one small
// document, absent until an administrator first saves a list. Both backends
// keep the same encoding, StagesJson.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/pipeline.hpp"
#include "util/result.hpp"

namespace crm::storage {

class StageStorage {
 public:
  virtual ~StageStorage() = default;
  // The list as last saved; nullopt when none ever was.
  virtual Result<std::optional<std::vector<models::Stage>>> LoadStages() = 0;
  virtual Status SaveStages(const std::vector<models::Stage>& stages) = 0;
};

// The stored form: `{"stages":[...]}` and a newline.
std::string StagesJson(const std::vector<models::Stage>& stages);
// The list back from its stored form; `where` names the document in errors.
Result<std::vector<models::Stage>> StagesFromJson(std::string_view text, std::string_view where);

}  // namespace crm::storage
