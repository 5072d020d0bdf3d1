// The customer store's import outline and default verdicts, the same for
// every backend (customer_storage.hpp).
#include "storage/customer_storage.hpp"

#include "util/ids.hpp"

namespace crm::storage {

using models::Customer;

ImportOutcome CustomerStorage::ImportCustomers(std::vector<Customer> candidates, MatchRule match) {
  for (auto& c : candidates) {
    if (c.createdAt.IsZero()) c.createdAt = Timestamp::Now();
    if (c.id.empty()) c.id = GenerateRecordId();
  }
  const BatchImport batch = ImportAtOnce(candidates, match);
  if (batch.saved) return {batch.counts};
  if (!batch.judged) return {{}, ImportFailure::CheckingDuplicate};

  // The single save failed and saved nothing: go row by row, each row its
  // own save, so that the rows before a failing one stay saved, exactly as
  // separate creates would.
  ImportOutcome outcome;
  for (const auto& candidate : candidates) {
    auto verdict = JudgeImport({candidate}, match);
    if (!verdict) {
      outcome.failure = ImportFailure::CheckingDuplicate;
      return outcome;
    }
    if (verdict->front().duplicate) {
      ++outcome.counts.duplicates;
      continue;
    }
    if (!Create(candidate)) {
      outcome.failure = ImportFailure::Saving;
      return outcome;
    }
    ++outcome.counts.imported;
  }
  return outcome;
}

Result<std::vector<ImportVerdict>> CustomerStorage::JudgeImport(const std::vector<Customer>& candidates,
                                                                MatchRule match) {
  std::vector<std::string> stored;
  Status listed = Each(ListQuery{}, [&](const Customer& c) -> Status {
    stored.emplace_back(MatchedField(c, match));
    return {};
  });
  if (!listed) return listed.error();
  DuplicateRule rule(match);
  rule.Reserve(stored.size() + candidates.size());
  for (const auto& d : stored) rule.AddStored(d);
  return rule.JudgeAll(candidates);
}

}  // namespace crm::storage
