#pragma once
// A fixed number of database connections shared by the request threads. A
// connection is (re)made when it is handed out, so the store reconnects by
// itself once the database is back. Losing the database is logged once per
// outage, and its return once, however many requests meet it meanwhile.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/pg/connection.hpp"
#include "util/result.hpp"

namespace crm::storage::pg {

// How long the database may take: a statement's limit on every pooled
// connection, and the longest a request waits for a free connection. Zero:
// no limit.
struct PoolLimits {
  std::chrono::milliseconds statementTimeout{30000};
  std::chrono::milliseconds wait{10000};
};

class Pool {
 public:
  Pool(std::string url, size_t size, PoolLimits limits = {});
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `work(Connection&)` on a connected connection of its own and
  // returns its result; when no connection can be made, the connection
  // error. `work` returns a Result or Status.
  // Whether the database answers, asked on a connection kept for this
  // alone: a health check is answered while every pooled connection is busy.
  Status Ping();

  template <class Work>
  auto With(Work work) -> decltype(work(std::declval<Connection&>())) {
    Lease lease(*this);
    // Every connection stayed busy for the whole wait: refused at once, so
    // that a slow database sheds load instead of queueing requests behind it.
    if (!lease.conn) return Busy();
    if (Status s = lease.conn->Connect(); !s) {
      NoteDown(s.error().message);
      return s.error();
    }
    auto result = work(*lease.conn);
    if (lease.conn->Broken()) {
      NoteDown(result ? std::string("the connection was lost") : result.error().message);
    } else {
      NoteUp();
    }
    return result;
  }

 private:
  struct Lease {
    explicit Lease(Pool& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Pool& pool;
    std::unique_ptr<Connection> conn;
  };

  void NoteDown(const std::string& why);
  void NoteUp();
  Error Busy() const;

  std::chrono::milliseconds wait_;
  std::mutex pingMutex_;
  Connection ping_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  bool down_ = false;
};

}  // namespace crm::storage::pg
