/*
 * Drives the customer handler's create, list, read, update, delete and name-list calls against a
 * file-backed store in a temporary directory. A request goes through the fixture's Call, which
 * routes it to one handler method and returns the response; the tests then compare that response
 * with what the store or its JSON file holds. Handler and fixture share the same store object, so
 * a test can also plant records or damage the file without going through HTTP. Each test gets its
 * own fixture and thus starts without customers.
 */
#include "handlers/customer_handler.hpp"

#include <algorithm>

#include "handlers/json_reply.hpp"

#include "handler_fixture.hpp"
#include "support/memory_users.hpp"
#include "storage/files/file_stores.hpp"

namespace crm::handlers {
namespace {

using testing::ExpectError;
using testing::JsonOf;
using testing::MakeRequest;

// Member order matters: members are initialised from top to bottom, so dir_ must precede path_,
// path_ the store, and the stores the handler that takes them. Destruction runs the other way,
// which keeps the directory until the handler and this fixture's store pointers are gone.
class CustomerHandlerTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_ / "data/customers.json";
  std::shared_ptr<storage::CustomerStorage> store_ = storage::NewCustomerStorage(path_);
  std::shared_ptr<testing::MemoryUsers> users_ = std::make_shared<testing::MemoryUsers>();
  std::shared_ptr<storage::FollowUpStorage> followUps_ = storage::NewFollowUpStorage(dir_ / "data/followups.json");
  CustomerHandler handler_{store_, std::make_shared<const OwnerCheck>(users_, "admin"), followUps_,
                           storage::NewCustomerCascade(store_, followUps_)};

  // Takes the handler method as a member pointer, so one helper serves all the operations; the
  // lambda binds it to handler_ to give Route a plain callable.
  http::Response Call(void (CustomerHandler::*op)(http::Request&, http::Response&) const,
                      const std::string& method, const std::string& target,
                      const std::string& body = {}) {
    return testing::Route([&](http::Request& req, http::Response& res) { (handler_.*op)(req, res); },
                          MakeRequest(method, target, body));
  }
  http::Response Create(const std::string& body) {
    return Call(&CustomerHandler::CreateCustomer, "POST", "/api/customers", body);
  }
};

TEST_F(CustomerHandlerTest, CreateRepliesWithTheStoredRecord) {
  // Taken before the request so that createdAt can be checked against it: the body asks for the
  // year 2000, and a time no earlier than this one proves that the client's value was dropped.
  const Timestamp before = Timestamp::Now();
  auto res = Create(R"({"CUSTOMERNAME":"Acme","description":"d","id":"forced","createdAt":"2000-01-01T00:00:00Z"})");
  ASSERT_EQ(res.status, 201);
  auto body = JsonOf(res).as_object();
  // Members in declaration order.
  std::vector<std::string> keys;
  for (auto& m : body) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "createdAt", "customerName", "intendedProduct",
                                            "version", "description", "solution", "type",
                                            "module", "statusProgress", "reporter"}));
  const std::string id(body["id"].as_string());
  // A 32-character id also shows that the six-character "forced" from the body was not used.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(body["customerName"].as_string(), "Acme");
  EXPECT_GE(*ParseRFC3339(std::string(body["createdAt"].as_string())), before);

  auto stored = store_->GetCustomerByID(id);
  ASSERT_TRUE(stored.ok() && *stored != nullptr);
  // Compares the formatted text, the form in which the client sees the time, so reply and store
  // must agree on what was written out.
  EXPECT_EQ(FormatRFC3339((*stored)->record.createdAt), std::string(body["createdAt"].as_string()));
}

TEST_F(CustomerHandlerTest, CreateBodies) {
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {"{}", 201},
      {"null", 201},
      {R"({"customerName":null})", 201},
      {R"({"customerName":"a"} trailing)", 201},
      {"", 400},
      {"[]", 400},
      {"\"text\"", 400},
      {"not json", 400},
      {R"({"customerName":5})", 400},
      {R"({"reporter":{}})", 400},
      {R"({"version":true})", 400},
  };
  // Counts the accepted rows, four in this table, so the total below also proves that the refused
  // bodies stored nothing. The page size of 100 plays no part in that total.
  size_t created = 0;
  for (const auto& c : cases) {
    auto res = Create(c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.status == 400) ExpectError(res, 400, "Invalid request body", "invalidJSON");
    if (c.status == 201) ++created;
  }
  EXPECT_EQ(store_->ListCustomers(storage::ListQuery::ForPage(1, 100))->total, created);
}

TEST_F(CustomerHandlerTest, ListPagesNewestFirstWithKeysInByteOrder) {
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(Create(R"({"customerName":"c)" + std::to_string(i) + "\"}").status, 201);
  }
  auto res = Call(&CustomerHandler::GetCustomers, "GET", "/api/customers?page=3&pageSize=10");
  ASSERT_EQ(res.status, 200);
  auto body = JsonOf(res).as_object();
  std::vector<std::string> keys;
  for (auto& m : body) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"customers", "page", "pageSize", "total", "totalPages"}));
  // 25 records in pages of 10 leave 5 for page 3. Newest first puts c24 at the top of page 1, so
  // page 3 runs from c4 down to c0, at index 4.
  EXPECT_EQ(body["customers"].as_array().size(), 5u);
  EXPECT_EQ(body["customers"].as_array()[4].as_object()["customerName"].as_string(), "c0");
  EXPECT_EQ(body["total"].as_int64(), 25);
  EXPECT_EQ(body["totalPages"].as_int64(), 3);

  // Without a pageSize the default of 10 applies, so 25 records end on page 3. A page past the end
  // is an empty array, not an error.
  auto beyond = JsonOf(Call(&CustomerHandler::GetCustomers, "GET", "/api/customers?page=4"));
  EXPECT_TRUE(beyond.as_object()["customers"].as_array().empty());
}

TEST_F(CustomerHandlerTest, EmptyListIsAnEmptyArray) {
  auto res = Call(&CustomerHandler::GetCustomers, "GET", "/api/customers");
  // Comparing the whole text pins down the defaults, page 1 and size 10, as well as zero total
  // pages for zero records and the closing newline.
  EXPECT_EQ(res.body, R"({"customers":[],"page":1,"pageSize":10,"total":0,"totalPages":0})" "\n");
}

TEST_F(CustomerHandlerTest, ReadUpdateDelete) {
  auto created = JsonOf(Create(R"({"customerName":"old","reporter":"r"})")).as_object();
  const std::string id(created["id"].as_string());

  ExpectError(Call(&CustomerHandler::GetCustomerByID, "GET", "/api/customers/nope"), 404,
              "Customer not found", "customerNotFound");
  // The id is the path segment after the collection name; a further segment or a query string does
  // not become part of it.
  EXPECT_EQ(Call(&CustomerHandler::GetCustomerByID, "GET", "/api/customers/" + id + "/extra").status, 200);
  EXPECT_EQ(Call(&CustomerHandler::GetCustomerByID, "GET", "/api/customers/" + id + "?x").status, 200);

  // One update shows both rules: null leaves a field as it was, so customerName stays "old", while
  // an empty string is a real value and clears reporter.
  auto res = Call(&CustomerHandler::UpdateCustomer, "PUT", "/api/customers/" + id,
                  R"({"customerName":null,"reporter":""})");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_FALSE(res.headers.Has("Content-Type"));
  auto got = (*store_->GetCustomerByID(id))->record;
  EXPECT_EQ(got.customerName, "old");
  EXPECT_EQ(got.reporter, "");

  // The unreadable body is reported even though the id does not exist either; with a readable
  // body, the same id gets 200.
  ExpectError(Call(&CustomerHandler::UpdateCustomer, "PUT", "/api/customers/missing", "oops"),
              400, "Invalid request body", "invalidJSON");
  // Updating or deleting an unknown id succeeds without effect, and comparing the file's text
  // before and after shows that no record was added or changed.
  const std::string before = testing::ReadFile(path_);
  EXPECT_EQ(Call(&CustomerHandler::UpdateCustomer, "PUT", "/api/customers/missing", "{}").status, 200);
  EXPECT_EQ(Call(&CustomerHandler::DeleteCustomer, "DELETE", "/api/customers/missing").status, 200);
  EXPECT_EQ(testing::ReadFile(path_), before);

  EXPECT_EQ(Call(&CustomerHandler::DeleteCustomer, "DELETE", "/api/customers/" + id).status, 200);
  EXPECT_EQ(testing::ReadFile(path_), "[]");
}

// The client gets a fixed text; the store's own words (which file, where the
// database is) go to the log alone.
TEST_F(CustomerHandlerTest, StoreFailuresAnswer500WithAFixedTextAndLogTheCause) {
  // The file is broken after the store was built, so the failure arises when the requests below
  // make the store read it.
  testing::WriteFile(path_, "{not json");
  ::testing::internal::CaptureStderr();
  auto res = Call(&CustomerHandler::GetCustomers, "GET", "/api/customers");
  auto created = Create("{}");
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto* reply : {&res, &created}) {
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, std::string(kStoreFailedText) + "\n");
    EXPECT_EQ(reply->body.find(path_), std::string::npos) << reply->body;
    EXPECT_EQ(reply->headers.Get("X-Error-Code").value_or(""), "storeFailed");
  }
  // Two failed requests, one read and one create, leave one log line each.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("store failure: "), std::string::npos) << log;
  EXPECT_NE(log.find("json: cannot read"), std::string::npos) << log;  // the store's own words
  // The failed create must leave the unreadable file as it is; writing a fresh list over it would
  // destroy what could still be recovered by hand.
  EXPECT_EQ(testing::ReadFile(path_), "{not json");
}

TEST_F(CustomerHandlerTest, CustomerNameListIsDistinctInStoreOrderOrNull) {
  // Without customers the name list is null, unlike the paged list, which answers with an empty
  // array.
  EXPECT_EQ(Call(&CustomerHandler::GetCustomerList, "GET", "/api/customers/list").body,
            "{\"customers\":null}\n");
  // Store order is newest first: give explicit times, file order reversed.
  const char* names[] = {"B", "A", "", "B", "b", "A "};
  int second = 10;
  for (const char* name : names) {
    models::Customer c;
    c.customerName = name;
    // Each name is one second older than the one before, from +10 for the first "B" down to +5 for
    // "A ", so newest first gives back the order of the array.
    c.createdAt = Timestamp::FromUnix(1700000000 + second--);
    ASSERT_TRUE(store_->CreateCustomer(c).ok());
  }
  // The empty name and the second "B" drop out. Names are compared exactly, so "b" and "A " with
  // its trailing space count as names of their own.
  EXPECT_EQ(Call(&CustomerHandler::GetCustomerList, "GET", "/api/customers/list").body,
            "{\"customers\":[\"B\",\"A\",\"b\",\"A \"]}\n");
}

}  // namespace
}  // namespace crm::handlers
