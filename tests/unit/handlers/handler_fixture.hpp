#pragma once
// Shared helpers for handler tests: a temporary data directory with real
// stores, and requests built by hand.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "http/request.hpp"
#include "http/router.hpp"
#include "http/response.hpp"
#include "support/temp_dir.hpp"

namespace crm::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline http::Request MakeRequest(std::string method, std::string target, std::string body = {}) {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  req.rawPath = req.path;
  req.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  req.body = std::move(body);
  return req;
}

// Serves the request the way the route table reaches an operation: on the
// collection path "/api/<name>" itself or on an item below it, whose "{id}"
// the router takes from the path (a longer path names the item of its first
// segment).
inline http::Response Route(const http::Handler& operation, http::Request req) {
  const std::string collection = req.path.substr(0, req.path.find('/', 5));
  http::Router router;
  router.Handle(req.method + " " + collection, operation);
  router.Handle(req.method + " " + collection + "/{id}", operation);
  router.Handle(req.method + " " + collection + "/{id}/", operation);
  http::Response res;
  router.Serve(req, res);
  return res;
}

// The reply body without its final newline, parsed.
inline boost::json::value JsonOf(const http::Response& res) {
  EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), "application/json");
  EXPECT_FALSE(res.body.empty());
  EXPECT_EQ(res.body.back(), '\n');
  return boost::json::parse(res.body);
}

// An error reply: its status, its text, and the code it names itself by.
inline void ExpectError(const http::Response& res, int status, const std::string& text, std::string_view code) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.body, text + "\n");
  EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(res.headers.Get("X-Error-Code").value_or(""), code) << text;
}

}  // namespace crm::testing
