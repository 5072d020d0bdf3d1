#include "http/response.hpp"

#include <gtest/gtest.h>

namespace crm::http {
namespace {

// An error reply is the plain-text reply with the failure's code beside it;
// the status comes from the error's kind, or for the HTTP layer's own
// replies from the status given, whose code is then the status's name.
TEST(ErrorReply, StatusFromTheKindCodeInTheHeader) {
  struct Case {
    Error error;
    int status;
    const char* code;
  } cases[] = {
      {{"Unknown sort key \"x\"", ErrorKind::Invalid, "invalidSortKey"}, 400, "invalidSortKey"},
      {{"未授权访问", ErrorKind::Unauthorized, "tokenMissing"}, 401, "tokenMissing"},
      {{"Customer not found", ErrorKind::NotFound, "customerNotFound"}, 404, "customerNotFound"},
      {{"taken", ErrorKind::Conflict, "x"}, 409, "x"},
      {{"store unavailable", ErrorKind::Unavailable, "storeUnavailable"}, 503, "storeUnavailable"},
      {{"open data/customers.json: permission denied", ErrorKind::Internal, "storeFailed"}, 500, "storeFailed"},
      // Without a code of its own an error is named by its status.
      {{"boom"}, 500, "internal"},
      {{"bad", ErrorKind::Invalid}, 400, "badRequest"},
      {{"gone", ErrorKind::Conflict}, 409, ""},
  };
  for (const auto& c : cases) {
    Response res;
    res.headers.Set("Content-Length", "12");  // left by a reply begun before the failure
    WriteError(res, c.error);
    EXPECT_EQ(res.status, c.status) << c.error.message;
    EXPECT_EQ(res.body, c.error.message + "\n");
    EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_FALSE(res.headers.Has("Content-Length"));
    EXPECT_EQ(res.headers.Get("X-Error-Code"), *c.code ? std::optional<std::string_view>(c.code) : std::nullopt)
        << c.error.message;
  }
}

TEST(ErrorReply, ByStatusAndPlainText) {
  struct Case {
    int status;
    const char* given;  // the code passed, "" for none
    const char* code;   // the code sent, "" for no header
  } cases[] = {
      {404, "", "notFound"},       {405, "", "methodNotAllowed"}, {413, "", "tooLarge"},
      {431, "", "headersTooLarge"}, {503, "", "unavailable"},      {429, "tooManyLogins", "tooManyLogins"},
      {405, "custom", "custom"},   {418, "", ""},
  };
  for (const auto& c : cases) {
    Response res;
    res.headers.Set("X-Error-Code", "stale");  // a code of an earlier failure never stays
    WriteError(res, c.status, "text", c.given);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "text\n");
    EXPECT_EQ(res.headers.Get("X-Error-Code").value_or(""), c.code) << c.status;
  }
  // A plain-text answer that is no failure names no code.
  Response ok;
  WriteText(ok, 200, "ok");
  EXPECT_EQ(ok.body, "ok\n");
  EXPECT_EQ(ok.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_FALSE(ok.headers.Has("X-Error-Code"));
}

}  // namespace
}  // namespace crm::http
