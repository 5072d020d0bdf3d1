#pragma once
// A fixed number of database connections shared by the request threads. A
// connection is (re)made when it is handed out, so the store reconnects by
// itself once the database is back. Losing the database is logged once per
// outage, and its return once, however many requests meet it meanwhile.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/pg/connection.hpp"
#include "util/result.hpp"

namespace crm::storage::pg {

class Pool {
 public:
  Pool(std::string url, size_t size);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `work(Connection&)` on a connected connection of its own and
  // returns its result; when no connection can be made, the connection
  // error. `work` returns a Result or Status.
  template <class Work>
  auto With(Work work) -> decltype(work(std::declval<Connection&>())) {
    Lease lease(*this);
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

  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  bool down_ = false;
};

}  // namespace crm::storage::pg
