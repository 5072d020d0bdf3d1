#include "storage/pg/pool.hpp"

#include <chrono>

#include "metrics/metrics.hpp"
#include "util/process_log.hpp"

namespace crm::storage::pg {

Pool::Pool(std::string url, size_t size) {
  for (size_t i = 0; i < std::max<size_t>(1, size); ++i) idle_.push_back(std::make_unique<Connection>(url));
  metrics::PoolSize(idle_.size());
}

Pool::Lease::Lease(Pool& p) : pool(p) {
  std::unique_lock lock(pool.mutex_);
  if (pool.idle_.empty()) {
    // Every connection is busy: the wait is what the pool's size costs.
    const auto start = std::chrono::steady_clock::now();
    pool.freed_.wait(lock, [this] { return !pool.idle_.empty(); });
    metrics::PoolWaited(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  conn = std::move(pool.idle_.back());
  pool.idle_.pop_back();
  metrics::PoolLeased(+1);
}

Pool::Lease::~Lease() {
  {
    std::lock_guard lock(pool.mutex_);
    pool.idle_.push_back(std::move(conn));
  }
  metrics::PoolLeased(-1);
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
