#include "formats/zip_archive.hpp"

#include <zip.h>

#include <unordered_map>

namespace crm::formats {

namespace {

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
  if (compressed == 0) return size > 0;
  const uint64_t q = size / compressed;
  return q > ratio || (q == ratio && size % compressed != 0);
}

constexpr size_t kChunk = 64 * 1024;

}  // namespace

Status CheckZipLimits(const std::vector<ZipEntryInfo>& entries, const ZipLimits& limits) {
  if (entries.size() > limits.max_entries) {
    return Error{"zip package has " + std::to_string(entries.size()) + " entries, more than " +
                 std::to_string(limits.max_entries)};
  }
  uint64_t total = 0;
  for (const ZipEntryInfo& e : entries) {
    if (e.size > limits.max_total_size || total > limits.max_total_size - e.size) {
      return Error{"zip package would inflate beyond " + std::to_string(limits.max_total_size) + " bytes"};
    }
    total += e.size;
    if (e.size > limits.ratio_checked_above && RatioAbove(e.size, e.compressed_size, limits.max_ratio)) {
      return Error{"zip entry " + e.name + " is compressed more than " + std::to_string(limits.max_ratio) + ":1"};
    }
  }
  return {};
}

struct ZipArchive::Impl {
  std::string bytes;  // the package; the archive reads from it in place
  zip_t* archive = nullptr;
  std::vector<ZipEntryInfo> entries;
  std::unordered_map<std::string, zip_uint64_t> index;  // folded name -> entry

  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::Open(std::string bytes, const ZipLimits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &err);
  if (src == nullptr) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Error{"cannot read zip package: " + text};
  }
  impl->archive = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (impl->archive == nullptr) {
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Error{"not a zip package: " + text};
  }
  zip_error_fini(&err);

  const zip_int64_t count = zip_get_num_entries(impl->archive, 0);
  if (count < 0) return Error{"cannot list zip package"};
  if (static_cast<uint64_t>(count) > limits.max_entries) {
    return Error{"zip package has " + std::to_string(count) + " entries, more than " +
                 std::to_string(limits.max_entries)};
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
    impl->index.emplace(FoldName(st.name), static_cast<zip_uint64_t>(i));
  }
  if (Status s = CheckZipLimits(impl->entries, limits); !s) return s.error();
  return ZipArchive(std::move(impl));
}

const std::vector<ZipEntryInfo>& ZipArchive::Entries() const { return impl_->entries; }

bool ZipArchive::Has(std::string_view name) const { return impl_->index.count(FoldName(name)) != 0; }

Status ZipArchive::Read(std::string_view name, const std::function<Status(std::string_view)>& sink) const {
  auto it = impl_->index.find(FoldName(name));
  if (it == impl_->index.end()) return Error{"zip package has no entry " + std::string(name)};
  const zip_uint64_t idx = it->second;
  const uint64_t declared = impl_->entries[idx].size;
  zip_file_t* file = zip_fopen_index(impl_->archive, idx, 0);
  if (file == nullptr) {
    return Error{"cannot open zip entry " + std::string(name) + ": " + zip_strerror(impl_->archive)};
  }
  std::string buf(kChunk, '\0');
  uint64_t total = 0;
  Status status;
  for (;;) {
    zip_int64_t n = zip_fread(file, buf.data(), buf.size());
    if (n < 0) {
      status = Error{"cannot inflate zip entry " + std::string(name) + ": " + zip_file_strerror(file)};
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > declared) {
      status = Error{"zip entry " + std::string(name) + " inflates beyond its declared size"};
      break;
    }
    status = sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!status) break;
  }
  if (zip_fclose(file) != 0 && status) status = Error{"cannot close zip entry " + std::string(name)};
  if (status && total != declared) {
    status = Error{"zip entry " + std::string(name) + " is shorter than declared"};
  }
  return status;
}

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
