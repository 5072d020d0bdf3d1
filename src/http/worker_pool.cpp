#include "http/worker_pool.hpp"

#include <algorithm>
#include <system_error>

namespace crm::http {

WorkerPool::WorkerPool(size_t minThreads, std::chrono::milliseconds stallCheck,
                       std::chrono::milliseconds idleExit)
    : minThreads_(std::max<size_t>(1, minThreads)), stallCheck_(stallCheck), idleExit_(idleExit) {
  monitor_ = std::thread([this] { MonitorLoop(); });
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stop_) return;
  // An idle thread that no earlier post has claimed yet takes the task;
  // otherwise start one while below the minimum, and leave the rest to the
  // monitor, which adds threads only when the queue stops moving.
  const bool idleFree = idle_ > queue_.size();
  queue_.push_back(std::move(task));
  if (idleFree) {
    workCv_.notify_one();
  } else if (threads_ < minThreads_) {
    SpawnLocked(1);
  }
  if (monitorSleeping_) monitorCv_.notify_one();
}

void WorkerPool::SpawnLocked(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    try {
      std::thread([this] { WorkerLoop(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      return;  // out of threads for now; the monitor tries again later
    }
  }
}

void WorkerPool::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stop_) {
      ++idle_;
      bool woken = workCv_.wait_for(lock, idleExit_, [this] { return !queue_.empty() || stop_; });
      --idle_;
      if (!woken && threads_ > minThreads_) {
        --threads_;
        doneCv_.notify_all();
        return;
      }
    }
    if (queue_.empty()) {  // stopping and nothing left
      --threads_;
      doneCv_.notify_all();
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++started_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void WorkerPool::MonitorLoop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      monitorSleeping_ = true;
      monitorCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      monitorSleeping_ = false;
      continue;
    }
    const uint64_t seen = started_;
    monitorCv_.wait_for(lock, stallCheck_, [this] { return stop_; });
    if (stop_) break;
    // No task left the queue during a whole check interval: every thread is
    // busy (probably blocked). Add threads for what is waiting.
    if (!queue_.empty() && started_ == seen && idle_ == 0) {
      SpawnLocked(std::min<size_t>(queue_.size(), 16));
    }
  }
}

void WorkerPool::Shutdown() {
  std::unique_lock lock(mu_);
  if (stop_ && !monitor_.joinable()) return;
  stop_ = true;
  workCv_.notify_all();
  monitorCv_.notify_all();
  // Queued tasks still run: a worker only leaves once the queue is empty.
  if (!queue_.empty() && threads_ == 0) SpawnLocked(1);
  doneCv_.wait(lock, [this] { return threads_ == 0; });
  lock.unlock();
  if (monitor_.joinable()) monitor_.join();
}

}  // namespace crm::http

