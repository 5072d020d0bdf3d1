/*
 * Decides what becomes of each import row without saving anything. Rows are judged in order
 * against the stored customers and the rows before them, and the outcome goes into the row's plan,
 * the tally and the batch together. Only new and updated rows add to the batch, and each row
 * raises exactly one counter, so the four counters add up to the number of rows.
 */
#include "storage/import_plan.hpp"

#include <unordered_map>

#include "util/ids.hpp"

namespace crm::storage {
namespace {

using models::Customer;
using models::kCustomerFields;

// The field table holds member pointers of differing types; visiting one compares the values in
// the field's own type.
bool SameValue(const Customer& a, const Customer& b, const models::CustomerField& f) {
  return std::visit([&](auto member) { return a.*member == b.*member; }, f.member);
}

void CopyValue(Customer& to, const Customer& from, const models::CustomerField& f) {
  std::visit([&](auto member) { to.*member = from.*member; }, f.member);
}

}  // namespace

std::optional<ImportMode> ImportModeNamed(std::string_view name) {
  if (name == "skip") return ImportMode::Skip;
  if (name == "update") return ImportMode::Update;
  return std::nullopt;
}

std::string_view ImportModeName(ImportMode mode) { return mode == ImportMode::Update ? "update" : "skip"; }

std::string_view MatchRuleName(MatchRule match) {
  switch (match) {
    case MatchRule::Name: return "name";
    case MatchRule::Phone: return "phone";
    case MatchRule::Email: return "email";
    case MatchRule::Id: return "id";
    case MatchRule::Description: break;
  }
  return "description";
}

ImportPlan PlanImport(std::span<const Customer* const> stored, const std::vector<ImportRow>& rows, MatchRule match,
                      ImportMode mode) {
  DuplicateRule rule(match);
  rule.Reserve(stored.size() + rows.size());
  // Verdicts name a stored customer by its position in `stored`, so they must be added in that
  // order.
  for (const Customer* c : stored) rule.AddStored(*c);

  ImportPlan plan;
  // Plans start out as New, which is why the create branch below sets no fate.
  plan.rows.resize(rows.size());
  // A stored customer is updated by its first row only: later rows with its
  // key repeat that row.
  std::unordered_map<size_t, size_t> claimedBy;
  for (size_t i = 0; i < rows.size(); ++i) {
    RowPlan& row = plan.rows[i];
    const ImportVerdict verdict = rule.Judge(rows[i].customer, i);
    if (!verdict.duplicate) {
      Customer created = rows[i].customer;
      // Replaces an identifier that came with the upload, which thus serves matching only.
      created.id = GenerateRecordId();
      created.createdAt = Timestamp::Now();
      plan.batch.creates.push_back(std::move(created));
      ++plan.tally.imported;
      continue;
    }
    // A repeated row ends here in either mode; past this point the verdict must name a stored
    // customer.
    if (verdict.earlier) {
      row.fate = RowFate::Duplicate;
      row.earlier = verdict.earlier;
      ++plan.tally.duplicates;
      continue;
    }
    const Customer& found = *stored[*verdict.stored];
    row.storedId = found.id;
    if (mode == ImportMode::Skip) {
      row.fate = RowFate::Duplicate;
      ++plan.tally.duplicates;
      continue;
    }
    // emplace keeps the first claim: if rows 2 and 5 both match stored customer 7, row 5 finds the
    // claim of row 2 and becomes its duplicate, even when row 2 changed nothing.
    auto [claim, first] = claimedBy.emplace(*verdict.stored, i);
    if (!first) {
      row.fate = RowFate::Duplicate;
      row.earlier = claim->second;
      ++plan.tally.duplicates;
      continue;
    }
    // Only given fields are compared, so an empty cell never clears a stored value.
    for (size_t f : rows[i].given) {
      if (!SameValue(found, rows[i].customer, kCustomerFields[f])) row.changed.push_back(f);
    }
    if (row.changed.empty()) {
      row.fate = RowFate::Same;
      ++plan.tally.unchanged;
      continue;
    }
    row.fate = RowFate::Update;
    ++plan.tally.updated;
    // The field list is copied into the change, which sets those fields alone and leaves the
    // customer's others as they are.
    plan.batch.changes.push_back({found.id, {}, [&from = rows[i].customer, fields = row.changed](Customer& c) {
                                    for (size_t f : fields) CopyValue(c, from, kCustomerFields[f]);
                                  }});
  }
  return plan;
}

}  // namespace crm::storage
