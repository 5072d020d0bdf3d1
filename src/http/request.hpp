#pragma once
#include <string>

#include "http/headers.hpp"

namespace crm::http {

// One HTTP request as the handlers see it.
struct Request {
  std::string method;    // exactly as received (methods are compared with their case)
  std::string target;    // the request-target as received
  std::string path;      // the percent-decoded path, without the query
  std::string rawPath;   // the path as received (still encoded), without the query
  std::string rawQuery;  // the text after the first '?', not decoded; empty when none
  Headers headers;
  // The peer's IP address as text ("127.0.0.1", "::1"; IPv4 peers of an IPv6
  // listener without the ::ffff: prefix); empty when unknown.
  std::string remoteAddress;

  // The body. Small bodies are held in memory in `body`; on routes that allow
  // large uploads the server spools the body to `bodyFile` (a temporary file
  // the server deletes when the request is finished) and `body` stays empty.
  std::string body;
  std::string bodyFile;
  bool BodyInFile() const { return !bodyFile.empty(); }
};

}  // namespace crm::http
