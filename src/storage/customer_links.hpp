#pragma once
// How follow-ups belong to a customer, and the changes of a customer that
// carry over to them. A follow-up belongs to the customer its customerId
// names; one without a customerId (tied by name alone, as they all were
// once) belongs to the customer whose customerName it carries, unless
// another customer has that name too: then it is ambiguous, and no rename
// or delete of either touches it. TieOf is that rule; everything else here
// (the customer page's list, the rename, the delete) goes through it.
#include <memory>
#include <string>
#include <vector>

#include "models/customer.hpp"
#include "models/followup.hpp"
#include "storage/customer_storage.hpp"
#include "storage/followup_storage.hpp"
#include "storage/record_store.hpp"
#include "util/result.hpp"

namespace crm::storage {

enum class Tie { None, Belongs, Ambiguous };

// How the follow-up stands to the customer; `nameShared`: another customer
// has the customer's name. A customer without a name has no unlinked follow-ups.
Tie TieOf(const models::FollowUp& followUp, const models::Customer& customer, bool nameShared);

struct CustomerFollowUps {
  std::vector<models::FollowUp> followUps;  // those that belong to the customer
  std::vector<models::FollowUp> ambiguous;  // unlinked, with a name other customers share
};

// Sorts candidates (any follow-ups; those tied to nobody are left out) by
// the rule, each list latest followUpTime first.
CustomerFollowUps SplitByTie(const models::Customer& customer, bool nameShared,
                             std::vector<models::FollowUp> candidates);

// The follow-ups of a stored customer, read through the two stores.
Result<CustomerFollowUps> FollowUpsOf(CustomerStorage& customers, FollowUpStorage& followUps,
                                      const models::Customer& customer);

// The batch that carries a rename over to the follow-ups that belong to
// the customer: each gets the new name and the customer's identifier.
RecordBatch<models::FollowUp> RenameBatch(const std::vector<models::FollowUp>& belonging, const std::string& customerId,
                                          const std::string& newName);

// The changes of a customer that reach its follow-ups. An identifier that
// names no customer is no error and changes nothing, as for the single
// operations.
class CustomerCascade {
 public:
  virtual ~CustomerCascade() = default;
  // Changes the customer as the update says; when that gives it a new
  // name, the follow-ups that belong to it take the name (and its
  // identifier) in the same request.
  virtual Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& update) = 0;
  // Deletes the customer and the follow-ups that belong to it.
  virtual Status DeleteCustomerWithFollowUps(const std::string& id) = 0;
};

// Over two stores that share no transaction: the follow-ups' step and the
// customer's are two durable steps, and a failure of the second undoes the
// first. A rename changes the follow-ups first (a crash in between leaves
// linked follow-ups with a name their customer does not have yet, which
// RepairLinkedNames mends); a delete removes the customer first.
std::shared_ptr<CustomerCascade> NewCustomerCascade(std::shared_ptr<CustomerStorage> customers,
                                                    std::shared_ptr<FollowUpStorage> followUps);

// Gives every linked follow-up whose customerName differs from its
// customer's the customer's name, in one batch: what a crash between the
// two steps of a rename leaves. Returns how many it changed.
Result<size_t> RepairLinkedNames(CustomerStorage& customers, FollowUpStorage& followUps);

}  // namespace crm::storage
