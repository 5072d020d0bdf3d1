// Searching, sorting, time ranges and exports of the two lists, through the
// real server. The records are written as data files, so that creation and
// follow-up times (and with them the lists' usual order) are fixed; each
// record has a letter, and a list reply is compared as the string of the
// letters it holds, in its order.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include "http/support/server_process.hpp"
#include "models/followup.hpp"

namespace crm::test {
namespace {

namespace fs = std::filesystem;

const EnvList kEnv = {{"JWT_SECRET", "lists-test-signing-key-0123456789abcdef"}, {"ADMIN_PASSWORD", "pw-lists"}};

std::string Login(ServerProcess& srv) {
  auto r = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"pw-lists"})");
  EXPECT_EQ(r.status, 200) << r.body;
  return std::string(boost::json::parse(r.body).as_object()["token"].as_string());
}

// ---- Customers. List order (newest createdAt first) is A..J; the file
// holds them shuffled. Creation times carry different offsets, so that their
// text order is not their time order (A's text is earlier than B's, its
// instant later), and C is half a second after D.
struct CustomerRow {
  char letter;
  const char* createdAt;
  const char* name;
  const char* product;
  const char* version;
  const char* description;
  const char* solution;
  const char* type;
  const char* module;
  const char* status;
  const char* reporter;
};

const CustomerRow kCustomers[] = {
    {'G', "2024-03-01T00:00:00Z", "acme logistics", "Cloud Suite", "V2", "Warehouse CRM pilot", "Pilot first",
     "lead", "Mobile", "Contacted", "Ann"},
    {'A', "2024-03-04T23:00:00-05:00", "Zeta Group", "Cloud Suite", "v10", "Needs a CRM for 40 sales reps",
     "Standard edition", "lead", "Reporting", "Contacted", "Ann"},
    {'E', "2024-03-03T00:00:00Z", "北京科技有限公司", "数据中台", "2024.1", "客户希望统一管理销售线索", "标准版",
     "lead", "报表", "已联系", "张伟"},
    {'C', "2024-03-04T12:00:00.5Z", "DELTA", "Field Service", "v1", "Fleet tracking, mobile app", "Mobile bundle",
     "lead", "Mobile", "Demo", "Ann"},
    {'J', "2024-02-26T00:00:00Z", "", "", "v9", "", "", "trial", "", "", "Ann"},
    {'B', "2024-03-05T08:00:00+08:00", "Acme Trading", "Data Hub", "v2", "CRM rollout across three regions",
     "Pilot first", "renewal", "Reporting", "Won", "Bob"},
    {'I', "2024-02-27T00:00:00Z", "成都物流", "数据中台", "v20", "成都区域试点", "先试点", "LEAD", "报表", "商务谈判",
     "张伟"},
    {'D', "2024-03-04T12:00:00Z", "Delta", "Cloud Suite", "v1.5", "Replace spreadsheets with CRM", "Import tool",
     "renewal", "Approval", "Lost", "Chen Wei"},
    {'F', "2024-03-02T09:00:00+09:00", "阿里巴巴", "Data Hub", "v3", "数据中台与CRM集成", "接口对接", "trial", "集成",
     "方案评审中", "王芳"},
    {'H', "2024-02-28T00:00:00Z", "Müller GmbH", "Field Service", "", "Straße delivery planning", "Route module",
     "trial", "Approval", "Won", "Bob"},
};

std::string CustomerId(char letter) { return std::string("7f3e00") + letter; }

boost::json::object CustomerJson(const CustomerRow& c) {
  boost::json::object o;
  o["id"] = CustomerId(c.letter);
  o["createdAt"] = c.createdAt;
  o["customerName"] = c.name;
  o["intendedProduct"] = c.product;
  o["version"] = c.version;
  o["description"] = c.description;
  o["solution"] = c.solution;
  o["type"] = c.type;
  o["module"] = c.module;
  o["statusProgress"] = c.status;
  o["reporter"] = c.reporter;
  return o;
}

template <class Rows, class ToJson>
std::string JsonArray(const Rows& rows, ToJson toJson) {
  boost::json::array a;
  for (const auto& r : rows) a.push_back(toJson(r));
  return boost::json::serialize(a);
}

// ---- Follow-ups. List order (latest followUpTime first) is P..U; S is
// 2030-01-01T00:00:00Z written in +08:00, R half a second after it.
struct FollowUpRow {
  char letter;
  const char* createdAt;
  const char* name;
  const char* deal;
  const char* level;
  const char* industry;
  const char* followUpTime;
  bool sent;
};

const FollowUpRow kFollowUps[] = {
    {'T', "2029-11-02T00:00:00Z", "acme logistics", "Lost", "B", "Logistics", "2029-12-31T23:59:59Z", false},
    {'R', "2029-11-01T00:00:00Z", "Zeta Group", "Won", "a", "Retail", "2030-01-01T00:00:00.5Z", true},
    {'P', "2029-11-03T00:00:00Z", "Acme Trading", "Negotiating", "A", "Retail", "2030-01-05T12:00:00-05:00", false},
    {'U', "2029-11-04T00:00:00Z", "Delta", "Won", "A", "Retail", "2029-12-01T00:00:00Z", true},
    {'S', "2029-11-05T00:00:00Z", "阿里巴巴", "Negotiating", "C", "互联网", "2030-01-01T08:00:00+08:00", false},
    {'Q', "2029-11-06T00:00:00Z", "北京科技有限公司", "已签约", "B", "制造", "2030-01-02T00:00:00Z", true},
};

std::string FollowUpId(char letter) { return std::string("9a1b00") + letter; }

boost::json::object FollowUpJson(const FollowUpRow& f) {
  boost::json::object o;
  o["id"] = FollowUpId(f.letter);
  o["createdAt"] = f.createdAt;
  o["customerName"] = f.name;
  o["dealStatus"] = f.deal;
  o["customerLevel"] = f.level;
  o["industry"] = f.industry;
  o["followUpTime"] = f.followUpTime;
  o["notificationSent"] = f.sent;
  return o;
}

struct ListReply {
  int status = 0;
  std::string letters;  // the records of the page, in its order
  int64_t total = -1;
  int64_t totalPages = -1;
  std::string body;
};

// Today's date in the local zone (the server's, which inherits TZ from us).
std::string LocalDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// The records of CSV text (RFC 4180, CRLF between records): enough to read
// back what the export writes.
std::vector<std::vector<std::string>> ParseCsv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      ++i;
    } else {
      field += c;
    }
  }
  return rows;
}

class ListsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new ServerProcess(kEnv);
    srv->WriteFile("data/customers.json", JsonArray(kCustomers, CustomerJson));
    srv->WriteFile("data/followups.json", JsonArray(kFollowUps, FollowUpJson));
    token = Login(*srv);
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }

  static HttpResponse Get(const std::string& target) {
    return srv->Request("GET", target, {{"Authorization", "Bearer " + token}});
  }

  // One page of a list as the letters of its records.
  static ListReply List(const std::string& target) {
    ListReply out;
    auto r = Get(target);
    out.status = r.status;
    out.body = r.body;
    if (r.status != 200) return out;
    const bool customers = target.rfind("/api/customers", 0) == 0;
    auto doc = boost::json::parse(r.body).as_object();
    for (const auto& v : doc[customers ? "customers" : "followUps"].as_array()) {
      const std::string id(v.as_object().at("id").as_string());
      out.letters += id.back();
    }
    out.total = doc["total"].as_int64();
    out.totalPages = doc["totalPages"].as_int64();
    return out;
  }

  struct Case {
    const char* query;  // after "?pageSize=100&"
    const char* letters;
  };
  static void ExpectCases(const char* list, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      const std::string target = std::string(list) + "?pageSize=100&" + c.query;
      const ListReply r = List(target);
      EXPECT_EQ(r.status, 200) << target << "\n" << r.body;
      EXPECT_EQ(r.letters, c.letters) << target;
      EXPECT_EQ(r.total, static_cast<int64_t>(std::string_view(c.letters).size())) << target;
    }
  }

  static void ExpectText(const HttpResponse& r, int status, const std::string& text, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << "\n" << r.raw;
    EXPECT_EQ(r.body, text + "\n") << what;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8") << what;
  }

  static ServerProcess* srv;
  static std::string token;
};
ServerProcess* ListsTest::srv = nullptr;
std::string ListsTest::token;

TEST_F(ListsTest, CustomerSearchWordsCaseAndChineseText) {
  ExpectCases("/api/customers",
              {
                  {"q=crm", "ABDFG"},
                  {"q=CRM", "ABDFG"},
                  // Every word, each in any text field: B has "CRM" in its
                  // description and "Pilot" only in its solution.
                  {"q=Crm+PILOT", "BG"},
                  {"q=%20%20acme%20%20%20", "BG"},
                  {"q=acme+trading", "B"},
                  // A substring inside a word counts ("planning" holds "ann").
                  {"q=ann", "ACGHJ"},
                  {"q=ann+lead", "ACG"},
                  {"q=lead", "ACEGI"},
                  {"q=group+cloud", "A"},
                  {"q=%E6%95%B0%E6%8D%AE%E4%B8%AD%E5%8F%B0", "EFI"},  // 数据中台
                  {"q=%E6%95%B0%E6%8D%AE%E4%B8%AD%E5%8F%B0+crm", "F"},
                  {"q=%E6%88%90%E9%83%BD", "I"},                            // 成都
                  {"q=M%C3%9CLLER", "H"},                                   // MÜLLER
                  {"q=STRASSE", "H"},                                       // Straße, full case folding
                  {"q=stra%C3%9Fe", "H"},
                  {"q=nowhere", ""},
                  {"q=crm+nowhere", ""},
                  // Identifiers and times are not searched texts.
                  {"q=7f3e00", ""},
                  {"q=2024-03", ""},
              });
}

TEST_F(ListsTest, CustomerSortsBothWaysWithTiesInListOrder) {
  ExpectCases("/api/customers",
              {
                  // Empty first, Chinese by pinyin (a, bei, cheng), then Latin
                  // without regard to case; DELTA and Delta are equal keys and
                  // stay in list order (C before D) in both directions.
                  {"sort=customerName", "JFEIGBCDHA"},
                  {"sort=customerName&order=asc", "JFEIGBCDHA"},
                  {"sort=customerName&order=desc", "AHCDBGIEFJ"},
                  // Numbers inside text by value: v1 < v1.5 < v2 = V2 < v3 < v9 < v10 < v20.
                  {"sort=version", "HECDBGFJAI"},
                  {"sort=version&order=desc", "IAJFBGDCEH"},
                  {"sort=type", "ACEGIBDFHJ"},
                  {"sort=type&order=desc", "FHJBDACEGI"},
                  // Instants, not texts: A (23:00-05:00) is after B (08:00+08:00).
                  {"sort=createdAt", "JIHGFEDCBA"},
                  {"sort=createdAt&order=desc", "ABCDEFGHIJ"},
                  {"sort=id&order=desc", "JIHGFEDCBA"},
                  {"q=lead&sort=customerName&order=desc", "ACGIE"},
                  // An order without a sort key leaves the usual order.
                  {"order=desc", "ABCDEFGHIJ"},
              });
}

TEST_F(ListsTest, FollowUpSearchSortsAndRanges) {
  ExpectCases("/api/followups",
              {
                  {"", "PQRSTU"},
                  {"q=retail", "PRU"},
                  {"q=ACME", "PT"},
                  {"q=%E5%8C%97%E4%BA%AC+B", "Q"},  // 北京 B
                  {"q=won+a", "RU"},
                  {"sort=customerName", "SQTPUR"},
                  {"sort=customerName&order=desc", "RUPTQS"},
                  // "A" and "a" are equal keys: list order P, R, U both ways.
                  {"sort=customerLevel", "PRUQTS"},
                  {"sort=customerLevel&order=desc", "SQTPRU"},
                  {"sort=notificationSent", "PSTQRU"},
                  {"sort=notificationSent&order=desc", "QRUPST"},
                  {"sort=followUpTime", "UTSRQP"},
                  {"sort=followUpTime&order=desc", "PQRSTU"},
                  {"sort=createdAt", "RTPUSQ"},
                  // [from, to): from is inclusive, to exclusive, compared as
                  // instants whatever the offsets.
                  {"from=2030-01-01T00:00:00Z", "PQRS"},
                  {"from=2030-01-01T08:00:00%2B08:00", "PQRS"},
                  {"from=2030-01-01T00:00:00.000000001Z", "PQR"},
                  {"to=2030-01-01T00:00:00Z", "TU"},
                  {"to=2030-01-01T09:00:00%2B09:00", "TU"},
                  {"from=2030-01-01T00:00:00Z&to=2030-01-01T00:00:00.5Z", "S"},
                  {"from=2030-01-01T00:00:00Z&to=2030-01-01T00:00:00.500000001Z", "RS"},
                  {"to=2030-01-05T17:00:00Z", "QRSTU"},
                  {"to=2030-01-05T12:00:00.000000001-05:00", "PQRSTU"},
                  {"from=2030-01-02T00:00:00Z&to=2030-01-02T00:00:00Z", ""},
                  {"from=2030-01-03T00:00:00Z&to=2030-01-01T00:00:00Z", ""},
                  {"from=2031-01-01T00:00:00Z", ""},
                  {"from=2030-01-01T00:00:00Z&q=retail", "PR"},
                  {"from=2029-12-31T23:59:59Z&to=2030-01-02T00:00:00Z&sort=customerName&order=desc", "RTS"},
              });
}

TEST_F(ListsTest, PagingCutsTheFilteredAndSortedList) {
  struct PageCase {
    const char* target;
    const char* letters;
    int64_t total;
    int64_t totalPages;
  } cases[] = {
      {"/api/customers?q=lead&pageSize=2", "AC", 5, 3},
      {"/api/customers?q=lead&pageSize=2&page=2", "EG", 5, 3},
      {"/api/customers?q=lead&pageSize=2&page=3", "I", 5, 3},
      {"/api/customers?q=lead&pageSize=2&page=4", "", 5, 3},
      {"/api/customers?q=lead&sort=customerName&order=desc&pageSize=2&page=2", "GI", 5, 3},
      {"/api/customers?sort=version&pageSize=3&page=4", "I", 10, 4},
      {"/api/customers?q=nowhere", "", 0, 0},
      {"/api/followups?from=2030-01-01T00:00:00Z&sort=followUpTime&pageSize=3", "SRQ", 4, 2},
      {"/api/followups?from=2030-01-01T00:00:00Z&sort=followUpTime&pageSize=3&page=2", "P", 4, 2},
  };
  for (const auto& c : cases) {
    const ListReply r = List(c.target);
    EXPECT_EQ(r.status, 200) << c.target << "\n" << r.body;
    EXPECT_EQ(r.letters, c.letters) << c.target;
    EXPECT_EQ(r.total, c.total) << c.target;
    EXPECT_EQ(r.totalPages, c.totalPages) << c.target;
  }
  // The page and page size echo the values used.
  EXPECT_NE(List("/api/customers?q=lead&pageSize=2&page=3").body.find(R"("page":3,"pageSize":2,"total":5,)"),
            std::string::npos);
}

TEST_F(ListsTest, BadValuesAnswer400WithPlainText) {
  struct BadCase {
    const char* target;
    const char* text;
    const char* code;  // X-Error-Code
  } cases[] = {
      {"/api/customers?sort=nope", "Unknown sort key \"nope\"", "invalidSortKey"},
      {"/api/customers?sort=CustomerName", "Unknown sort key \"CustomerName\"", "invalidSortKey"},
      {"/api/customers?sort=followUpTime", "Unknown sort key \"followUpTime\"", "invalidSortKey"},
      {"/api/customers?sort=%3Cb%3E", "Unknown sort key \"<b>\"", "invalidSortKey"},
      {"/api/customers?order=DESC", "Invalid order \"DESC\": use asc or desc", "invalidOrder"},
      {"/api/customers?sort=customerName&order=descending", "Invalid order \"descending\": use asc or desc", "invalidOrder"},
      {"/api/customers?q=acme&sort=customerName&order=up&page=2", "Invalid order \"up\": use asc or desc", "invalidOrder"},
      {"/api/followups?sort=description", "Unknown sort key \"description\"", "invalidSortKey"},
      {"/api/followups?order=Asc", "Invalid order \"Asc\": use asc or desc", "invalidOrder"},
      {"/api/followups?from=yesterday", "Invalid from time \"yesterday\": use RFC 3339", "invalidFromTime"},
      {"/api/followups?to=2030-01-01", "Invalid to time \"2030-01-01\": use RFC 3339", "invalidToTime"},
      {"/api/followups?from=2030-01-01T00:00:00", "Invalid from time \"2030-01-01T00:00:00\": use RFC 3339", "invalidFromTime"},
      {"/api/followups?from=2030-02-30T00:00:00Z", "Invalid from time \"2030-02-30T00:00:00Z\": use RFC 3339", "invalidFromTime"},
      // An unescaped "+" is a space in a query: the offset must be sent as %2B.
      {"/api/followups?from=2030-01-01T08:00:00+08:00",
       "Invalid from time \"2030-01-01T08:00:00 08:00\": use RFC 3339", "invalidFromTime"},
      {"/api/followups?from=2030-01-01T00:00:00Z&to=soon", "Invalid to time \"soon\": use RFC 3339", "invalidToTime"},
      {"/api/customers/export?sort=nope", "Unknown sort key \"nope\"", "invalidSortKey"},
      {"/api/customers/export?format=pdf", "Invalid format \"pdf\": use csv or xlsx", "invalidExportFormat"},
      {"/api/customers/export?format=XLSX", "Invalid format \"XLSX\": use csv or xlsx", "invalidExportFormat"},
      {"/api/followups/export?to=never&format=xlsx", "Invalid to time \"never\": use RFC 3339", "invalidToTime"},
      {"/api/followups/export?format=json", "Invalid format \"json\": use csv or xlsx", "invalidExportFormat"},
      // Record keys that are no choices cannot filter: the whole list would mislead.
      {"/api/customers?customerName=Delta", "Cannot filter by \"customerName\": use type, module or statusProgress", "invalidFilter"},
      {"/api/customers?type=lead&version=v1", "Cannot filter by \"version\": use type, module or statusProgress", "invalidFilter"},
      {"/api/customers/export?description=x", "Cannot filter by \"description\": use type, module or statusProgress", "invalidFilter"},
      {"/api/followups?notificationSent=true",
       "Cannot filter by \"notificationSent\": use dealStatus, customerLevel or industry", "invalidFilter"},
      {"/api/followups/export?customerName=Delta",
       "Cannot filter by \"customerName\": use dealStatus, customerLevel or industry", "invalidFilter"},
      {"/api/followups?done=maybe", "Invalid done \"maybe\": use true or false", "invalidDone"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    ExpectText(r, 400, c.text, c.target);
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), c.code) << c.target;
  }
}

TEST_F(ListsTest, RepliesWithoutTheParametersAreUnchanged) {
  // The reply built by hand: the five keys in byte order, records newest
  // first in their compact stored form (the single-record reply).
  auto record = [](char letter) {
    auto r = Get("/api/customers/" + CustomerId(letter));
    EXPECT_EQ(r.status, 200);
    std::string body = r.body;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return body;
  };
  EXPECT_EQ(record('A'),
            R"({"id":"7f3e00A","createdAt":"2024-03-04T23:00:00-05:00","customerName":"Zeta Group",)"
            R"("intendedProduct":"Cloud Suite","version":"v10","description":"Needs a CRM for 40 sales reps",)"
            R"("solution":"Standard edition","type":"lead","module":"Reporting","statusProgress":"Contacted",)"
            R"("reporter":"Ann"})");
  const std::string page = "/api/customers?page=2&pageSize=3";
  const auto plain = Get(page);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{\"customers\":[" + record('D') + "," + record('E') + "," + record('F') +
                            "],\"page\":2,\"pageSize\":3,\"total\":10,\"totalPages\":4}\n");
  EXPECT_EQ(plain.Header("Content-Type").value_or(""), "application/json");

  // Empty values, blank searches, an order without a key and parameters a
  // list does not read leave the reply byte for byte as it was.
  for (const char* extra : {"&q=&sort=&order=", "&q=+++", "&from=garbage&to=", "&Q=acme&SORT=nope&search=x",
                            "&order=asc", "&type=&statusProgress=&module=", "&customerName=", "&Type=lead"}) {
    const auto r = Get(page + extra);
    EXPECT_EQ(r.status, 200) << extra;
    EXPECT_EQ(r.body, plain.body) << extra;
    EXPECT_EQ(r.Header("Content-Length"), plain.Header("Content-Length")) << extra;
  }

  const auto followUps = Get("/api/followups");
  ASSERT_EQ(followUps.status, 200);
  EXPECT_EQ(followUps.body.substr(0, 14), R"({"followUps":[)");
  EXPECT_NE(followUps.body.find(R"(,"notificationSent":false},{"id":"9a1b00Q",)"), std::string::npos);
  const std::string tail = "],\"page\":1,\"pageSize\":10,\"total\":6,\"totalPages\":1}\n";
  ASSERT_GT(followUps.body.size(), tail.size());
  EXPECT_EQ(followUps.body.substr(followUps.body.size() - tail.size()), tail);
  for (const char* query : {"?q=&from=&to=&sort=&order=", "?page=1&pageSize=10&q=%20", "?fromDate=2030-01-01"}) {
    EXPECT_EQ(Get(std::string("/api/followups") + query).body, followUps.body) << query;
  }
}

TEST_F(ListsTest, ChoiceValuesNarrowTheListsExactlyAndTogether) {
  ExpectCases("/api/customers",
              {
                  {"type=lead", "ACEG"},  // not "LEAD"
                  {"type=LEAD", "I"},
                  {"type=trial", "FHJ"},
                  {"type=lead&module=Mobile", "CG"},
                  {"statusProgress=Won&type=trial", "H"},
                  {"module=%E6%8A%A5%E8%A1%A8", "EI"},  // 报表
                  {"type=lead&q=crm", "AG"},
                  {"type=lead&sort=customerName&order=desc", "ACGE"},
                  {"type=%20lead", ""},
                  {"type=lead&type=trial", "ACEG"},  // the first value counts, as for every parameter
                  {"type=nothing", ""},
                  {"type=&module=Mobile", "CG"},
              });
  ExpectCases("/api/followups",
              {
                  {"dealStatus=Won", "RU"},
                  {"customerLevel=A", "PU"},
                  {"customerLevel=a", "R"},
                  {"industry=Retail&dealStatus=Won", "RU"},
                  {"industry=Retail&from=2030-01-01T00:00:00Z", "PR"},
                  {"industry=%E5%88%B6%E9%80%A0", "Q"},  // 制造
                  {"dealStatus=Negotiating&sort=customerName", "SP"},
              });
  // Paging counts the narrowed list.
  const ListReply page = List("/api/customers?type=lead&pageSize=3&page=2");
  EXPECT_EQ(page.letters, "G");
  EXPECT_EQ(page.total, 4);
  EXPECT_EQ(page.totalPages, 2);

  // An export holds what the list shows.
  for (const char* query : {"type=lead&module=Mobile", "statusProgress=Won&sort=customerName"}) {
    const auto r = Get(std::string("/api/customers/export?format=csv&") + query);
    ASSERT_EQ(r.status, 200) << query;
    const auto rows = ParseCsv(std::string_view(r.body).substr(3));
    std::string letters;
    const ListReply list = List(std::string("/api/customers?pageSize=100&") + query);
    for (size_t i = 1; i < rows.size(); ++i) {
      for (const auto& c : kCustomers) {
        if (rows[i].at(0) == c.name) letters += c.letter;
      }
    }
    EXPECT_EQ(letters, list.letters) << query;
    EXPECT_FALSE(letters.empty()) << query;
  }
  const auto f = Get("/api/followups/export?format=csv&dealStatus=Won");
  ASSERT_EQ(f.status, 200);
  EXPECT_EQ(ParseCsv(std::string_view(f.body).substr(3)).size(), 3u);  // the header and R, U
}

TEST_F(ListsTest, ChoicesAreTheStoredValuesMostUsedFirst) {
  // Equal counts in the lists' text order: Chinese (by pinyin) before Latin,
  // letter case aside; empty values are no choice.
  auto customers = Get("/api/customers/choices");
  ASSERT_EQ(customers.status, 200);
  EXPECT_EQ(customers.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(customers.body,
            R"j({"module":["报表","Approval","Mobile","Reporting","集成"],)j"
            R"j("statusProgress":["Contacted","Won","方案评审中","商务谈判","已联系","Demo","Lost"],)j"
            R"j("type":["lead","trial","renewal","LEAD"]})j"
            "\n");
  auto followUps = Get("/api/followups/choices");
  ASSERT_EQ(followUps.status, 200);
  EXPECT_EQ(followUps.body,
            R"j({"customerLevel":["A","B","a","C"],"dealStatus":["Negotiating","Won","已签约","Lost"],)j"
            R"j("industry":["Retail","互联网","制造","Logistics"]})j"
            "\n");
  // A fixed path takes GET only; no other method makes "choices" an identifier.
  EXPECT_EQ(srv->Request("DELETE", "/api/followups/choices", {{"Authorization", "Bearer " + token}}).status, 405);
  EXPECT_EQ(Get("/api/followups/choices").body, followUps.body);
  EXPECT_EQ(Get("/api/customers/choices").body, customers.body);
  EXPECT_EQ(srv->Request("GET", "/api/customers/choices", {}).status, 401);
}

TEST_F(ListsTest, ExportsFollowTheListsQuery) {
  struct ExportCase {
    const char* target;
    std::vector<std::string> firstColumn;  // customer names, in row order
  } cases[] = {
      {"/api/customers/export?q=lead&sort=customerName&order=desc",
       {"Zeta Group", "DELTA", "acme logistics", "成都物流", "北京科技有限公司"}},
      {"/api/customers/export?format=csv&q=crm&sort=version",
       {"Delta", "Acme Trading", "acme logistics", "阿里巴巴", "Zeta Group"}},
      {"/api/customers/export?q=nowhere", {}},
      {"/api/followups/export?from=2030-01-01T00:00:00Z&to=2030-01-02T00:00:00Z&sort=customerName",
       {"阿里巴巴", "Zeta Group"}},
      {"/api/followups/export?sort=notificationSent&order=desc&page=2&pageSize=1",
       {"北京科技有限公司", "Zeta Group", "Delta", "Acme Trading", "阿里巴巴", "acme logistics"}},
  };
  for (const auto& c : cases) {
    const auto r = Get(c.target);
    ASSERT_EQ(r.status, 200) << c.target << "\n" << r.body;
    ASSERT_EQ(r.body.substr(0, 3), "\xEF\xBB\xBF") << c.target;
    const auto rows = ParseCsv(std::string_view(r.body).substr(3));
    ASSERT_EQ(rows.size(), c.firstColumn.size() + 1) << c.target;
    std::vector<std::string> names;
    for (size_t i = 1; i < rows.size(); ++i) names.push_back(rows[i].at(0));
    EXPECT_EQ(names, c.firstColumn) << c.target;
  }
}

// ---- Exports byte for byte, and back through the import. Each test has a
// server of its own with a private TMPDIR, so that the export's temporary
// files can be seen (and must be gone afterwards).
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("crm-lists-export-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    srv_ = std::make_unique<ServerProcess>(EnvList{kEnv[0], kEnv[1], {"TMPDIR", tmp_.string()}});
    token_ = Login(*srv_);
  }
  void TearDown() override {
    srv_.reset();
    fs::remove_all(tmp_);
  }

  static HttpResponse Get(ServerProcess& srv, const std::string& token, const std::string& target) {
    return srv.Request("GET", target, {{"Authorization", "Bearer " + token}});
  }
  HttpResponse Get(const std::string& target) { return Get(*srv_, token_, target); }

  static HttpResponse Import(ServerProcess& srv, const std::string& token, const std::string& name,
                             const std::string& content) {
    FormBody form = BuildMultipartForm({{"file", content, name, "application/octet-stream"}});
    return srv.Request("POST", "/api/customers/import",
                       {{"Authorization", "Bearer " + token}, {"Content-Type", form.contentType}}, form.body);
  }
  static void ExpectCounts(const HttpResponse& r, int imported, int duplicates) {
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "{\"duplicateCount\":" + std::to_string(duplicates) + ",\"importedCount\":" +
                          std::to_string(imported) + ",\"message\":\"Customers imported successfully\"}\n");
  }

  // The nine texts of every stored customer, sorted: what an import must reproduce.
  static std::vector<std::vector<std::string>> StoredTexts(ServerProcess& srv, const std::string& token) {
    auto r = Get(srv, token, "/api/customers?pageSize=1000");
    std::vector<std::vector<std::string>> out;
    const boost::json::value doc = boost::json::parse(r.body);
    for (const auto& v : doc.at("customers").as_array()) {
      std::vector<std::string> texts;
      for (const char* key : {"customerName", "version", "description", "solution", "type", "module",
                              "statusProgress", "reporter", "intendedProduct"}) {
        texts.emplace_back(v.as_object().at(key).as_string());
      }
      out.push_back(std::move(texts));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void ExpectDatedAttachment(const HttpResponse& r, const std::string& stem, const std::string& extension,
                             const std::string& dateBefore) {
    const std::string disposition = r.Header("Content-Disposition").value_or("");
    const std::string dateAfter = LocalDate();
    EXPECT_TRUE(disposition == "attachment; filename=\"" + stem + "-" + dateBefore + "." + extension + "\"" ||
                disposition == "attachment; filename=\"" + stem + "-" + dateAfter + "." + extension + "\"")
        << disposition;
  }

  bool TmpEmpty() const { return fs::is_empty(tmp_); }

  // The cells of the first sheet of a workbook, as an independent reader
  // (openpyxl) sees them: "<type>:<value>" per cell, rows on lines. And
  // whether the sheet's XML holds any formula element.
  std::string WorkbookCells(const std::string& bytes) {
    const fs::path book = fs::path(tmp_.string() + "-check") / "book.xlsx";
    fs::create_directories(book.parent_path());
    std::ofstream(book, std::ios::binary) << bytes;
    const fs::path script = book.parent_path() / "read.py";
    std::ofstream(script) << "import sys, zipfile, re, openpyxl\n"
                             "z = zipfile.ZipFile(sys.argv[1])\n"
                             "sheets = [n for n in z.namelist() if n.startswith('xl/worksheets/')]\n"
                             "xml = ''.join(z.read(n).decode('utf-8') for n in sheets)\n"
                             "out = open(sys.argv[2], 'w', encoding='utf-8')\n"
                             "out.write('formulas:%d\\n' % len(re.findall(r'<f[ >/]', xml)))\n"
                             "ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                             "for row in ws.iter_rows():\n"
                             "    out.write('|'.join('%s:%s' % (c.data_type, c.value) for c in row"
                             " if c.value is not None) + '\\n')\n";
    const fs::path out = book.parent_path() / "cells.txt";
    const std::string cmd = "/usr/bin/python3 " + script.string() + " " + book.string() + " " + out.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string cells = ReadWholeFile(out).value_or("");
    fs::remove_all(book.parent_path());
    return cells;
  }

  fs::path tmp_;
  std::unique_ptr<ServerProcess> srv_;
  std::string token_;
};

// Cells a spreadsheet would take for formulas, quotes, commas, line breaks,
// spaces at both ends, empty cells, and text that looks like the workbook's
// own escape of a control character; newest first: X1, X2, X3.
const char* const kTrickyCustomers = R"json([
  {"id": "x3", "createdAt": "2024-05-01T00:00:00Z", "customerName": "Acme", "intendedProduct": "Hub",
   "version": "v10", "description": "plain _x000D_ text", "solution": "s", "type": "t", "module": "m",
   "statusProgress": "st", "reporter": "r"},
  {"id": "x1", "createdAt": "2024-05-03T00:00:00Z", "customerName": "=SUM(A1:A3)", "intendedProduct": "CRM \"Pro\"",
   "version": "+1", "description": "-2 quoted \"word\", comma", "solution": "line1\nline2", "type": "@mention",
   "module": "  spaced  ", "statusProgress": "", "reporter": "张伟"},
  {"id": "x2", "createdAt": "2024-05-02T08:00:00+08:00", "customerName": "北京科技", "intendedProduct": "",
   "version": "v2", "description": "客户需求，含逗号, yes", "solution": "", "type": "lead", "module": "",
   "statusProgress": "", "reporter": "", "owner": "admin"}
])json";

TEST_F(ExportTest, CustomerCsvBytesInTheImportsColumnOrder) {
  srv_->WriteFile("data/customers.json", kTrickyCustomers);
  const std::string date = LocalDate();
  const auto r = Get("/api/customers/export?format=csv");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/csv; charset=utf-8");
  ExpectDatedAttachment(r, "customers", "csv", date);

  // The header is the import template's line, byte for byte (the owner's
  // column among them, which the import skips); records without contact
  // details, tags or a deal leave those last columns empty.
  const std::string templateCsv = ReadWholeFile(fs::path(CRM_SOURCE_DIR) / "frontend/template.csv").value_or("");
  ASSERT_FALSE(templateCsv.empty());
  std::string header = templateCsv.substr(0, templateCsv.find_first_of("\r\n"));
  const std::string expected =
      header + "\r\n" +
      "=SUM(A1:A3),+1,\"-2 quoted \"\"word\"\", comma\",\"line1\nline2\",@mention,  spaced  ,,张伟,"
      "\"CRM \"\"Pro\"\"\",,,,,,,,,,\r\n"
      "北京科技,v2,\"客户需求，含逗号, yes\",,lead,,,,,admin,,,,,,,,,\r\n"
      "Acme,v10,plain _x000D_ text,s,t,m,st,r,Hub,,,,,,,,,,\r\n";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(expected.size()));
  EXPECT_EQ(r.body.substr(0, 3), "\xEF\xBB\xBF");

  // Without a format the export is CSV; an empty selection is the header alone.
  EXPECT_EQ(Get("/api/customers/export").body, expected);
  EXPECT_EQ(Get("/api/customers/export?q=nowhere").body, header + "\r\n");
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(ExportTest, CustomerExportsImportBackUnchanged) {
  srv_->WriteFile("data/customers.json", kTrickyCustomers);
  const auto original = StoredTexts(*srv_, token_);
  ASSERT_EQ(original.size(), 3u);
  const auto csv = Get("/api/customers/export?format=csv");
  const std::string date = LocalDate();
  const auto xlsx = Get("/api/customers/export?format=xlsx");
  ASSERT_EQ(csv.status, 200);
  ASSERT_EQ(xlsx.status, 200) << xlsx.body;
  EXPECT_EQ(xlsx.Header("Content-Type").value_or(""),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  ExpectDatedAttachment(xlsx, "customers", "xlsx", date);
  EXPECT_EQ(xlsx.body.substr(0, 2), "PK");
  EXPECT_TRUE(TmpEmpty());

  // Into the same store: every row is a duplicate, nothing is added.
  ExpectCounts(Import(*srv_, token_, "customers.csv", csv.body), 0, 3);
  ExpectCounts(Import(*srv_, token_, "customers.xlsx", xlsx.body), 0, 3);
  EXPECT_EQ(StoredTexts(*srv_, token_), original);

  // Into empty stores: the same nine texts come back from either file.
  for (const auto& [name, bytes] : {std::pair{"customers.csv", csv.body}, std::pair{"customers.xlsx", xlsx.body}}) {
    ServerProcess fresh(kEnv);
    const std::string token = Login(fresh);
    ExpectCounts(Import(fresh, token, name, bytes), 3, 0);
    EXPECT_EQ(StoredTexts(fresh, token), original) << name;
  }
}

TEST_F(ExportTest, XlsxCellsAreAllText) {
  srv_->WriteFile("data/customers.json", kTrickyCustomers);
  const auto r = Get("/api/customers/export?format=xlsx&sort=customerName");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string cells = WorkbookCells(r.body);
  // No formula element anywhere; every cell a string ("s"), "=SUM(...)" and
  // "+1" included; empty texts leave their cells out. openpyxl shows inline
  // strings without decoding their "_xHHHH_" escapes: a text that holds such
  // a sequence literally has its underscore escaped, as Excel writes it (the
  // round trip through the import checks the decoded text).
  EXPECT_EQ(cells,
            "formulas:0\n"
            "s:客户名称/Customer name|s:版本/Version|s:需求描述/Description|s:解决方案/Solution|s:类型/Type|"
            "s:模块/Module|s:进展状态/Progress status|s:报告人/Reporter|s:意向产品/Intended product|s:负责人/Owner|"
            "s:联系人/Contact name|s:电话/Phone|s:邮箱/E-mail|s:公司/Company|s:地址/Address|s:网站/Website|"
            "s:标签/Tags|s:成交金额/Deal amount|s:预计成交日期/Expected close date\n"
            "s:=SUM(A1:A3)|s:+1|s:-2 quoted \"word\", comma|s:line1\nline2|s:@mention|s:  spaced  |s:张伟|"
            "s:CRM \"Pro\"\n"
            "s:北京科技|s:v2|s:客户需求，含逗号, yes|s:lead|s:admin\n"
            "s:Acme|s:v10|s:plain _x005F_x000D_ text|s:s|s:t|s:m|s:st|s:r|s:Hub\n");
  EXPECT_TRUE(TmpEmpty());
}

// A text longer than a sheet's cell holds refuses the .xlsx as the request's
// fault, naming why in its code, and leaves no file behind; CSV takes it.
TEST_F(ExportTest, XlsxRefusesATextTooLongForACell) {
  const std::string longText(40000, 'x');
  auto created = srv_->Request("POST", "/api/customers", {{"Authorization", "Bearer " + token_}},
                               R"({"customerName":"Long","description":")" + longText + "\"}");
  ASSERT_EQ(created.status, 201) << created.raw.substr(0, 300);
  const auto r = Get("/api/customers/export?format=xlsx");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Cannot export as this format: a text is longer than a cell can hold\n");
  EXPECT_EQ(r.Header("X-Error-Code").value_or(""), "exportTextTooLong");
  EXPECT_TRUE(TmpEmpty());
  const auto csv = Get("/api/customers/export?format=csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_NE(csv.body.find(longText), std::string::npos);
}

// The follow-up export writes every field but the identifier, each under its
// name in both languages, whatever the table lists; times as stored (offsets
// kept), an unset completion time and outcome as empty cells.
TEST_F(ExportTest, FollowUpExportHoldsEveryFieldButTheIdentifier) {
  auto followUps = boost::json::parse(JsonArray(kFollowUps, FollowUpJson)).as_array();
  for (auto& f : followUps) {
    if (f.as_object().at("customerName").as_string() == "Zeta Group") {
      f.as_object()["completedAt"] = "2030-01-02T09:30:00+08:00";
      f.as_object()["outcome"] = "signed";
      f.as_object()["owner"] = "admin";
      f.as_object()["customerId"] = "c-zeta";
      f.as_object()["kind"] = "visit";
      f.as_object()["notes"] = "bring the contract";
    }
  }
  srv_->WriteFile("data/followups.json", boost::json::serialize(followUps));

  std::map<std::string, std::string> keyOfTitle;
  std::vector<std::string> titles;
  for (const auto& f : models::kFollowUpFields) {
    const std::string title = std::string(f.label.zh) + "/" + std::string(f.label.en);
    keyOfTitle[title] = f.key;
    if (f.key != "id") titles.push_back(title);
  }
  std::sort(titles.begin(), titles.end());
  // Each row as its cells by field key, after checking the header's titles.
  auto rowsByKey = [&](const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::map<std::string, std::string>> out;
    if (rows.empty()) return out;
    auto header = rows[0];
    std::sort(header.begin(), header.end());
    EXPECT_EQ(header, titles);
    for (size_t i = 1; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].size(), rows[0].size());
      auto& row = out.emplace_back();
      for (size_t c = 0; c < rows[i].size() && c < rows[0].size(); ++c) row[keyOfTitle[rows[0][c]]] = rows[i][c];
    }
    return out;
  };
  auto split = [](const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
      const size_t end = text.find(separator, at);
      parts.push_back(text.substr(at, end - at));
      if (end == std::string::npos) return parts;
      at = end + separator.size();
    }
  };

  const std::string date = LocalDate();
  const auto r = Get("/api/followups/export?from=2029-12-31T23:59:59Z&to=2030-01-02T00:00:00Z");
  ASSERT_EQ(r.status, 200) << r.raw;
  ExpectDatedAttachment(r, "followups", "csv", date);
  ASSERT_EQ(r.body.substr(0, 3), "\xEF\xBB\xBF");
  ASSERT_EQ(r.body.substr(r.body.size() - 2), "\r\n");
  std::vector<std::vector<std::string>> csvRows;
  for (const auto& line : split(r.body.substr(3, r.body.size() - 5), "\r\n")) csvRows.push_back(split(line, ","));
  using Row = std::map<std::string, std::string>;
  // Latest follow-up first.
  EXPECT_EQ(rowsByKey(csvRows),
            (std::vector<Row>{
                {{"customerName", "Zeta Group"}, {"dealStatus", "Won"}, {"customerLevel", "a"}, {"industry", "Retail"},
                 {"followUpTime", "2030-01-01T00:00:00.5Z"}, {"notificationSent", "true"},
                 {"createdAt", "2029-11-01T00:00:00Z"}, {"completedAt", "2030-01-02T09:30:00+08:00"},
                 {"outcome", "signed"}, {"owner", "admin"}, {"customerId", "c-zeta"}, {"kind", "visit"},
                 {"notes", "bring the contract"}},
                {{"customerName", "阿里巴巴"}, {"dealStatus", "Negotiating"}, {"customerLevel", "C"},
                 {"industry", "互联网"}, {"followUpTime", "2030-01-01T08:00:00+08:00"}, {"notificationSent", "false"},
                 {"createdAt", "2029-11-05T00:00:00Z"}, {"completedAt", ""}, {"outcome", ""}, {"owner", ""},
                 {"customerId", ""}, {"kind", ""}, {"notes", ""}},
                {{"customerName", "acme logistics"}, {"dealStatus", "Lost"}, {"customerLevel", "B"},
                 {"industry", "Logistics"}, {"followUpTime", "2029-12-31T23:59:59Z"}, {"notificationSent", "false"},
                 {"createdAt", "2029-11-02T00:00:00Z"}, {"completedAt", ""}, {"outcome", ""}, {"owner", ""},
                 {"customerId", ""}, {"kind", ""}, {"notes", ""}},
            }));

  // The workbook holds the same columns (a done follow-up fills every cell:
  // the reader leaves empty cells out), its times as dates ("d") on the
  // clock of the zone the client names, the rest as texts ("s").
  const auto xlsx = Get("/api/followups/export?format=xlsx&q=zeta&tz=%2B08:00");
  ASSERT_EQ(xlsx.status, 200) << xlsx.body;
  const std::string cells = WorkbookCells(xlsx.body);
  auto lines = split(cells, "\n");
  ASSERT_EQ(lines.size(), 4u) << cells;  // formulas, header, one row, the end
  EXPECT_EQ(lines[0], "formulas:0");
  std::vector<std::vector<std::string>> sheetRows;
  for (size_t i = 1; i < 3; ++i) {
    auto& row = sheetRows.emplace_back();
    for (const auto& cell : split(lines[i], "|")) row.push_back(cell);
  }
  ASSERT_EQ(sheetRows[0].size(), sheetRows[1].size());
  Row typed;
  for (size_t c = 0; c < sheetRows[0].size(); ++c) typed[keyOfTitle[sheetRows[0][c].substr(2)]] = sheetRows[1][c];
  Row want;
  const auto csvByKey = rowsByKey(csvRows);
  for (const auto& [key, text] : csvByKey.at(0)) want[key] = "s:" + text;
  want["followUpTime"] = "d:2030-01-01 08:00:00.500000";
  want["createdAt"] = "d:2029-11-01 08:00:00";
  want["completedAt"] = "d:2030-01-02 09:30:00";
  EXPECT_EQ(typed, want);
  EXPECT_TRUE(TmpEmpty());
}

// The date in a zone that many seconds east of UTC, now.
std::string DateAt(int offsetSeconds) {
  const std::time_t shifted = std::time(nullptr) + offsetSeconds;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Times in the zone the client names: CSV times as RFC 3339 in that zone,
// workbook times as dates on its clock (on the server's without it), and
// the file named by the client's date; without the zone a CSV is as before.
TEST_F(ExportTest, TimesAndTheFileNameFollowTheClientsZone) {
  srv_.reset();
  srv_ = std::make_unique<ServerProcess>(EnvList{kEnv[0], kEnv[1], {"TMPDIR", tmp_.string()}, {"TZ", "EST5"}});
  token_ = Login(*srv_);
  srv_->WriteFile("data/followups.json", R"json([
    {"id": "f1", "createdAt": "2029-12-31T20:00:00-05:00", "customerName": "Acme", "dealStatus": "",
     "customerLevel": "", "industry": "", "followUpTime": "2030-01-01T08:00:00Z", "notificationSent": false,
     "completedAt": "2030-01-02T09:30:00+08:00"},
    {"id": "f2", "createdAt": "2030-02-01T00:00:00Z", "customerName": "Beta", "dealStatus": "", "customerLevel": "",
     "industry": "", "followUpTime": "2030-03-01T00:00:00+08:00", "notificationSent": false}
  ])json");
  // Name, time, created and completed of each row, latest follow-up first.
  auto csvTimes = [&](const std::string& query) {
    const auto r = Get("/api/followups/export?format=csv" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string out;
    for (const auto& row : ParseCsv(std::string_view(r.body).substr(3))) {
      if (row.at(0) != "Acme" && row.at(0) != "Beta") continue;
      out += row.at(0) + " " + row.at(4) + " " + row.at(6) + " " + row.at(7) + "\n";
    }
    return out;
  };
  struct Case {
    const char* query;
    const char* times;
  } cases[] = {
      {"", "Beta 2030-03-01T00:00:00+08:00 2030-02-01T00:00:00Z \n"
           "Acme 2030-01-01T08:00:00Z 2029-12-31T20:00:00-05:00 2030-01-02T09:30:00+08:00\n"},
      {"&tz=%2B08:00", "Beta 2030-03-01T00:00:00+08:00 2030-02-01T08:00:00+08:00 \n"
                       "Acme 2030-01-01T16:00:00+08:00 2030-01-01T09:00:00+08:00 2030-01-02T09:30:00+08:00\n"},
      {"&tz=+08:00", "Beta 2030-03-01T00:00:00+08:00 2030-02-01T08:00:00+08:00 \n"
                     "Acme 2030-01-01T16:00:00+08:00 2030-01-01T09:00:00+08:00 2030-01-02T09:30:00+08:00\n"},
      {"&tz=-05:30", "Beta 2030-02-28T10:30:00-05:30 2030-01-31T18:30:00-05:30 \n"
                     "Acme 2030-01-01T02:30:00-05:30 2029-12-31T19:30:00-05:30 2030-01-01T20:00:00-05:30\n"},
      {"&tz=Z", "Beta 2030-02-28T16:00:00Z 2030-02-01T00:00:00Z \n"
                "Acme 2030-01-01T08:00:00Z 2030-01-01T01:00:00Z 2030-01-02T01:30:00Z\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(csvTimes(c.query), c.times) << c.query;

  // A workbook's times are dates on one clock: the client's, else the server's (UTC-5 here).
  auto sheetTimes = [&](const std::string& query) {
    const auto r = Get("/api/followups/export?format=xlsx&q=acme" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string out;
    const std::string cells = WorkbookCells(r.body);
    for (size_t at = cells.find("d:"); at != std::string::npos; at = cells.find("d:", at + 2)) {
      out += cells.substr(at, cells.find_first_of("|\n", at) - at) + " ";
    }
    return out;
  };
  EXPECT_EQ(sheetTimes("&tz=%2B08:00"), "d:2030-01-01 16:00:00 d:2030-01-01 09:00:00 d:2030-01-02 09:30:00 ");
  EXPECT_EQ(sheetTimes(""), "d:2030-01-01 03:00:00 d:2029-12-31 20:00:00 d:2030-01-01 20:30:00 ");

  // The file is named by the client's date: UTC+14 and UTC-12 are always a day or two apart.
  for (const auto& [query, offset] : {std::pair{"&tz=%2B14:00", 14 * 3600}, std::pair{"&tz=-12:00", -12 * 3600}}) {
    for (const char* format : {"csv", "xlsx"}) {
      const std::string before = DateAt(offset);
      const auto r = Get(std::string("/api/followups/export?format=") + format + query);
      const std::string after = DateAt(offset);
      const std::string disposition = r.Header("Content-Disposition").value_or("");
      EXPECT_TRUE(disposition == "attachment; filename=\"followups-" + before + "." + format + "\"" ||
                  disposition == "attachment; filename=\"followups-" + after + "." + format + "\"")
          << query << " " << disposition;
    }
  }

  struct Refused {
    const char* tz;
    const char* shown;
  } refused[] = {{"8", "8"}, {"%2B8:00", "+8:00"}, {"%2B14:01", "+14:01"}, {"-12:30", "-12:30"},
                 {"%2B08:60", "+08:60"}, {"UTC", "UTC"}, {"", ""}, {"%2B0800", "+0800"}};
  for (const auto& c : refused) {
    for (const char* path : {"/api/followups/export?tz=", "/api/customers/export?format=xlsx&tz="}) {
      const auto r = Get(path + std::string(c.tz));
      EXPECT_EQ(r.status, 400) << c.tz;
      EXPECT_EQ(r.body, "Invalid tz \"" + std::string(c.shown) + "\": use an offset from UTC such as +08:00\n");
      EXPECT_EQ(r.Header("X-Error-Code").value_or(""), "invalidTimeZone");
    }
  }
  EXPECT_TRUE(TmpEmpty());
}

// A repeated query is answered from what the store keeps; a change of the
// records, through the API or by another hand on the file, must show at once.
TEST_F(ExportTest, RepeatedQueriesSeeChanges) {
  srv_->WriteFile("data/customers.json", kTrickyCustomers);
  auto names = [&](const std::string& target) {
    std::string out;
    auto doc = boost::json::parse(Get(target).body).as_object();
    for (const auto& v : doc["customers"].as_array()) out += std::string(v.as_object().at("id").as_string()) + " ";
    return out;
  };
  const std::string query = "/api/customers?q=lead&sort=customerName&order=desc";
  EXPECT_EQ(names(query), "x2 ");
  EXPECT_EQ(names(query), "x2 ");
  ASSERT_EQ(srv_->Request("PUT", "/api/customers/x3", {{"Authorization", "Bearer " + token_}},
                          R"({"type":"Lead","customerName":"Zulu"})")
                .status,
            200);
  EXPECT_EQ(names(query), "x3 x2 ");
  EXPECT_EQ(names("/api/customers?sort=customerName"), "x1 x2 x3 ");

  std::string edited = kTrickyCustomers;
  edited.replace(edited.find("\"type\": \"lead\""), 14, "\"type\": \"none\"");
  srv_->WriteFile("data/customers.json", edited);
  EXPECT_EQ(names(query), "");
  EXPECT_EQ(names("/api/customers?sort=customerName&order=desc"), "x3 x2 x1 ");
}

}  // namespace
}  // namespace crm::test
