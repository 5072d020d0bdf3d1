// The history through the real server: who changed what, a record's
// entries newest first and paged, the whole history with its filters, the
// restore of a deleted customer and its refusals, and the paths the new
// routes lie on answering their other methods as they did before.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <ctime>
#include <string>
#include <vector>

#include "http/support/server_process.hpp"
#include "support/forged_token.hpp"

namespace crm::test {
namespace {

// The server checks tokens with this key and As signs them with it, so both must use the same
// constant.
constexpr std::string_view kKey = "history-test-signing-key-4d2a-91c07b";
// ADMIN_USERNAME is set to "boss" so that changes made with a token that names nobody can be
// recognised: the history is expected to credit them to this name.
const EnvList kEnv = {{"JWT_SECRET", std::string(kKey)}, {"ADMIN_PASSWORD", "history-pw"}, {"ADMIN_USERNAME", "boss"}};

// A valid token naming `user` (none: a token that names nobody).
HeaderList As(std::optional<std::string> user) {
  // Signing tokens here instead of logging in lets each call act as any user without an account
  // for it. The expiry lies an hour ahead, far longer than a test runs. The name is put into the
  // claims unescaped, so it must hold no quotes or backslashes.
  const std::string exp = std::to_string(std::time(nullptr) + 3600);
  const std::string claims =
      user ? R"({"exp":)" + exp + R"(,"username":")" + *user + "\"}" : R"({"exp":)" + exp + "}";
  return {{"Authorization", "Bearer " + testing::SignedToken(testing::AlgHeader("HS256"), claims, kKey)}};
}

// The parse throws when the body is not JSON, so a caller that may get a refusal has to look at
// the status first.
boost::json::value Json(const HttpResponse& r) { return boost::json::parse(r.body); }

// Returns "" after a failed create; the failure is already recorded, and the test goes on.
std::string IdOf(const HttpResponse& r) {
  EXPECT_EQ(r.status, 201) << r.raw;
  return r.status == 201 ? std::string(Json(r).at("id").as_string()) : std::string();
}

// "action user" of each entry of a history page, in its order.
std::vector<std::string> Entries(const HttpResponse& r) {
  // With another status the result is an empty list, but the test has failed by then, so it cannot
  // pass for a page without entries.
  EXPECT_EQ(r.status, 200) << r.raw;
  std::vector<std::string> out;
  if (r.status != 200) return out;
  const boost::json::value reply = Json(r);
  for (const auto& e : reply.at("history").as_array()) {
    out.push_back(std::string(e.at("action").as_string()) + " " + std::string(e.at("user").as_string()));
  }
  return out;
}

// gtest builds a new fixture for each test, so each has a server process of its own. The tests
// count on that: they compare whole lists and totals of the history, which entries from another
// test would upset.
class HistoryApi : public ::testing::Test {
 protected:
  // Passing std::nullopt for the user still sends a valid token, one without a username. A request
  // with no token at all has to go through srv_.Request directly.
  HttpResponse Call(std::string_view method, std::string_view target, std::string_view body = {},
                    std::optional<std::string> user = "alice") {
    return srv_.Request(method, target, As(user), body);
  }

  ServerProcess srv_{kEnv};
};

TEST_F(HistoryApi, EachRecordHasItsEntriesNewestFirstPagedWithWhoChangedWhat) {
  const std::string id = IdOf(Call("POST", "/api/customers", R"({"customerName":"Acme","type":"lead"})"));
  ASSERT_EQ(Call("PUT", "/api/customers/" + id, R"({"customerName":"Acme Ltd","type":"lead"})", "bob").status, 200);
  ASSERT_EQ(Call("PUT", "/api/customers/" + id, R"({"type":"lead"})", "bob").status, 200);  // no change
  // Sent without a username, so the entry for it should name boss.
  ASSERT_EQ(Call("DELETE", "/api/customers/" + id, {}, std::nullopt).status, 200);

  auto all = Call("GET", "/api/customers/" + id + "/history");
  // Four changing calls give three entries, because the update that set type to the value it
  // already had leaves none.
  EXPECT_EQ(Entries(all), (std::vector<std::string>{"delete boss", "update bob", "create alice"}));
  const boost::json::value reply = Json(all);
  // Entry 1 is bob's first update. The request also sent type, but with its old value, so only
  // customerName is listed.
  EXPECT_EQ(boost::json::serialize(reply.at("history").at(1).at("changes")),
            R"({"customerName":{"old":"Acme","new":"Acme Ltd"}})");
  // A deletion keeps the whole record under "record", as it stood at that moment: the name is the
  // one after bob's rename.
  EXPECT_EQ(reply.at("history").at(0).at("changes").at("record").at("customerName").as_string(), "Acme Ltd");
  EXPECT_EQ(reply.at("history").at(0).at("recordType").as_string(), "customer");
  EXPECT_EQ(reply.at("history").at(0).at("recordId").as_string(), id);
  EXPECT_EQ(reply.at("total").as_int64(), 3);
  EXPECT_EQ(reply.at("totalPages").as_int64(), 1);

  // Three entries at two to a page make two pages: the deletion and the update on the first, the
  // creation alone on the second.
  auto second = Call("GET", "/api/customers/" + id + "/history?page=2&pageSize=2");
  EXPECT_EQ(Entries(second), (std::vector<std::string>{"create alice"}));
  EXPECT_EQ(Json(second).at("page").as_int64(), 2);
  EXPECT_EQ(Json(second).at("pageSize").as_int64(), 2);
  EXPECT_EQ(Json(second).at("totalPages").as_int64(), 2);

  const std::string f = IdOf(Call("POST", "/api/followups",
                                  R"({"customerName":"Acme","followUpTime":"2031-01-01T09:00:00+08:00"})"));
  // Giving completedAt a value is recorded as "complete", and setting it back to null as "reopen";
  // neither appears as an "update".
  ASSERT_EQ(Call("PUT", "/api/followups/" + f, R"({"completedAt":"2026-02-03T04:05:06Z","outcome":"won"})").status,
            200);
  ASSERT_EQ(Call("PUT", "/api/followups/" + f, R"({"completedAt":null})").status, 200);
  auto followUp = Call("GET", "/api/followups/" + f + "/history");
  EXPECT_EQ(Entries(followUp), (std::vector<std::string>{"reopen alice", "complete alice", "create alice"}));
  // Members that had no value before are shown with null as their old value.
  EXPECT_EQ(boost::json::serialize(Json(followUp).at("history").at(1).at("changes")),
            R"({"completedAt":{"old":null,"new":"2026-02-03T04:05:06Z"},"outcome":{"old":null,"new":"won"}})");

  // A record never stored has no entries; the other record's are not its.
  auto none = Call("GET", "/api/customers/" + f + "/history");
  EXPECT_EQ(none.body, R"({"history":[],"page":1,"pageSize":10,"total":0,"totalPages":0})" "\n");
}

TEST_F(HistoryApi, TheWholeHistoryFiltersByUserActionAndTime) {
  const std::string t0 = "2000-01-01T00:00:00Z";
  IdOf(Call("POST", "/api/customers", R"({"customerName":"a"})", "ann"));
  IdOf(Call("POST", "/api/customers", R"({"customerName":"b"})", "ben"));
  const std::string c = IdOf(Call("POST", "/api/customers", R"({"customerName":"c"})", "ann"));
  // The four calls leave four entries, newest first: delete ann, create ann (c), create ben (b),
  // create ann (a). Each expected list below is a selection from these.
  ASSERT_EQ(Call("DELETE", "/api/customers/" + c, {}, "ann").status, 200);
  // Filters given together must all match: user=ann alone selects three entries, and action=create
  // added to it drops her deletion. Paging with one entry to a page reaches the oldest on page 4,
  // and a filter with an empty value counts as not given.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"delete ann", "create ann", "create ben", "create ann"}},
      {"?user=ann", {"delete ann", "create ann", "create ann"}},
      {"?user=ann&action=create", {"create ann", "create ann"}},
      {"?action=delete", {"delete ann"}},
      {"?user=nobody", {}},
      {"?from=" + t0 + "&to=2999-01-01T00:00:00Z", {"delete ann", "create ann", "create ben", "create ann"}},
      {"?from=2999-01-01T00:00:00Z", {}},
      {"?to=" + t0, {}},
      {"?pageSize=1&page=4", {"create ann"}},
      {"?user=&action=&from=&to=", {"delete ann", "create ann", "create ben", "create ann"}},
  };
  for (const auto& k : cases) EXPECT_EQ(Entries(Call("GET", "/api/history" + k.query)), k.want) << k.query;

  struct Refusal {
    const char* query;
    // Each parameter has an error code of its own, and a well-formed time with month 13 is refused
    // like plain text.
    const char* code;
  } refusals[] = {{"?from=yesterday", "invalidFromTime"}, {"?to=2026-13-01T00:00:00Z", "invalidToTime"}};
  for (const auto& r : refusals) {
    auto reply = Call("GET", std::string("/api/history") + r.query);
    EXPECT_EQ(reply.status, 400) << r.query;
    EXPECT_EQ(reply.Header("X-Error-Code").value_or(""), r.code) << r.query;
  }
  // Goes around Call, which would add a token, to check that the history is closed to a request
  // without one.
  EXPECT_EQ(srv_.Request("GET", "/api/history").status, 401);
}

TEST_F(HistoryApi, RestoreBringsADeletedCustomerBackOnceAndRefusesAnythingElse) {
  auto created = Call("POST", "/api/customers", R"({"customerName":"Phoenix","description":"rises"})");
  const std::string id = IdOf(created);
  ASSERT_EQ(Call("DELETE", "/api/customers/" + id).status, 200);
  auto deletion = Call("GET", "/api/history?action=delete");
  ASSERT_EQ(Entries(deletion).size(), 1u);
  // This is the identifier of the history entry, not of the customer; the restore route takes the
  // entry's.
  const std::string entry(Json(deletion).at("history").at(0).at("id").as_string());

  auto restored = Call("POST", "/api/history/" + entry + "/restore", {}, "admin2");
  EXPECT_EQ(restored.status, 201) << restored.raw;
  // Byte equality with the reply to the create means the restore brings back the same identifier
  // and every other member unchanged, and does not make a new customer.
  EXPECT_EQ(restored.body, created.body);
  EXPECT_EQ(Call("GET", "/api/customers/" + id).body, created.body);
  auto restoredEntry = Call("GET", "/api/customers/" + id + "/history?pageSize=1");
  EXPECT_EQ(Entries(restoredEntry), (std::vector<std::string>{"restore admin2"}));
  // The entry for the restore points back to the deletion it undid.
  EXPECT_EQ(Json(restoredEntry).at("history").at(0).at("changes").at("from").as_string(), entry);

  // Makes an update entry and takes its identifier in one step, so the constant can be initialised
  // directly. It has to run after the restore, since the update needs the customer to exist.
  const std::string update = [&] {
    EXPECT_EQ(Call("PUT", "/api/customers/" + id, R"({"type":"x"})").status, 200);
    return std::string(Json(Call("GET", "/api/history?action=update")).at("history").at(0).at("id").as_string());
  }();
  const std::string f = IdOf(
      Call("POST", "/api/followups", R"({"customerName":"Phoenix","followUpTime":"2031-01-01T09:00:00Z"})"));
  EXPECT_EQ(Call("DELETE", "/api/followups/" + f).status, 200);
  // Entry 0 is the newest one of the follow-up, its deletion. It serves to show that being a
  // deletion is not enough: those of follow-ups are refused.
  const std::string followUpDeletion(
      Json(Call("GET", "/api/followups/" + f + "/history")).at("history").at(0).at("id").as_string());

  struct Refusal {
    std::string entry;
    int status;
    const char* code;
  } refusals[] = {
      {entry, 409, "recordIdInUse"},  // the customer is back: its identifier is taken
      {update, 400, "notRestorable"},
      {followUpDeletion, 400, "notRestorable"},
      {"no-such-entry", 404, "historyEntryNotFound"},
  };
  for (const auto& r : refusals) {
    auto reply = Call("POST", "/api/history/" + r.entry + "/restore");
    EXPECT_EQ(reply.status, r.status) << r.entry << " " << reply.raw;
    EXPECT_EQ(reply.Header("X-Error-Code").value_or(""), r.code) << r.entry;
  }
  auto list = Call("GET", "/api/customers");
  // One customer in all: none of the refused restores stored a second.
  EXPECT_EQ(Json(list).at("total").as_int64(), 1);
  // Still the single successful restore, so refused attempts leave no entry in the history.
  EXPECT_EQ(Entries(Call("GET", "/api/history?action=restore")).size(), 1u);
}

TEST_F(HistoryApi, OtherMethodsOnTheNewPathsAnswerAsBefore) {
  const std::string id = IdOf(Call("POST", "/api/customers", R"({"customerName":"Old paths"})"));
  // A longer item path acts on its first segment, as it always has.
  EXPECT_EQ(Call("PUT", "/api/customers/" + id + "/history", R"({"type":"t"})").status, 200);
  // The update sent to the longer path did reach the customer itself.
  EXPECT_EQ(Json(Call("GET", "/api/customers/" + id)).at("type").as_string(), "t");
  EXPECT_EQ(Call("POST", "/api/customers/" + id + "/history").status, 404);
  EXPECT_EQ(Call("PATCH", "/api/followups/" + id + "/history").status, 404);
  // This deletes the customer, so it comes after the checks that need the record.
  EXPECT_EQ(Call("DELETE", "/api/customers/" + id + "/history").status, 200);
  EXPECT_EQ(Call("GET", "/api/customers/" + id).status, 404);
  // The rest are paths under /api/ that no route takes: the front end's page.
  srv_.WriteFile("frontend/index.html", "<p>the app</p>");
  // The reply for a path that no route takes is the reference the loop below compares with, so the
  // test does not depend on how the page is served.
  const auto page = Call("GET", "/api/nothing-here");
  ASSERT_EQ(page.status, 200) << page.raw;
  for (const char* target : {"/api/history", "/api/history/x/restore"}) {
    for (const char* method : {"POST", "GET", "DELETE"}) {
      // The two combinations skipped are the real routes, GET on the list and POST on the restore.
      // Of the six pairs four remain, and each must get the front end's page.
      if (std::string(method) == "GET" && std::string(target) == "/api/history") continue;
      if (std::string(method) == "POST" && std::string(target) != "/api/history") continue;
      auto reply = Call(method, target);
      EXPECT_EQ(reply.status, page.status) << method << " " << target;
      EXPECT_EQ(reply.body, page.body) << method << " " << target;
    }
  }
}

}  // namespace
}  // namespace crm::test
