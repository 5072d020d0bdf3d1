#include "server/api_description.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "models/customer.hpp"
#include "models/followup.hpp"
#include "server/routes.hpp"

namespace crm::server {
namespace {

namespace bj = boost::json;

// The methods an OpenAPI path item may hold operations for.
const char* const kOperationKeys[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A described line of the route table, split into its method (empty: every
// method) and its path.
struct Line {
  std::string method;
  std::string path;
  http::RoutePolicy policy;
};

std::vector<Line> DescribedLines() {
  std::vector<Line> out;
  for (const Route& route : RouteLines(Endpoints{})) {
    if (!route.described) continue;
    const size_t space = route.pattern.find(' ');
    if (space == std::string::npos) {
      out.push_back({"", route.pattern, route.policy});
    } else {
      out.push_back({Lower(route.pattern.substr(0, space)), route.pattern.substr(space + 1), route.policy});
    }
  }
  return out;
}

class ApiDescriptionTest : public ::testing::Test {
 protected:
  ApiDescriptionTest() : document_(bj::parse(ApiDescriptionJson()).as_object()) {}

  const bj::object& Paths() const { return document_.at("paths").as_object(); }
  const bj::object& Schema(std::string_view name) const {
    return document_.at("components").at("schemas").at(name).as_object();
  }

  bj::object document_;
};

// A route without a description, or a description without a route, is a
// difference: each is listed, so that one run names every line to write.
TEST_F(ApiDescriptionTest, DescribesEveryDescribedRouteAndNothingElse) {
  std::set<std::string> fromTable;
  for (const Line& line : DescribedLines()) {
    const bj::object* item = Paths().if_contains(line.path) ? &Paths().at(line.path).as_object() : nullptr;
    if (line.method.empty()) {
      // A line of every method (the login) is described by the operations its path lists.
      EXPECT_NE(item, nullptr) << "the route \"" << line.path << "\" has no path in src/server/openapi.json";
      if (item == nullptr) continue;
      for (const char* key : kOperationKeys) {
        if (item->contains(key)) fromTable.insert(std::string(key) + " " + line.path);
      }
      continue;
    }
    fromTable.insert(line.method + " " + line.path);
    EXPECT_TRUE(item != nullptr && item->contains(line.method))
        << "the route \"" << line.path << "\" has no \"" << line.method << "\" operation in src/server/openapi.json";
  }
  for (const auto& [path, item] : Paths()) {
    for (const char* key : kOperationKeys) {
      if (!item.as_object().contains(key)) continue;
      EXPECT_TRUE(fromTable.contains(std::string(key) + " " + std::string(path)))
          << "src/server/openapi.json describes \"" << key << " " << path << "\", which no described route serves";
    }
  }
}

// What the route table asks of a request, the description says: no security
// for an open route, the token check's 401 for one that needs a token, the
// 403 AdminOnly for an administrators' route and no other.
TEST_F(ApiDescriptionTest, SaysWhatEachRouteAsksOfTheCaller) {
  for (const Line& line : DescribedLines()) {
    if (!Paths().contains(line.path)) continue;  // reported by the test above
    for (const auto& [method, value] : Paths().at(line.path).as_object()) {
      if (!line.method.empty() && method != line.method) continue;
      if (std::find(std::begin(kOperationKeys), std::end(kOperationKeys), method) == std::end(kOperationKeys)) continue;
      const bj::object& operation = value.as_object();
      const std::string name = std::string(method) + " " + line.path;
      const bj::value* security = operation.if_contains("security");
      const bool open = security != nullptr && security->as_array().empty();
      EXPECT_EQ(open, !line.policy.needsToken) << name << ": its security says "
                                               << (open ? "no token" : "a token");
      const bj::object& responses = operation.at("responses").as_object();
      if (line.policy.needsToken) {
        const bj::value* unauthorized = responses.if_contains("401");
        EXPECT_TRUE(unauthorized != nullptr && unauthorized->as_object().if_contains("$ref") != nullptr &&
                    unauthorized->at("$ref") == "#/components/responses/Unauthorized")
            << name << ": a route that needs a token answers the token check's 401";
      }
      const bj::value* forbidden = responses.if_contains("403");
      const bool adminOnly = forbidden != nullptr && forbidden->as_object().if_contains("$ref") != nullptr &&
                             forbidden->at("$ref") == "#/components/responses/AdminOnly";
      EXPECT_EQ(adminOnly, line.policy.needsAdmin)
          << name << ": the shared 403 AdminOnly is the administrators' routes' and theirs alone";
      EXPECT_TRUE(operation.contains("operationId")) << name;
    }
  }
}

// The codes of src/util/error_codes.hpp, the one list of them.
std::set<std::string> ServerCodes() {
  std::ifstream in(std::string(CRM_SOURCE_DIR) + "/src/util/error_codes.hpp");
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  const std::regex line(R"re(inline constexpr std::string_view k[A-Za-z]+ = "([^"]*)";)re");
  std::set<std::string> codes;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), line); it != std::sregex_iterator(); ++it) {
    codes.insert((*it)[1]);
  }
  return codes;
}

// Every X-Error-Code value the document lists, wherever a reply lists them.
void CollectDescribedCodes(const bj::value& v, std::set<std::string>& out) {
  if (const bj::object* o = v.if_object()) {
    for (const auto& [key, member] : *o) {
      if (key == "X-Error-Code" && member.is_object()) {
        const bj::value* schema = member.as_object().if_contains("schema");
        const bj::value* values = schema != nullptr && schema->is_object() ? schema->as_object().if_contains("enum") : nullptr;
        if (values != nullptr) {
          for (const bj::value& code : values->as_array()) out.insert(std::string(code.as_string()));
        }
      }
      CollectDescribedCodes(member, out);
    }
  } else if (const bj::array* a = v.if_array()) {
    for (const bj::value& element : *a) CollectDescribedCodes(element, out);
  }
}

// A code the document names that the server does not have is a reply no
// client will ever see; a misspelt one would never match the real reply.
TEST_F(ApiDescriptionTest, NamesOnlyTheServersErrorCodes) {
  const std::set<std::string> server = ServerCodes();
  ASSERT_GE(server.size(), 40u) << "read the server's codes";
  std::set<std::string> described;
  CollectDescribedCodes(document_, described);
  EXPECT_GE(described.size(), 40u);
  for (const std::string& code : described) {
    EXPECT_TRUE(server.contains(code)) << "src/server/openapi.json names the error code \"" << code
                                       << "\", which src/util/error_codes.hpp does not have";
  }
}

// The record schemas come from the field tables: every field, the members a
// record always has required, nothing beyond them.
TEST_F(ApiDescriptionTest, RecordSchemasFollowTheFieldTables) {
  auto keysOf = [](const bj::object& schema) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : schema.at("properties").as_object()) keys.emplace_back(key);
    return keys;
  };
  auto tableKeys = [](const auto& fields) {
    std::vector<std::string> keys;
    for (const auto& f : fields) keys.emplace_back(f.key);
    return keys;
  };
  EXPECT_EQ(keysOf(Schema("Customer")), tableKeys(models::kCustomerFields));
  EXPECT_EQ(keysOf(Schema("FollowUp")), tableKeys(models::kFollowUpFields));
  EXPECT_EQ(Schema("Customer").at("additionalProperties"), bj::value(false));

  const bj::array& required = Schema("FollowUp").at("required").as_array();
  EXPECT_NE(std::find(required.begin(), required.end(), bj::value("followUpTime")), required.end());
  EXPECT_EQ(std::find(required.begin(), required.end(), bj::value("owner")), required.end())
      << "an owner is written only when set";

  // A create body carries what a client sets, never the server's members.
  const std::vector<std::string> create = keysOf(Schema("FollowUpCreate"));
  EXPECT_EQ(std::count(create.begin(), create.end(), "id"), 0);
  EXPECT_EQ(std::count(create.begin(), create.end(), "notificationSent"), 0);
  EXPECT_EQ(std::count(create.begin(), create.end(), "followUpTime"), 1);
  const std::vector<std::string> update = keysOf(Schema("FollowUpUpdate"));
  EXPECT_EQ(std::count(update.begin(), update.end(), "notificationSent"), 1);
  EXPECT_EQ(Schema("CustomerUpdate").at("properties").at("owner").at("type"), bj::parse(R"(["string","null"])"));
}

// Served as an API reply: JSON, the same bytes each time, the same document
// as the indented print.
TEST_F(ApiDescriptionTest, IsServedAsJsonAndByteStable) {
  const http::Handler serve = ServeApiDescription();
  http::Request req;
  req.method = "GET";
  req.path = "/api/openapi.json";
  http::Response first;
  http::Response second;
  serve(req, first);
  serve(req, second);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.Get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(first.body, ApiDescriptionJson() + "\n");
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(bj::parse(WriteApiDescription("  ")), bj::parse(first.body));
  EXPECT_EQ(document_.at("openapi"), bj::value("3.1.0"));
}

}  // namespace
}  // namespace crm::server
