// The CPU time the metrics add to one request, apart from the server: what a
// list request reports (its exchange started and finished, one timed store
// operation), on two threads at once as the workers would, measured with the
// thread CPU clock so that other work on the machine does not count.
//   bench/metrics_cost [REQUESTS_PER_THREAD]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"

namespace {

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace crm;
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  metrics::Enable();
  const int threads = 2;
  std::vector<double> cpu(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const double start = ThreadCpuSeconds();
      for (long i = 0; i < n; ++i) {
        metrics::ExchangeStarted();
        { metrics::StoreTimer timer(metrics::StoreOp::List, metrics::Backend::Files); }
        metrics::ExchangeFinished("/api/customers", "GET", 200, 0.001);
      }
      cpu[static_cast<size_t>(t)] = ThreadCpuSeconds() - start;
    });
  }
  for (auto& w : workers) w.join();
  double total = 0;
  for (double c : cpu) total += c;
  std::printf("metrics per request: %.2f us of CPU (%d threads x %ld requests)\n", total / (threads * n) * 1e6,
              threads, n);
  return 0;
}
