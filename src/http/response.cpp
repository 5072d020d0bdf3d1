/*
 * Fills a Response in one of the reply forms that handlers share. Each writer sets the status and
 * replaces the file, producer or text chosen before, so a handler that fails halfway can still
 * turn its Response into an error; headers a writer does not touch stay. An Error goes through
 * StatusFor to the second WriteError, which writes the text and then settles the code.
 */
#include "http/response.hpp"

#include <unistd.h>

#include "util/error_codes.hpp"

namespace crm::http {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

void WriteJson(Response& res, int status, std::string_view json) {
  res.headers.Set("Content-Type", "application/json");
  res.status = status;
  // A file or producer left set would be sent instead of the body.
  res.file.reset();
  res.producer.reset();
  res.body.assign(json);
  res.body.push_back('\n');
}

void WriteJsonProduced(Response& res, int status, std::shared_ptr<BodyProducer> producer) {
  res.headers.Set("Content-Type", "application/json");
  res.status = status;
  res.file.reset();
  res.body.clear();
  res.producer = std::move(producer);
}

void WriteText(Response& res, int status, std::string_view text) {
  // A length set earlier for another body would not fit this text.
  res.headers.Remove("Content-Length");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.file.reset();
  res.producer.reset();
  res.body.assign(text);
  res.body.push_back('\n');
}

int StatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Invalid: return 400;
    case ErrorKind::Unauthorized: return 401;
    case ErrorKind::Forbidden: return 403;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::Unavailable: return 503;
    // Shares the 500 below with any value outside the enumerators.
    case ErrorKind::Internal: break;
  }
  return 500;
}

std::string_view ErrorCodeOfStatus(int status) {
  switch (status) {
    case 400: return codes::kBadRequest;
    case 403: return codes::kForbidden;
    case 404: return codes::kNotFound;
    case 405: return codes::kMethodNotAllowed;
    case 413: return codes::kTooLarge;
    case 416: return codes::kInvalidRange;
    case 431: return codes::kHeadersTooLarge;
    case 500: return codes::kInternal;
    case 501: return codes::kNotImplemented;
    case 503: return codes::kUnavailable;
    default: return {};
  }
}

void WriteError(Response& res, const Error& error) {
  // An Error with an empty code gets its status's: NotFound gives 404, then codes::kNotFound.
  WriteError(res, StatusFor(error.kind), error.message, error.code);
  // Busy, not broken: a second later a connection is most likely free.
  if (error.code == codes::kDatabaseBusy) res.headers.Set("Retry-After", "1");
}

void WriteError(Response& res, int status, std::string_view message, std::string_view code) {
  WriteText(res, status, message);
  if (code.empty()) code = ErrorCodeOfStatus(status);
  if (code.empty()) {
    // Clears a code left by an earlier error, e.g. when the status is 429 and no code is given.
    res.headers.Remove("X-Error-Code");
  } else {
    res.headers.Set("X-Error-Code", code);
  }
}

void WriteEmpty(Response& res) {
  res.status = 200;
  res.file.reset();
  res.producer.reset();
  res.body.clear();
}

}  // namespace crm::http
