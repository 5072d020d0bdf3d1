#include "storage/pg/pool.hpp"

#include "util/process_log.hpp"

namespace crm::storage::pg {

Pool::Pool(std::string url, size_t size) {
  for (size_t i = 0; i < std::max<size_t>(1, size); ++i) idle_.push_back(std::make_unique<Connection>(url));
}

Pool::Lease::Lease(Pool& p) : pool(p) {
  std::unique_lock lock(pool.mutex_);
  pool.freed_.wait(lock, [this] { return !pool.idle_.empty(); });
  conn = std::move(pool.idle_.back());
  pool.idle_.pop_back();
}

Pool::Lease::~Lease() {
  {
    std::lock_guard lock(pool.mutex_);
    pool.idle_.push_back(std::move(conn));
  }
  pool.freed_.notify_one();
}

void Pool::NoteDown(const std::string& why) {
  std::lock_guard lock(mutex_);
  if (down_) return;
  down_ = true;
  LogLine("database unreachable: " + why);
}

void Pool::NoteUp() {
  std::lock_guard lock(mutex_);
  if (!down_) return;
  down_ = false;
  LogLine("database reachable again");
}

}  // namespace crm::storage::pg
