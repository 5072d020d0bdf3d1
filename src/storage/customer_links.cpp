/*
 * Finds the follow-ups tied to a customer and carries a customer's rename or delete over to them.
 * FollowUpsOf reads candidates from both stores and SplitByTie sorts them with TieOf; the cascade
 * then acts on the list that belongs and leaves the ambiguous one alone. The two stores are
 * changed one after the other, so the order of steps and the undo after a failed second step are
 * what keep them in agreement. RepairLinkedNames works apart from this path, on customerId alone.
 */
#include "storage/customer_links.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace crm::storage {

using models::Customer;
using models::FollowUp;

// A customerId that is set decides alone: even with an equal name, a follow-up linked to another
// customer gives None.
Tie TieOf(const FollowUp& followUp, const Customer& customer, bool nameShared) {
  if (followUp.customerId && !followUp.customerId->empty()) {
    return *followUp.customerId == customer.id ? Tie::Belongs : Tie::None;
  }
  // Without the empty check, a nameless customer would match each unlinked follow-up that has no
  // name either.
  if (customer.customerName.empty() || followUp.customerName != customer.customerName) return Tie::None;
  return nameShared ? Tie::Ambiguous : Tie::Belongs;
}

// Takes the candidates by value so that the records can be moved into the result. The caller must
// have found out nameShared, as the candidates alone cannot show it.
CustomerFollowUps SplitByTie(const Customer& customer, bool nameShared, std::vector<FollowUp> candidates) {
  // Stable: follow-ups due at the same instant keep the order they came in.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const FollowUp& a, const FollowUp& b) { return b.followUpTime < a.followUpTime; });
  CustomerFollowUps out;
  for (auto& f : candidates) {
    switch (TieOf(f, customer, nameShared)) {
      case Tie::Belongs:
        out.followUps.push_back(std::move(f));
        break;
      case Tie::Ambiguous:
        out.ambiguous.push_back(std::move(f));
        break;
      case Tie::None:
        break;
    }
  }
  return out;
}

// The two follow-up queries cannot give the same record twice: one asks for an empty customerId,
// the other for this customer's identifier. Any failed read ends the call with its error, so a
// partial list is never returned.
Result<CustomerFollowUps> FollowUpsOf(CustomerStorage& customers, FollowUpStorage& followUps,
                                      const Customer& customer) {
  bool nameShared = false;
  std::vector<FollowUp> candidates;
  if (!customer.customerName.empty()) {
    ListQuery sameName;
    sameName.equals.push_back({FieldOf<Customer>("customerName"), customer.customerName});
    Status s = customers.Each(sameName, [&](const Customer& other) -> Status {
      // The customer itself turns up in this walk when it is stored, so only a different
      // identifier means the name is shared.
      if (other.id != customer.id) nameShared = true;
      return {};
    });
    if (!s) return s.error();
    ListQuery byName;
    byName.equals.push_back({FieldOf<FollowUp>("customerName"), customer.customerName});
    // An empty customerId matches the follow-ups without one.
    byName.equals.push_back({FieldOf<FollowUp>(models::kCustomerIdKey), std::string()});
    s = followUps.Each(byName, [&](const FollowUp& f) -> Status {
      candidates.push_back(f);
      return {};
    });
    if (!s) return s.error();
  }
  // An empty identifier would match the follow-ups without a link, whatever name they carry.
  if (!customer.id.empty()) {
    ListQuery linked;
    linked.equals.push_back({FieldOf<FollowUp>(models::kCustomerIdKey), customer.id});
    Status s = followUps.Each(linked, [&](const FollowUp& f) -> Status {
      candidates.push_back(f);
      return {};
    });
    if (!s) return s.error();
  }
  return SplitByTie(customer, nameShared, std::move(candidates));
}

// Writing the identifier as well turns a tie by name into a link, so another customer taking the
// same name later cannot make the follow-up ambiguous. The changes hold copies of both texts and
// do not depend on the arguments staying alive.
RecordBatch<FollowUp> RenameBatch(const std::vector<FollowUp>& belonging, const std::string& customerId,
                                  const std::string& newName) {
  RecordBatch<FollowUp> batch;
  for (const auto& f : belonging) {
    batch.changes.push_back({f.id, {}, [customerId, newName](FollowUp& r) {
                               r.customerName = newName;
                               r.customerId = customerId;
                             }});
  }
  return batch;
}

namespace {

// Puts back what a batch of follow-up changes replaced: the name and the link.
RecordBatch<FollowUp> UndoRenameBatch(const std::vector<FollowUp>& before) {
  RecordBatch<FollowUp> batch;
  for (const auto& f : before) {
    // Keeps a copy of the earlier record but puts back two fields only, so the undo does not
    // overwrite the record's other fields.
    batch.changes.push_back({f.id, {}, [was = f](FollowUp& r) {
                               r.customerName = was.customerName;
                               r.customerId = was.customerId;
                             }});
  }
  return batch;
}

class TwoStepCascade final : public CustomerCascade {
 public:
  TwoStepCascade(std::shared_ptr<CustomerStorage> customers, std::shared_ptr<FollowUpStorage> followUps)
      : customers_(std::move(customers)), followUps_(std::move(followUps)) {}

  Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& update) override {
    // Without a name in the update no follow-up is affected, and the single operation is enough.
    if (!update.customerName) return customers_->Change(id, update);
    auto stored = customers_->Get(id);
    if (!stored) return stored.error();
    // An unknown identifier or an unchanged name also goes straight to Change, which settles the
    // result.
    if (!*stored || (*stored)->record.customerName == *update.customerName) return customers_->Change(id, update);
    const Customer& customer = (*stored)->record;
    // The ties must be looked up under the stored name, before anything is changed, because
    // unlinked follow-ups still carry it.
    auto tied = FollowUpsOf(*customers_, *followUps_, customer);
    if (!tied) return tied.error();
    RecordBatch<FollowUp> rename = RenameBatch(tied->followUps, customer.id, *update.customerName);
    std::vector<FollowUp> before;
    if (!rename.Empty()) {
      auto applied = followUps_->ApplyBatch(rename);
      if (!applied) return applied.error();
      // What ApplyBatch returns is kept as the state before the rename; the undo is built from it.
      before = std::move(*applied);
    }
    Status changed = customers_->Change(id, update);
    // The caller gets the error of the customer's change; the result of the undo is not reported.
    if (!changed && !before.empty()) (void)followUps_->ApplyBatch(UndoRenameBatch(before));
    return changed;
  }

  Status DeleteCustomerWithFollowUps(const std::string& id) override {
    auto stored = customers_->Get(id);
    if (!stored) return stored.error();
    if (!*stored) return {};
    const Customer customer = (*stored)->record;
    // Read before the delete, so that a failed read returns with both stores untouched.
    auto tied = FollowUpsOf(*customers_, *followUps_, customer);
    if (!tied) return tied.error();
    if (Status s = customers_->Delete(id); !s) return s;
    RecordBatch<FollowUp> remove;
    // Only the follow-ups that belong are removed; those in the ambiguous list may be another
    // customer's and stay.
    for (const auto& f : tied->followUps) remove.deletes.push_back(f.id);
    if (remove.Empty()) return {};
    auto removed = followUps_->ApplyBatch(remove);
    if (!removed) {
      // The customer comes back as it was, under its own identifier.
      (void)customers_->Create(customer);
      return removed.error();
    }
    return {};
  }

 private:
  std::shared_ptr<CustomerStorage> customers_;
  std::shared_ptr<FollowUpStorage> followUps_;
};

}  // namespace

std::shared_ptr<CustomerCascade> NewCustomerCascade(std::shared_ptr<CustomerStorage> customers,
                                                    std::shared_ptr<FollowUpStorage> followUps) {
  return std::make_shared<TwoStepCascade>(std::move(customers), std::move(followUps));
}

// Walks all customers into a map from identifier to name, then compares each linked follow-up with
// it. If c1 is named "New", a follow-up linked to c1 that says "Old" is queued to become "New".
// With nothing to mend, no batch is sent.
Result<size_t> RepairLinkedNames(CustomerStorage& customers, FollowUpStorage& followUps) {
  std::unordered_map<std::string, std::string> names;
  Status s = customers.Each(ListQuery{}, [&](const Customer& c) -> Status {
    names.try_emplace(c.id, c.customerName);
    return {};
  });
  if (!s) return s.error();
  RecordBatch<FollowUp> repair;
  s = followUps.Each(ListQuery{}, [&](const FollowUp& f) -> Status {
    if (!f.customerId || f.customerId->empty()) return {};
    auto name = names.find(*f.customerId);
    // A link to an identifier that no customer has gives no name to copy, so that follow-up is
    // left as it is.
    if (name == names.end() || name->second == f.customerName) return {};
    repair.changes.push_back({f.id, {}, [to = name->second](FollowUp& r) { r.customerName = to; }});
    return {};
  });
  if (!s) return s.error();
  if (repair.Empty()) return size_t{0};
  auto applied = followUps.ApplyBatch(repair);
  if (!applied) return applied.error();
  return repair.changes.size();
}

}  // namespace crm::storage
