#pragma once
// Read-only access to a zip package held in memory, with limits that refuse
// zip bombs before anything is inflated: too many entries, too many bytes once
// inflated, or a suspicious compression ratio. Reads also stop at an entry's
// declared size, so a package that lies about its sizes cannot inflate more.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace crm::formats {

struct ZipLimits {
  uint64_t max_entries = 1000;
  uint64_t max_total_size = 512ull * 1024 * 1024;  // all entries inflated
  uint64_t max_ratio = 100;                        // inflated : compressed
  uint64_t ratio_checked_above = 100 * 1024;       // entries smaller than this may compress better
};

struct ZipEntryInfo {
  std::string name;
  uint64_t size = 0;             // declared inflated size
  uint64_t compressed_size = 0;  // declared stored size
};

// Whether a package with these entries stays within `limits`; the error names the rule broken.
Status CheckZipLimits(const std::vector<ZipEntryInfo>& entries, const ZipLimits& limits = {});

// Not for use by two threads at once: reads share the archive's state.
class ZipArchive {
 public:
  // Takes the package's bytes; fails when they are not a readable zip
  // package or break `limits`.
  static Result<ZipArchive> Open(std::string bytes, const ZipLimits& limits = {});

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  const std::vector<ZipEntryInfo>& Entries() const;

  // Entry names are compared without regard to ASCII letter case, the way
  // package part names are; a leading "/" is ignored.
  bool Has(std::string_view name) const;

  // Inflates an entry and hands it to `sink` in pieces; stops at the first
  // error, the sink's own included.
  Status Read(std::string_view name, const std::function<Status(std::string_view)>& sink) const;

  // The whole entry at once.
  Result<std::string> ReadAll(std::string_view name) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace crm::formats
