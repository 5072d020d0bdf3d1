#include "http/request_id.hpp"

#include <sys/random.h>

#include <cstdint>
#include <random>

namespace crm::http {
namespace {

// One generator per thread, seeded from the system's source: a fresh
// identifier costs no system call and no lock. Identifiers only need to be
// unique, not secret.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 generator = [] {
    uint64_t seed[2] = {0, 0};
    if (::getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed[0] = static_cast<uint64_t>(std::random_device{}()) << 32 | std::random_device{}();
    }
    std::seed_seq seq{seed[0], seed[0] >> 32, seed[1], seed[1] >> 32};
    return std::mt19937_64(seq);
  }();
  return generator;
}

}  // namespace

bool SaneRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdBytes) return false;
  for (char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string NewRequestId() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  auto& gen = Generator();
  for (size_t half = 0; half < 2; ++half) {
    uint64_t bits = gen();
    for (size_t i = 0; i < 16; ++i, bits >>= 4) id[half * 16 + i] = kHex[bits & 0xf];
  }
  return id;
}

std::string RequestIdFor(std::optional<std::string_view> incoming) {
  if (incoming && SaneRequestId(*incoming)) return std::string(*incoming);
  return NewRequestId();
}

}  // namespace crm::http
