#include "reminders/post_failure.hpp"

#include <boost/url/parse.hpp>
#include <vector>

namespace crm::reminders {
namespace {

void RemoveAll(std::string& text, std::string_view piece, std::string_view with) {
  if (piece.empty()) return;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + with.size())) {
    text.replace(at, piece.size(), with);
  }
}

// Path segments this long or longer may be a token; shorter ones ("v2",
// "bot", "hook") are words that cannot give a token away.
constexpr size_t kSecretLength = 6;

}  // namespace

std::string WebhookHost(std::string_view webhook) {
  auto url = boost::urls::parse_uri(webhook);
  if (!url) return {};
  return std::string(url->encoded_host());
}

std::string DescribePostFailure(std::string_view webhook, std::string_view secret, std::string_view error) {
  const std::string host = WebhookHost(webhook);
  const std::string text = RedactPostFailure(webhook, secret, error);
  return host.empty() ? text : host + ": " + text;
}

std::string RedactPostFailure(std::string_view webhook, std::string_view secret, std::string_view error) {
  std::string text(error);
  const std::string host = WebhookHost(webhook);
  // Longest pieces first, so a shorter one never splits a longer one.
  RemoveAll(text, webhook, host);
  if (auto url = boost::urls::parse_uri(webhook)) {
    const std::string_view target(url->encoded_target().data(), url->encoded_target().size());
    if (target.size() > 1) RemoveAll(text, target, "");
    std::vector<std::string> pieces;
    for (auto segment : url->encoded_segments()) {
      if (segment.size() >= kSecretLength) pieces.emplace_back(segment.data(), segment.size());
    }
    if (url->has_query() && url->encoded_query().size() >= kSecretLength) pieces.emplace_back(url->encoded_query());
    for (const auto& p : pieces) RemoveAll(text, p, "…");
  }
  if (secret.size() >= kSecretLength) RemoveAll(text, secret, "…");
  return text;
}

}  // namespace crm::reminders
