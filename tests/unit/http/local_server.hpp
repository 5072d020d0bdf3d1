/*
 * Starts a server around a test's handler when constructed and stops it when destroyed, so
 * Client() and Get() reach the handler over TCP on the port found at start.
 */
#pragma once
// An in-process server on a free loopback port, stopped with the test.
#include <gtest/gtest.h>

#include <memory>

#include "http/server.hpp"
#include "http/support/http_client.hpp"

namespace crm::http::testing {

class LocalServer {
 public:
  explicit LocalServer(Handler handler, ServerOptions options = {}) {
    // Replaces any address in the caller's options; port 0 lets the system choose.
    options.address = "127.0.0.1:0";
    if (options.ioThreads == 0) options.ioThreads = 2;
    server_ = std::make_unique<Server>(std::move(options), std::move(handler));
    auto st = server_->Start();
    // A constructor cannot use ASSERT, so a failed start is reported and the test goes on.
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
  }
  ~LocalServer() { server_->Stop(); }

  uint16_t Port() const { return server_->Port(); }
  crm::test::HttpClient Client() const { return crm::test::HttpClient(Port()); }
  crm::test::HttpResponse Get(std::string_view target, const crm::test::HeaderList& headers = {}) const {
    auto c = Client();
    return c.Request("GET", target, headers);
  }

 private:
  std::unique_ptr<Server> server_;
};

}  // namespace crm::http::testing
