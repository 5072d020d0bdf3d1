#pragma once
// GET /metrics, for a Prometheus server: the metrics in the text format, to a
// caller that presents the metrics token (METRICS_TOKEN) as a bearer token.
// Any other caller gets 401 with no detail. The route exists only when the
// token is set.
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"

namespace crm::handlers {

class MetricsHandler {
 public:
  explicit MetricsHandler(std::string token) : token_(std::move(token)) {}

  void Scrape(http::Request& req, http::Response& res) const;

 private:
  std::string token_;
};

}  // namespace crm::handlers
