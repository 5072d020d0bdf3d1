/*
 * Opens zip packages held in memory or in part of a file through libzip, and hands out their
 * entries by name. The three Open functions each make a libzip source and pass it to OpenSource,
 * which checks the end records before libzip parses the directory, then lists the entries, checks
 * their declared sizes and indexes their names. Read inflates an entry piece by piece into a sink,
 * comparing what comes out with the declared size and adding it to a count shared by all reads of
 * the archive; ReadAll gathers those pieces into a string.
 */
#include "formats/zip_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace crm::formats {

namespace {

// Lookups ignore ASCII case, one leading slash and the kind of slash: "/XL\Workbook.xml" becomes
// "xl/workbook.xml". Other bytes stay as they are. The index and every lookup must fold names the
// same way.
std::string FoldName(std::string_view name) {
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '\\') c = '/';
  }
  return out;
}

// size / compressed > ratio, exactly and without overflow.
bool RatioAbove(uint64_t size, uint64_t compressed, uint64_t ratio) {
  // Content from zero compressed bytes counts as above any ratio; an empty entry does not, and
  // this also avoids dividing by zero.
  if (compressed == 0) return size > 0;
  const uint64_t q = size / compressed;
  // The remainder decides at the boundary: with ratio 100 and 10 compressed bytes, 1000 passes and
  // 1001 is above.
  return q > ratio || (q == ratio && size % compressed != 0);
}

constexpr size_t kChunk = 64 * 1024;

// ------------------------------------------------------------ directory check
// libzip reads the whole central directory, for every end record it finds in
// the package's last 64 KiB, before the entries can be counted: the end
// records are checked first, so that a package claiming millions of entries
// or a huge directory costs nothing.
constexpr size_t kEndRecord = 22;      // end of central directory record
constexpr size_t kZip64Locator = 20;   // the locator before it, in zip64 packages
constexpr size_t kZip64EndRecord = 56;
// An end record can be followed by a comment of up to 65535 bytes, so the tail is 65535 + 22 + 20
// = 65577 bytes.
constexpr size_t kTailSize = 65535 + kEndRecord + kZip64Locator;  // where libzip looks
constexpr size_t kMaxEndRecords = 4;   // one in any real package

// Reads n little-endian bytes, at most 8, from the highest down: 34 12 (hex) gives 0x12, then
// 0x1234. Going byte by byte, it needs no alignment.
uint64_t Le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// Borrows the source without freeing it. It opens on the first read and closes on destruction, so
// libzip gets the source back closed.
class SourceReader {
 public:
  explicit SourceReader(zip_source_t* src) : src_(src) {}
  ~SourceReader() {
    if (open_) zip_source_close(src_);
  }
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  Result<uint64_t> Size() {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src_, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return Error{"cannot read zip package"};
    return static_cast<uint64_t>(st.size);
  }

  // Returns fewer than n bytes when the source ends early; the caller must check the length.
  Result<std::string> ReadAt(uint64_t offset, size_t n) {
    if (Status s = Ensure(); !s) return s.error();
    // The offset may come straight from the package as any 64-bit number, so it is checked before
    // the cast to a signed type.
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        zip_source_seek(src_, static_cast<zip_int64_t>(offset), SEEK_SET) != 0) {
      return Error{"cannot read zip package"};
    }
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      const zip_int64_t got = zip_source_read(src_, out.data() + done, n - done);
      if (got < 0) return Error{"cannot read zip package"};
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    out.resize(done);
    return out;
  }

 private:
  Status Ensure() {
    if (!open_) {
      if (zip_source_open(src_) != 0) return Error{"cannot read zip package"};
      open_ = true;
    }
    return {};
  }

  zip_source_t* src_;
  bool open_ = false;
};

Status CheckDirectory(uint64_t entries, uint64_t directorySize, const ZipLimits& limits) {
  if (entries > limits.maxEntries) {
    return Error{"zip package has " + std::to_string(entries) + " entries, more than " +
                 std::to_string(limits.maxEntries)};
  }
  if (directorySize > limits.maxDirectorySize) {
    return Error{"zip directory of " + std::to_string(directorySize) + " bytes, more than " +
                 std::to_string(limits.maxDirectorySize)};
  }
  return {};
}

// Checks every end record signature in the tail, not just the last one, because libzip may
// consider each of them. Finding none is no error here: libzip then refuses the package itself.
Status CheckEndRecords(zip_source_t* src, const ZipLimits& limits) {
  SourceReader reader(src);
  auto size = reader.Size();
  if (!size) return size.error();
  if (*size < kEndRecord) return Error{"not a zip package: too short"};
  // A package of 100,000 bytes is read from offset 34,423; one shorter than the tail is read
  // whole.
  const uint64_t tailStart = *size > kTailSize ? *size - kTailSize : 0;
  auto tail = reader.ReadAt(tailStart, static_cast<size_t>(*size - tailStart));
  if (!tail) return tail.error();
  const auto* t = reinterpret_cast<const unsigned char*>(tail->data());
  size_t records = 0;
  for (size_t at = 0; at + kEndRecord <= tail->size(); ++at) {
    if (std::memcmp(t + at, "PK\5\6", 4) != 0) continue;
    if (++records > kMaxEndRecords) return Error{"zip package with many end records"};
    // The larger of the two counts is used, so a small one cannot hide a large one.
    const uint64_t count = std::max(Le(t + at + 8, 2), Le(t + at + 10, 2));  // on this disk, in all
    const uint64_t dirSize = Le(t + at + 12, 4);
    // The test on `at` keeps the look back for the locator inside the buffer.
    const bool zip64 = at >= kZip64Locator && std::memcmp(t + at - kZip64Locator, "PK\6\7", 4) == 0;
    // In a zip64 package all-ones fields say "see the zip64 record".
    if (Status s = CheckDirectory(zip64 && count == 0xFFFF ? 0 : count,
                                  zip64 && dirSize == 0xFFFFFFFF ? 0 : dirSize, limits);
        !s) {
      return s;
    }
    if (!zip64) continue;
    // The locator holds the zip64 end record's offset at byte 8. That record may lie outside the
    // tail, so it takes a read of its own.
    const uint64_t recordAt = Le(t + at - kZip64Locator + 8, 8);
    auto record = reader.ReadAt(recordAt, kZip64EndRecord);
    if (!record) return record.error();
    const auto* r = reinterpret_cast<const unsigned char*>(record->data());
    if (record->size() < kZip64EndRecord || std::memcmp(r, "PK\6\6", 4) != 0) {
      return Error{"damaged zip package: no zip64 end record where its locator points"};
    }
    // The zip64 record carries the real counts and directory size, which replace any all-ones
    // fields passed as 0 above.
    if (Status s = CheckDirectory(std::max(Le(r + 24, 8), Le(r + 32, 8)), Le(r + 40, 8), limits); !s) return s;
  }
  return {};
}

}  // namespace

// Works on declared sizes only, before anything is inflated; Read later holds each entry to its
// declaration.
Status CheckZipLimits(const std::vector<ZipEntryInfo>& entries, const ZipLimits& limits) {
  if (entries.size() > limits.maxEntries) {
    return Error{"zip package has " + std::to_string(entries.size()) + " entries, more than " +
                 std::to_string(limits.maxEntries)};
  }
  uint64_t total = 0;
  for (const ZipEntryInfo& e : entries) {
    // Written as a subtraction so that the sum cannot overflow; the first test keeps the
    // subtraction from wrapping. With a limit of 100 and a total of 70, an entry of 40 is refused,
    // since 70 > 60.
    if (e.size > limits.maxTotalSize || total > limits.maxTotalSize - e.size) {
      return Error{"zip package would inflate beyond " + std::to_string(limits.maxTotalSize) + " bytes"};
    }
    total += e.size;
    // Small entries are exempt from the ratio check, since they can inflate to little however well
    // they compress.
    if (e.size > limits.ratioCheckedAbove && RatioAbove(e.size, e.compressedSize, limits.maxRatio)) {
      return Error{"zip entry " + e.name + " is compressed more than " + std::to_string(limits.maxRatio) + ":1"};
    }
  }
  return {};
}

struct ZipArchive::Impl {
  std::string bytes;  // the package when the archive owns it; read in place
  zip_t* archive = nullptr;
  std::vector<ZipEntryInfo> entries;
  std::unordered_map<std::string, zip_uint64_t> index;  // folded name -> entry
  // The inflate budget is the package's, not each read's: reading one entry
  // again (or naming it for several purposes) spends it again.
  uint64_t maxTotalSize = 0;
  uint64_t inflated = 0;  // by every read so far

  // Runs before the members are destroyed, so libzip lets go of the archive while `bytes` still
  // exists. Discarding closes it without writing anything.
  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

namespace {

// Builds the text before releasing the error, which owns the string; the caller must not release
// it again.
Error SourceError(zip_error_t& err, const std::string& what) {
  std::string text = what + ": " + zip_error_strerror(&err);
  zip_error_fini(&err);
  return Error{std::move(text)};
}

}  // namespace

Result<ZipArchive> ZipArchive::Open(std::string bytes, const ZipLimits& limits) {
  auto impl = std::make_unique<Impl>();
  // The bytes move into Impl before libzip is given their address. Impl stays in place on the heap
  // when the ZipArchive is moved, so the address remains valid even for a short string stored
  // inside the object.
  impl->bytes = std::move(bytes);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &err);
  if (src == nullptr) return SourceError(err, "cannot read zip package");
  zip_error_fini(&err);
  return OpenSource(std::move(impl), src, limits);
}

// Nothing is copied: the caller's bytes must stay alive and unchanged as long as the archive.
Result<ZipArchive> ZipArchive::OpenView(std::string_view bytes, const ZipLimits& limits) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return SourceError(err, "cannot read zip package");
  zip_error_fini(&err);
  return OpenSource(std::make_unique<Impl>(), src, limits);
}

Result<ZipArchive> ZipArchive::OpenFile(const std::string& path, uint64_t offset, uint64_t length,
                                        const ZipLimits& limits) {
  if (length > static_cast<uint64_t>(INT64_MAX)) return Error{"zip package too large"};
  zip_error_t err;
  zip_error_init(&err);
  // An empty part of a file would mean "to the end" to libzip: no package.
  if (length == 0) return Error{"not a zip package: empty"};
  zip_source_t* src = zip_source_file_create(path.c_str(), offset, static_cast<zip_int64_t>(length), &err);
  if (src == nullptr) return SourceError(err, "cannot open " + path);
  zip_error_fini(&err);
  return OpenSource(std::make_unique<Impl>(), src, limits);
}

// Takes over `src`: it is freed here on failure until libzip has opened it, and from then on
// belongs to the archive, which Impl's destructor discards on any later return.
Result<ZipArchive> ZipArchive::OpenSource(std::unique_ptr<Impl> impl, zip_source* src, const ZipLimits& limits) {
  if (Status s = CheckEndRecords(src, limits); !s) {
    zip_source_free(src);
    return s.error();
  }
  zip_error_t err;
  zip_error_init(&err);
  impl->archive = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (impl->archive == nullptr) {
    zip_source_free(src);
    return SourceError(err, "not a zip package");
  }
  zip_error_fini(&err);

  const zip_int64_t count = zip_get_num_entries(impl->archive, 0);
  if (count < 0) return Error{"cannot list zip package"};
  // Checked again on the number of entries libzip actually listed, before memory is reserved for
  // them.
  if (static_cast<uint64_t>(count) > limits.maxEntries) {
    return Error{"zip package has " + std::to_string(count) + " entries, more than " +
                 std::to_string(limits.maxEntries)};
  }
  impl->entries.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl->archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) {
      return Error{"damaged zip package: " + std::string(zip_strerror(impl->archive))};
    }
    impl->entries.push_back(ZipEntryInfo{st.name, st.size, st.comp_size});
    // When two names fold alike, emplace keeps the first: both appear in Entries(), but lookups
    // reach only the earlier one. The stored number is also the position in `entries`.
    impl->index.emplace(FoldName(st.name), static_cast<zip_uint64_t>(i));
  }
  if (Status s = CheckZipLimits(impl->entries, limits); !s) return s.error();
  impl->maxTotalSize = limits.maxTotalSize;
  return ZipArchive(std::move(impl));
}

const std::vector<ZipEntryInfo>& ZipArchive::Entries() const { return impl_->entries; }

bool ZipArchive::Has(std::string_view name) const { return impl_->index.count(FoldName(name)) != 0; }

// Tells whether two spellings lead to one entry; names that are not in the package are never the
// same, even when equal.
bool ZipArchive::SameEntry(std::string_view a, std::string_view b) const {
  auto first = impl_->index.find(FoldName(a));
  auto second = impl_->index.find(FoldName(b));
  return first != impl_->index.end() && second != impl_->index.end() && first->second == second->second;
}

// Zero stands for a missing entry as well as an empty one; Has tells them apart.
uint64_t ZipArchive::SizeOf(std::string_view name) const {
  auto it = impl_->index.find(FoldName(name));
  return it == impl_->index.end() ? 0 : impl_->entries[it->second].size;
}

// The sink gets pieces of at most 64 KiB, valid only during the call, and can stop the read by
// returning an error. It may have received data before a later failure, so its result counts only
// once Read succeeds. Though const, this changes state shared through impl_, so reads of one
// archive must not run at the same time.
Status ZipArchive::Read(std::string_view name, const std::function<Status(std::string_view)>& sink) const {
  auto it = impl_->index.find(FoldName(name));
  if (it == impl_->index.end()) return Error{"zip package has no entry " + std::string(name)};
  const zip_uint64_t idx = it->second;
  const uint64_t declared = impl_->entries[idx].size;
  // Refused before anything is inflated: the entry cannot inflate past its
  // declared size (and one byte), so what it would take is known now.
  if (declared > impl_->maxTotalSize - impl_->inflated) {
    return Error{"zip package would inflate beyond " + std::to_string(impl_->maxTotalSize) + " bytes (entry " +
                 std::string(name) + " read again)"};
  }
  zip_file_t* file = zip_fopen_index(impl_->archive, idx, 0);
  if (file == nullptr) {
    return Error{"cannot open zip entry " + std::string(name) + ": " + zip_strerror(impl_->archive)};
  }
  std::string buf(kChunk, '\0');
  uint64_t total = 0;
  Status status;
  for (;;) {
    // Ask for no more than one byte past the declared size: enough to tell a
    // lie, too little to inflate what it hides.
    const uint64_t want = std::min<uint64_t>(buf.size(), declared - total + 1);
    // For a declared 100,000 bytes the requests are 65,536, then 34,465, of which 34,464 arrive,
    // then 1, which returns 0 and ends the loop.
    const zip_int64_t n = zip_fread(file, buf.data(), want);
    if (n < 0) {
      status = Error{"cannot inflate zip entry " + std::string(name) + ": " + zip_file_strerror(file)};
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    impl_->inflated += static_cast<uint64_t>(n);
    if (total > declared) {
      status = Error{"zip entry " + std::string(name) + " inflates beyond its declared size"};
      break;
    }
    status = sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!status) break;
  }
  // Every way out of the loop comes through here, so the entry is always closed; a close error
  // does not replace an earlier one.
  if (zip_fclose(file) != 0 && status) status = Error{"cannot close zip entry " + std::string(name)};
  if (status && total != declared) {
    status = Error{"zip entry " + std::string(name) + " is shorter than declared"};
  }
  return status;
}

// Holds the whole entry in memory, and on failure returns the error without the part already read.
Result<std::string> ZipArchive::ReadAll(std::string_view name) const {
  std::string out;
  Status s = Read(name, [&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  if (!s) return s.error();
  return out;
}

}  // namespace crm::formats
