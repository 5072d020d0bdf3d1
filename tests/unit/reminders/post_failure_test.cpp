/*
 * Checks the text made from a failed post: the webhook's host goes in front, and its path, query,
 * token and the signing secret are taken out of the error. Whole strings are compared, so spacing
 * counts too.
 */
#include "reminders/post_failure.hpp"

#include <gtest/gtest.h>

namespace crm::reminders {
namespace {

TEST(DescribePostFailure, NamesTheHostAndHidesPathQueryTokenAndSecret) {
  const std::string hook = "https://open.example.cn/open-apis/bot/v2/hook/0a1b2c3d-4e5f?sig=q9w8e7r6";
  struct Case {
    std::string error;
    std::string shown;
  };
  // A path with its query vanishes and leaves both spaces around it, while a lone token, query or
  // secret becomes "…"; the query goes key and all, so "(sig=q9w8e7r6)" reads "(…)".
  const Case cases[] = {
      {"Feishu API returned status code: 500", "open.example.cn: Feishu API returned status code: 500"},
      // The whole address becomes its host.
      {"post failed: Could not resolve host for " + hook, "open.example.cn: post failed: Could not resolve host for open.example.cn"},
      // The path and query, or only the token, echoed by the peer.
      {"bad /open-apis/bot/v2/hook/0a1b2c3d-4e5f?sig=q9w8e7r6 here", "open.example.cn: bad  here"},
      {"token 0a1b2c3d-4e5f invalid (sig=q9w8e7r6)", "open.example.cn: token … invalid (…)"},
      {"signed with s3cr3t-value", "open.example.cn: signed with …"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribePostFailure(hook, "s3cr3t-value", c.error), c.shown) << c.error;
}

TEST(DescribePostFailure, WithoutAWebhook) {
  // Without a host there is no prefix either, not even the ": ".
  EXPECT_EQ(DescribePostFailure("", "", "Feishu webhook URL not configured"), "Feishu webhook URL not configured");
  EXPECT_EQ(WebhookHost("not a url"), "");
  EXPECT_EQ(WebhookHost("http://127.0.0.1:9/x"), "127.0.0.1");
}

}  // namespace
}  // namespace crm::reminders
