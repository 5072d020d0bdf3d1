// The customer records in PostgreSQL (see pg_record_table.hpp).
#include <unordered_set>

#include "storage/pg_tables.hpp"
#include "storage/pg_storage.hpp"
#include "util/ids.hpp"

namespace crm::storage {
namespace pg {

using Table = CustomerTable;

class PostgresCustomerStorage final : public CustomerStorage {
 public:
  explicit PostgresCustomerStorage(std::shared_ptr<Pool> pool) : table_(std::move(pool)) {}

  Result<StoredCustomer> CreateCustomer(Customer customer) override {
    return table_.Append(std::move(customer), GenerateRecordId);
  }

  Status DeleteCustomer(const std::string& id) override { return table_.RemoveFirst(id); }

  Result<Page<Customer>> ListCustomers(const ListQuery& query) override { return table_.List(query); }

  Status EachCustomer(const ListQuery& query, const std::function<Status(const Customer&)>& visit) override {
    auto all = table_.SelectAll(query);
    if (!all) return all.error();
    for (const auto& e : *all) {
      if (Status s = visit(e->record); !s) return s;
    }
    return {};
  }

  Result<StoredCustomer> GetCustomerByID(const std::string& id) override { return table_.Find(id); }

  Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& u) override {
    return table_.ChangeFirst(id, [&u](Customer& c) { models::ApplyCustomerUpdate(c, u); });
  }

  Result<std::vector<std::string>> CustomerNames() override {
    auto all = table_.SelectAll(ListQuery{});
    if (!all) return all.error();
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    for (const auto& e : *all) {
      const std::string& name = e->record.customerName;
      if (!name.empty() && seen.insert(name).second) names.push_back(name);
    }
    return names;
  }

  ImportOutcome ImportCustomers(std::vector<Customer> candidates) override {
    for (auto& c : candidates) {
      if (c.createdAt.IsZero()) c.createdAt = Timestamp::Now();
      if (c.id.empty()) c.id = GenerateRecordId();
    }
    // All rows in one transaction, which holds the import lock so that two
    // imports (on any server) never both take the same new description.
    ImportOutcome outcome;
    bool decided = false;
    Status saved = table_.Connections().With([&](Connection& conn) {
      return Table::InTransaction(conn, [&]() -> Status {
        auto locked = conn.Execute("import_lock", "SELECT name FROM crm_locks WHERE name = 'import' FOR UPDATE");
        if (!locked) return locked.error();
        decided = true;
        outcome = {};
        for (const auto& candidate : candidates) {
          auto exists = DescriptionStored(conn, candidate.description);
          if (!exists) return exists.error();
          if (*exists) {
            ++outcome.counts.duplicates;
            continue;
          }
          if (auto stored = Table::Insert(conn, candidate); !stored) return stored.error();
          ++outcome.counts.imported;
        }
        return {};
      });
    });
    if (saved) return outcome;
    if (!decided) return {{}, ImportFailure::CheckingDuplicate};

    // The transaction failed and saved nothing: go row by row, each row its
    // own commit, so that the rows before a failing one stay saved.
    outcome = {};
    for (const auto& candidate : candidates) {
      auto exists = table_.Connections().With(
          [&](Connection& conn) { return DescriptionStored(conn, candidate.description); });
      if (!exists) {
        outcome.failure = ImportFailure::CheckingDuplicate;
        return outcome;
      }
      if (*exists) {
        ++outcome.counts.duplicates;
        continue;
      }
      auto stored = table_.Connections().With([&](Connection& conn) { return Table::Insert(conn, candidate); });
      if (!stored) {
        outcome.failure = ImportFailure::Saving;
        return outcome;
      }
      ++outcome.counts.imported;
    }
    return outcome;
  }

  Status Ping() override { return table_.Ping(); }

 private:
  static Result<bool> DescriptionStored(Connection& conn, const std::string& description) {
    Param p = Param::Bytes(description);
    auto rows = conn.Execute("customer_description_stored",
                             "SELECT 1 FROM crm_customers WHERE description_bytes = $1 LIMIT 1", std::span(&p, 1));
    if (!rows) return rows.error();
    return rows->Count() > 0;
  }

  Table table_;
};

std::shared_ptr<CustomerStorage> NewPostgresCustomerStorage(std::shared_ptr<Pool> pool) {
  return std::make_shared<PostgresCustomerStorage>(std::move(pool));
}

}  // namespace pg
}  // namespace crm::storage
