/*
 * Lends connections to request threads and tracks whether the database is reachable. A lease takes
 * a connection from the idle list, waiting if there is none, and its destructor returns it and
 * wakes one waiter. Health checks use a separate connection, but they and the requests set the
 * same down flag, so an outage is logged once whoever meets it first. mutex_ guards both the list
 * and the flag.
 */
#include "storage/pg/pool.hpp"

#include <chrono>

#include "metrics/metrics.hpp"
#include "util/error_codes.hpp"
#include "util/process_log.hpp"

namespace crm::storage::pg {

// A health check that takes longer than this is as good as no answer.
constexpr std::chrono::milliseconds kPingTimeout{5000};

Pool::Pool(std::string url, size_t size, PoolLimits limits) : wait_(limits.wait), ping_(url, kPingTimeout) {
  // A size of 0 still makes one connection; with none, a lease would wait for a return that cannot
  // happen.
  for (size_t i = 0; i < std::max<size_t>(1, size); ++i) {
    idle_.push_back(std::make_unique<Connection>(url, limits.statementTimeout));
  }
  metrics::PoolSize(idle_.size());
}

Pool::Lease::Lease(Pool& p) : pool(p) {
  std::unique_lock lock(pool.mutex_);
  if (pool.idle_.empty()) {
    // Every connection is busy: the wait is what the pool's size costs.
    const auto start = std::chrono::steady_clock::now();
    const auto available = [this] { return !pool.idle_.empty(); };
    bool got = true;
    // Zero means no limit, but wait_for would take it as an immediate timeout.
    if (pool.wait_.count() > 0) {
      got = pool.freed_.wait_for(lock, pool.wait_, available);
    } else {
      pool.freed_.wait(lock, available);
    }
    metrics::PoolWaited(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!got) return;  // no connection: With answers Busy
  }
  conn = std::move(pool.idle_.back());
  pool.idle_.pop_back();
  metrics::PoolLeased(+1);
}

Pool::Lease::~Lease() {
  // A lease that timed out holds nothing; returning its null would hand later requests an empty
  // connection.
  if (!conn) return;
  {
    std::lock_guard lock(pool.mutex_);
    pool.idle_.push_back(std::move(conn));
  }
  metrics::PoolLeased(-1);
  pool.freed_.notify_one();
}

Status Pool::Ping() {
  // Held through the database round trip, so pings take turns while leases, which use mutex_, go
  // on.
  std::lock_guard lock(pingMutex_);
  Status s = ping_.Connect();
  if (s) {
    auto r = ping_.Execute("ping", "SELECT 1");
    if (!r) s = r.error();
  }
  if (!s) {
    NoteDown(s.error().message);
  } else {
    NoteUp();
  }
  return s;
}

Error Pool::Busy() const {
  return Error{"every database connection stayed busy for " + std::to_string(wait_.count()) + " ms",
               ErrorKind::Unavailable, codes::kDatabaseBusy};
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
