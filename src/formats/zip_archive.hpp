#pragma once
// Read-only access to a zip package, with limits that refuse zip bombs before
// anything is inflated: too many entries, a central directory too large, too
// many bytes once inflated, or a compression ratio that only long runs of one
// pattern reach. Reads stop at an entry's declared size, so a package that lies
// about its sizes cannot inflate more than it admits to.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

struct zip_source;  // libzip's, kept out of this header

namespace crm::formats {

struct ZipLimits {
  uint64_t maxEntries = 1000;
  uint64_t maxDirectorySize = 1u << 20;          // the central directory as stored
  uint64_t maxTotalSize = 512ull * 1024 * 1024;  // all entries inflated
  // Deflate cannot pass about 1032:1; text, even very repetitive text such as
  // a sheet of similar rows, stays far below 1000:1.
  uint64_t maxRatio = 1000;                       // inflated : compressed
  uint64_t ratioCheckedAbove = 100 * 1024;       // entries smaller than this may compress better
};

struct ZipEntryInfo {
  std::string name;
  uint64_t size = 0;             // declared inflated size
  uint64_t compressedSize = 0;  // declared stored size
};

// Whether a package with these entries stays within `limits`; the error names the rule broken.
Status CheckZipLimits(const std::vector<ZipEntryInfo>& entries, const ZipLimits& limits = {});

// Not for use by two threads at once: reads share the archive's state.
class ZipArchive {
 public:
  // A package held in memory, owned by the archive.
  static Result<ZipArchive> Open(std::string bytes, const ZipLimits& limits = {});
  // A package held in memory by the caller, which keeps it until the archive is gone.
  static Result<ZipArchive> OpenView(std::string_view bytes, const ZipLimits& limits = {});
  // The `length` bytes at `offset` of a file, read from the file as needed.
  static Result<ZipArchive> OpenFile(const std::string& path, uint64_t offset, uint64_t length,
                                     const ZipLimits& limits = {});

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  const std::vector<ZipEntryInfo>& Entries() const;

  // Entry names are compared without regard to ASCII letter case, the way
  // package part names are; a leading "/" is ignored.
  bool Has(std::string_view name) const;
  // Whether two names lead to one entry that the package holds.
  bool SameEntry(std::string_view a, std::string_view b) const;
  // The declared inflated size of an entry (0 when there is none).
  uint64_t SizeOf(std::string_view name) const;

  // Inflates an entry and hands it to `sink` in pieces; stops at the first
  // error, the sink's own included. Never inflates more than one byte past
  // the entry's declared size. Every read counts against the package's
  // maxTotalSize: a read whose entry would take the bytes inflated so far
  // past it fails before inflating anything.
  Status Read(std::string_view name, const std::function<Status(std::string_view)>& sink) const;

  // The whole entry at once.
  Result<std::string> ReadAll(std::string_view name) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  static Result<ZipArchive> OpenSource(std::unique_ptr<Impl> impl, zip_source* source, const ZipLimits& limits);
  std::unique_ptr<Impl> impl_;
};

}  // namespace crm::formats
