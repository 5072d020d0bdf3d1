// Which follow-ups belong to a customer, and the rename and delete that
// carry over to them on two stores that share no transaction: a failure of
// the second step undoes the first, and the start's repair mends what a
// crash between them leaves.
#include "storage/customer_links.hpp"

#include <gtest/gtest.h>

#include "storage/files/file_stores.hpp"
#include "storage/files/history_file.hpp"
#include "support/temp_dir.hpp"

namespace crm::storage {
namespace {

using models::Customer;
using models::FollowUp;

Customer NamedCustomer(std::string id, std::string name) {
  Customer c;
  c.id = std::move(id);
  c.customerName = std::move(name);
  return c;
}

// No customerId means an unlinked follow-up, which is kept apart from a link holding an empty
// text. The default time is fixed, so a test that does not care about order can leave it out.
FollowUp For(std::string id, std::string name, std::optional<std::string> customerId = std::nullopt,
             int64_t at = 1700000000) {
  FollowUp f;
  f.id = std::move(id);
  f.customerName = std::move(name);
  f.customerId = std::move(customerId);
  f.followUpTime = Timestamp::FromUnix(at);
  return f;
}

TEST(CustomerTie, TheRuleTiesByIdentifierFirstAndByANameNoOtherCustomerHas) {
  // The cases are judged against this one customer: c1 is its own identifier and c2 stands for
  // somebody else's.
  const Customer acme = NamedCustomer("c1", "Acme");
  struct Case {
    const char* what;
    FollowUp followUp;
    bool nameShared;
    Tie tie;
  };
  const Case cases[] = {
      {"linked to it, under any name", For("f", "Old name", "c1"), true, Tie::Belongs},
      {"linked to another with its name", For("f", "Acme", "c2"), false, Tie::None},
      {"unlinked with its name", For("f", "Acme"), false, Tie::Belongs},
      {"unlinked with its shared name", For("f", "Acme"), true, Tie::Ambiguous},
      {"unlinked, another name", For("f", "acme"), false, Tie::None},
      {"an empty link is no link", For("f", "Acme", ""), false, Tie::Belongs},
  };
  // The link decides before the name is looked at. A follow-up linked to c1 belongs even under an
  // old name and with nameShared set, while one linked to c2 does not, though its name is Acme.
  // For an unlinked one, nameShared turns the same name from Belongs into Ambiguous.
  for (const auto& c : cases) EXPECT_EQ(TieOf(c.followUp, acme, c.nameShared), c.tie) << c.what;
  // The two empty names are equal, so a plain comparison would tie them.
  EXPECT_EQ(TieOf(For("f", ""), NamedCustomer("c3", ""), false), Tie::None) << "no name ties nothing";

  // The name is passed as shared, so the unlinked follow-up lands in ambiguous instead of being
  // taken for this customer's. The one linked to c2 appears in neither list.
  auto split = SplitByTie(acme, true,
                          {For("early", "Acme", "c1", 100), For("old", "Acme", std::nullopt, 300),
                           For("late", "Acme", "c1", 200), For("theirs", "Acme", "c2", 400)});
  ASSERT_EQ(split.followUps.size(), 2u);
  // The newest comes first: late has time 200 and early 100, although they were given the other
  // way round.
  EXPECT_EQ(split.followUps[0].id, "late");
  EXPECT_EQ(split.followUps[1].id, "early");
  ASSERT_EQ(split.ambiguous.size(), 1u);
  EXPECT_EQ(split.ambiguous[0].id, "old");
}

// Forwards to the file stores; a failing operation can be switched on.
class FailingCustomers final : public CustomerStorage {
 public:
  explicit FailingCustomers(std::shared_ptr<CustomerStorage> inner) : inner_(std::move(inner)) {}
  // Just Change fails while this is set. Create, Get and the rest still reach the inner store, so
  // a test can read the state and the cascade can undo its first step.
  bool failChanges = false;
  Result<StoredCustomer> Create(Customer c) override { return inner_->Create(std::move(c)); }
  Result<StoredCustomer> Get(const std::string& id) override { return inner_->Get(id); }
  Status Change(const std::string& id, const Update& u) override {
    // Returning before the inner store is called means the failed change has written nothing.
    if (failChanges) return Error{"disk full"};
    return inner_->Change(id, u);
  }
  Status Delete(const std::string& id) override { return inner_->Delete(id); }
  Result<std::vector<Customer>> ApplyBatch(const RecordBatch<Customer>& b) override { return inner_->ApplyBatch(b); }
  Result<Page<Customer>> List(const ListQuery& q) override { return inner_->List(q); }
  Status Each(const ListQuery& q, const Visit& v) override { return inner_->Each(q, v); }
  Result<std::vector<std::string>> CustomerNames() override { return inner_->CustomerNames(); }
  BatchImport ImportAtOnce(const std::vector<Customer>& c) override { return inner_->ImportAtOnce(c); }

 private:
  std::shared_ptr<CustomerStorage> inner_;
};

class FailingFollowUps final : public FollowUpStorage {
 public:
  explicit FailingFollowUps(std::shared_ptr<FollowUpStorage> inner) : inner_(std::move(inner)) {}
  // Makes ApplyBatch fail, the call through which the cascade changes a customer's follow-ups
  // together; single creates and changes still work.
  bool failBatches = false;
  Result<StoredFollowUp> Create(FollowUp f) override { return inner_->Create(std::move(f)); }
  Result<StoredFollowUp> Get(const std::string& id) override { return inner_->Get(id); }
  Status Change(const std::string& id, const Update& u) override { return inner_->Change(id, u); }
  Status Delete(const std::string& id) override { return inner_->Delete(id); }
  Result<std::vector<FollowUp>> ApplyBatch(const RecordBatch<FollowUp>& b) override {
    if (failBatches) return Error{"disk full"};
    return inner_->ApplyBatch(b);
  }
  Result<Page<FollowUp>> List(const ListQuery& q) override { return inner_->List(q); }
  Status Each(const ListQuery& q, const Visit& v) override { return inner_->Each(q, v); }
  Result<std::vector<FollowUp>> GetPendingNotifications() override { return inner_->GetPendingNotifications(); }
  Status MarkNotificationSent(const std::string& id) override { return inner_->MarkNotificationSent(id); }

 private:
  std::shared_ptr<FollowUpStorage> inner_;
};

class CustomerCascadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = OpenHistoryFile(dir_.Path());
    ASSERT_TRUE(log);
    // Both stores write to the same history log. The cascade gets these wrappers rather than the
    // file stores, so a flag that a test sets later acts on the cascade's own calls.
    customers_ = std::make_shared<FailingCustomers>(NewCustomerStorage(dir_ / "customers.json", *log));
    followUps_ = std::make_shared<FailingFollowUps>(NewFollowUpStorage(dir_ / "followups.json", *log));
    cascade_ = NewCustomerCascade(customers_, followUps_);
    ASSERT_TRUE(customers_->Create(NamedCustomer("c1", "Acme")));
    ASSERT_TRUE(customers_->Create(NamedCustomer("c2", "Beta")));
    // Acme has one follow-up tied by its link and one by its name alone; the third carries Beta's
    // name and must stay untouched when Acme is renamed or deleted.
    for (const auto& f : {For("linked", "Acme", "c1"), For("byName", "Acme"), For("other", "Beta")}) {
      ASSERT_TRUE(followUps_->Create(f));
    }
  }

  // Each follow-up as "id:name:customerId".
  std::vector<std::string> FollowUpsNow() {
    std::vector<std::string> out;
    EXPECT_TRUE(followUps_->Each(ListQuery{}, [&](const FollowUp& f) -> Status {
      // A missing link is shown as a dash, so it reads differently from an empty one, which would
      // leave nothing after the last colon.
      out.push_back(f.id + ":" + f.customerName + ":" + f.customerId.value_or("-"));
      return {};
    }));
    // Sorting makes the comparisons independent of the order in which the store visits its
    // records.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<FailingCustomers> customers_;
  std::shared_ptr<FailingFollowUps> followUps_;
  std::shared_ptr<CustomerCascade> cascade_;
};

TEST_F(CustomerCascadeTest, ARenameWhoseCustomerSaveFailsPutsTheFollowUpsBack) {
  const auto before = FollowUpsNow();
  models::UpdateCustomerRequest rename;
  rename.customerName = "Acme Ltd";
  customers_->failChanges = true;
  EXPECT_FALSE(cascade_->UpdateCustomer("c1", rename));
  // A rename saves the follow-ups first and the customer second. The customer's save failed here,
  // so equality shows that the new name was taken back from follow-ups already saved, and that
  // byName has no link left over.
  EXPECT_EQ(FollowUpsNow(), before);

  customers_->failChanges = false;
  ASSERT_TRUE(cascade_->UpdateCustomer("c1", rename));
  // The rename also links byName to c1, which until now was tied by its name alone. The follow-up
  // of Beta keeps both its name and its missing link.
  EXPECT_EQ(FollowUpsNow(),
            (std::vector<std::string>{"byName:Acme Ltd:c1", "linked:Acme Ltd:c1", "other:Beta:-"}));
}

TEST_F(CustomerCascadeTest, ADeleteWhoseFollowUpsSaveFailsBringsTheCustomerBack) {
  // A delete goes the other way round from a rename: the customer is removed first, so a failure
  // at the follow-ups has to bring the customer back.
  followUps_->failBatches = true;
  EXPECT_FALSE(cascade_->DeleteCustomerWithFollowUps("c1"));
  auto back = customers_->Get("c1");
  // Get answers in two layers: the outer one tells whether the read worked, the inner one whether
  // there is such a customer. After the delete below the read must still succeed and the inner one
  // be empty.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->record.customerName, "Acme");
  EXPECT_EQ(FollowUpsNow().size(), 3u);

  followUps_->failBatches = false;
  ASSERT_TRUE(cascade_->DeleteCustomerWithFollowUps("c1"));
  auto gone = customers_->Get("c1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // byName goes too, since no other customer is called Acme and the name therefore ties it to c1.
  EXPECT_EQ(FollowUpsNow(), std::vector<std::string>{"other:Beta:-"});
}

TEST_F(CustomerCascadeTest, TheRepairGivesLinkedFollowUpsTheirCustomersNameAndLeavesTheRest) {
  // A rename's first save without its second: the follow-ups ahead of the customer.
  ASSERT_TRUE(followUps_->ApplyBatch(RenameBatch({For("linked", "Acme", "c1"), For("byName", "Acme")}, "c1", "New")));
  // No customer has the identifier c9, so there is no name the repair could give this one.
  ASSERT_TRUE(followUps_->Create(For("orphan", "Gone Co", "c9")));
  auto repaired = RepairLinkedNames(*customers_, *followUps_);
  ASSERT_TRUE(repaired);
  // The count is of follow-ups changed: linked and byName, since the rename batch gave both a link
  // to c1.
  EXPECT_EQ(*repaired, 2u);
  // The customer's stored name wins, so the half-done rename is taken back, not completed. byName
  // keeps the link it gained.
  EXPECT_EQ(FollowUpsNow(), (std::vector<std::string>{"byName:Acme:c1", "linked:Acme:c1", "orphan:Gone Co:c9",
                                                      "other:Beta:-"}));
  auto again = RepairLinkedNames(*customers_, *followUps_);
  ASSERT_TRUE(again);
  // A second run finds the names equal and changes nothing, so repeating the repair at each start
  // does no harm.
  EXPECT_EQ(*again, 0u);
}

}  // namespace
}  // namespace crm::storage
