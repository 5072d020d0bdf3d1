// A customer's rename or delete with its follow-ups in PostgreSQL: both
// tables share the pool's connections, so each is one transaction, the
// follow-ups it reaches chosen (by storage::TieOf) and changed in it.
#include "storage/customer_links.hpp"
#include "storage/pg/pg_stores.hpp"
#include "storage/pg/record_table.hpp"

namespace crm::storage::pg {
namespace {

using models::Customer;
using models::FollowUp;
using Customers = RecordTable<Customer>;
using FollowUps = RecordTable<FollowUp>;

// The follow-ups that may belong to the customer (linked to it, or unlinked
// with its name), locked until the commit, and whether another customer
// has its name; TieOf then decides.
Result<CustomerFollowUps> TiedFollowUps(Connection& conn, const Customer& customer) {
  // Both statements below share this array, so $1 is the id and $2 the name in each, even though
  // the second query mentions $2 first.
  std::vector<Param> params{Param::Text(ColumnText(customer.id)), Param::Text(ColumnText(customer.customerName))};
  // An empty customer_id marks a follow-up as unlinked, and only then does its name count: one
  // linked to another customer is not picked up for having the same name. Rows come latest
  // followUpTime first, with seq deciding between equal times.
  auto rows = conn.Execute("followups_tied",
                           "SELECT doc FROM crm_followups WHERE customer_id = $1 OR (customer_id = '' AND "
                           "\"customerName\" = $2) ORDER BY \"followUpTime\" DESC, seq FOR UPDATE",
                           params);
  if (!rows) return rows.error();
  std::vector<FollowUp> candidates;
  for (int i = 0; i < rows->Count(); ++i) {
    auto entry = FollowUps::Decode(rows->Value(i, 0));
    // One document that cannot be decoded ends the whole operation with its error, before anything
    // is written; skipping it would leave a follow-up behind unnoticed.
    if (!entry) return entry.error();
    candidates.push_back((*entry)->record);
  }
  bool nameShared = false;
  auto named = conn.Execute("customers_named",
                            "SELECT doc FROM crm_customers WHERE \"customerName\" = $2 AND \"id\" <> $1", params);
  if (!named) return named.error();
  // One exact namesake settles the question, so the loop stops there and later rows are not
  // decoded.
  for (int i = 0; i < named->Count() && !nameShared; ++i) {
    auto entry = Customers::Decode(named->Value(i, 0));
    if (!entry) return entry.error();
    // The columns hold cleaned texts; only the exact name counts.
    nameShared = (*entry)->record.customerName == customer.customerName && (*entry)->record.id != customer.id;
  }
  return SplitByTie(customer, nameShared, std::move(candidates));
}

class PostgresCascade final : public CustomerCascade {
 public:
  explicit PostgresCascade(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& update) override {
    return InOneTransaction([&](Connection& conn) -> Status {
      auto found = Customers::FindFirst(conn, id, true, nullptr);
      if (!found) return found.error();
      // An unknown id is a success that changes nothing, so the caller cannot tell it from a real
      // update by the status.
      if (!*found) return {};
      const Customer customer = (*found)->record;
      // An update without a name, or with the name the customer already has, leaves the follow-ups
      // alone. On a change from "A" to "B", the unlinked ones are looked up by "A", the name read
      // above, since they do not carry "B" yet.
      if (update.customerName && *update.customerName != customer.customerName) {
        auto tied = TiedFollowUps(conn, customer);
        if (!tied) return tied.error();
        auto renamed = FollowUps::ApplyAll(conn, RenameBatch(tied->followUps, customer.id, *update.customerName));
        if (!renamed) return renamed.error();
      }
      RecordBatch<Customer> change;
      change.changes.push_back({id, update, nullptr});
      auto changed = Customers::ApplyAll(conn, change);
      if (!changed) return changed.error();
      return {};
    });
  }

  Status DeleteCustomerWithFollowUps(const std::string& id) override {
    return InOneTransaction([&](Connection& conn) -> Status {
      auto found = Customers::FindFirst(conn, id, true, nullptr);
      if (!found) return found.error();
      if (!*found) return {};
      auto tied = TiedFollowUps(conn, (*found)->record);
      if (!tied) return tied.error();
      RecordBatch<FollowUp> remove;
      for (const auto& f : tied->followUps) remove.deletes.push_back(f.id);
      // A failure here returns before the customer's own delete is tried.
      if (auto removed = FollowUps::ApplyAll(conn, remove); !removed) return removed.error();
      RecordBatch<Customer> gone;
      gone.deletes.push_back(id);
      if (auto deleted = Customers::ApplyAll(conn, gone); !deleted) return deleted.error();
      return {};
    });
  }

 private:
  // The body must send every statement through the connection it is given: another one from the
  // pool would work outside this transaction.
  template <class Body>
  Status InOneTransaction(Body body) {
    // The transaction belongs to the connection, not to a table, so starting it through Customers
    // covers the FollowUps changes too.
    return pool_->With([&](Connection& conn) { return Customers::InTransaction(conn, [&] { return body(conn); }); });
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<CustomerCascade> NewPostgresCustomerCascade(std::shared_ptr<Pool> pool) {
  return std::make_shared<PostgresCascade>(std::move(pool));
}

}  // namespace crm::storage::pg
