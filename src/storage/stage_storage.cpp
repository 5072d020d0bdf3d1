/*
 * Turns the stage list into its stored text and back. Reading can fail twice, when the text is
 * parsed and when the stages are read from it, and both errors start with the caller's name for
 * the document.
 */
#include "storage/stage_storage.hpp"

#include <boost/json/value.hpp>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace crm::storage {

std::string StagesJson(const std::vector<models::Stage>& stages) {
  json::Writer w;
  models::WriteStages(w, stages);
  return w.Take() + "\n";
}

Result<std::vector<models::Stage>> StagesFromJson(std::string_view text, std::string_view where) {
  auto doc = json::ParseDocument(text);
  if (!doc) return Error{std::string(where) + ": " + doc.error().message};
  std::vector<models::Stage> stages;
  if (Status s = models::ReadStages(*doc, stages); !s) return Error{std::string(where) + ": " + s.error().message};
  return stages;
}

}  // namespace crm::storage
