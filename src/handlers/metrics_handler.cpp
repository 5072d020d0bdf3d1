#include "handlers/metrics_handler.hpp"

#include "metrics/metrics.hpp"
#include "util/jwt.hpp"

namespace crm::handlers {

void MetricsHandler::Scrape(http::Request& req, http::Response& res) const {
  constexpr std::string_view kScheme = "Bearer ";
  const std::string_view auth = req.headers.Get("Authorization").value_or("");
  // The comparison takes the same time wherever, or whether, the texts
  // differ; the token is never empty here (the route needs it set).
  const bool bearer = auth.starts_with(kScheme);
  const bool match = jwt::SecretEquals(bearer ? auth.substr(kScheme.size()) : std::string_view(), token_);
  if (!bearer || !match) {
    res.status = 401;
    res.body.clear();
    res.headers.Set("WWW-Authenticate", "Bearer");
    return;
  }
  res.status = 200;
  res.headers.Set("Content-Type", std::string(metrics::kScrapeContentType));
  res.body = metrics::Scrape();
}

}  // namespace crm::handlers
