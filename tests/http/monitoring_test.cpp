// Monitoring through the real server: GET /metrics and its token, what a
// scrape holds after traffic and that client-chosen paths add no series, the
// access log in both formats, request identifiers, and that none of it shows
// while its settings are unset.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/support/fake_webhook.hpp"
#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

constexpr char kKey[] = "monitoring-test-signing-key-0123456789";
constexpr char kPassword[] = "monitor-pw-secret";
constexpr char kMetricsToken[] = "scrape-token-7c1e";

EnvList Settings(EnvList extra = {}) {
  EnvList env{{"JWT_SECRET", kKey}, {"ADMIN_PASSWORD", kPassword}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string Login(ServerProcess& srv) {
  auto r = srv.Request("POST", "/api/login", {},
                       std::string(R"({"username":"admin","password":")") + kPassword + "\"}");
  EXPECT_EQ(r.status, 200) << r.raw;
  if (r.status != 200) return {};
  return std::string(boost::json::parse(r.body).as_object()["token"].as_string());
}

HttpResponse Scrape(ServerProcess& srv) {
  return srv.Request("GET", "/metrics", {{"Authorization", std::string("Bearer ") + kMetricsToken}});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t SeriesCount(const std::string& scrape) {
  size_t n = 0;
  for (const auto& line : Lines(scrape)) n += !line.empty() && line[0] != '#';
  return n;
}

TEST(Metrics, WithoutTokenSetMetricsIsAnUnknownPath) {
  ServerProcess srv(Settings());
  srv.WriteFile("frontend/index.html", "<p>page</p>");
  const HttpResponse unknown = srv.Request("GET", "/no-such-page");
  for (const HeaderList& headers : {HeaderList{}, HeaderList{{"Authorization", "Bearer anything"}}}) {
    const HttpResponse r = srv.Request("GET", "/metrics", headers);
    EXPECT_EQ(r.status, unknown.status);
    EXPECT_EQ(r.body, unknown.body);
    EXPECT_EQ(r.Header("Content-Type"), unknown.Header("Content-Type"));
  }
}

TEST(Metrics, NeedsTheTokenAsBearer) {
  ServerProcess srv(Settings({{"METRICS_TOKEN", kMetricsToken}}));
  const HeaderList refused[] = {
      {},
      {{"Authorization", "Bearer wrong"}},
      {{"Authorization", std::string("Bearer ") + kMetricsToken + "x"}},
      {{"Authorization", std::string("bearer ") + kMetricsToken}},
      {{"Authorization", kMetricsToken}},
      {{"Authorization", "Bearer " + Login(srv)}},  // a login token is no metrics token
  };
  for (const HeaderList& headers : refused) {
    const HttpResponse r = srv.Request("GET", "/metrics", headers);
    EXPECT_EQ(r.status, 401) << (headers.empty() ? "" : headers[0].second);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.HasHeader("X-Error-Code"));
  }
  const HttpResponse ok = Scrape(srv);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(ok.body.find("# TYPE crm_http_requests_total counter"), std::string::npos);
}

TEST(Metrics, FamiliesAfterTraffic) {
  ServerProcess srv(Settings({{"METRICS_TOKEN", kMetricsToken}}));
  const std::string token = Login(srv);
  const HeaderList auth{{"Authorization", "Bearer " + token}};
  EXPECT_EQ(srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"wrong"})").status, 401);
  auto created = srv.Request("POST", "/api/customers", auth, R"({"customerName":"Acme"})");
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id(boost::json::parse(created.body).as_object()["id"].as_string());
  EXPECT_EQ(srv.Request("GET", "/api/customers/" + id, auth).status, 200);
  EXPECT_EQ(srv.Request("GET", "/api/customers?page=1&q=Acme", auth).status, 200);
  EXPECT_EQ(srv.Request("GET", "/api/customers").status, 401);
  // An exchange is counted once its reply is out, just after the client may
  // have read it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::string s = Scrape(srv).body;
  for (const char* line : {
           "crm_http_requests_total{method=\"GET\",route=\"/api/customers/{id}\",status=\"2xx\"} 1",
           "crm_http_requests_total{method=\"GET\",route=\"/api/customers\",status=\"2xx\"} 1",
           "crm_http_requests_total{method=\"GET\",route=\"/api/customers\",status=\"4xx\"} 1",
           "crm_http_requests_total{method=\"POST\",route=\"/api/login\",status=\"4xx\"} 1",
           "crm_login_attempts_total{result=\"success\"} 1",
           "crm_login_attempts_total{result=\"failure\"} 1",
           "crm_store_records{store=\"customers\"} 1",
           "crm_http_requests_in_flight 1",  // the scrape itself
       }) {
    EXPECT_NE(s.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << s;
  }
  for (const char* family : {"crm_http_request_duration_seconds_bucket{route=\"/api/customers/{id}\",le=",
                             "crm_store_operation_duration_seconds_count{backend=\"",  // files or postgres
                             ",operation=\"create\"}",
                             "crm_http_connections_open ", "crm_reminder_checks_total ",
                             "crm_reminder_failures_total{kind=\"post\"} 0", "crm_reminder_oldest_due_age_seconds ",
                             "crm_import_files_total{result=\"imported\"} 0", "crm_pg_pool_waits_total ",
                             "process_resident_memory_bytes ", "process_open_fds ", "process_start_time_seconds "}) {
    EXPECT_NE(s.find(family), std::string::npos) << family;
  }
  // Neither identifiers nor query values become labels.
  EXPECT_EQ(s.find(id), std::string::npos);
  EXPECT_EQ(s.find("Acme"), std::string::npos);
}

TEST(Metrics, TenThousandDistinctPathsAddNoSeries) {
  ServerProcess srv(Settings({{"METRICS_TOKEN", kMetricsToken}}));
  srv.WriteFile("frontend/index.html", "<p>page</p>");
  const HeaderList auth{{"Authorization", "Bearer " + Login(srv)}};
  HttpClient client = srv.Client();
  // Each kind of request once, so that its series exist.
  auto traffic = [&](int i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(client.Request("GET", "/api/customers/missing-" + n, auth).status, 404);
    EXPECT_EQ(client.Request("GET", "/page-" + n + "?q=" + n).status, 200);
    EXPECT_EQ(client.Request("GET", "/api/nothing/" + n).status, 401);
    // A method of the client's own, on a connection of its own (the reply
    // may end the connection).
    EXPECT_NE(srv.Request("M" + n, "/x" + n).status, 0);
  };
  traffic(0);
  Scrape(srv);
  const size_t before = SeriesCount(Scrape(srv).body);
  for (int i = 1; i <= 2500; ++i) traffic(i);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string after = Scrape(srv).body;
  EXPECT_EQ(SeriesCount(after), before);
  EXPECT_EQ(after.find("missing-17"), std::string::npos);
  EXPECT_EQ(after.find("M17"), std::string::npos);
}

// The value of one series in a scrape; -1 when it is not there.
double SeriesValue(const std::string& scrape, const std::string& series) {
  for (const auto& line : Lines(scrape)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// What the reminder alert reads: failures while the chat refuses cards, the
// age of the follow-up left waiting, and both settling once a card goes out.
TEST(Metrics, ReminderFailuresAndTheOldestDueFollowUp) {
  crm::testing::FakeWebhook hook;
  hook.Answer(500, "");
  ServerProcess srv(Settings({{"METRICS_TOKEN", kMetricsToken},
                              {"FEISHU_WEBHOOK_URL", hook.Url()},
                              {"CRM_TEST_REMINDER_PERIOD_MS", "200"}}));
  const HeaderList auth{{"Authorization", "Bearer " + Login(srv)}};
  auto r = srv.Request("POST", "/api/followups", auth,
                       R"({"customerName":"Acme","followUpTime":"2020-01-01T00:00:00Z"})");
  ASSERT_EQ(r.status, 201) << r.raw;

  auto waitFor = [&](const std::string& series, double atLeast) {
    std::string s;
    for (int i = 0; i < 100; ++i) {
      s = Scrape(srv).body;
      if (SeriesValue(s, series) >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  };
  std::string s = waitFor("crm_reminder_failures_total{kind=\"post\"}", 2);
  EXPECT_GE(SeriesValue(s, "crm_reminder_failures_total{kind=\"post\"}"), 2);
  EXPECT_EQ(SeriesValue(s, "crm_reminder_cards_posted_total"), 0);
  EXPECT_GE(SeriesValue(s, "crm_reminder_checks_total"), 2);
  // Due since 2020: years old.
  EXPECT_GT(SeriesValue(s, "crm_reminder_oldest_due_age_seconds"), 3.0 * 365 * 86400);

  hook.Answer(200, R"({"code":0,"msg":"success"})");
  s = waitFor("crm_reminder_cards_posted_total", 1);
  EXPECT_EQ(SeriesValue(s, "crm_reminder_cards_posted_total"), 1);
  s = waitFor("crm_reminder_checks_total", SeriesValue(s, "crm_reminder_checks_total") + 1);
  EXPECT_EQ(SeriesValue(s, "crm_reminder_oldest_due_age_seconds"), 0);
}

// Imported files and rows by their fate; a preview is not an import.
TEST(Metrics, ImportsByFileAndRow) {
  ServerProcess srv(Settings({{"METRICS_TOKEN", kMetricsToken}}));
  const std::string token = Login(srv);
  auto upload = [&](const std::string& query, const std::string& csv) {
    FormBody form = BuildMultipartForm({{"file", csv, "customers.csv", "application/octet-stream"}});
    return srv.Request("POST", "/api/customers/import" + query,
                       {{"Authorization", "Bearer " + token}, {"Content-Type", form.contentType}}, form.body);
  };
  const std::string csv = "name,version,description\r\nAcme,v1,first\r\nBeta,v2,second\r\nGamma,v3,first\r\n";
  EXPECT_EQ(upload("", csv).status, 200);           // 2 imported, 1 duplicate of a row before it
  EXPECT_EQ(upload("?preview=1", csv).status, 200);  // not counted
  EXPECT_EQ(upload("", "a,b\n1,2,3\n").status, 400);  // refused
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string s = Scrape(srv).body;
  EXPECT_EQ(SeriesValue(s, "crm_import_files_total{result=\"imported\"}"), 1);
  EXPECT_EQ(SeriesValue(s, "crm_import_files_total{result=\"refused\"}"), 1);
  EXPECT_EQ(SeriesValue(s, "crm_import_rows_total{fate=\"imported\"}"), 2);
  EXPECT_EQ(SeriesValue(s, "crm_import_rows_total{fate=\"skipped\"}"), 1);
  EXPECT_EQ(SeriesValue(s, "crm_store_records{store=\"customers\"}"), 2);
}

TEST(AccessLog, TextAndJsonLinesNameRequestsButNoSecrets) {
  for (const char* format : {"text", "json"}) {
    ServerProcess srv(Settings({{"ACCESS_LOG", format}}));
    const std::string token = Login(srv);
    auto r = srv.Request("GET", "/api/customers?q=topsecretsearch&page=1",
                         {{"Authorization", "Bearer " + token}, {"X-Request-Id", "trace-42"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-Request-Id").value_or(""), "trace-42");
    EXPECT_EQ(srv.Request("GET", "/api/customers/nope", {{"Authorization", "Bearer " + token}}).status, 404);

    std::vector<std::string> lines;
    for (int i = 0; i < 100 && lines.size() < 3; ++i) {
      lines = Lines(srv.Stdout());
      if (lines.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(lines.size(), 3u) << srv.Stdout();
    const std::string all = srv.Stdout();
    for (const std::string& secret : {std::string(kPassword), token, std::string("topsecretsearch")}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << format;
    }
    if (std::string(format) == "text") {
      EXPECT_NE(lines[0].find(" POST /api/login /api/login 200 "), std::string::npos) << lines[0];
      EXPECT_NE(lines[1].find(" trace-42 127.0.0.1 GET /api/customers /api/customers?q=&page= 200 "),
                std::string::npos)
          << lines[1];
      EXPECT_TRUE(lines[1].ends_with("ms admin")) << lines[1];
      EXPECT_NE(lines[2].find(" GET /api/customers/{id} /api/customers/nope 404 "), std::string::npos) << lines[2];
    } else {
      const boost::json::object login = boost::json::parse(lines[0]).as_object();
      EXPECT_EQ(login.at("route"), "/api/login");
      EXPECT_TRUE(login.at("user").is_null());
      const boost::json::object list = boost::json::parse(lines[1]).as_object();
      EXPECT_EQ(list.at("requestId"), "trace-42");
      EXPECT_EQ(list.at("client"), "127.0.0.1");
      EXPECT_EQ(list.at("path"), "/api/customers?q=&page=");
      EXPECT_EQ(list.at("status"), 200);
      EXPECT_EQ(list.at("user"), "admin");
      EXPECT_EQ(list.at("bytes"), static_cast<int64_t>(r.body.size()));
      EXPECT_EQ(boost::json::parse(lines[2]).as_object().at("status"), 404);
    }
  }
}

TEST(AccessLog, UnknownFormatRefusesToStart) {
  ServerProcessOptions options;
  options.waitReady = false;
  ServerProcess srv(Settings({{"ACCESS_LOG", "xml"}}), options);
  EXPECT_EQ(srv.WaitExit(), 1);
  EXPECT_NE(srv.Stderr().find("ACCESS_LOG must be text or json, not \"xml\"; the server does not start"),
            std::string::npos)
      << srv.Stderr();
}

TEST(RequestId, EchoedWhenSaneReplacedOtherwiseAndReadableCrossOrigin) {
  ServerProcess srv(Settings());
  struct Case {
    std::string sent;
    bool kept;
  };
  const Case cases[] = {{"abc-123_XYZ.9", true},    {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
                        {"has space", false},      {"caf\xc3\xa9", false}};
  for (const Case& c : cases) {
    const HttpResponse r = srv.Request("GET", "/healthz", {{"X-Request-Id", c.sent}});
    EXPECT_EQ(r.status, 200);
    const std::string id = r.Header("X-Request-Id").value_or("");
    if (c.kept) {
      EXPECT_EQ(id, c.sent);
    } else {
      EXPECT_EQ(id.size(), 32u) << c.sent;
      EXPECT_NE(id, c.sent);
    }
    EXPECT_EQ(r.Header("Access-Control-Expose-Headers").value_or(""), "X-Request-Id");
  }
  const HttpResponse fresh1 = srv.Request("GET", "/healthz");
  const HttpResponse fresh2 = srv.Request("GET", "/healthz");
  EXPECT_NE(fresh1.Header("X-Request-Id"), fresh2.Header("X-Request-Id"));
  const HttpResponse error = srv.Request("GET", "/api/customers");
  EXPECT_EQ(error.status, 401);
  EXPECT_TRUE(error.HasHeader("X-Request-Id"));
  EXPECT_EQ(error.Header("Access-Control-Expose-Headers").value_or(""), "X-Error-Code, X-Request-Id");
}

// With none of the monitoring settings, requests leave standard output empty
// and add nothing to standard error.
TEST(Monitoring, DefaultOutputUnchanged) {
  ServerProcess srv(Settings());
  const std::string stderrAtStart = srv.Stderr();
  const std::string token = Login(srv);
  srv.Request("GET", "/api/customers?q=x", {{"Authorization", "Bearer " + token}});
  srv.Request("GET", "/api/customers/none", {{"Authorization", "Bearer " + token}});
  srv.Request("GET", "/metrics");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(srv.Stdout(), "");
  EXPECT_EQ(srv.Stderr(), stderrAtStart);
}

}  // namespace
}  // namespace crm::test
