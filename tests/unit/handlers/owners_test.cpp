// Owners through the record handlers: which names a create or update may
// store, how they are spelt once stored, and the lists' owner parameter.
#include "handlers/owners.hpp"

#include "handler_fixture.hpp"
#include "handlers/customer_handler.hpp"
#include "handlers/followup_handler.hpp"
#include "handlers/json_reply.hpp"
#include "storage/files/file_stores.hpp"
#include "support/memory_users.hpp"

namespace crm::handlers {
namespace {

using testing::ExpectError;
using testing::JsonOf;
using testing::MakeRequest;
using testing::MemoryUsers;

// Both handlers run on real file stores in a temporary directory, while the accounts live in
// memory where a test can make them fail. The handlers share one OwnerCheck, and each also holds
// the other's store, so a test can compare a handler's reply with what its store then holds.
class OwnersTest : public ::testing::Test {
 protected:
  // The accounts differ in what the tests need: alice is plain lower case, Bob has a capital so
  // that "bob" and "BOB" show the spelling being corrected, and carol is the disabled one. None is
  // called admin, so an accepted "admin" must come from the name given to OwnerCheck.
  void SetUp() override {
    ASSERT_TRUE(users_->Create(MemoryUsers::Member("alice", "ou_alice")));
    ASSERT_TRUE(users_->Create(MemoryUsers::Member("Bob")));
    ASSERT_TRUE(users_->Create(MemoryUsers::Member("carol", std::nullopt, true)));
  }

  // Runs one operation through Route, so that an item path such as "/api/followups/<id>" gets its
  // id from the router. Handler is deduced from both the object and the member pointer, which must
  // therefore belong to the same class, and op must be a const method.
  template <class Handler>
  http::Response Call(const Handler& handler, void (Handler::*op)(http::Request&, http::Response&) const,
                      const std::string& method, const std::string& target, const std::string& body = {},
                      const std::string& user = "alice") {
    auto req = MakeRequest(method, target, body);
    // MakeRequest leaves the user unset, and owner=me is answered from this field, so it has to be
    // set before the request is routed.
    req.user = user;
    // The lambda holds handler and op by reference. That works because Route serves the request
    // before it returns and keeps nothing of the router afterwards.
    return testing::Route([&](http::Request& r, http::Response& res) { (handler.*op)(r, res); }, std::move(req));
  }
  http::Response CreateCustomer(const std::string& body) {
    return Call(customers_, &CustomerHandler::CreateCustomer, "POST", "/api/customers", body);
  }
  // The fields are pasted in after followUpTime, so a non-empty argument must begin with a comma:
  // R"(,"owner":"alice")" gives {"followUpTime":"...","owner":"alice"}.
  http::Response CreateFollowUp(const std::string& fields) {
    return Call(followUps_, &FollowUpHandler::CreateFollowUp, "POST", "/api/followups",
                R"({"followUpTime":"2024-03-01T09:00:00Z")" + fields + "}");
  }
  // The customer names of a list, in list order.
  std::vector<std::string> CustomerNames(const std::string& query, const std::string& user = "alice") {
    // The page size is given because the default of 10 could cut a longer list short. The caller's
    // query is appended as it stands and must already be form encoded.
    auto res = Call(customers_, &CustomerHandler::GetCustomers, "GET", "/api/customers?pageSize=50&" + query, {}, user);
    EXPECT_EQ(res.status, 200) << query << " " << res.body;
    std::vector<std::string> names;
    // EXPECT_EQ above does not leave the helper, and a refusal's body is plain text that would not
    // parse as JSON, so an empty list is returned instead.
    if (res.status != 200) return names;
    const auto body = JsonOf(res);
    for (const auto& c : body.at("customers").as_array()) names.emplace_back(c.at("customerName").as_string());
    return names;
  }

  // Members are built in this order and destroyed in reverse. The directory comes first because
  // the stores take their paths from it, and it outlives them; the stores and owners_ must stand
  // before the handlers that are built from them.
  testing::TempDir dir_;
  std::shared_ptr<MemoryUsers> users_ = std::make_shared<MemoryUsers>();
  std::shared_ptr<const OwnerCheck> owners_ = std::make_shared<const OwnerCheck>(users_, "admin");
  std::shared_ptr<storage::CustomerStorage> customerStore_ = storage::NewCustomerStorage(dir_ / "data/customers.json");
  std::shared_ptr<storage::FollowUpStorage> followUpStore_ = storage::NewFollowUpStorage(dir_ / "data/followups.json");
  // Besides its own store, the customer handler takes the follow-up store and a cascade over both,
  // so followUpStore_ has to be declared above it.
  CustomerHandler customers_{customerStore_, owners_, followUpStore_,
                             storage::NewCustomerCascade(customerStore_, followUpStore_)};
  FollowUpHandler followUps_{followUpStore_, owners_, customerStore_};
};

// Both creates take the same owners: known names in the account's spelling,
// nothing for none; unknown and disabled names are refused and store nothing.
TEST_F(OwnersTest, CreatesStoreKnownOwnersInTheAccountsSpellingAndRefuseTheRest) {
  // The owner is raw JSON, quotes included, so that null and a number can be sent as well as
  // strings. text and code matter for refused rows, stored for accepted ones.
  struct Case {
    std::string owner;  // the JSON value of "owner"
    int status;
    std::string stored;  // "-": no owner member
    std::string text;
    std::string code;
  } cases[] = {
      {R"("alice")", 201, "alice", "", ""},
      {R"("ALICE")", 201, "alice", "", ""},
      {R"("bob")", 201, "Bob", "", ""},
      {R"("Admin")", 201, "admin", "", ""},  // the settings' administrator has no account
      {R"("")", 201, "-", "", ""},
      {"null", 201, "-", "", ""},
      {R"("nobody")", 400, "", R"(Unknown owner "nobody": no account has that username)", "unknownOwner"},
      {R"("alice ")", 400, "", R"(Unknown owner "alice ": no account has that username)", "unknownOwner"},
      {R"("carol")", 400, "", R"(Owner "carol" is disabled: choose an enabled account)", "disabledOwner"},
      {"5", 400, "", "Invalid request body", "invalidJSON"},
  };
  // Counts accepted replies over both handlers, so that a row skipped by mistake shows up in the
  // total below.
  size_t created = 0;
  for (const auto& c : cases) {
    // Both creates have run before the first reply is checked, so each row reaches both stores
    // whatever the checks then find.
    for (const auto& res : {CreateCustomer(R"({"customerName":"x","owner":)" + c.owner + "}"),
                            CreateFollowUp(R"(,"owner":)" + c.owner)}) {
      if (c.status != 201) {
        ExpectError(res, c.status, c.text, c.code);
        continue;
      }
      ASSERT_EQ(res.status, 201) << c.owner << " " << res.body;
      const auto body = JsonOf(res).as_object();
      // No owner means that the member is absent from the reply, not that it is present as null or
      // an empty string.
      if (c.stored == "-") {
        EXPECT_FALSE(body.contains("owner")) << res.body;
      } else {
        EXPECT_EQ(body.at("owner").as_string(), c.stored) << c.owner;
      }
      ++created;
    }
  }
  // Six of the ten rows are accepted and each is sent to two handlers, which makes 6 * 2 = 12.
  EXPECT_EQ(created, 12u);
  // The totals come from the stores themselves: 6 of each kind shows that the four refused rows
  // left no record behind, which their replies alone could not prove.
  EXPECT_EQ(customerStore_->ListCustomers(storage::ListQuery::ForPage(1, 100))->total, 6u);
  EXPECT_EQ(followUpStore_->ListFollowUps(storage::ListQuery::ForPage(1, 100))->total, 6u);

  // The accounts cannot be read: nothing is stored on a guess.
  users_->SetFailing(true);
  ExpectError(CreateCustomer(R"({"owner":"alice"})"), 500, std::string(kStoreFailedText), "storeFailed");
  // A create that names no owner does not depend on the accounts, so it must still succeed while
  // they cannot be read.
  EXPECT_EQ(CreateCustomer(R"({"customerName":"no owner needs no account"})").status, 201);
}

// The steps run in order on one follow-up, so each row's expected owner and name build on the row
// before; moving a row changes what the later ones must expect.
TEST_F(OwnersTest, UpdatesSetReplaceAndRemoveTheOwnerAndRefuseWithoutChangingAnything) {
  const std::string id(JsonOf(CreateFollowUp(R"(,"customerName":"A","owner":"alice")")).at("id").as_string());
  const std::string target = "/api/followups/" + id;
  // Reads the record from the store on each call, so the checks see what was saved and not what
  // the reply claims.
  auto stored = [&] { return (*followUpStore_->GetFollowUpByID(id))->record; };
  // The two refused steps also send a new customerName. If an update were applied in part before
  // the owner was checked, the name would turn to "B" although the reply is 400.
  struct Step {
    std::string body;
    int status;
    std::optional<std::string> owner;  // after the step
    std::string customerName;
  } steps[] = {
      {R"({"owner":"carol","customerName":"B"})", 400, "alice", "A"},
      {R"({"owner":"nobody","customerName":"B"})", 400, "alice", "A"},
      {R"({"customerName":"B"})", 200, "alice", "B"},  // absent: kept
      {R"({"owner":"BOB"})", 200, "Bob", "B"},
      {R"({"owner":null})", 200, std::nullopt, "B"},
      {R"({"owner":"admin"})", 200, "admin", "B"},
      {R"({"owner":""})", 200, std::nullopt, "B"},
  };
  // An absent owner keeps the stored one, while null and "" both remove it. Setting "admin"
  // between those two rows gives the second removal something to remove.
  for (const auto& s : steps) {
    auto res = Call(followUps_, &FollowUpHandler::UpdateFollowUp, "PUT", target, s.body);
    EXPECT_EQ(res.status, s.status) << s.body << " " << res.body;
    EXPECT_EQ(stored().owner, s.owner) << s.body;
    EXPECT_EQ(stored().customerName, s.customerName) << s.body;
  }
  // Customers answer the same refusal.
  const std::string customer(JsonOf(CreateCustomer(R"({"customerName":"C"})")).at("id").as_string());
  // This customer was created without an owner, so the refusal does not depend on replacing an
  // existing one.
  ExpectError(Call(customers_, &CustomerHandler::UpdateCustomer, "PUT", "/api/customers/" + customer,
                   R"({"owner":"carol"})"),
              400, R"(Owner "carol" is disabled: choose an enabled account)", "disabledOwner");
  EXPECT_EQ(Call(customers_, &CustomerHandler::UpdateCustomer, "PUT", "/api/customers/" + customer,
                 R"({"owner":"alice"})").status, 200);
  EXPECT_EQ((*customerStore_->GetCustomerByID(customer))->record.owner, "alice");
}

TEST_F(OwnersTest, OwnerParameterNamesMeNoneOrAUsername) {
  // Newest last, so the list shows them in reverse.
  for (const auto& [name, owner] : std::vector<std::pair<std::string, std::string>>{
           {"a1", "alice"}, {"n1", ""}, {"b1", "bob"}, {"a2", "alice"}, {"m1", "admin"}, {"c1", ""}}) {
    // An empty name leaves the owner member out altogether, which makes n1 and c1 the records that
    // owner=none must find.
    const std::string ownerJson = owner.empty() ? "" : R"(,"owner":")" + owner + "\"";
    ASSERT_EQ(CreateCustomer(R"({"customerName":")" + name + "\"" + ownerJson + "}").status, 201);
  }
  struct Case {
    std::string query;
    std::string user;  // the token's username; empty: the settings' administrator
    std::vector<std::string> names;
  } cases[] = {
      {"owner=me", "alice", {"a2", "a1"}},
      {"owner=me", "ALICE", {"a2", "a1"}},  // the token's spelling need not be the account's
      {"owner=me", "Bob", {"b1"}},
      {"owner=me", "", {"m1"}},
      {"owner=me", "ghost", {}},  // a token naming nobody owns nothing
      {"owner=none", "alice", {"c1", "n1"}},
      {"owner=alice", "Bob", {"a2", "a1"}},
      {"owner=BOB", "alice", {"b1"}},
      {"owner=Admin", "alice", {"m1"}},
      {"owner=nobody", "alice", {}},
      {"owner=", "alice", {"c1", "m1", "a2", "b1", "n1", "a1"}},  // empty: no filter
      {"owner=me&q=a2", "alice", {"a2"}},
      {"owner=none&sort=customerName", "alice", {"c1", "n1"}},
  };
  // Each list is compared in order, newest first. For owner=me as alice, a1 was created first and
  // a2 fourth, so the answer is a2, a1. An unknown name in the filter gives an empty list with
  // status 200, unlike a create, which refuses it with 400.
  for (const auto& c : cases) EXPECT_EQ(CustomerNames(c.query, c.user), c.names) << c.query << " as " << c.user;

  // The follow-ups read the same parameter (the exports too: tests/http/owners_test.cpp).
  ASSERT_EQ(CreateFollowUp(R"(,"customerName":"mine","owner":"alice")").status, 201);
  // This record has no owner, so owner=me must leave it out and owner=none must find it alone. The
  // quote in its customerName is plain text.
  ASSERT_EQ(CreateFollowUp(R"(,"customerName":"nobody's")").status, 201);
  auto list = Call(followUps_, &FollowUpHandler::GetFollowUps, "GET", "/api/followups?owner=me");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(JsonOf(list).at("followUps").as_array().size(), 1u);
  EXPECT_EQ(JsonOf(list).at("followUps").as_array()[0].at("customerName").as_string(), "mine");
  auto none = Call(followUps_, &FollowUpHandler::GetFollowUps, "GET", "/api/followups?owner=none&done=false");
  ASSERT_EQ(none.status, 200);
  ASSERT_EQ(JsonOf(none).at("followUps").as_array().size(), 1u);
  EXPECT_EQ(JsonOf(none).at("followUps").as_array()[0].at("customerName").as_string(), "nobody's");

  // From here a filter that names an account must answer 500. An empty list would look like a true
  // answer to the caller.
  users_->SetFailing(true);
  ExpectError(Call(customers_, &CustomerHandler::GetCustomers, "GET", "/api/customers?owner=alice"), 500,
              std::string(kStoreFailedText), "storeFailed");
  EXPECT_EQ(CustomerNames("owner=none").size(), 2u) << "none needs no account";
}

// The other choice lists appear even when empty, but the owner member is left out until a record
// has an owner, so a client must cope with its absence.
TEST_F(OwnersTest, ChoicesOfferOwnersOnlyOnceARecordHasOne) {
  ASSERT_EQ(CreateCustomer(R"({"type":"lead"})").status, 201);
  auto choices = [&] { return Call(customers_, &CustomerHandler::GetCustomerChoices, "GET", "/api/customers/choices"); };
  EXPECT_EQ(choices().body, "{\"module\":[],\"statusProgress\":[],\"type\":[\"lead\"]}\n");
  for (const char* owner : {"bob", "alice", "bob"}) {
    ASSERT_EQ(CreateCustomer(std::string(R"({"owner":")") + owner + "\"}").status, 201);
  }
  // Three records with owners give two entries: the repeated bob is listed once, in the account's
  // spelling.
  EXPECT_EQ(choices().body, "{\"module\":[],\"owner\":[\"Bob\",\"alice\"],\"statusProgress\":[],\"type\":[\"lead\"]}\n");

  ASSERT_EQ(CreateFollowUp(R"(,"owner":"alice")").status, 201);
  auto followUpChoices = Call(followUps_, &FollowUpHandler::GetFollowUpChoices, "GET", "/api/followups/choices");
  // The customers' owners include Bob, yet just alice is offered here: the follow-up choices come
  // from follow-ups alone.
  EXPECT_EQ(JsonOf(followUpChoices).at("owner"), boost::json::parse(R"(["alice"])"));
}

}  // namespace
}  // namespace crm::handlers
