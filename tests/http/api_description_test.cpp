// The API's description as the real server serves it: without a token, as
// JSON with the headers of every API reply, the same bytes across requests
// and restarts.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

const EnvList kEnv = {{"JWT_SECRET", "api-description-test-signing-key-7c2d9e"}, {"ADMIN_PASSWORD", "pw"}};

TEST(ApiDescriptionOverHttp, ServedWithoutATokenAsStableJson) {
  ServerProcess srv(kEnv);
  const HttpResponse first = srv.Request("GET", "/api/openapi.json");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(first.Header("Access-Control-Allow-Origin").value_or(""), "*");
  // No caching header of its own, like the other API replies.
  EXPECT_FALSE(first.HasHeader("Cache-Control"));
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(first.body, ec);
  ASSERT_FALSE(ec) << "the reply is no JSON";
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  EXPECT_TRUE(doc.at("paths").as_object().contains("/api/openapi.json"));

  // A token changes nothing, a query neither; a restart serves the same bytes.
  const std::string token = "Bearer not-even-a-token";
  EXPECT_EQ(srv.Request("GET", "/api/openapi.json?x=1", {{"Authorization", token}}).body, first.body);
  ASSERT_TRUE(srv.Restart());
  EXPECT_EQ(srv.Request("GET", "/api/openapi.json").body, first.body);

  // Only GET: other methods are 405 naming it, without a token too.
  const HttpResponse post = srv.Request("POST", "/api/openapi.json");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow").value_or(""), "GET");
}

}  // namespace
}  // namespace crm::test
