// Follow-ups tied to their customer by identifier, through the real
// server: a rename carries over to them (and to later reminder cards), two
// customers with one name keep their follow-ups apart, the delete with
// follow-ups takes only the customer's own, and a customerId or kind the
// server does not know is refused with nothing saved. The suite also runs
// with the server on PostgreSQL (tests/support/suite.cmake), but for the
// tests of the data files themselves (CustomerLinksInDataFiles).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "http/support/fake_webhook.hpp"
#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

// The password has to match the one Client sends at login. ADMIN_USERNAME is left out, so the
// login as "admin" relies on the server's default name. A test that needs more variables copies
// this list and adds to the copy.
const EnvList kEnv = {{"JWT_SECRET", "customer-links-test-signing-key-9f3a1c"}, {"ADMIN_PASSWORD", "pw"}};

// Logs in once as the admin and sends the token with every later call. It keeps a reference to the
// server, so the ServerProcess must outlive it; the tests declare the server first for that
// reason. Its checks are EXPECT_ ones because gtest's ASSERT_ macros return without a value, which
// neither a constructor nor a method returning a result allows.
class Client {
 public:
  // When the login fails, auth_ stays empty: the failure is recorded here and the later calls go
  // out without a token.
  explicit Client(ServerProcess& srv) : srv_(srv) {
    auto r = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"pw"})");
    EXPECT_EQ(r.status, 200) << r.raw;
    if (r.status == 200) {
      auth_ = {{"Authorization", "Bearer " + std::string(boost::json::parse(r.body).as_object()["token"].as_string())}};
    }
  }
  // Checks no status itself, so a test can use it for replies it expects to be refusals.
  HttpResponse Call(std::string_view method, const std::string& target, std::string_view body = {}) {
    return srv_.Request(method, target, auth_, body);
  }
  // Creates a record; its identifier ("" when the create failed).
  std::string Create(const std::string& collection, const std::string& body) {
    auto r = Call("POST", "/api/" + collection, body);
    EXPECT_EQ(r.status, 201) << body << "\n" << r.raw;
    if (r.status != 201) return {};
    return std::string(boost::json::parse(r.body).as_object()["id"].as_string());
  }
  // A failed read gives an empty object, which Text and Ids then turn into their placeholders, so
  // the comparison that follows fails with a readable message.
  boost::json::object Get(const std::string& target) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 200) << target << "\n" << r.raw;
    if (r.status != 200) return {};
    return boost::json::parse(r.body).as_object();
  }

 private:
  ServerProcess& srv_;
  HeaderList auth_;
};

// A missing member, a null and a value that is not a string all read as "<absent>". A test that
// must tell null from missing has to use contains instead.
std::string Text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string("<absent>");
}

// The identifiers of a list's records, in order.
std::vector<std::string> Ids(const boost::json::object& reply, std::string_view key) {
  std::vector<std::string> ids;
  const auto* list = reply.if_contains(key);
  // The placeholder keeps a reply without the list from passing as one with an empty list:
  // compared with an empty vector it fails.
  if (list == nullptr || !list->is_array()) return {"<no list>"};
  for (const auto& r : list->as_array()) ids.push_back(Text(r.as_object(), "id"));
  return ids;
}

// Builds the JSON by joining strings with no escaping, so the arguments must hold no quotes or
// backslashes. An empty customerId leaves the member out instead of sending "": FollowUp("Acme",
// "2031-01-01T00:00:00Z") has just customerName and followUpTime, which is how the tests make an
// unlinked follow-up.
std::string FollowUp(const std::string& name, const std::string& time, const std::string& customerId = {}) {
  std::string body = R"({"customerName":")" + name + R"(","followUpTime":")" + time + "\"";
  if (!customerId.empty()) body += R"(,"customerId":")" + customerId + "\"";
  return body + "}";
}

TEST(CustomerLinks, ARenameCarriesOverToTheCustomersFollowUpsAndItsLaterReminderCards) {
  testing::FakeWebhook hook;
  hook.Answer(500, "");  // refused: the follow-up stays due, and its card comes again at every run
  EnvList env = kEnv;
  // The webhook is running before the server starts, since its address goes in through the
  // environment. Being declared first, it is also destroyed after the server.
  env.emplace_back("FEISHU_WEBHOOK_URL", hook.Url());
  // The short period lets several reminder runs fit into the 15-second waits below.
  env.emplace_back("CRM_TEST_REMINDER_PERIOD_MS", "300");
  ServerProcess srv(env);
  Client c(srv);
  const std::string acme = c.Create("customers", R"({"customerName":"Acme"})");
  const std::string other = c.Create("customers", R"({"customerName":"Other"})");
  // The time in 2020 makes this follow-up due at once, so it is the one the cards are about; the
  // other two lie in 2031. The name "ignored" should be replaced by that of the customer acme
  // points to.
  const std::string linked = c.Create("followups", FollowUp("ignored", "2020-01-01T00:00:00Z", acme));
  // Has no customerId, but just one customer is called Acme, so the name alone is enough to tell
  // whose it is.
  const std::string byName = c.Create("followups", FollowUp("Acme", "2031-01-01T00:00:00Z"));
  const std::string elsewhere = c.Create("followups", FollowUp("Other", "2031-02-01T00:00:00Z"));
  EXPECT_EQ(Text(c.Get("/api/followups/" + linked), "customerName"), "Acme")
      << "a linked follow-up takes its customer's name";
  // Waiting for a card before the rename proves that reminders were already going out under the
  // old name, so the later cards are repeats and not first ones.
  ASSERT_FALSE(hook.WaitForRequests(1, std::chrono::seconds(15)).empty()) << srv.Stdout();

  auto renamed = c.Call("PUT", "/api/customers/" + acme, R"({"customerName":"Acme Ltd"})");
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  const auto page = c.Get("/api/customers/" + acme + "/followups");
  // The order is latest followUpTime first: 2031 for byName, then 2020 for linked.
  EXPECT_EQ(Ids(page, "followUps"), (std::vector<std::string>{byName, linked}));
  EXPECT_EQ(Ids(page, "ambiguous"), std::vector<std::string>{});
  for (const std::string& id : {linked, byName}) {
    const auto f = c.Get("/api/followups/" + id);
    EXPECT_EQ(Text(f, "customerName"), "Acme Ltd") << id;
    // For byName this is the stronger check: it was created without a customerId and must carry
    // one by now.
    EXPECT_EQ(Text(f, "customerId"), acme) << id;
  }
  EXPECT_EQ(Text(c.Get("/api/followups/" + elsewhere), "customerName"), "Other");
  // Other is a unique name too, yet this follow-up has no link: neither its creation nor the
  // rename of another customer gave it one.
  EXPECT_EQ(Text(c.Get("/api/followups/" + elsewhere), "customerId"), "<absent>");
  EXPECT_EQ(Ids(c.Get("/api/followups?customerId=" + acme), "followUps"), (std::vector<std::string>{byName, linked}));
  // The filter goes by the stored customerId and not by name, so the follow-up named Other is not
  // listed for that customer.
  EXPECT_EQ(Ids(c.Get("/api/followups?customerId=" + other), "followUps"), std::vector<std::string>{});

  // The cards posted after the rename name the new name.
  const size_t before = hook.Requests().size();
  // Two more cards are awaited, not one, because the first to arrive after the count may have been
  // composed before the rename. With 4 requests counted the wait is for 6, and the last of them is
  // checked.
  auto cards = hook.WaitForRequests(before + 2, std::chrono::seconds(15));
  ASSERT_GE(cards.size(), before + 2);
  EXPECT_NE(cards.back().body.find("Acme Ltd"), std::string::npos) << cards.back().body;
}

TEST(CustomerLinks, TwoCustomersWithOneNameKeepTheirFollowUpsApartAndTheDeleteTakesOnlyItsOwn) {
  ServerProcess srv(kEnv);
  Client c(srv);
  const std::string a = c.Create("customers", R"({"customerName":"Twin"})");
  const std::string b = c.Create("customers", R"({"customerName":"Twin"})");
  const std::string ofA = c.Create("followups", FollowUp("Twin", "2030-01-01T00:00:00Z", a));
  const std::string ofB = c.Create("followups", FollowUp("Twin", "2030-02-01T00:00:00Z", b));
  // Names Twin without a customerId, so it fits both customers and can be assigned to neither.
  const std::string old = c.Create("followups", FollowUp("Twin", "2030-03-01T00:00:00Z"));

  auto pageA = c.Get("/api/customers/" + a + "/followups");
  EXPECT_EQ(Ids(pageA, "followUps"), std::vector<std::string>{ofA});
  // The page reports the undecidable follow-up in a list of its own, so it is neither hidden nor
  // counted as A's.
  EXPECT_EQ(Ids(pageA, "ambiguous"), std::vector<std::string>{old});
  EXPECT_EQ(Ids(c.Get("/api/followups?customerId=" + b), "followUps"), std::vector<std::string>{ofB});

  // A rename of one twin leaves the unlinked follow-up to nobody's choice.
  ASSERT_EQ(c.Call("PUT", "/api/customers/" + a, R"({"customerName":"Twin A"})").status, 200);
  EXPECT_EQ(Text(c.Get("/api/followups/" + old), "customerName"), "Twin");
  EXPECT_EQ(Text(c.Get("/api/followups/" + ofB), "customerName"), "Twin");
  EXPECT_EQ(Text(c.Get("/api/followups/" + ofA), "customerName"), "Twin A");
  // The old name comes back so that both customers are called Twin again when the delete runs; the
  // unlinked follow-up is then ambiguous at that moment and must survive it.
  ASSERT_EQ(c.Call("PUT", "/api/customers/" + a, R"({"customerName":"Twin"})").status, 200);

  auto bad = c.Call("DELETE", "/api/customers/" + a + "?followUps=keep");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Header("X-Error-Code").value_or(""), "invalidFollowUpsParameter");
  // The refusal has to come before anything is removed, so the customer is still there after the
  // 400.
  EXPECT_EQ(c.Call("GET", "/api/customers/" + a).status, 200);

  ASSERT_EQ(c.Call("DELETE", "/api/customers/" + a + "?followUps=delete").status, 200);
  EXPECT_EQ(c.Call("GET", "/api/customers/" + a).status, 404);
  EXPECT_EQ(c.Call("GET", "/api/followups/" + ofA).status, 404);
  EXPECT_EQ(c.Call("GET", "/api/followups/" + ofB).status, 200);
  EXPECT_EQ(c.Call("GET", "/api/followups/" + old).status, 200);
  // B has the name alone now: the old follow-up is B's.
  auto pageB = c.Get("/api/customers/" + b + "/followups");
  // Latest time first again: March for old, February for ofB.
  EXPECT_EQ(Ids(pageB, "followUps"), (std::vector<std::string>{old, ofB}));
  EXPECT_EQ(Ids(pageB, "ambiguous"), std::vector<std::string>{});

  // Without the parameter the delete leaves every follow-up, as it always has.
  ASSERT_EQ(c.Call("DELETE", "/api/customers/" + b).status, 200);
  // Of the three follow-ups created, ofA went with its customer; old and ofB remain although both
  // customers are now gone.
  EXPECT_EQ(c.Get("/api/followups")["total"].as_int64(), 2);
  auto gone = c.Call("GET", "/api/customers/" + b + "/followups");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Header("X-Error-Code").value_or(""), "customerNotFound");
}

TEST(CustomerLinks, AnUnknownCustomerOrKindIsRefusedAndNothingIsSaved) {
  ServerProcess srv(kEnv);
  Client c(srv);
  const std::string acme = c.Create("customers", R"({"customerName":"Acme"})");
  const std::string plain = c.Create("followups", FollowUp("Acme", "2030-01-01T00:00:00Z"));
  // The raw body is kept, not the parsed record, so the comparison after the refusals notices a
  // change in any member.
  const std::string before = c.Call("GET", "/api/followups/" + plain).body;
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    const char* code;
  };
  // Both updates pair the bad member with a valid dealStatus. If the server applied members before
  // checking them all, "won" would be saved and the comparison with the earlier body would fail.
  // "Call" with a capital is refused like "fax", so a kind has to match exactly.
  const Case cases[] = {
      {"POST", "/api/followups", FollowUp("Acme", "2030-01-01T00:00:00Z", "no-such-customer"), "unknownCustomer"},
      {"PUT", "/api/followups/" + plain, R"({"customerId":"no-such-customer","dealStatus":"won"})", "unknownCustomer"},
      {"POST", "/api/followups", R"({"customerName":"Acme","followUpTime":"2030-01-01T00:00:00Z","kind":"fax"})",
       "invalidKind"},
      {"PUT", "/api/followups/" + plain, R"({"kind":"Call","dealStatus":"won"})", "invalidKind"},
  };
  for (const auto& k : cases) {
    auto r = c.Call(k.method, k.target, k.body);
    EXPECT_EQ(r.status, 400) << k.body;
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), k.code) << k.body;
    if (std::string_view(k.code) == "unknownCustomer") {
      EXPECT_EQ(r.body, "Customer not found\n");
    }
  }
  // Two of the cases are creates, so a total still at 1 shows that neither stored a record.
  EXPECT_EQ(c.Get("/api/followups")["total"].as_int64(), 1);
  EXPECT_EQ(c.Call("GET", "/api/followups/" + plain).body, before);

  // A link set by an update brings the customer's name; null removes it
  // (the name stays); kind and notes are kept and removed the same way.
  ASSERT_EQ(c.Call("PUT", "/api/followups/" + plain,
                   R"({"customerId":")" + acme + R"(","customerName":"typo","kind":"visit","notes":"bring the offer"})")
                .status,
            200);
  auto f = c.Get("/api/followups/" + plain);
  EXPECT_EQ(Text(f, "customerId"), acme);
  // The update sent "typo" together with the link; the name of the linked customer wins.
  EXPECT_EQ(Text(f, "customerName"), "Acme");
  EXPECT_EQ(Text(f, "kind"), "visit");
  EXPECT_EQ(Text(f, "notes"), "bring the offer");
  // While linked, a name alone does not change it.
  ASSERT_EQ(c.Call("PUT", "/api/followups/" + plain, R"({"customerName":"typo"})").status, 200);
  EXPECT_EQ(Text(c.Get("/api/followups/" + plain), "customerName"), "Acme");
  // Two ways of clearing are covered at once: null for customerId and notes, an empty string for
  // kind.
  ASSERT_EQ(c.Call("PUT", "/api/followups/" + plain, R"({"customerId":null,"kind":"","notes":null})").status, 200);
  f = c.Get("/api/followups/" + plain);
  // Uses contains because the members must be gone altogether; Text would say "<absent>" for a
  // null as well.
  for (const char* key : {"customerId", "kind", "notes"}) EXPECT_FALSE(f.contains(key)) << key;
  EXPECT_EQ(Text(f, "customerName"), "Acme");
}

// The data files themselves (not run on PostgreSQL).
TEST(CustomerLinksInDataFiles, AFileWithoutTheNewMembersReadsAndUpdatesWithoutGainingThem) {
  ServerProcess srv(kEnv);
  Client c(srv);
  const std::string id = c.Create("followups", R"({"customerName":"Acme","followUpTime":"2030-01-01T00:00:00Z"})");
  // This copy is the reference for the rest of the test: reads must leave the file equal to it
  // byte for byte, and the update may change a single value.
  const auto file = srv.ReadFile("data/followups.json");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->find("customerId"), std::string::npos) << *file;
  ASSERT_TRUE(srv.Restart());
  Client again(srv);
  const auto reply = again.Call("GET", "/api/followups/" + id);
  EXPECT_EQ(reply.body.find("customerId"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("kind"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("notes"), std::string::npos) << reply.body;
  // Neither listing may write to the file, not even the one that filters by customerId, where a
  // server might be tempted to fill in links.
  again.Get("/api/followups");
  again.Get("/api/followups?customerId=x");
  EXPECT_EQ(srv.ReadFile("data/followups.json"), file);
  ASSERT_EQ(again.Call("PUT", "/api/followups/" + id, R"({"dealStatus":"won"})").status, 200);
  // The expected file is the old text with one value replaced, so an added member or a change in
  // formatting fails the comparison. The file holds a single follow-up, so the first match is the
  // right one.
  std::string expected = *file;
  const std::string from = "\"dealStatus\": \"\"";
  ASSERT_NE(expected.find(from), std::string::npos) << expected;
  expected.replace(expected.find(from), from.size(), "\"dealStatus\": \"won\"");
  EXPECT_EQ(srv.ReadFile("data/followups.json"), expected);
}

TEST(CustomerLinksInDataFiles, TheStartGivesLinkedFollowUpsTheirCustomersCurrentName) {
  // What a crash between a rename's two saves leaves: the follow-ups
  // saved with the new name, the customer still under the old one.
  ServerProcess srv(kEnv);
  Client c(srv);
  const std::string acme = c.Create("customers", R"({"customerName":"Acme"})");
  const std::string linked = c.Create("followups", FollowUp("Acme", "2030-01-01T00:00:00Z", acme));
  const std::string unlinked = c.Create("followups", FollowUp("Acme Ltd", "2030-01-01T00:00:00Z"));
  // The server is stopped before the edit so that it cannot write the file meanwhile and has to
  // read the edited text when it starts.
  srv.Stop();
  auto file = srv.ReadFile("data/followups.json");
  ASSERT_TRUE(file);
  // The closing quote is part of the pattern, so it matches "Acme" but not "Acme Ltd". The linked
  // record is therefore the one edited, whatever the order of the two in the file.
  const std::string from = "\"customerName\": \"Acme\"";
  ASSERT_NE(file->find(from), std::string::npos) << *file;
  file->replace(file->find(from), from.size(), "\"customerName\": \"Acme Ltd\"");
  srv.WriteFile("data/followups.json", *file);
  ASSERT_TRUE(srv.Start());
  Client again(srv);
  // The customer's record decides, not the copy in the follow-up: the edited "Acme Ltd" is set
  // back to "Acme".
  EXPECT_EQ(Text(again.Get("/api/followups/" + linked), "customerName"), "Acme");
  // Without a customerId there is no customer to take a name from, so this one keeps what it was
  // saved with.
  EXPECT_EQ(Text(again.Get("/api/followups/" + unlinked), "customerName"), "Acme Ltd");
}

}  // namespace
}  // namespace crm::test
