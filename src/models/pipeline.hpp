#pragma once
// The pipeline's stages: the statuses a customer moves through, in order,
// with the stage that means the deal was won and the one that means it was
// lost. A customer is in the stage its statusProgress names exactly.
#include <boost/json/fwd.hpp>
#include <string>
#include <vector>

#include "json/json_writer.hpp"
#include "util/result.hpp"

namespace crm::models {

struct Stage {
  std::string name;
  bool won = false;
  bool lost = false;
  friend bool operator==(const Stage&, const Stage&) = default;
};

// Limits of a stage list: how many stages, and the characters of a name.
inline constexpr size_t kMaxStages = 30;
inline constexpr size_t kMaxStageNameLength = 60;

// Reads `{"stages":[{"name","won","lost"}, ...]}` (won and lost may be left
// out: false), a request body and the stored form alike. Fails on any other
// shape, without saying which rule a stage breaks.
Status ReadStages(const boost::json::value& v, std::vector<Stage>& out);
// The checks of a stage list (invalidStages): at most kMaxStages stages,
// each name non-empty after trimming (names are stored trimmed), at most
// kMaxStageNameLength characters and free of control characters, no two
// alike, at most one stage marked won and one marked lost, none both.
Status CheckStages(std::vector<Stage>& stages);
// The list as `{"stages":[...]}`, every member written.
void WriteStages(json::Writer& w, const std::vector<Stage>& stages);
// One stage's members ("name", "won", "lost") inside an object being written.
void WriteStageMembers(json::Writer& w, const Stage& stage);

}  // namespace crm::models
