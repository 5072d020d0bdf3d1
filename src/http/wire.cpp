/*
 * Splits a request-target into path and query, and builds the head of a response as one string.
 * PlanResponse sends nothing itself: it returns the head with a note of whether body bytes follow
 * and how many, so both come from the same length. Framing fields are worked out from the body
 * source and the connection flags rather than copied from the handler, apart from a length stated
 * for an empty HEAD reply. The state kept between calls is the Date text, held per thread and
 * therefore used without a lock.
 */
#include "http/wire.hpp"

#include <ctime>

#include "http/http_date.hpp"
#include "http/url.hpp"

namespace crm::http {
namespace {

// The characters HTTP allows in a field name. Colon, space, CR and LF are not among them, so a
// name that passes cannot end its field early.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The Date value, formatted once a second per thread.
std::string_view CurrentDate() {
  // No ordinary clock reading equals -1, so a thread's first call formats the date. The returned
  // view points into the thread's own string and may change at its next call, so copy it at once.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = FormatHttpDate(now);
    cachedSecond = now;
  }
  return cached;
}

void AppendValue(std::string& out, std::string_view v) {
  // A line break in a value would start a new field (response splitting).
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

Status SplitTarget(Request& req) {
  std::string_view t = req.target;
  std::string_view pathAndQuery;
  if (t == "*") {
    req.rawPath = "*";
    req.rawQuery.clear();
    req.path = "*";
    return {};
  }
  if (!t.empty() && t[0] == '/') {
    pathAndQuery = t;
  } else if (size_t scheme = t.find("://"); scheme != std::string_view::npos && scheme > 0) {
    std::string_view rest = t.substr(scheme + 3);
    size_t start = rest.find_first_of("/?");
    pathAndQuery = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  } else {
    return Error{"invalid request-target"};
  }
  // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?c"
  // gives the path "/a?b" and the query "c".
  size_t q = pathAndQuery.find('?');
  std::string_view rawPath = pathAndQuery.substr(0, q);
  req.rawPath.assign(rawPath);
  if (q == std::string_view::npos) {
    req.rawQuery.clear();
  } else {
    req.rawQuery.assign(pathAndQuery.substr(q + 1));
  }
  auto decoded = DecodePath(rawPath);
  // rawPath and rawQuery are already filled at this point, but path still has its earlier value.
  if (!decoded) return decoded.error();
  req.path = std::move(*decoded);
  return {};
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An empty result tells PlanResponse to write a substitute, such as "status code 418".
    default: return {};
  }
}

ResponsePlan PlanResponse(const Response& res, const ResponseHeadInfo& info) {
  ResponsePlan plan;
  int status = res.status;
  // Keeps the status code at three digits, as the status line requires.
  if (status < 100 || status > 999) status = 500;
  // HTTP gives these replies no body, so they get no Content-Length and a body set by the handler
  // is not sent.
  const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
  // A file takes precedence over a producer, and a producer over the body text. Only the chosen
  // source is counted.
  const uint64_t length = res.file       ? res.file->BodyLength()
                          : res.producer ? res.producer->Length()
                                         : res.body.size();

  std::string& h = plan.head;
  h.reserve(256);
  h.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
  if (auto reason = ReasonPhrase(status); !reason.empty()) {
    h.append(reason);
  } else {
    h.append("status code ").append(std::to_string(status));
  }
  h.append("\r\n");

  bool haveDate = false;
  bool haveNosniff = false;
  std::string_view explicitLength;
  for (const auto& [name, value] : res.headers.Fields()) {
    if (name.empty()) continue;
    bool valid = true;
    for (char c : name) valid = valid && IsTokenChar(c);
    // A bad name drops the whole field, whereas a line break in a value is only replaced by a
    // space.
    if (!valid) continue;
    // The server owns the framing fields.
    if (EqualsIgnoreCase(name, "Content-Length")) {
      // The first non-empty value is set aside, to be used only for a HEAD reply that has no body
      // source.
      if (explicitLength.empty()) explicitLength = value;
      continue;
    }
    if (EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Connection")) continue;
    if (EqualsIgnoreCase(name, "Date")) haveDate = true;
    if (EqualsIgnoreCase(name, "X-Content-Type-Options")) haveNosniff = true;
    h.append(name).append(": ");
    AppendValue(h, value);
    h.append("\r\n");
  }
  // No reply is to be read as another type than the one it states: a
  // browser sniffing an upload's echo or a JSON text as HTML would run it.
  if (!haveNosniff) h.append("X-Content-Type-Options: nosniff\r\n");
  if (!haveDate) h.append("Date: ").append(CurrentDate()).append("\r\n");

  if (!bodyless) {
    // A handler answering HEAD without a body may state the length itself.
    bool keepHandlerLength =
        info.headRequest && length == 0 && !res.file && !res.producer && !explicitLength.empty();
    if (keepHandlerLength) {
      h.append("Content-Length: ");
      AppendValue(h, explicitLength);
      h.append("\r\n");
    } else {
      // Written for a length of 0 too, so that a client on a kept connection knows the reply has
      // ended.
      h.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    }
  }
  if (!info.keepAlive) {
    // HTTP/1.1 connections stay open by default, so staying open is stated only to an HTTP/1.0
    // client.
    h.append("Connection: close\r\n");
  } else if (info.http10) {
    h.append("Connection: keep-alive\r\n");
  }
  h.append("\r\n");

  // For a GET with 200 body bytes this gives true and 200. The same reply to HEAD gives false and
  // 0, though its head still says Content-Length: 200.
  plan.sendBody = !bodyless && !info.headRequest && length > 0;
  plan.bodyLength = plan.sendBody ? length : 0;
  return plan;
}

}  // namespace crm::http
