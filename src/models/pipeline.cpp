/*
 * Reads, checks and writes a list of stages as JSON. ReadStages settles only the shape of the
 * body; the rules on names and marks belong to CheckStages, which also trims the names in place,
 * so the list to keep is the one it has passed. Both report failures through one helper, under the
 * same error code.
 */
#include "models/pipeline.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>

#include "json/json_reader.hpp"
#include "util/error_codes.hpp"
#include "util/text.hpp"

namespace crm::models {
namespace {

Error Invalid(const std::string& why) {
  return Error{"Invalid stages: " + why, ErrorKind::Invalid, codes::kInvalidStages};
}

size_t CharacterCount(std::string_view text) {
  // Counts the bytes that do not continue a UTF-8 character (10xxxxxx), so "客户" is 2 characters
  // though it takes 6 bytes.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

Status ReadStages(const boost::json::value& v, std::vector<Stage>& out) {
  // After an error this holds the stages read before the bad one, so use it only on success.
  out.clear();
  const auto* object = v.if_object();
  const boost::json::value* list = object != nullptr ? object->if_contains("stages") : nullptr;
  if (list == nullptr || !list->is_array()) return Invalid("send {\"stages\":[{\"name\":...}, ...]}");
  constexpr std::array<std::string_view, 3> kKeys{"name", "won", "lost"};
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) return Invalid("each stage is an object with a name");
    Stage stage;
    // Stays false when the name is missing or not a string, which tells those cases from an empty
    // text; CheckStages refuses that one.
    bool named = false;
    Status read = json::BindMembers(item.get_object(), kKeys, [&](size_t i, const boost::json::value& m) -> Status {
      if (i == 0) {
        named = m.is_string();
        return json::ReadText(m, kKeys[i], stage.name);
      }
      return json::ReadBool(m, kKeys[i], i == 1 ? stage.won : stage.lost);
    });
    if (!read) return Invalid(read.error().message);
    if (!named) return Invalid("each stage is an object with a name");
    out.push_back(std::move(stage));
  }
  return {};
}

Status CheckStages(std::vector<Stage>& stages) {
  if (stages.size() > kMaxStages) return Invalid("more than " + std::to_string(kMaxStages) + " stages");
  size_t won = 0, lost = 0;
  for (size_t i = 0; i < stages.size(); ++i) {
    Stage& s = stages[i];
    // Trimmed before the other checks, so "A " and "A" count as the same name and a name of blanks
    // counts as empty.
    s.name = std::string(Trim(s.name, " \t\r\n\f\v"));
    if (s.name.empty()) return Invalid("a stage's name is empty");
    if (CharacterCount(s.name) > kMaxStageNameLength) {
      return Invalid("\"" + s.name + "\" is longer than " + std::to_string(kMaxStageNameLength) + " characters");
    }
    if (std::any_of(s.name.begin(), s.name.end(), [](char c) {
          // Where char is signed, a UTF-8 byte such as 0xE5 is negative and would pass for a
          // control character without the cast.
          const auto u = static_cast<unsigned char>(c);
          return u < 0x20 || u == 0x7F;
        })) {
      return Invalid("\"" + s.name + "\" holds a control character");
    }
    for (size_t j = 0; j < i; ++j) {
      if (stages[j].name == s.name) return Invalid("\"" + s.name + "\" is named twice");
    }
    if (s.won && s.lost) return Invalid("\"" + s.name + "\" is marked both won and lost");
    won += s.won ? 1 : 0;
    lost += s.lost ? 1 : 0;
  }
  // No won or lost stage at all is accepted, and so is an empty list.
  if (won > 1) return Invalid("more than one stage is marked won");
  if (lost > 1) return Invalid("more than one stage is marked lost");
  return {};
}

void WriteStageMembers(json::Writer& w, const Stage& stage) {
  w.Key("name").String(stage.name);
  w.Key("won").Bool(stage.won);
  w.Key("lost").Bool(stage.lost);
}

void WriteStages(json::Writer& w, const std::vector<Stage>& stages) {
  w.BeginObject();
  w.Key("stages").BeginArray();
  for (const auto& s : stages) {
    w.BeginObject();
    WriteStageMembers(w, s);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace crm::models
