#pragma once
// The threads that run request handlers. Handlers may block (fsync, a long
// import), so the pool grows when queued work makes no progress: a task waits
// at most a few milliseconds behind blocked ones. Threads idle for a while
// beyond the minimum leave again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace crm::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t minThreads = 4,
                      std::chrono::milliseconds stallCheck = std::chrono::milliseconds(5),
                      std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);
  // Runs what is queued, waits for every thread to end. Posts after it are dropped.
  void Shutdown();

 private:
  void WorkerLoop();
  void MonitorLoop();
  void SpawnLocked(size_t n);

  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable monitorCv_;
  std::condition_variable doneCv_;
  std::deque<std::function<void()>> queue_;
  size_t minThreads_;
  std::chrono::milliseconds stallCheck_;
  std::chrono::milliseconds idleExit_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  uint64_t started_ = 0;
  bool monitorSleeping_ = false;
  bool stop_ = false;
  std::thread monitor_;
};

}  // namespace crm::http
