/*
 * Serves the stage list and the board built from it. CurrentStages is the common source: the saved
 * list, or one made from the statuses in use. GetPipeline checks the request first, then takes the
 * stages, the tallies by status and, when asked, the sample cards, and lines them up by column
 * index, with one extra column at the end for statuses that are no stage. That index must mean the
 * same in the counts, the samples and the loop that writes them.
 */
#include "handlers/pipeline_handler.hpp"

#include <unordered_map>

#include "handlers/json_reply.hpp"
#include "http/url.hpp"
#include "json/json_reader.hpp"
#include "util/amount.hpp"

namespace crm::handlers {
namespace {

// Asks CustomerChoices for the status field alone, by its position among the customer fields.
constexpr size_t kStatusField = models::FieldPosition(models::kCustomerFields, models::kStatusKey);
// The most cards a column shows at once; more are a list's page away.
constexpr int64_t kMaxCards = 50;

// GetStages and PutStages both reply through here, so the two answers keep one shape.
void WriteStageList(json::Writer& w, bool configured, const std::vector<models::Stage>& stages) {
  w.BeginObject();
  w.Key("configured").Bool(configured);
  w.Key("stages").BeginArray();
  for (const auto& s : stages) {
    w.BeginObject();
    models::WriteStageMembers(w, s);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// `cards=N`, 0 to kMaxCards; absent or empty: none.
Result<size_t> ReadCards(std::string_view rawQuery) {
  auto text = http::FirstQueryValue(rawQuery, "cards");
  if (!text || text->empty()) return size_t{0};
  int64_t n = 0;
  // Three characters at most keep `n` below 1000, so it cannot overflow. "007" reads as 7, while
  // "051" reads as 51 and is refused as above kMaxCards.
  bool digits = text->size() <= 3;
  for (char c : *text) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) n = n * 10 + (c - '0');
  }
  if (!digits || n > kMaxCards) {
    return Error{"Invalid cards \"" + *text + "\": use a number from 0 to " + std::to_string(kMaxCards),
                 ErrorKind::Invalid, codes::kInvalidCards};
  }
  return static_cast<size_t>(n);
}

// The running count and sum of one column, also used for the board's total. Money stays in cents
// until it is written.
struct Column {
  int64_t count = 0;
  CentsSum cents = 0;
};

void WriteCards(json::Writer& w, const std::vector<storage::StoredCustomer>& cards) {
  w.Key("cards").BeginArray();
  std::string record;
  for (const auto& stored : cards) {
    record.clear();
    stored->AppendReplyJson(record);
    w.Raw(record);
  }
  w.EndArray();
}

}  // namespace

Result<PipelineHandler::StageList> PipelineHandler::CurrentStages() const {
  auto saved = stages_->LoadStages();
  if (!saved) return saved.error();
  // Two layers: the result says whether the store could be read, the optional inside it whether a
  // list was ever saved. `configured` comes from the second.
  if (*saved) return StageList{true, std::move(**saved)};
  // Never set: the statuses the team already uses, so that a first look at
  // the board shows every customer in a column of its own status.
  const size_t field = kStatusField;
  auto choices = storage_->CustomerChoices(std::span(&field, 1), models::kMaxStages);
  if (!choices) return choices.error();
  StageList list;
  // One field was asked for, so front() is its list. Statuses that are not in it end in the
  // board's `other`.
  for (auto& name : choices->front()) list.stages.push_back({std::move(name)});
  return list;
}

void PipelineHandler::GetStages(http::Request&, http::Response& res) const {
  auto list = CurrentStages();
  if (!list) return http::WriteError(res, StoreFailed(list.error()));
  json::Writer w;
  WriteStageList(w, list->configured, list->stages);
  http::WriteJson(res, 200, w.Output());
}

// Nothing is saved unless the body both reads and passes CheckStages. The reply is written from
// the list just saved, without loading it again.
void PipelineHandler::PutStages(http::Request& req, http::Response& res) const {
  auto body = json::ParseFirstValue(req.body);
  if (!body) return http::WriteError(res, kInvalidBody);
  std::vector<models::Stage> stages;
  if (Status s = models::ReadStages(*body, stages); !s) return http::WriteError(res, s.error());
  if (Status s = models::CheckStages(stages); !s) return http::WriteError(res, s.error());
  if (Status s = stages_->SaveStages(stages); !s) return http::WriteError(res, StoreFailed(s.error()));
  json::Writer w;
  WriteStageList(w, true, stages);
  http::WriteJson(res, 200, w.Output());
}

void PipelineHandler::GetPipeline(http::Request& req, http::Response& res) const {
  auto query = customers_->ReadQuery(req);
  if (!query) return http::WriteError(res, query.error());
  auto cards = ReadCards(req.rawQuery);
  if (!cards) return http::WriteError(res, cards.error());
  auto list = CurrentStages();
  if (!list) return http::WriteError(res, StoreFailed(list.error()));
  auto tallies = storage_->TallyByStatus(*query);
  if (!tallies) return http::WriteError(res, StoreFailed(tallies.error()));

  // The keys are views of the names in `list->stages`, so that vector must stay as it is while the
  // map is used. For equal names try_emplace keeps the first position.
  std::unordered_map<std::string_view, size_t> at;
  for (size_t i = 0; i < list->stages.size(); ++i) at.try_emplace(list->stages[i].name, i);
  // One column per stage, then the other statuses together (the empty one among them).
  std::vector<Column> columns(list->stages.size() + 1);
  std::vector<std::string> others;
  for (const auto& t : *tallies) {
    auto it = at.find(t.status);
    if (it == at.end()) others.push_back(t.status);
    // With the stages "New" and "Won", a tally for "Won" goes to column 1 and one for "Lost" to
    // column 2, the extra one.
    Column& c = columns[it == at.end() ? list->stages.size() : it->second];
    c.count += t.count;
    c.cents += t.cents;
  }
  std::vector<std::vector<storage::StoredCustomer>> samples;
  if (*cards > 0) {
    std::vector<std::string> names;
    for (const auto& s : list->stages) names.push_back(s.name);
    // `samples` is read by column index below, so it has to hold one list per stage, in stage
    // order, and then one for `others`. With cards=0 it stays empty and the "cards" key is left
    // out.
    auto first = storage_->FirstByStatus(*query, names, others, *cards);
    if (!first) return http::WriteError(res, StoreFailed(first.error()));
    samples = std::move(*first);
  }

  json::Writer w;
  w.BeginObject();
  w.Key("configured").Bool(list->configured);
  w.Key("columns").BeginArray();
  Column total;
  // Runs one step past the stages: the last step closes the array and writes the extra column as
  // the object "other", which has no stage members.
  for (size_t i = 0; i <= list->stages.size(); ++i) {
    const bool other = i == list->stages.size();
    if (other) {
      w.EndArray();
      w.Key("other");
    }
    w.BeginObject();
    if (!other) models::WriteStageMembers(w, list->stages[i]);
    w.Key("count").Int(columns[i].count);
    w.Key("sum").String(FormatCents(columns[i].cents));
    if (!samples.empty()) WriteCards(w, samples[i]);
    w.EndObject();
    total.count += columns[i].count;
    // The total adds up the cents, not the formatted texts, and includes the `other` column.
    total.cents += columns[i].cents;
  }
  w.Key("total").BeginObject();
  w.Key("count").Int(total.count);
  w.Key("sum").String(FormatCents(total.cents));
  w.EndObject();
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

}  // namespace crm::handlers
