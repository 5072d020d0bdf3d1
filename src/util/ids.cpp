/*
 * Draws random bytes from the kernel and shapes sixteen of them into a hexadecimal identifier.
 */
#include "util/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace crm {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each round continues after those already
  // received.
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Without a random source no identifier or key can be made safely.
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string GenerateRecordId() {
  std::string b = RandomBytes(16);
  // The low four bits stay random: 0xab becomes 0x4b.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

}  // namespace crm
