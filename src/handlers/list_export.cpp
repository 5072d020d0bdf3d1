#include "handlers/list_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "formats/csv_writer.hpp"
#include "formats/xlsx_writer.hpp"
#include "handlers/paging.hpp"
#include "http/url.hpp"
#include "util/error_codes.hpp"
#include "util/time.hpp"

namespace crm::handlers {
namespace {

std::string TempDir() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  return ec ? std::string("/tmp") : dir;
}

std::string SystemError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// "customers-2026-12-16.csv", the date in the server's local zone.
std::string FileName(std::string_view stem, std::string_view extension) {
  return std::string(stem) + "-" + FormatRFC3339(Timestamp::Now()).substr(0, 10) + "." + std::string(extension);
}

void ReplyWithFile(http::Response& res, int fd, std::string_view type, const std::string& name) {
  struct stat st{};
  ::fstat(fd, &st);
  res.status = 200;
  res.body.clear();
  res.headers.Set("Content-Type", type);
  res.headers.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  http::FileBody body;
  body.length = static_cast<uint64_t>(st.st_size);
  res.file = std::move(body);
  res.openFile = std::make_shared<const http::OpenFile>(fd);
}

class CsvExport final : public ListExport {
 public:
  explicit CsvExport(int fd) : fd_(fd) { buffer_ = formats::kUtf8ByteOrderMark; }
  ~CsvExport() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status AddRow(const std::vector<std::string_view>& cells) override {
    formats::AppendCsvRecord(cells, buffer_);
    return buffer_.size() >= kFlushAt ? Flush() : Status{};
  }

  Status Reply(http::Response& res, std::string_view stem) override {
    if (Status s = Flush(); !s) return s;
    ReplyWithFile(res, fd_, "text/csv; charset=utf-8", FileName(stem, "csv"));
    fd_ = -1;  // the reply owns it now
    return {};
  }

 private:
  static constexpr size_t kFlushAt = 256 * 1024;

  Status Flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{SystemError("write export")};
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return {};
  }

  int fd_;
  std::string buffer_;
};

// The library writes by path, so the file lives in a private folder until it
// is complete; it is then opened, and the folder and its name are removed.
class XlsxExport final : public ListExport {
 public:
  explicit XlsxExport(std::string dir)
      : dir_(std::move(dir)), path_(dir_ + "/export.xlsx"), writer_(path_, "Sheet1", dir_) {}
  ~XlsxExport() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Status AddRow(const std::vector<std::string_view>& cells) override { return writer_.AddRow(cells); }

  Status Reply(http::Response& res, std::string_view stem) override {
    if (Status s = writer_.Close(); !s) return s;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{SystemError("open export")};
    ReplyWithFile(res, fd, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                  FileName(stem, "xlsx"));
    return {};
  }

 private:
  std::string dir_;
  std::string path_;
  formats::XlsxTextWriter writer_;
};

}  // namespace

Result<ExportFormat> ReadExportFormat(std::string_view rawQuery) {
  auto format = http::FirstQueryValue(rawQuery, "format");
  if (!format || format->empty() || *format == "csv") return ExportFormat::Csv;
  if (*format == "xlsx") return ExportFormat::Xlsx;
  return Error{"Invalid format \"" + *format + "\": use csv or xlsx", ErrorKind::Invalid, codes::kInvalidExportFormat};
}

Result<std::unique_ptr<ListExport>> ListExport::Start(ExportFormat format,
                                                      const std::vector<std::string_view>& headers) {
  std::unique_ptr<ListExport> out;
  if (format == ExportFormat::Csv) {
    int fd = ::open(TempDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // A file system without unnamed files: a named one, unlinked at once.
      std::string tmpl = TempDir() + "/crm-export-XXXXXX";
      fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(tmpl.c_str());
    }
    if (fd < 0) return Error{SystemError("create export")};
    out = std::make_unique<CsvExport>(fd);
  } else {
    std::string tmpl = TempDir() + "/crm-export-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Error{SystemError("create export")};
    out = std::make_unique<XlsxExport>(tmpl);
  }
  if (Status s = out->AddRow(headers); !s) return s.error();
  return out;
}

}  // namespace crm::handlers
