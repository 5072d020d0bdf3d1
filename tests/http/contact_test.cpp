// Customers' contact details and tags through the real server: the checks
// of what a create or an update sets, members absent until set, the search
// and the one-tag filter, the tags among the choices, and the export's new
// columns importing back. Every test but the data file's speaks only
// through the API, so the suite runs on PostgreSQL too.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

const EnvList kEnv = {{"JWT_SECRET", "contact-test-signing-key-0123456789abcdef"}, {"ADMIN_PASSWORD", "pw-contact"}};

class ContactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<ServerProcess>(kEnv);
    token_ = Login(*srv_);
  }

  static std::string Login(ServerProcess& srv) {
    auto r = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"pw-contact"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(boost::json::parse(r.body).as_object()["token"].as_string());
  }

  static HttpResponse Call(ServerProcess& srv, const std::string& token, std::string_view method,
                           const std::string& target, std::string_view body = {}) {
    HeaderList headers{{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return srv.Request(method, target, headers, body);
  }
  HttpResponse Call(std::string_view method, const std::string& target, std::string_view body = {}) {
    return Call(*srv_, token_, method, target, body);
  }

  // Creates a customer; its identifier.
  std::string Create(const std::string& body) {
    auto r = Call("POST", "/api/customers", body);
    EXPECT_EQ(r.status, 201) << body << "\n" << r.raw;
    if (r.status != 201) return {};
    return std::string(boost::json::parse(r.body).at("id").as_string());
  }

  boost::json::object Stored(const std::string& id) {
    auto r = Call("GET", "/api/customers/" + id);
    EXPECT_EQ(r.status, 200) << r.raw;
    return boost::json::parse(r.body).as_object();
  }

  // The names of the customers a list request answers, in its order.
  std::vector<std::string> Names(const std::string& target) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 200) << target << "\n" << r.raw;
    std::vector<std::string> names;
    if (r.status != 200) return names;
    const boost::json::value doc = boost::json::parse(r.body);
    for (const auto& c : doc.at("customers").as_array()) {
      names.emplace_back(c.at("customerName").as_string());
    }
    return names;
  }

  std::unique_ptr<ServerProcess> srv_;
  std::string token_;
};

TEST_F(ContactTest, BadContactDetailsAndTagsAreRefusedWithTheirCodes) {
  const std::string id = Create(R"({"customerName":"Keep","phone":"123","tags":["kept"]})");
  const std::string forty(40, 'x');
  std::string twentyOne;
  for (int i = 0; i < 21; ++i) twentyOne += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  const struct {
    std::string body;
    std::string_view code;
  } kCases[] = {
      {R"({"email":"not-an-address"})", "invalidEmail"},
      {R"({"email":"a@b"})", "invalidEmail"},
      {R"({"email":"two@@example.com"})", "invalidEmail"},
      {R"({"phone":"call me"})", "invalidPhone"},
      {R"({"phone":"+86 10 ext.5"})", "invalidPhone"},
      {R"({"tags":["ok","  "]})", "invalidTags"},
      {R"({"tags":[")" + forty + R"(y"]})", "invalidTags"},
      {R"({"tags":["a,b"]})", "invalidTags"},
      {"{\"tags\":[" + twentyOne + "]}", "invalidTags"},
      // Not a list of texts at all: the body does not read.
      {R"({"tags":"a,b"})", "invalidJSON"},
      {R"({"tags":[1,2]})", "invalidJSON"},
  };
  for (const auto& c : kCases) {
    for (const auto& [method, target] : {std::pair{"POST", std::string("/api/customers")},
                                         std::pair{"PUT", "/api/customers/" + id}}) {
      auto r = Call(method, target, c.body);
      EXPECT_EQ(r.status, 400) << method << " " << c.body << "\n" << r.raw;
      EXPECT_EQ(r.Header("X-Error-Code").value_or(""), c.code) << method << " " << c.body;
    }
  }
  // Nothing was created or changed by the refused requests.
  EXPECT_EQ(Names("/api/customers"), std::vector<std::string>{"Keep"});
  const auto kept = Stored(id);
  EXPECT_EQ(kept.at("phone").as_string(), "123");
  EXPECT_EQ(boost::json::serialize(kept.at("tags")), R"(["kept"])");
}

TEST_F(ContactTest, MembersAreAbsentUntilSetAndRemovedByEmptyValues) {
  const std::string plain = Create(R"({"customerName":"Plain","tags":[],"email":""})");
  const auto fresh = Call("GET", "/api/customers/" + plain);
  for (const char* key : {"contactName", "phone", "email", "company", "address", "website", "tags"}) {
    EXPECT_EQ(fresh.body.find(std::string("\"") + key + "\""), std::string::npos) << key << ": " << fresh.body;
  }

  // Set: tags trimmed, repeats dropped, in the order given.
  const std::string full = Create(R"({"customerName":"Full","contactName":"李娜","phone":"+86 (10) 8888-6666",
      "email":"li@example.com","company":"示例科技","address":"北京","website":"https://example.com",
      "tags":[" vip ","华北","vip"]})");
  auto stored = Stored(full);
  EXPECT_EQ(stored.at("contactName").as_string(), "李娜");
  EXPECT_EQ(stored.at("website").as_string(), "https://example.com");
  EXPECT_EQ(boost::json::serialize(stored.at("tags")), R"(["vip","华北"])");

  // An update of another field keeps them; empty values remove them.
  ASSERT_EQ(Call("PUT", "/api/customers/" + full, R"({"version":"v2"})").status, 200);
  EXPECT_EQ(Stored(full).at("tags").as_array().size(), 2u);
  ASSERT_EQ(Call("PUT", "/api/customers/" + full, R"({"tags":[],"email":"","phone":null})").status, 200);
  stored = Stored(full);
  EXPECT_FALSE(stored.contains("tags"));
  EXPECT_FALSE(stored.contains("email"));
  EXPECT_FALSE(stored.contains("phone"));
  EXPECT_EQ(stored.at("company").as_string(), "示例科技");
}

TEST_F(ContactTest, SearchFindsTheNewTextsAndTagFiltersExactly) {
  Create(R"({"customerName":"One","contactName":"Wang Fang","tags":["vip","north"]})");
  Create(R"({"customerName":"Two","email":"sales@acme.example","tags":["VIP"]})");
  Create(R"({"customerName":"Three","company":"Harbor Works","tags":["vip partner"]})");
  Create(R"({"customerName":"Four","address":"Chaoyang Road 5"})");

  const struct {
    std::string target;
    std::vector<std::string> names;  // newest first
  } kCases[] = {
      {"/api/customers?q=fang", {"One"}},
      {"/api/customers?q=acme.example", {"Two"}},
      {"/api/customers?q=harbor", {"Three"}},
      {"/api/customers?q=chaoyang", {"Four"}},
      // Searches fold case and look into every tag.
      {"/api/customers?q=vip", {"Three", "Two", "One"}},
      {"/api/customers?q=partner", {"Three"}},
      // The tag filter takes one whole tag, exactly.
      {"/api/customers?tag=vip", {"One"}},
      {"/api/customers?tag=VIP", {"Two"}},
      {"/api/customers?tag=vip%20partner", {"Three"}},
      {"/api/customers?tag=vi", {}},
      {"/api/customers?tag=north&q=wang", {"One"}},
      {"/api/customers?tag=north&q=acme", {}},
      {"/api/customers?tag=", {"Four", "Three", "Two", "One"}},
      {"/api/customers?tag=vip&sort=customerName&order=asc", {"One"}},
      // Tag by tag in text order (letter case aside), no tags first, a list
      // before the longer lists it begins.
      {"/api/customers?sort=tags&order=asc", {"Four", "Two", "One", "Three"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(Names(c.target), c.names) << c.target;

  // The export takes the same filter.
  auto exported = Call("GET", "/api/customers/export?format=csv&tag=north");
  ASSERT_EQ(exported.status, 200) << exported.raw;
  EXPECT_NE(exported.body.find("\r\nOne,"), std::string::npos) << exported.body;
  EXPECT_EQ(exported.body.find("\r\nTwo,"), std::string::npos) << exported.body;

  // The choices hold the tags, most used first.
  Create(R"({"customerName":"Five","tags":["north"]})");
  auto choices = Call("GET", "/api/customers/choices");
  ASSERT_EQ(choices.status, 200);
  const auto tags = boost::json::parse(choices.body).at("tags");
  EXPECT_EQ(tags.as_array().front().as_string(), "north") << choices.body;
  EXPECT_EQ(tags.as_array().size(), 4u) << choices.body;
}

TEST_F(ContactTest, ChoicesWithoutTagsAnswerAsBefore) {
  Create(R"({"customerName":"Plain","type":"lead"})");
  auto choices = Call("GET", "/api/customers/choices");
  ASSERT_EQ(choices.status, 200);
  EXPECT_EQ(choices.body, R"({"module":[],"statusProgress":[],"type":["lead"]})" "\n");
}

TEST_F(ContactTest, ExportedContactColumnsImportBack) {
  Create(R"({"customerName":"Acme","description":"first","contactName":"Li Na","phone":"+86 10 1234",
      "email":"li@acme.example","company":"Acme Ltd","address":"1 Main St, Beijing","website":"https://acme.example",
      "tags":["vip","华北"]})");
  Create(R"({"customerName":"Bare","description":"second"})");
  auto csv = Call("GET", "/api/customers/export?format=csv");
  auto xlsx = Call("GET", "/api/customers/export?format=xlsx");
  ASSERT_EQ(csv.status, 200) << csv.raw;
  ASSERT_EQ(xlsx.status, 200) << xlsx.raw;
  // The new columns follow the owner's, the tags in one cell.
  EXPECT_NE(csv.body.find("负责人/Owner,联系人/Contact name,电话/Phone,邮箱/E-mail,公司/Company,地址/Address,"
                          "网站/Website,标签/Tags,成交金额/Deal amount,预计成交日期/Expected close date\r\n"),
            std::string::npos)
      << csv.body;
  EXPECT_NE(csv.body.find(",Li Na,+86 10 1234,li@acme.example,Acme Ltd,\"1 Main St, Beijing\","
                          "https://acme.example,\"vip, 华北\",,\r\n"),
            std::string::npos)
      << csv.body;

  const auto all = [](ServerProcess& srv, const std::string& token) {
    auto r = Call(srv, token, "GET", "/api/customers?pageSize=100");
    std::vector<std::string> records;
    const boost::json::value doc = boost::json::parse(r.body);
    for (auto c : doc.at("customers").as_array()) {
      c.as_object().erase("id");
      c.as_object().erase("createdAt");
      c.as_object().erase("owner");  // the import sets no owner
      records.push_back(boost::json::serialize(c));
    }
    std::sort(records.begin(), records.end());
    return records;
  };
  const auto original = all(*srv_, token_);
  for (const auto& [name, bytes] : {std::pair{"customers.csv", csv.body}, std::pair{"customers.xlsx", xlsx.body}}) {
    ServerProcess fresh(kEnv);
    const std::string token = Login(fresh);
    FormBody form = BuildMultipartForm({{"file", bytes, name, "application/octet-stream"}});
    auto r = fresh.Request("POST", "/api/customers/import",
                           {{"Authorization", "Bearer " + token}, {"Content-Type", form.contentType}}, form.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(all(fresh, token), original) << name;
  }
}

// The data file's own form: a file written before these members existed
// reads and writes back byte for byte, also through an update of another
// field; a set member is written only where it is set.
TEST_F(ContactTest, DataFileWithoutThemStaysByteIdentical) {
  const std::string before =
      "[\n"
      "  {\n"
      "    \"id\": \"c1\",\n"
      "    \"createdAt\": \"2024-03-01T08:00:00+08:00\",\n"
      "    \"customerName\": \"Old\",\n"
      "    \"intendedProduct\": \"\",\n"
      "    \"version\": \"v1\",\n"
      "    \"description\": \"d1\",\n"
      "    \"solution\": \"\",\n"
      "    \"type\": \"\",\n"
      "    \"module\": \"\",\n"
      "    \"statusProgress\": \"\",\n"
      "    \"reporter\": \"\"\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"c2\",\n"
      "    \"createdAt\": \"2024-03-02T00:00:00Z\",\n"
      "    \"customerName\": \"Other\",\n"
      "    \"intendedProduct\": \"\",\n"
      "    \"version\": \"\",\n"
      "    \"description\": \"d2\",\n"
      "    \"solution\": \"\",\n"
      "    \"type\": \"\",\n"
      "    \"module\": \"\",\n"
      "    \"statusProgress\": \"\",\n"
      "    \"reporter\": \"\"\n"
      "  }\n"
      "]";
  srv_->WriteFile("data/customers.json", before);
  auto listed = Call("GET", "/api/customers");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("tags"), std::string::npos) << listed.body;

  // Setting the version to what it holds rewrites the file unchanged.
  ASSERT_EQ(Call("PUT", "/api/customers/c1", R"({"version":"v1"})").status, 200);
  EXPECT_EQ(srv_->ReadFile("data/customers.json"), before);
  // Tags set and removed again: the file is as it was.
  ASSERT_EQ(Call("PUT", "/api/customers/c1", R"({"tags":["vip"],"phone":"1"})").status, 200);
  const std::string with = srv_->ReadFile("data/customers.json").value_or("");
  EXPECT_NE(with.find("    \"reporter\": \"\",\n    \"phone\": \"1\",\n    \"tags\": [\n      \"vip\"\n    ]\n  },"),
            std::string::npos)
      << with;
  ASSERT_EQ(Call("PUT", "/api/customers/c1", R"({"tags":[],"phone":""})").status, 200);
  EXPECT_EQ(srv_->ReadFile("data/customers.json"), before);
}

}  // namespace
}  // namespace crm::test
