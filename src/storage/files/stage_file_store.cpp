// The stage list in its own small file beside the data files, written only
// when an administrator saves a list: a data folder that never had one has
// no such file, and the stages are then the defaults.
#include <mutex>

#include "storage/file_io.hpp"
#include "storage/files/file_stores.hpp"

namespace crm::storage {
namespace {

class StageFile final : public StageStorage {
 public:
  explicit StageFile(std::string path) : path_(std::move(path)) {}

  Result<std::optional<std::vector<models::Stage>>> LoadStages() override {
    std::lock_guard lock(mutex_);
    if (ExamineFile(path_) == Presence::Missing) return std::optional<std::vector<models::Stage>>();
    std::string text;
    Status read = ReadFileInChunks(path_, [&](std::string_view chunk) -> Status {
      text.append(chunk);
      return {};
    });
    if (!read) return read.error();
    auto stages = StagesFromJson(text, path_);
    if (!stages) return stages.error();
    return std::optional(std::move(*stages));
  }

  Status SaveStages(const std::vector<models::Stage>& stages) override {
    std::lock_guard lock(mutex_);
    const std::string text = StagesJson(stages);
    const std::string_view piece = text;
    auto written = WriteFileAtomically(path_, std::span(&piece, 1));
    if (!written) return written.error();
    return {};
  }

 private:
  const std::string path_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<StageStorage> NewStageStorage(const std::string& filePath) {
  return std::make_shared<StageFile>(filePath);
}

}  // namespace crm::storage
