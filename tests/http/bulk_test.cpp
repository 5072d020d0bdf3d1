// Bulk actions on customers through the real server (on the data files, and
// again on PostgreSQL: tests/support/suite.cmake): setting fields on several
// customers or deleting them, all or nothing; the one undo of such an action
// and who may make it; and the lists' and exports' `ids=`.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "http/support/server_process.hpp"
#include "support/forged_token.hpp"

namespace crm::test {
namespace {

// The server gets this same key as JWT_SECRET, so the tokens As signs pass its check. Were the two
// to differ, the calls below would be refused before reaching any bulk code.
constexpr std::string_view kKey = "bulk-test-signing-key-7f31c0-5e9a2d";
// "boss" is also the default user of Call, Bulk and Undo, and the owner test expects this exact
// spelling back, so a rename has to reach those places too.
const EnvList kEnv = {{"JWT_SECRET", std::string(kKey)}, {"ADMIN_PASSWORD", "bulk-pw"}, {"ADMIN_USERNAME", "boss"}};

// A valid token naming `user`: the administrator for a name without an
// account, the account's role otherwise.
HeaderList As(const std::string& user) {
  // The token runs for an hour from the moment of the call, longer than a test takes, and no login
  // is needed. The name is pasted into the JSON unescaped, so it must hold no quote or backslash.
  const std::string claims = R"({"exp":)" + std::to_string(std::time(nullptr) + 3600) + R"(,"username":")" + user + "\"}";
  return {{"Authorization", "Bearer " + testing::SignedToken(testing::AlgHeader("HS256"), claims, kKey)}};
}

// Throws when the body is not JSON, so the status is best checked before a reply is parsed.
boost::json::value Json(const HttpResponse& r) { return boost::json::parse(r.body); }

// A reply without the header gives "", which is how the tables below write a success.
std::string Code(const HttpResponse& r) { return r.Header("X-Error-Code").value_or(""); }

// Google Test builds a new fixture object for each test, so each has its own server process. The
// exact name lists and history counts below rely on no other test's records being there.
class BulkApi : public ::testing::Test {
 protected:
  HttpResponse Call(std::string_view method, std::string_view target, std::string_view body = {},
                    const std::string& user = "boss") {
    return srv_.Request(method, target, As(user), body);
  }
  // Returns "" when the creation fails. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value, so the test runs on after the failure is reported.
  std::string Create(const std::string& body) {
    auto r = Call("POST", "/api/customers", body);
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.status == 201 ? std::string(Json(r).at("id").as_string()) : std::string();
  }
  // The stored customer's JSON, or "" when there is none.
  std::string Stored(const std::string& id) {
    auto r = Call("GET", "/api/customers/" + id);
    return r.status == 200 ? r.body : std::string();
  }
  // Tells a member that is missing ("<absent>") from one that is stored empty (""). A value that
  // is not a string makes as_string throw.
  std::string Field(const std::string& id, std::string_view key) {
    auto r = Call("GET", "/api/customers/" + id);
    EXPECT_EQ(r.status, 200) << id << " " << r.raw;
    if (r.status != 200) return {};
    const auto doc = Json(r);
    // The pointer leads into doc, which is why the parsed reply is kept in a local until the text
    // has been copied out.
    const auto* v = doc.as_object().if_contains(key);
    return v == nullptr ? "<absent>" : std::string(v->as_string());
  }
  // The customers' names a list or its export target lists, in its order.
  std::vector<std::string> Names(const std::string& target) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.raw;
    std::vector<std::string> names;
    if (r.status != 200) return names;
    const boost::json::value reply = Json(r);
    // The loop walks a reference into the reply, so the reply needs a name: before C++23, looping
    // over Json(r).at(...) directly would leave that reference dangling.
    for (const auto& c : reply.at("customers").as_array()) names.emplace_back(c.at("customerName").as_string());
    return names;
  }
  HttpResponse Bulk(const std::string& body, const std::string& user = "boss") {
    return Call("POST", "/api/customers/bulk", body, user);
  }
  HttpResponse Undo(const std::string& batch, const std::string& user = "boss") {
    return Call("POST", "/api/customers/bulk/" + batch + "/undo", {}, user);
  }
  // The identifier of the batch a successful bulk action made.
  static std::string BatchOf(const HttpResponse& r) {
    // After a failed action the result is "", and a test that goes on with it would ask for the
    // undo of an empty identifier.
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200 ? std::string(Json(r).at("batch").as_string()) : std::string();
  }
  // Everything a failed action must leave as it was: the records and the history.
  std::string State() {
    // The two bodies are joined as plain text, so a difference in order or form counts as a change
    // too. The page sizes are far above what these tests create; records beyond them would escape
    // the comparison.
    return Call("GET", "/api/customers?pageSize=100").body + Call("GET", "/api/history?pageSize=1000").body;
  }

  ServerProcess srv_{kEnv};
};

// Four customers take four paths: A is changed and restored, B is changed and then edited again, C
// already has the value, and D is not named at all.
TEST_F(BulkApi, SetsFieldsOnSeveralCustomersAndTheUndoSkipsOneChangedSince) {
  const std::string a = Create(R"({"customerName":"A","statusProgress":"Open","type":"lead"})");
  const std::string b = Create(R"({"customerName":"B","statusProgress":"Open","type":"lead"})");
  const std::string c = Create(R"({"customerName":"C","statusProgress":"Won","type":"lead"})");
  const std::string d = Create(R"({"customerName":"D","statusProgress":"Open","type":"lead"})");
  const std::string before = Stored(a);

  // A repeated identifier counts once; C already holds the value and is not changed.
  auto set = Bulk(R"({"ids":[")" + a + R"(",")" + b + R"(",")" + c + R"(",")" + a +
                  R"("],"set":{"statusProgress":"Won"}})");
  const std::string batch = BatchOf(set);
  // Four identifiers are sent, three of them distinct, and C needs no change, which leaves 2. The
  // whole body is compared, so an added member would fail here.
  EXPECT_EQ(set.body, R"({"batch":")" + batch + R"(","changed":2})" "\n");
  for (const auto& id : {a, b, c}) EXPECT_EQ(Field(id, "statusProgress"), "Won") << id;
  EXPECT_EQ(Field(d, "statusProgress"), "Open");

  // The entries of the action carry its batch; other entries have no such member.
  auto history = Json(Call("GET", "/api/customers/" + a + "/history"));
  // One entry is from the creation and one from the bulk action, newest first. ASSERT stops the
  // test here, as at(0) and at(1) would throw on a shorter list.
  ASSERT_EQ(history.at("history").as_array().size(), 2u);
  EXPECT_EQ(history.at("history").at(0).at("batch").as_string(), batch);
  EXPECT_EQ(boost::json::serialize(history.at("history").at(0).at("changes")),
            R"({"statusProgress":{"old":"Open","new":"Won"}})");
  EXPECT_FALSE(history.at("history").at(1).as_object().contains("batch"));

  // A single edit after the batch makes B's value newer than what the batch wrote, so the undo
  // must skip it rather than put "Open" over "Lost".
  ASSERT_EQ(Call("PUT", "/api/customers/" + b, R"({"statusProgress":"Lost"})").status, 200);
  auto undo = Undo(batch);
  ASSERT_EQ(undo.status, 200) << undo.raw;
  const auto reply = Json(undo);
  // Only A counts as restored. C appears neither here nor in skipped, because the batch never
  // changed it.
  EXPECT_EQ(reply.at("restored").as_int64(), 1);
  EXPECT_EQ(boost::json::serialize(reply.at("skipped")), "[\"" + b + "\"]");
  EXPECT_EQ(Stored(a), before);
  EXPECT_EQ(Field(b, "statusProgress"), "Lost");
  EXPECT_EQ(Field(c, "statusProgress"), "Won");

  // The batch counts as undone although B was skipped, so a second undo cannot pick B up later.
  auto again = Undo(batch);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Code(again), "alreadyUndone");
  EXPECT_EQ(Stored(a), before);
}

TEST_F(BulkApi, SettingTheOwnerChecksItAsAnUpdateDoesAndTheUndoRemovesItAgain) {
  const std::string a = Create(R"({"customerName":"A"})");
  const std::string b = Create(R"({"customerName":"B"})");
  const std::string plain = Stored(a);
  // The owner is sent in capitals while the account is "boss", so the name must be matched without
  // regard to case.
  auto set = Bulk(R"({"ids":[")" + a + R"(",")" + b + R"("],"set":{"owner":"BOSS","type":"vip"}})");
  const std::string batch = BatchOf(set);
  EXPECT_EQ(Field(a, "owner"), "boss");  // stored in the account's own spelling
  EXPECT_EQ(Field(b, "type"), "vip");
  auto undo = Undo(batch);
  ASSERT_EQ(undo.status, 200) << undo.raw;
  // The count is of customers, not fields: two customers with two fields each give 2.
  EXPECT_EQ(Json(undo).at("restored").as_int64(), 2);
  // Back to no owner at all: the member is gone from the record, not emptied.
  EXPECT_EQ(Stored(a), plain);
}

TEST_F(BulkApi, DeletesSeveralCustomersAndTheUndoRestoresThemUnlessTheIdentifierIsTakenAgain) {
  const std::string a = Create(R"({"customerName":"A","description":"first"})");
  const std::string b = Create(R"({"customerName":"B","description":"second"})");
  const std::string c = Create(R"({"customerName":"C"})");
  const std::string storedA = Stored(a);

  auto removed = Bulk(R"({"ids":[")" + a + R"(",")" + b + R"("],"delete":true})");
  const std::string batch = BatchOf(removed);
  EXPECT_EQ(removed.body, R"({"batch":")" + batch + R"(","deleted":2})" "\n");
  EXPECT_EQ(Names("/api/customers"), std::vector<std::string>{"C"});

  // B comes back another way first: the undo leaves it to that.
  auto deletion = Json(Call("GET", "/api/history?action=delete"));
  std::string bEntry;
  // The action deleted A as well, so B's entry is looked for by its record and not by its
  // position.
  for (const auto& e : deletion.at("history").as_array()) {
    if (e.at("recordId").as_string() == b) bEntry = std::string(e.at("id").as_string());
  }
  ASSERT_FALSE(bEntry.empty());
  // This brings B back under its old identifier, so by the time of the undo that identifier is in
  // use.
  ASSERT_EQ(Call("POST", "/api/history/" + bEntry + "/restore").status, 201);

  auto undo = Undo(batch);
  ASSERT_EQ(undo.status, 200) << undo.raw;
  EXPECT_EQ(Json(undo).at("restored").as_int64(), 1);
  EXPECT_EQ(boost::json::serialize(Json(undo).at("skipped")), "[\"" + b + "\"]");
  EXPECT_EQ(Stored(a), storedA);  // the same record, identifier and creation time included
  // The list runs newest first. A was restored last and still stands last, so a restored record
  // returns to its old place instead of counting as new.
  EXPECT_EQ(Names("/api/customers"), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_FALSE(Stored(c).empty());
  auto restoreEntries = Json(Call("GET", "/api/customers/" + a + "/history"));
  EXPECT_EQ(restoreEntries.at("history").at(0).at("action").as_string(), "restore");
}

TEST_F(BulkApi, AnUnknownIdentifierOrABadBodyChangesNothing) {
  const std::string a = Create(R"({"customerName":"A","type":"lead"})");
  const std::string b = Create(R"({"customerName":"B","type":"lead"})");
  std::string many = "[";
  // The loop runs from 0 to 1000 inclusive, giving 1001 identifiers. The number at the end makes
  // each distinct, so dropping repeats cannot shorten the list. None exists, yet 400 is expected
  // and not 404: the length is judged before the customers are looked up.
  for (int i = 0; i <= 1000; ++i) many += (i ? ",\"" : "\"") + a + std::to_string(i) + "\"";
  many += "]";
  // Left without brackets so that a case can add further identifiers after the two real ones.
  const std::string two = R"(")" + a + R"(",")" + b + R"(")";
  // Most cases name both real customers beside the fault, so an action applied in part would show
  // in State. Giving both "set" and "delete", neither of them, or a member the action does not
  // know is refused. The first case is sent again after the loop and must stay first.
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"{\"ids\":[" + two + R"(,"nope","gone"],"set":{"type":"vip"}})", 404, "customerNotFound"},
      {"{\"ids\":[" + two + R"(,"nope"],"delete":true})", 404, "customerNotFound"},
      {R"({"ids":[],"set":{"type":"vip"}})", 400, "invalidBody"},
      {R"({"ids":)" + many + R"(,"delete":true})", 400, "invalidBody"},
      {"{\"ids\":[" + two + "]}", 400, "invalidBody"},
      {"{\"ids\":[" + two + R"(],"set":{}})", 400, "invalidBody"},
      {"{\"ids\":[" + two + R"(],"set":{"type":"vip"},"delete":true})", 400, "invalidBody"},
      {"{\"ids\":[" + two + R"(],"delete":false})", 400, "invalidBody"},
      {"{\"ids\":[" + two + R"(],"set":{"type":7}})", 400, "invalidBody"},
      {"{\"ids\":[" + two + R"(,""],"delete":true})", 400, "invalidBody"},
      {"{\"ids\":[" + two + R"(],"delete":true,"followUps":"keep"})", 400, "invalidBody"},
      {R"({"ids":")" + a + R"(","delete":true})", 400, "invalidBody"},
      {"not json", 400, "invalidBody"},
      {"{\"ids\":[" + two + R"(],"set":{"owner":"ghost"}})", 400, "unknownOwner"},
      {"{\"ids\":[" + two + R"(],"set":{"customerName":"One name for all"}})", 400, "invalidBody"},
      {"{\"ids\":[" + two + R"(],"set":{"email":"not an address"}})", 400, "invalidEmail"},
      {"{\"ids\":[" + two + R"(],"set":{"tags":["ok",""]}})", 400, "invalidTags"},
  };
  const std::string state = State();
  for (const auto& k : cases) {
    auto r = Bulk(k.body);
    EXPECT_EQ(r.status, k.status) << k.body << "\n" << r.raw;
    EXPECT_EQ(Code(r), k.code) << k.body;
  }
  // Compared once after all the cases, so a failure here does not tell which body caused the
  // change.
  EXPECT_EQ(State(), state);
  // The text names the first identifier no customer has.
  EXPECT_EQ(Bulk(cases[0].body).body, "Customer \"nope\" not found\n");
}

TEST_F(BulkApi, TheUndoIsForTheUserWhoMadeTheBatchOrAnAdministrator) {
  // Both need real accounts: a token for a name without one counts as the administrator, and then
  // ben's undo of ann's batch would not be refused.
  for (const char* name : {"ann", "ben"}) {
    auto r = Call("POST", "/api/users", R"({"username":")" + std::string(name) + R"(","password":"long-enough-1"})");
    ASSERT_EQ(r.status, 201) << r.raw;
  }
  const std::string a = Create(R"({"customerName":"A"})");
  const std::string b = Create(R"({"customerName":"B"})");
  const std::string annBatch = BatchOf(Bulk(R"({"ids":[")" + a + R"("],"set":{"type":"x"}})", "ann"));
  const std::string benBatch = BatchOf(Bulk(R"({"ids":[")" + b + R"("],"set":{"type":"y"}})", "ben"));

  auto refused = Undo(annBatch, "ben");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Code(refused), "forbidden");
  EXPECT_EQ(Field(a, "type"), "x");

  // An unknown batch is answered 404 for an ordinary user too, not 403.
  auto unknown = Undo("no-such-batch", "ann");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Code(unknown), "batchNotFound");

  // This also shows that ben's refused attempt did not use up the batch.
  EXPECT_EQ(Undo(annBatch, "ann").status, 200);
  // A type that was never given reads back as "", not "<absent>", unlike the owner, which is left
  // out of the record.
  EXPECT_EQ(Field(a, "type"), "");
  EXPECT_EQ(Undo(benBatch, "boss").status, 200);
  EXPECT_EQ(Field(b, "type"), "");
  // The undo itself is on record, by whom it was made.
  auto undos = Json(Call("GET", "/api/history?action=undo"));
  // Just the two undos that went through are listed; the refused and the unknown one left no
  // entry. The newest is first, and its recordId holds the batch, not a customer.
  ASSERT_EQ(undos.at("history").as_array().size(), 2u);
  EXPECT_EQ(undos.at("history").at(0).at("user").as_string(), "boss");
  EXPECT_EQ(undos.at("history").at(0).at("recordId").as_string(), benBatch);
}

TEST_F(BulkApi, IdsNarrowTheListAndTheExport) {
  const std::string a = Create(R"({"customerName":"Alpha","type":"lead"})");
  const std::string b = Create(R"({"customerName":"Beta","type":"lead"})");
  const std::string c = Create(R"({"customerName":"Gamma","type":"vip"})");
  // The identifiers only select: A is asked for first, but the reply keeps the list's own order,
  // newest first.
  EXPECT_EQ(Names("/api/customers?ids=" + a + "," + c), (std::vector<std::string>{"Gamma", "Alpha"}));
  // The empty item and the unknown "nope" are passed over without an error, and type=lead then
  // drops Gamma.
  EXPECT_EQ(Names("/api/customers?ids=" + a + ",," + c + ",nope&type=lead"), std::vector<std::string>{"Alpha"});
  // Identifiers that match nobody select nothing, while the empty value on the next line is no
  // filter at all.
  EXPECT_EQ(Names("/api/customers?ids=nope"), std::vector<std::string>{});
  EXPECT_EQ(Names("/api/customers?ids="), (std::vector<std::string>{"Gamma", "Beta", "Alpha"}));
  auto page = Json(Call("GET", "/api/customers?pageSize=1&ids=" + b + "," + c));
  // The total counts both matches although the page holds one.
  EXPECT_EQ(page.at("total").as_int64(), 2);

  auto csv = Call("GET", "/api/customers/export?format=csv&ids=" + b);
  ASSERT_EQ(csv.status, 200) << csv.raw;
  EXPECT_NE(csv.body.find("Beta"), std::string::npos);
  EXPECT_EQ(csv.body.find("Alpha"), std::string::npos);
  EXPECT_EQ(csv.body.find("Gamma"), std::string::npos);

  std::string many;
  // Again 0 to 1000 inclusive, so 1001 identifiers. Too many are refused, not cut off, by the list
  // and the export alike.
  for (int i = 0; i <= 1000; ++i) many += (i ? "," : "") + std::to_string(i);
  for (const char* target : {"/api/customers?ids=", "/api/customers/export?ids="}) {
    auto r = Call("GET", target + many);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(Code(r), "tooManyIds") << target;
  }
}

TEST_F(BulkApi, TheBulkPathsAnswerOtherMethodsAsBefore) {
  // For GET, "bulk" is read as a customer's identifier, hence customerNotFound, while PATCH finds
  // no path at all, hence notFound. DELETE and PUT answer 200 although no such customer was
  // created.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/api/customers/bulk", 404, "customerNotFound"},
      {"DELETE", "/api/customers/bulk", 200, ""},
      {"PATCH", "/api/customers/bulk", 404, "notFound"},
      {"GET", "/api/customers/bulk/x/undo", 404, "customerNotFound"},
      {"PUT", "/api/customers/bulk/x/undo", 200, ""},
      {"PATCH", "/api/customers/bulk/x/undo", 404, "notFound"},
      {"POST", "/api/customers/bulk/x", 404, "notFound"},
  };
  for (const auto& k : cases) {
    // Making one side a std::string compares the text; two char pointers would compare addresses.
    // Only PUT is sent a JSON body.
    auto r = Call(k.method, k.target, k.method == std::string("PUT") ? "{}" : "");
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target << "\n" << r.raw;
    EXPECT_EQ(Code(r), k.code) << k.method << " " << k.target;
  }
}

// Only the data files can be made to refuse a save from outside the server.
TEST_F(BulkApi, AFailedSaveKeepsNoneOfTheChanges) {
  const std::string a = Create(R"({"customerName":"A","type":"lead"})");
  const std::string b = Create(R"({"customerName":"B","type":"lead"})");
  const std::string state = State();
  // State shows what the server answers and this shows what is on disk; a failed save must leave
  // both alone.
  const std::string file = srv_.ReadFile("data/customers.json").value_or("");
  // A folder where the save puts its temporary file: every save of the customers fails.
  const auto blocker = srv_.Dir() / "data" / ".customers.json.tmp-new";
  // The inner folder keeps the blocker from being empty, so a plain remove cannot clear it out of
  // the way.
  std::filesystem::create_directories(blocker / "inside");
  for (const std::string& body : {R"({"ids":[")" + a + R"(",")" + b + R"("],"set":{"type":"vip"}})",
                                 R"({"ids":[")" + a + R"(",")" + b + R"("],"delete":true})"}) {
    auto r = Bulk(body);
    EXPECT_EQ(r.status, 500) << body << "\n" << r.raw;
    EXPECT_EQ(Code(r), "storeFailed") << body;
  }
  EXPECT_EQ(State(), state);
  EXPECT_EQ(srv_.ReadFile("data/customers.json").value_or(""), file);

  std::filesystem::remove_all(blocker);
  // The blocker is gone before this, so saves can work again. The restart makes the server read
  // the files anew, which would bring out a change that had reached the disk after all.
  ASSERT_TRUE(srv_.Restart());
  EXPECT_EQ(State(), state);
  const std::string batch = BatchOf(Bulk(R"({"ids":[")" + a + R"(",")" + b + R"("],"set":{"type":"vip"}})"));
  EXPECT_EQ(Field(b, "type"), "vip");
  EXPECT_EQ(Undo(batch).status, 200);
  // State puts the customers before the history, and the cut at {"history" keeps only the
  // customers: the action and its undo have rightly added history entries. The position found in
  // the old text serves for both only because the customers' part must be the same length again.
  EXPECT_EQ(State().substr(0, state.find("{\"history\"")), state.substr(0, state.find("{\"history\"")));
}

}  // namespace
}  // namespace crm::test
