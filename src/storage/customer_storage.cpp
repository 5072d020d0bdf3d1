// The customer store's import outline and default verdicts, the same for
// every backend (customer_storage.hpp).
#include "storage/customer_storage.hpp"

#include <mutex>
#include <unordered_map>

#include "storage/record_traits.hpp"
#include "util/ids.hpp"

namespace crm::storage {

using models::Customer;

// Tries one save for all rows first and falls back to single rows. Identifiers and creation times
// are filled in before either, so both ways work on the same finished records.
ImportOutcome CustomerStorage::ImportCustomers(std::vector<Customer> candidates, MatchRule match) {
  for (auto& c : candidates) {
    if (c.createdAt.IsZero()) c.createdAt = Timestamp::Now();
    if (c.id.empty()) c.id = GenerateRecordId();
  }
  const BatchImport batch = ImportAtOnce(candidates, match);
  if (batch.saved) return {batch.counts};
  // Without verdicts there is nothing to fall back on: the failure lies in checking for
  // duplicates, and no row is counted.
  if (!batch.judged) return {{}, ImportFailure::CheckingDuplicate};

  // The single save failed and saved nothing: go row by row, each row its
  // own save, so that the rows before a failing one stay saved, exactly as
  // separate creates would.
  ImportOutcome outcome;
  for (const auto& candidate : candidates) {
    // Each row is judged on its own after the earlier ones were created, so a row that repeats an
    // earlier one is found among the stored customers.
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
      // The counts so far go back with the failure, since the rows created before this one stay
      // saved.
      outcome.failure = ImportFailure::Saving;
      return outcome;
    }
    ++outcome.counts.imported;
  }
  return outcome;
}

// Collects the matched field of each stored customer and lets DuplicateRule judge the candidates
// against them. Every call walks the whole store, so the row-by-row import, which calls it once
// per row, costs one walk per row when this default is used.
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

Result<ImportPlan> CustomerStorage::PlanImportNow(const std::vector<ImportRow>& rows, MatchRule match,
                                                  ImportMode mode) {
  std::vector<Customer> stored;
  Status listed = Each(ListQuery{}, [&](const Customer& c) -> Status {
    stored.push_back(c);
    return {};
  });
  if (!listed) return listed.error();
  std::vector<const Customer*> order;
  order.reserve(stored.size());
  // The pointers are taken only once `stored` is complete, because growing the vector would move
  // the records and leave them dangling.
  for (const auto& c : stored) order.push_back(&c);
  return PlanImport(order, rows, match, mode);
}

Result<ImportPlan> CustomerStorage::ImportPlanned(const std::vector<ImportRow>& rows, MatchRule match, ImportMode mode,
                                                  const std::function<HistoryEntry(const ImportTally&)>& note) {
  // The plan is made from one read and saved in a later step: imports of
  // this process take turns, so that two never both create one key.
  static std::mutex importing;
  // Held over all attempts, reading and saving alike. Being static, the mutex is shared by all
  // customer stores of the process; it does not hold back other processes.
  const std::lock_guard<std::mutex> turn(importing);
  constexpr int kAttempts = 3;
  Error failed{"the customers kept changing while the import ran"};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto plan = PlanImportNow(rows, match, mode);
    if (!plan) return plan.error();
    // The note is made from this attempt's tally and travels in the same batch as the changes. It
    // can therefore be called up to three times in one import, once for each new plan.
    plan->batch.notes.push_back(note(plan->tally));
    auto applied = ApplyBatch(plan->batch);
    if (applied) return plan;
    // NotFound is taken as a sign that a record in the plan went away between the read and the
    // save, so a fresh plan can succeed. Any other error would not be helped by planning again.
    if (applied.error().kind != ErrorKind::NotFound) return applied.error();
    failed = applied.error();
  }
  return failed;
}

// ---- The pipeline's defaults: one walk through the selection each.

Result<std::vector<StatusTally>> CustomerStorage::TallyByStatus(const ListQuery& query) {
  std::unordered_map<std::string, StatusTally> by;
  Status walked = Each(query, [&](const Customer& c) -> Status {
    auto [it, fresh] = by.try_emplace(c.statusProgress);
    if (fresh) it->second.status = c.statusProgress;
    ++it->second.count;
    // A customer without a deal amount, or with one that AmountCents gives no value for, adds 0 to
    // the sum but is still counted.
    if (c.dealAmount) it->second.cents += AmountCents(*c.dealAmount).value_or(0);
    return {};
  });
  if (!walked) return walked.error();
  std::vector<StatusTally> out;
  out.reserve(by.size());
  // The order comes from the hash map and means nothing; a caller that needs one must sort.
  for (auto& [status, tally] : by) out.push_back(std::move(tally));
  return out;
}

// Gives one column per asked-for status, in that order, and a last one for all other statuses.
// With the statuses A and B, a customer of status C lands in out[2]. Each column holds the first n
// customers in the order of the walk.
Result<std::vector<std::vector<StoredCustomer>>> CustomerStorage::FirstByStatus(const ListQuery& query,
                                                                                const std::vector<std::string>& statuses,
                                                                                const std::vector<std::string>&,
                                                                                size_t n) {
  std::vector<std::vector<StoredCustomer>> out(statuses.size() + 1);
  // The keys are views into `statuses`, which outlives the map.
  std::unordered_map<std::string_view, size_t> column;
  // A status listed twice keeps its first column. The second stays empty, and the walk then runs
  // to its end because not every column can fill.
  for (size_t i = 0; i < statuses.size(); ++i) column.try_emplace(statuses[i], i);
  size_t full = 0;
  bool enough = false;
  Status walked = Each(query, [&](const Customer& c) -> Status {
    auto it = column.find(c.statusProgress);
    auto& cards = out[it == column.end() ? statuses.size() : it->second];
    if (cards.size() < n) {
      cards.push_back(EncodeStored(c, [](json::Writer& w, const Customer& r) { RecordTraits<Customer>::Write(w, r); }));
      // A column reaches n just once, as nothing is added after that, so `full` counts each column
      // one time.
      if (cards.size() == n) ++full;
    }
    // Every column full: the rest of the walk would add nothing.
    enough = full == out.size();
    // Returning an error is how the visitor stops Each early. `enough` tells this stop from a real
    // failure, which the check after the walk passes on.
    return enough ? Error{"every column is full"} : Status();
  });
  if (!walked && !enough) return walked.error();
  return out;
}

}  // namespace crm::storage
