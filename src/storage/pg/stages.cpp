// The stage list in PostgreSQL: one row of crm_settings, written by the
// first save; every server on the database reads the same list.
#include "storage/pg/pg_stores.hpp"
#include "storage/pg/pool.hpp"

namespace crm::storage::pg {
namespace {

// The key of the row that both loading and saving use; with a different value, a list saved
// earlier would no longer be found.
constexpr char kStagesName[] = "pipelineStages";

class PostgresStageStorage final : public StageStorage {
 public:
  explicit PostgresStageStorage(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Keeps three outcomes apart: an error when the query or the parsing fails, nullopt when no row
  // has been saved yet, and otherwise the parsed list.
  Result<std::optional<std::vector<models::Stage>>> LoadStages() override {
    return pool_->With([&](Connection& conn) -> Result<std::optional<std::vector<models::Stage>>> {
      Param p = Param::Text(kStagesName);
      auto rows = conn.Execute("settings_get", "SELECT doc FROM crm_settings WHERE name = $1", std::span(&p, 1));
      if (!rows) return rows.error();
      if (rows->Count() == 0) return std::optional<std::vector<models::Stage>>();
      auto stages = StagesFromJson(rows->Value(0, 0), "crm_settings " + std::string(kStagesName));
      if (!stages) return stages.error();
      return std::optional(std::move(*stages));
    });
  }

  // Replaces the whole list in one statement, inserting the row the first time and overwriting doc
  // afterwards. Nothing is merged or compared with the stored list, so of two servers saving at
  // once, the later write wins entirely.
  Status SaveStages(const std::vector<models::Stage>& stages) override {
    return pool_->With([&](Connection& conn) -> Status {
      std::vector<Param> params{Param::Text(kStagesName), Param::Text(StagesJson(stages))};
      auto r = conn.Execute("settings_put",
                            "INSERT INTO crm_settings (name, doc) VALUES ($1, $2) "
                            "ON CONFLICT (name) DO UPDATE SET doc = EXCLUDED.doc",
                            params);
      if (!r) return r.error();
      return {};
    });
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<StageStorage> NewPostgresStageStorage(std::shared_ptr<Pool> pool) {
  return std::make_shared<PostgresStageStorage>(std::move(pool));
}

}  // namespace crm::storage::pg
