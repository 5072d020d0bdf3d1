/*
 * Pins the access log's two formats, text and JSON, byte for byte or member by member. Both are
 * built from one sample exchange and a fixed time, so the expected output never depends on the
 * clock. Query values must stay out of either format, while their keys remain.
 */
#include "server/access_log.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace crm::server {
namespace {

TEST(AccessLog, QueryValuesAreCut) {
  struct Case {
    const char* path;
    const char* query;
    const char* logged;
  };
  // Each piece between "&" is cut after its "=": a piece without one, like "flag", stays whole,
  // and an empty piece keeps its "&", so "&&" survives.
  const Case cases[] = {
      {"/api/customers", "", "/api/customers"},
      {"/api/customers", "q=secret&page=2", "/api/customers?q=&page="},
      {"/api/customers", "flag&x=1", "/api/customers?flag&x="},
      {"/a", "token=eyJhbGciOi.x.y&&b=%20", "/a?token=&&b="},
      {"/a", "=v", "/a?="},
  };
  for (const Case& c : cases) EXPECT_EQ(PathWithQueryKeys(c.path, c.query), c.logged) << c.query;
}

http::Exchange SampleExchange() {
  http::Exchange x;
  x.requestId = "req-1";
  x.method = "GET";
  x.route = "/api/customers/{id}";
  x.rawPath = "/api/customers/c1";
  x.rawQuery = "q=hidden";
  x.client = "10.0.0.7";
  x.user = "alice";
  x.status = 200;
  x.complete = true;
  x.bytes = 512;
  // 1204 microseconds must show as 1.204 milliseconds, which catches rounding to whole ones.
  x.duration = std::chrono::microseconds(1204);
  return x;
}

const Timestamp kAt = Timestamp::FromUnix(1772355600, 123456789);  // 2026-03-01T09:00:00.123Z

TEST(AccessLog, TextLine) {
  http::Exchange x = SampleExchange();
  EXPECT_EQ(AccessLogLine(Settings::AccessLog::Text, x, kAt),
            "2026-03-01T09:00:00.123Z req-1 10.0.0.7 GET /api/customers/{id} /api/customers/c1?q= 200 512 1.204ms "
            "alice");

  // What is missing is "-"; a client-sent text cannot add a field or a line.
  x.route = "";
  x.user = "";
  // Spaces separate the fields, so a space inside a value is written \x20; the newline, quote and
  // backslash are escaped in the same way.
  x.requestId = "a b\n\"c\\";
  x.status = 0;
  // An unfinished exchange gets one more word at the end of the line; a complete one gets none.
  x.complete = false;
  x.bytes = 0;
  EXPECT_EQ(AccessLogLine(Settings::AccessLog::Text, x, kAt),
            "2026-03-01T09:00:00.123Z a\\x20b\\x0a\\x22c\\x5c 10.0.0.7 GET - /api/customers/c1?q= 0 0 1.204ms - "
            "incomplete");
}

TEST(AccessLog, JsonLine) {
  http::Exchange x = SampleExchange();
  const std::string line = AccessLogLine(Settings::AccessLog::Json, x, kAt);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The sample's query value, which must not reach the log under any member.
  EXPECT_EQ(line.find("hidden"), std::string::npos);
  const boost::json::object o = boost::json::parse(line).as_object();
  EXPECT_EQ(o.at("time"), "2026-03-01T09:00:00.123Z");
  EXPECT_EQ(o.at("requestId"), "req-1");
  EXPECT_EQ(o.at("client"), "10.0.0.7");
  EXPECT_EQ(o.at("method"), "GET");
  EXPECT_EQ(o.at("route"), "/api/customers/{id}");
  EXPECT_EQ(o.at("path"), "/api/customers/c1?q=");
  EXPECT_EQ(o.at("status"), 200);
  EXPECT_EQ(o.at("bytes"), 512);
  EXPECT_DOUBLE_EQ(o.at("durationMs").to_number<double>(), 1.204);
  EXPECT_EQ(o.at("user"), "alice");
  EXPECT_EQ(o.at("complete"), true);

  // JSON marks a missing route or user with null, where the text line has "-".
  x.route = "";
  x.user = "";
  const boost::json::object none = boost::json::parse(AccessLogLine(Settings::AccessLog::Json, x, kAt)).as_object();
  EXPECT_TRUE(none.at("route").is_null());
  EXPECT_TRUE(none.at("user").is_null());
}

}  // namespace
}  // namespace crm::server
