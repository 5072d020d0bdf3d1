// Times the stores' newest-first order on the creation times of a data file:
// the exchange order the customer store computes for each new state of its
// file, on the store's own key type.
//
//   order_time FILE      prints "records=N median_ms=M"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/files/exchange_sort.hpp"
#include "util/time.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: order_time FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();

  std::vector<crm::Timestamp> keys;
  const std::string member = "\"createdAt\": \"";
  for (size_t pos = text.find(member); pos != std::string::npos; pos = text.find(member, pos)) {
    pos += member.size();
    const size_t end = text.find('"', pos);
    auto t = crm::ParseRFC3339(std::string_view(text).substr(pos, end - pos));
    if (!t) {
      std::fprintf(stderr, "order_time: unreadable time at byte %zu\n", pos);
      return 1;
    }
    keys.push_back(*t);
  }

  std::vector<double> ms;
  std::vector<size_t> order;
  for (int round = 0; round < 9; ++round) {
    const auto start = std::chrono::steady_clock::now();
    order = crm::storage::ExchangeOrder(keys);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  for (size_t k = 1; k < order.size(); ++k) {
    if (keys[order[k - 1]] < keys[order[k]]) {
      std::fprintf(stderr, "order_time: the order is not newest first at position %zu\n", k);
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("records=%zu median_ms=%.3f\n", keys.size(), ms[ms.size() / 2]);
  return 0;
}
