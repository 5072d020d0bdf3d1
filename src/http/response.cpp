#include "http/response.hpp"

#include <unistd.h>

namespace crm::http {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

void WriteJson(Response& res, int status, std::string_view json) {
  res.headers.Set("Content-Type", "application/json");
  res.status = status;
  res.file.reset();
  res.body.assign(json);
  res.body.push_back('\n');
}

void WriteError(Response& res, int status, std::string_view message) {
  res.headers.Remove("Content-Length");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.file.reset();
  res.body.assign(message);
  res.body.push_back('\n');
}

void WriteEmpty(Response& res) {
  res.status = 200;
  res.file.reset();
  res.body.clear();
}

}  // namespace crm::http
