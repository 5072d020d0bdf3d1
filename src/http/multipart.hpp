#pragma once
// The multipart/form-data reader. It streams through the request body (held
// in memory or spooled to a file) and keeps:
//  - plain values (parts without a file name) in memory;
//  - file content in memory up to a budget shared by all files; a file that
//    does not fit in the rest of it stays where it is in a spooled body (its
//    place in the body file is noted, nothing is copied), or, from a body held
//    in memory, goes to a temporary file of its own.
// Temporary files are deleted with the form, and on every error.
//
//   auto form = ParseMultipartForm(req);
//   if (!form) return WriteError(res, 400, "Unable to parse form");
//   const MultipartFile* file = form->FirstFile("file");
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "util/result.hpp"

namespace crm::http {

struct MultipartLimits {
  // File content kept in memory, all files together; beyond it files go to disk.
  uint64_t maxFileMemory = 10ull << 20;
  // Everything held in memory: file content kept there, plain values and part
  // headers (with a fixed allowance per part). Exceeding it is an error.
  uint64_t maxMemory = 20ull << 20;
  // Parts in the whole form; one more is an error.
  size_t maxParts = 1000;
  // Header lines in the whole form.
  size_t maxHeaderLines = 10000;
  // Where file content beyond the memory budget goes; empty: the system's
  // temporary directory.
  std::string tempDir;
};

struct MultipartFile {
  std::string field;     // the form field name
  std::string fileName;  // as sent, without any directory part
  Headers headers;       // the part's own header fields
  uint64_t size = 0;
  std::string data;      // the content, when held in memory
  std::string path;      // the file holding the content otherwise: the spooled
                         // body or a temporary file of the form's own
  uint64_t offset = 0;   // where the content starts in `path`

  bool InMemory() const { return path.empty(); }
  // The whole content, from memory or from the temporary file.
  Result<std::string> ReadAll() const;
};

class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm();
  MultipartForm(MultipartForm&& other) noexcept;
  MultipartForm& operator=(MultipartForm&& other) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  // The first file part of the field, or nullptr.
  const MultipartFile* FirstFile(std::string_view field) const;
  // The first plain value of the field.
  std::optional<std::string_view> FirstValue(std::string_view field) const;

  const std::vector<MultipartFile>& Files() const { return files_; }
  const std::vector<std::pair<std::string, std::string>>& Values() const { return values_; }

 private:
  friend class MultipartParser;
  void RemoveTempFiles();

  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<MultipartFile> files_;
  std::vector<std::string> tempFiles_;  // created for this form, deleted with it
};

// Parses the request's body as multipart/form-data. Errors: a Content-Type
// that is not multipart/form-data with a boundary, a malformed body (no
// boundary, cut short, bad part headers), a limit exceeded, a malformed
// query string, or a failure to read the body or write a temporary file.
Result<MultipartForm> ParseMultipartForm(const Request& req, const MultipartLimits& limits = {});

// The boundary of a "multipart/form-data; boundary=..." Content-Type value.
Result<std::string> MultipartBoundary(std::string_view contentType);

}  // namespace crm::http
