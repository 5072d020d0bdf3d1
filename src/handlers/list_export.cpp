#include "handlers/list_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "formats/csv_writer.hpp"
#include "formats/xlsx_writer.hpp"
#include "handlers/paging.hpp"
#include "http/url.hpp"
#include "util/error_codes.hpp"
#include "util/temp_files.hpp"
#include "util/time.hpp"

namespace crm::handlers {
namespace {

std::string SystemError(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// "customers-2026-12-16.csv", the date in the client's zone when it said
// which, else in the server's local zone.
std::string FileName(std::string_view stem, std::string_view extension, std::optional<int32_t> clientOffset) {
  Timestamp now = Timestamp::Now();
  if (clientOffset) now.offsetSeconds = *clientOffset;
  return std::string(stem) + "-" + FormatRFC3339(now).substr(0, 10) + "." + std::string(extension);
}

// The server's local zone offset at an instant (TZ when set, else the system's zone).
int32_t ServerOffsetAt(int64_t unixSeconds) {
  tm local{};
  const time_t secs = static_cast<time_t>(unixSeconds);
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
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

// A CSV stays text: without the client's zone every time is written as
// stored; with it, as RFC 3339 in that zone.
class CsvExport final : public ListExport {
 public:
  CsvExport(int fd, std::optional<int32_t> clientOffset) : fd_(fd), clientOffset_(clientOffset) {
    buffer_ = formats::kUtf8ByteOrderMark;
  }
  ~CsvExport() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status AddRow(const std::vector<ExportCell>& cells) override {
    texts_.resize(cells.size());
    views_.resize(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
      if (clientOffset_ && cells[i].time) {
        texts_[i] =
            FormatRFC3339(Timestamp::FromUnix(cells[i].time->unixSeconds, cells[i].time->nanos, *clientOffset_));
        views_[i] = texts_[i];
      } else {
        views_[i] = cells[i].text;
      }
    }
    formats::AppendCsvRecord(views_, buffer_);
    return buffer_.size() >= kFlushAt ? Flush() : Status{};
  }

  Status Reply(http::Response& res, std::string_view stem) override {
    if (Status s = Flush(); !s) return s;
    ReplyWithFile(res, fd_, "text/csv; charset=utf-8", FileName(stem, "csv", clientOffset_));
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
  std::optional<int32_t> clientOffset_;
  std::string buffer_;
  std::vector<std::string> texts_;  // a row's times in the client's zone
  std::vector<std::string_view> views_;
};

// The library writes by path, so the file lives in a private folder until it
// is complete; it is then opened, and the folder and its name are removed.
// Times are dates of the sheet, shown as the clock in the client's zone (the
// server's without it): a sheet has no zones, so every time of the file
// shows in one. A time a sheet cannot show as a date stays its text.
class XlsxExport final : public ListExport {
 public:
  XlsxExport(std::string dir, std::optional<int32_t> clientOffset)
      : dir_(std::move(dir)),
        path_(dir_ + "/export.xlsx"),
        clientOffset_(clientOffset),
        writer_(path_, "Sheet1", dir_, true) {}
  ~XlsxExport() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Status AddRow(const std::vector<ExportCell>& cells) override {
    cells_.resize(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
      cells_[i].text = cells[i].text;
      cells_[i].dateTime.reset();
      if (const auto& t = cells[i].time) {
        const int32_t offset = clientOffset_ ? *clientOffset_ : ServerOffsetAt(t->unixSeconds);
        cells_[i].dateTime = formats::ExcelDateTime(t->unixSeconds + offset, t->nanos);
      }
    }
    return writer_.AddRow(cells_);
  }

  Status Reply(http::Response& res, std::string_view stem) override {
    if (Status s = writer_.Close(); !s) return s;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{SystemError("open export")};
    ReplyWithFile(res, fd, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                  FileName(stem, "xlsx", clientOffset_));
    return {};
  }

 private:
  std::string dir_;
  std::string path_;
  std::optional<int32_t> clientOffset_;
  formats::XlsxTextWriter writer_;
  std::vector<formats::XlsxCell> cells_;
};

}  // namespace

Result<ExportFormat> ReadExportFormat(std::string_view rawQuery) {
  auto format = http::FirstQueryValue(rawQuery, "format");
  if (!format || format->empty() || *format == "csv") return ExportFormat::Csv;
  if (*format == "xlsx") return ExportFormat::Xlsx;
  return Error{"Invalid format \"" + *format + "\": use csv or xlsx", ErrorKind::Invalid, codes::kInvalidExportFormat};
}

Result<std::optional<int32_t>> ReadClientOffset(std::string_view rawQuery) {
  auto tz = http::FirstQueryValue(rawQuery, "tz");
  if (!tz) return std::optional<int32_t>();
  auto invalid = [&] {
    return Error{"Invalid tz \"" + *tz + "\": use an offset from UTC such as +08:00", ErrorKind::Invalid,
                 codes::kInvalidTimeZone};
  };
  if (*tz == "Z") return std::optional<int32_t>(0);
  const std::string& v = *tz;
  auto digit = [&](size_t i) { return v[i] >= '0' && v[i] <= '9' ? v[i] - '0' : -1; };
  if (v.size() != 6 || (v[0] != '+' && v[0] != '-' && v[0] != ' ') || v[3] != ':') return invalid();
  const int h1 = digit(1), h2 = digit(2), m1 = digit(4), m2 = digit(5);
  if (h1 < 0 || h2 < 0 || m1 < 0 || m2 < 0) return invalid();
  const int hours = h1 * 10 + h2, minutes = m1 * 10 + m2;
  const int32_t seconds = (hours * 60 + minutes) * 60 * (v[0] == '-' ? -1 : 1);
  // The zones in use run from UTC-12:00 to UTC+14:00.
  if (minutes > 59 || seconds < -12 * 3600 || seconds > 14 * 3600) return invalid();
  return std::optional<int32_t>(seconds);
}

Result<std::unique_ptr<ListExport>> ListExport::Start(ExportFormat format, const std::vector<std::string_view>& headers,
                                                      std::optional<int32_t> clientOffset) {
  std::unique_ptr<ListExport> out;
  if (format == ExportFormat::Csv) {
    int fd = OpenUnnamedTemp(TempDirectory(), "export");
    if (fd < 0) return Error{SystemError("create export")};
    out = std::make_unique<CsvExport>(fd, clientOffset);
  } else {
    // A folder for the workbook's parts; a crash leaves it for the next
    // start to sweep away.
    std::string tmpl = TempTemplate(TempDirectory(), "export");
    if (::mkdtemp(tmpl.data()) == nullptr) return Error{SystemError("create export")};
    out = std::make_unique<XlsxExport>(tmpl, clientOffset);
  }
  std::vector<ExportCell> titles;
  titles.reserve(headers.size());
  for (std::string_view h : headers) titles.push_back({h, std::nullopt});
  if (Status s = out->AddRow(titles); !s) return s.error();
  return out;
}

}  // namespace crm::handlers
