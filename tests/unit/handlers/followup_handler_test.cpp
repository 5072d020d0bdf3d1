/*
 * Exercises the follow-up handler's create, read, update, delete and list calls over a file-backed
 * store in a temporary directory, with most of the weight on how follow-up times are accepted,
 * kept and changed. Requests pass through the fixture's Call to one handler method, and the tests
 * check the reply and then look into the store that the handler shares with them. Creating demands
 * a readable time, while an update may leave it blank to keep the old one.
 */
#include "handlers/followup_handler.hpp"

#include "handler_fixture.hpp"
#include "support/memory_users.hpp"
#include "storage/files/file_stores.hpp"

namespace crm::handlers {
namespace {

using testing::ExpectError;
using testing::JsonOf;
using testing::MakeRequest;

// Members are initialised in the order they are declared, so the directory comes first, then the
// path, the store and last the handler built from them.
class FollowUpHandlerTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_ / "data/followups.json";
  std::shared_ptr<storage::FollowUpStorage> store_ = storage::NewFollowUpStorage(path_);
  std::shared_ptr<testing::MemoryUsers> users_ = std::make_shared<testing::MemoryUsers>();
  // The customer store given to the handler is backed by its own file and no test here puts a
  // customer in it, so the follow-ups for "A" are created without a matching customer record.
  FollowUpHandler handler_{store_, std::make_shared<const OwnerCheck>(users_, "admin"),
                           storage::NewCustomerStorage(dir_ / "data/customers.json")};

  http::Response Call(void (FollowUpHandler::*op)(http::Request&, http::Response&) const,
                      const std::string& method, const std::string& target,
                      const std::string& body = {}) {
    // Applies the chosen member function to this fixture's handler, which lets one helper serve
    // all the operations.
    return testing::Route([&](http::Request& req, http::Response& res) { (handler_.*op)(req, res); },
                          MakeRequest(method, target, body));
  }
  http::Response Create(const std::string& body) {
    return Call(&FollowUpHandler::CreateFollowUp, "POST", "/api/followups", body);
  }
};

TEST_F(FollowUpHandlerTest, CreateBodiesAndTimes) {
  // Two kinds of refusal are told apart. A value of the wrong JSON type, such as the number
  // 1700000000 as a time, makes the whole body invalid; a missing time, or text without the "T" or
  // the offset, is a time format error. "null" and "{}" read as bodies without a time and so fall
  // in the second group.
  struct Case {
    std::string body;
    int status;
    const char* text;
    const char* code;
  } cases[] = {
      {R"({"customerName":"A","followUpTime":"2024-03-01T09:00:00+08:00"})", 201, "", ""},
      {R"({"followUpTime":"2024-03-01T09:00:00.123Z"})", 201, "", ""},
      {"null", 400, "Invalid follow-up time format", "invalidFollowUpTime"},
      {"{}", 400, "Invalid follow-up time format", "invalidFollowUpTime"},
      {R"({"followUpTime":"2024-03-01 09:00:00Z"})", 400, "Invalid follow-up time format", "invalidFollowUpTime"},
      {R"({"followUpTime":"2024-03-01T09:00:00"})", 400, "Invalid follow-up time format", "invalidFollowUpTime"},
      {R"({"followUpTime":"2024-03-01"})", 400, "Invalid follow-up time format", "invalidFollowUpTime"},
      {"[]", 400, "Invalid request body", "invalidJSON"},
      {"", 400, "Invalid request body", "invalidJSON"},
      {R"({"customerName":5,"followUpTime":"2024-03-01T09:00:00Z"})", 400, "Invalid request body", "invalidJSON"},
      {R"({"followUpTime":1700000000})", 400, "Invalid request body", "invalidJSON"},
  };
  for (const auto& c : cases) {
    auto res = Create(c.body);
    if (c.status == 201) {
      EXPECT_EQ(res.status, 201) << c.body << " " << res.body;
    } else {
      ExpectError(res, c.status, c.text, c.code);
    }
  }
  // Two rows of the table are accepted, so a total of 2 shows that none of the refused bodies left
  // a record behind.
  EXPECT_EQ(store_->ListFollowUps(storage::ListQuery::ForPage(1, 100))->total, 2u);
}

TEST_F(FollowUpHandlerTest, CreateReplyCarriesStoredIdAndKeepsTheOffset) {
  auto res = Create(R"({"customerName":"A","followUpTime":"2024-03-01T09:00:00+08:00","notificationSent":true})");
  ASSERT_EQ(res.status, 201);
  auto body = JsonOf(res).as_object();
  // The offset survives the round trip: the same instant rewritten as 01:00:00Z would fail here.
  EXPECT_EQ(body["followUpTime"].as_string(), "2024-03-01T09:00:00+08:00");
  // The body asked for true, but a new follow-up starts as not notified; an update can set the
  // flag, as UpdateTimeRules shows.
  EXPECT_EQ(body["notificationSent"].as_bool(), false);
  auto stored = store_->GetFollowUpByID(std::string(body["id"].as_string()));
  ASSERT_TRUE(stored.ok() && *stored != nullptr);
  EXPECT_EQ((*stored)->record.customerName, "A");
}

TEST_F(FollowUpHandlerTest, UpdateTimeRules) {
  auto created = JsonOf(Create(R"({"followUpTime":"2024-03-01T09:00:00Z"})")).as_object();
  const std::string id(created["id"].as_string());
  const std::string target = "/api/followups/" + id;
  // Reads the store anew at each call, so it reports the time as it stands after the latest
  // request.
  auto timeOf = [&] { return FormatRFC3339(((*store_->GetFollowUpByID(id))->record).followUpTime); };

  // A time that does not read is refused and changes nothing at all.
  ExpectError(Call(&FollowUpHandler::UpdateFollowUp, "PUT", target,
                   R"({"followUpTime":"tomorrow","dealStatus":"won"})"),
              400, "Invalid follow-up time format", "invalidFollowUpTime");
  // The refused body also carried a dealStatus of "won". Finding it still empty shows that the
  // time is checked before any field is saved.
  EXPECT_EQ(((*store_->GetFollowUpByID(id))->record).dealStatus, "");
  // The empty text means "unchanged".
  EXPECT_EQ(Call(&FollowUpHandler::UpdateFollowUp, "PUT", target,
                 R"({"followUpTime":"","dealStatus":"won"})").status, 200);
  EXPECT_EQ(timeOf(), "2024-03-01T09:00:00Z");
  // The blank time did not make the request a no-op: the other field sent with it was stored.
  EXPECT_EQ(((*store_->GetFollowUpByID(id))->record).dealStatus, "won");
  EXPECT_EQ(Call(&FollowUpHandler::UpdateFollowUp, "PUT", target,
                 R"({"followUpTime":"2024-05-01T10:00:00+08:00","notificationSent":true})").status, 200);
  // A valid time replaces the old one together with its offset, here +08:00 in place of Z.
  EXPECT_EQ(timeOf(), "2024-05-01T10:00:00+08:00");
  EXPECT_TRUE(((*store_->GetFollowUpByID(id))->record).notificationSent);
  // The text "no" is not read as a boolean, so the body as a whole is refused, as on create.
  ExpectError(Call(&FollowUpHandler::UpdateFollowUp, "PUT", target, R"({"notificationSent":"no"})"),
              400, "Invalid request body", "invalidJSON");
  ExpectError(Call(&FollowUpHandler::GetFollowUpByID, "GET", "/api/followups/zzz"), 404,
              "Follow-up not found", "followUpNotFound");
  // Deleting an unknown id answers 200, whereas reading one answers 404.
  EXPECT_EQ(Call(&FollowUpHandler::DeleteFollowUp, "DELETE", "/api/followups/zzz").status, 200);
}

TEST_F(FollowUpHandlerTest, ListIsLatestTimeFirst) {
  Create(R"({"customerName":"early","followUpTime":"2024-01-01T00:00:00Z"})");
  Create(R"({"customerName":"late","followUpTime":"2025-01-01T00:00:00Z"})");
  // With a page size of 1 the two records make two pages, and the first holds just the follow-up
  // with the later time, "late" from 2025.
  auto body = JsonOf(Call(&FollowUpHandler::GetFollowUps, "GET", "/api/followups?pageSize=1")).as_object();
  std::vector<std::string> keys;
  for (auto& m : body) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"followUps", "page", "pageSize", "total", "totalPages"}));
  EXPECT_EQ(body["followUps"].as_array()[0].as_object()["customerName"].as_string(), "late");
  EXPECT_EQ(body["totalPages"].as_int64(), 2);
}

}  // namespace
}  // namespace crm::handlers
