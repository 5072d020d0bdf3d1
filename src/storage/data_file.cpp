// The data files' writer (data_file.hpp).
#include "storage/data_file.hpp"

namespace crm::storage {

Result<FileIdentity> WriteDataFile(const std::string& path, size_t count,
                                   const std::function<std::string_view(size_t)>& record,
                                   const std::optional<KeptRecords>& kept) {
  // "[]", or "[\n", record 0, ",\n", record 1, ..., "\n]".
  const size_t pieces = count == 0 ? 1 : 2 * count + 1;
  auto piece = [&](size_t i) -> std::string_view {
    if (count == 0) return "[]";
    if (i == 0) return "[\n";
    if (i == 2 * count) return "\n]";
    return i % 2 == 1 ? record(i / 2) : std::string_view(",\n");
  };
  std::optional<KeptStart> start;
  if (kept && kept->records > 0 && kept->records < count && kept->file.size > 2) {
    // The old file is "[\n", the kept records joined by ",\n", then "\n]":
    // all but its last two bytes are the new content's first 2 * kept pieces.
    start = KeptStart{kept->file, static_cast<uint64_t>(kept->file.size) - 2, 2 * kept->records};
  }
  return WriteFileAtomically(path, pieces, piece, start);
}

}  // namespace crm::storage
