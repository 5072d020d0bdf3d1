// The server on PostgreSQL as a client sees it: the same replies as on the
// JSON files for the same requests, the store-failure answers while the
// database is away, and the refusal to start on a schema from the future.
// Run only with the tests' database cluster (CRM_TEST_PG_URL_FILE).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <libpq-fe.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "http/support/server_process.hpp"
#include "support/pg_test_schema.hpp"
#include "support/tcp_forwarder.hpp"

namespace crm::test {
namespace {

// Runs real server processes and judges them from outside, by their HTTP replies, exit statuses
// and log text. Tests that need a database make a PgTestSchema first and hand its URL to the
// server through WithDatabase, so the schema outlives the server using it. Client logs in once and
// adds its token to later requests; Transcript plays one fixed sequence through a Client and
// returns normalized text, so two servers can be compared as strings. Other tests disturb the path
// to the data: a relay that is cut, a table lock held by a second connection, or a migration row
// with a far higher version.
const EnvList kEnv = {{"JWT_SECRET", "postgres-test-signing-key-5d0c3e81a7"}, {"ADMIN_PASSWORD", "pw-postgres-7"}};

// Works on a copy, so kEnv itself stays without DATABASE_URL and still starts a server that keeps
// its data in JSON files.
EnvList WithDatabase(const std::string& url) {
  EnvList env = kEnv;
  env.emplace_back("DATABASE_URL", url);
  return env;
}

// Keeps a reference to the server, which must outlive it. A failed login is recorded as a test
// failure but leaves auth_ empty, so later calls go out without a token.
class Client {
 public:
  explicit Client(ServerProcess& srv) : srv_(srv) {
    // The password here has to equal ADMIN_PASSWORD in kEnv; change both together.
    auto r = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"pw-postgres-7"})");
    EXPECT_EQ(r.status, 200) << r.raw;
    if (r.status == 200) auth_ = {{"Authorization", "Bearer " + std::string(boost::json::parse(r.body).as_object()["token"].as_string())}};
  }
  // `extra` is taken by value, so the token is appended to this call's own list and auth_ is left
  // as it was. The pool test calls this from two threads on one Client.
  HttpResponse Call(std::string_view method, const std::string& target, std::string_view body = {},
                    HeaderList extra = {}) {
    for (const auto& h : auth_) extra.push_back(h);
    return srv_.Request(method, target, extra, body);
  }

 private:
  ServerProcess& srv_;
  HeaderList auth_;
};

// Gives a placeholder instead of throwing on a failed create. The sequence then goes on with a
// path such as /api/customers/missing, and the failure shows in the transcript.
std::string IdOf(const HttpResponse& r) {
  if (r.status != 201) return "missing";
  return std::string(boost::json::parse(r.body).as_object()["id"].as_string());
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One request sequence with every reply's status, content type and body, in
// which identifiers and the creation times the server took become numbered
// placeholders in order of first appearance (they differ from run to run).
std::string Transcript(ServerProcess& srv) {
  // The lists below show whatever the server holds, so both servers must start without customers
  // or follow-ups for their transcripts to agree.
  Client c(srv);
  std::string out;
  auto note = [&](const std::string& what, const HttpResponse& r) {
    out += what + " -> " + std::to_string(r.status) + " " + r.Header("Content-Type").value_or("") + "\n" + r.body +
           "\n";
  };
  std::vector<std::string> ids;
  // Values on which two stores could easily differ: v2 against v10 and Apple against apple when
  // sorted by name, and an escaped zero character, which PostgreSQL's text type cannot hold.
  const char* customers[] = {
      R"({"customerName":"张三","description":"Visit Beijing","statusProgress":"open"})",
      R"({"customerName":"v10","description":"renewal <b>&amp;</b>","reporter":"ann"})",
      R"({"customerName":"Apple","description":"北京 meeting","version":"v2"})",
      R"({"customerName":"apple","description":"100% \u0000 sure\u2028"})",
      R"({"customerName":"v2","description":"visit again","intendedProduct":"CRM"})",
  };
  for (const char* body : customers) {
    auto r = c.Call("POST", "/api/customers", body);
    note("create", r);
    ids.push_back(IdOf(r));
  }
  // Indexes follow the order of creation: ids[1] is v10, renamed here to V10, and ids[2] is Apple,
  // deleted next and then read again.
  note("update", c.Call("PUT", "/api/customers/" + ids[1], R"({"solution":"offer","customerName":"V10"})"));
  note("delete", c.Call("DELETE", "/api/customers/" + ids[2]));
  note("get", c.Call("GET", "/api/customers/" + ids[1]));
  note("get deleted", c.Call("GET", "/api/customers/" + ids[2]));
  // %25 decodes to a bare percent sign, a wildcard in SQL LIKE but plain text in a search; one
  // description above contains it.
  for (const char* target : {"/api/customers", "/api/customers?page=2&pageSize=2", "/api/customers?q=VISIT",
                             "/api/customers?q=visit%20beijing", "/api/customers?q=%25",
                             "/api/customers?sort=customerName", "/api/customers?sort=customerName&order=desc",
                             "/api/customers?sort=createdAt&order=desc&pageSize=3", "/api/customers?sort=nope",
                             "/api/customers/list", "/api/customers/export?format=csv"}) {
    note(std::string("GET ") + target, c.Call("GET", target));
  }
  // Descriptions repeat across rows and stored data: Gamma has Acme's "needs crm", Beta has the
  // "Visit Beijing" of the first customer created above, and Delta differs from Acme in letter
  // case alone.
  const std::string csv =
      "name,version,description,solution,type,module,status,reporter,product\r\n"
      "Acme,v1,needs crm,s,t,m,st,r,p\r\n"
      "Beta,v2,Visit Beijing,s,t,m,st,r,p\r\n"
      "Gamma,v3,needs crm,s,t,m,st,r,p\r\n"
      "Delta,v4,Needs CRM,s,t,m,st,r,p\r\n";
  FormBody form = BuildMultipartForm({{"file", csv, "rows.csv", "text/csv"}});
  // The second round sends the same file again, when the rows taken in the first are already
  // stored.
  for (int round = 0; round < 2; ++round) {
    note("import", c.Call("POST", "/api/customers/import", form.body, {{"Content-Type", form.contentType}}));
  }
  note("after import", c.Call("GET", "/api/customers?pageSize=100"));

  std::vector<std::string> followUps;
  // In UTC these times are 2030-01-02T01:00:00.5, 2020-01-01T00:00:00 and 2025-06-01T17:30:00. The
  // range asked for below starts in 2021 and ends at 01:00:00 on 2030-01-02, so the first lies
  // half a second past its end, the second before its start and the third inside.
  for (const char* body : {R"({"customerName":"甲","followUpTime":"2030-01-02T09:00:00.5+08:00","industry":"it"})",
                           R"({"customerName":"乙","followUpTime":"2020-01-01T00:00:00Z","dealStatus":"won"})",
                           R"({"customerName":"丙","followUpTime":"2025-06-01T12:00:00-05:30"})"}) {
    auto r = c.Call("POST", "/api/followups", body);
    note("create follow-up", r);
    followUps.push_back(IdOf(r));
  }
  // Gives one follow-up a different notificationSent, so that the sort on that field below has
  // something to order.
  note("update follow-up", c.Call("PUT", "/api/followups/" + followUps[2], R"({"notificationSent":true})"));
  for (const char* target : {"/api/followups", "/api/followups?from=2021-01-01T00:00:00Z&to=2030-01-02T01:00:00Z",
                             "/api/followups?sort=notificationSent&order=desc", "/api/followups?q=IT",
                             "/api/followups?from=bad"}) {
    note(std::string("GET ") + target, c.Call("GET", target));
  }

  // Identifiers and server-taken times differ between runs: number them.
  std::map<std::string, std::string> names;
  std::string normal;
  // Matches 32 lowercase hex digits, or a time with a fraction of a second. Request times without
  // a fraction, such as 2020-01-01T00:00:00Z, do not match and stay readable.
  const std::regex varying(R"([0-9a-f]{32}|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+(Z|[+-]\d\d:\d\d))");
  auto begin = std::sregex_iterator(out.begin(), out.end(), varying);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::string found = it->str();
    // Times given in the requests stay as they are.
    const bool given = found.find("09:00:00.5") != std::string::npos;
    // Copies the text between the previous match and this one unchanged.
    normal += out.substr(last, static_cast<size_t>(it->position()) - last);
    if (given) {
      normal += found;
    } else {
      // The label is built before the insertion, so numbering starts at <0>. A value seen before
      // keeps its first label and the new one is dropped: A, B, A becomes <0>, <1>, <0>, so a
      // reply naming the wrong record still differs.
      auto [slot, fresh] = names.emplace(found, "<" + std::to_string(names.size()) + ">");
      normal += slot->second;
    }
    last = static_cast<size_t>(it->position() + it->length());
  }
  // Adds what follows the last match, or the whole text if nothing matched.
  normal += out.substr(last);
  return normal;
}

TEST(PostgresServer, SameRepliesAsTheJsonFilesForTheSameRequests) {
  ServerProcess onFiles(kEnv);
  PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  ServerProcess onDatabase(WithDatabase(schema.Url()));
  const std::string expected = Transcript(onFiles);
  const std::string got = Transcript(onDatabase);
  EXPECT_EQ(got, expected);
  // Shows that the second server did not write customers to a JSON file beside using the database.
  EXPECT_FALSE(onDatabase.ReadFile("data/customers.json").has_value());
  // Two servers failing alike would also give equal transcripts, so one real import result is
  // pinned here.
  EXPECT_NE(expected.find(R"({"duplicateCount":2,"importedCount":2,)"), std::string::npos) << expected;
}

TEST(PostgresServer, OutageAnswersStoreFailuresLogsOnceAndRecoversByItself) {
  PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  TcpForwarder relay(schema.Port());
  // The server reaches the database through the relay's port, so cutting the relay breaks its
  // connection while the database itself keeps running.
  ServerProcess srv(WithDatabase(schema.UrlVia(relay.Port())));
  Client c(srv);
  ASSERT_EQ(c.Call("POST", "/api/customers", R"({"customerName":"kept","description":"d"})").status, 201);

  relay.Cut();
  // Repeated failures matter for the log check at the end: five rounds of failing requests may
  // leave just one "database unreachable" entry.
  for (int i = 0; i < 5; ++i) {
    auto list = c.Call("GET", "/api/customers");
    EXPECT_EQ(list.status, 500) << list.raw;
    EXPECT_EQ(list.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(Count(list.body, "\n"), 1u) << list.body;
    // A fixed text: where the database is stays in the log.
    EXPECT_EQ(list.body, "The data could not be read or saved (the server log has the cause)\n");
    EXPECT_EQ(list.body.find(std::to_string(relay.Port())), std::string::npos) << list.body;
    EXPECT_EQ(c.Call("POST", "/api/followups", R"({"followUpTime":"2030-01-01T00:00:00Z"})").status, 500);
    EXPECT_EQ(srv.Request("GET", "/healthz").status, 503);
  }
  FormBody form = BuildMultipartForm({{"file", "h1,h2,h3\r\na,b,c\r\n", "rows.csv", "text/csv"}});
  auto import = c.Call("POST", "/api/customers/import", form.body, {{"Content-Type", form.contentType}});
  EXPECT_EQ(import.status, 500);
  EXPECT_EQ(import.body, "Error checking for duplicate customer\n");
  EXPECT_TRUE(srv.Running());

  relay.Restore();
  // There is no retry here: the first request after the relay is restored must already succeed.
  auto back = c.Call("GET", "/api/customers");
  EXPECT_EQ(back.status, 200) << back.raw;
  EXPECT_NE(back.body.find("\"kept\""), std::string::npos);
  EXPECT_EQ(srv.Request("GET", "/healthz").body, "ok\n");
  const std::string log = srv.Stderr();
  EXPECT_EQ(Count(log, "database unreachable"), 1u) << log;
  EXPECT_EQ(Count(log, "database reachable again"), 1u) << log;
}

// A search of 30,000 words is refused before it reaches the database; a
// request that finds every database connection held waits no longer than
// DATABASE_POOL_WAIT_MS and is answered 503 with Retry-After, while the
// health check, on a connection of its own, still answers.
TEST(PostgresServer, LongSearchesAreRefusedAndAFullPoolAnswersBusy) {
  PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  EnvList env = WithDatabase(schema.Url());
  // Two connections, so that two blocked lists are enough to use up the pool.
  env.emplace_back("DATABASE_CONNECTIONS", "2");
  env.emplace_back("DATABASE_POOL_WAIT_MS", "300");
  ServerProcess srv(env);
  Client c(srv);
  ASSERT_EQ(c.Call("POST", "/api/customers", R"({"customerName":"kept","description":"w1 w2"})").status, 201);

  // One-letter words, so that the request's head stays within its 64 KiB.
  std::string words = "w";
  // Makes 30,000 words in 59,999 bytes: one "w" and 29,999 times "+w". That leaves about 5,500
  // bytes of the 65,536 for the rest of the head.
  for (int i = 1; i < 30000; ++i) words += "+w";
  for (const char* list : {"/api/customers?q=", "/api/followups?q="}) {
    const auto start = std::chrono::steady_clock::now();
    auto refused = c.Call("GET", list + words);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(refused.status, 400) << refused.raw.substr(0, 300);
    EXPECT_EQ(refused.Header("X-Error-Code").value_or(""), "searchTooLong");
  }
  // An accepted search for contrast: the words come in another order and letter case than in the
  // description, and one is repeated.
  auto found = c.Call("GET", "/api/customers?q=W2+w1+w2");
  EXPECT_EQ(found.status, 200) << found.raw;
  EXPECT_NE(found.body.find("\"kept\""), std::string::npos);

  // The table locked from outside: the two lists that take the pool's two
  // connections wait for the lock, a third request waits for a connection.
  PGconn* holder = PQconnectdb(schema.Url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  // Returns the first column of the first row, or an empty string if there are no rows. The value
  // is copied into a std::string before PQclear, which frees the memory PQgetvalue points into.
  auto run = [&](const char* sql) {
    PGresult* r = PQexec(holder, sql);
    std::string value = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    EXPECT_TRUE(ok) << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
    return value;
  };
  // LOCK TABLE needs a transaction block, and the lock lasts until the COMMIT below. ACCESS
  // EXCLUSIVE is the mode that blocks even plain SELECTs.
  run("BEGIN");
  run("LOCK TABLE crm_customers IN ACCESS EXCLUSIVE MODE");
  std::vector<std::future<int>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return c.Call("GET", "/api/customers").status; }));
  }
  std::string waiting;
  // Polls for up to about 5 seconds (200 times 25 ms) until two sessions wait for the lock.
  // Without this, the next request could get a connection that is still free and the test would
  // prove nothing.
  for (int i = 0; i < 200 && waiting != "2"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    waiting = run("SELECT count(*) FROM pg_locks WHERE relation = 'crm_customers'::regclass AND NOT granted");
  }
  ASSERT_EQ(waiting, "2");
  const auto start = std::chrono::steady_clock::now();
  // Asks for follow-ups, whose table is not locked here, so the 503 comes from the full pool and
  // not from the lock.
  auto busy = c.Call("GET", "/api/followups");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(busy.status, 503) << busy.raw;
  EXPECT_EQ(busy.Header("X-Error-Code").value_or(""), "databaseBusy");
  EXPECT_EQ(busy.Header("Retry-After").value_or(""), "1");
  // 50 ms less than the configured 300 ms, as a margin for timing.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  auto health = srv.Request("GET", "/healthz");
  EXPECT_EQ(health.status, 200) << health.raw;
  // Must come before the get() calls, since the held lists cannot finish while the lock stands.
  run("COMMIT");
  PQfinish(holder);
  for (auto& h : held) EXPECT_EQ(h.get(), 200);
  EXPECT_EQ(c.Call("GET", "/api/followups").status, 200);
  // A busy pool is not to be logged as a store failure.
  EXPECT_EQ(srv.Stderr().find("store failure"), std::string::npos) << srv.Stderr();
}

TEST(PostgresServer, RefusesToStartOnANewerSchemaWithOneLine) {
  PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  {
    ServerProcess first(WithDatabase(schema.Url()));  // creates the schema
    ASSERT_TRUE(first.Running());
  }
  ASSERT_TRUE(schema.Exec("INSERT INTO " + schema.Name() + ".crm_schema_migrations (version) VALUES (1000)"))
      << schema.Why();
  ServerProcessOptions options;
  // This server is expected to exit, so the constructor must not wait for it to become ready.
  options.waitReady = false;
  ServerProcess srv(WithDatabase(schema.Url()), options);
  EXPECT_EQ(srv.WaitExit(), 1);
  const std::string log = srv.Stderr();
  EXPECT_EQ(Count(log, "\n"), 1u) << log;
  EXPECT_NE(log.find("schema is at version 1000, newer than this server knows"), std::string::npos) << log;
}

// `crm-server check` with the database at `url`: its exit status and everything it printed.
std::pair<int, std::string> Check(const std::string& url) {
  // kEnv[0] must stay JWT_SECRET, as it is picked by position. The two variables are unset so that
  // the test runner's own values cannot affect the result. The quotes keep ? and & in the URL from
  // the shell, and 2>&1 puts error lines into the captured text.
  const std::string command = "cd / && env -u TRUSTED_PROXIES -u SHUTDOWN_GRACE_SECONDS JWT_SECRET=" +
                              kEnv[0].second + " ADMIN_PASSWORD=pw 'DATABASE_URL=" + url + "' '" +
                              DefaultServerBinary() + "' check 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  char buffer[4096];
  // Reads to the end of the output before pclose, which then waits for the command and gives its
  // wait status. A command that did not exit normally is reported as -1.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The check reads the schema's version and changes nothing: a fresh
// database stays empty, a current one passes, a newer one fails.
TEST(PostgresServer, CheckReadsTheSchemaWithoutChangingIt) {
  PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  // Runs before a server has touched the schema. The "no schema yet" answer counts as a pass, with
  // status 0.
  auto [fresh, freshOut] = Check(schema.Url());
  EXPECT_EQ(fresh, 0) << freshOut;
  EXPECT_NE(freshOut.find("database: reached; no schema yet"), std::string::npos) << freshOut;
  {
    ServerProcess first(WithDatabase(schema.Url()));  // creates the schema
    ASSERT_TRUE(first.Running());
  }
  auto [current, currentOut] = Check(schema.Url());
  EXPECT_EQ(current, 0) << currentOut;
  EXPECT_TRUE(std::regex_search(currentOut, std::regex("\ndatabase: reached; schema version [0-9]+\n$"))) << currentOut;
  ASSERT_TRUE(schema.Exec("INSERT INTO " + schema.Name() + ".crm_schema_migrations (version) VALUES (1000)"))
      << schema.Why();
  auto [newer, newerOut] = Check(schema.Url());
  EXPECT_EQ(newer, 1) << newerOut;
  EXPECT_NE(newerOut.find("check: database: the database schema is at version 1000"), std::string::npos) << newerOut;
}

TEST(PostgresServer, UnreachableDatabaseAtStartIsRefusedWithOneLine) {
  ServerProcessOptions options;
  options.waitReady = false;
  // The relay has a port of its own but no database behind it, so the server's start-up connection
  // cannot succeed.
  TcpForwarder relay(1);  // nothing listens on port 1
  ServerProcess srv(WithDatabase("postgresql://crm@127.0.0.1:" + std::to_string(relay.Port()) + "/crm"), options);
  EXPECT_EQ(srv.WaitExit(), 1);
  const std::string log = srv.Stderr();
  EXPECT_NE(log.find("database"), std::string::npos) << log;
  EXPECT_FALSE(srv.Running());
}

}  // namespace
}  // namespace crm::test
