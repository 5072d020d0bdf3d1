/*
 * Turns a password into a self-describing Argon2id string and checks passwords against such
 * strings. Hash draws a fresh salt and lets the library write the encoded text. Verify needs that
 * text alone, since cost and salt are read back from it.
 */
#include "util/password.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

namespace crm::password {
namespace {

// Fills `out` from the kernel's random source, retrying short reads.
bool FillRandom(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::string> Hash(std::string_view password, const Cost& cost) {
  std::array<unsigned char, kSaltBytes> salt{};
  if (!FillRandom(salt)) return Error{std::string("no random salt: ") + std::strerror(errno)};
  std::string encoded(argon2_encodedlen(cost.passes, cost.memoryKiB, cost.lanes, kSaltBytes, kHashBytes, Argon2_id),
                      '\0');
  const int rc = argon2id_hash_encoded(cost.passes, cost.memoryKiB, cost.lanes, password.data(), password.size(),
                                       salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return Error{std::string("password hash failed: ") + argon2_error_message(rc)};
  // The buffer was sized with room for the C string's closing zero; cutting at the first zero byte
  // keeps padding out of the stored text.
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

bool Verify(std::string_view password, const std::string& encoded) {
  // Refuses the argon2i and argon2d variants, whose prefixes differ, before the library parses
  // anything.
  if (encoded.rfind("$argon2id$", 0) != 0) return false;
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace crm::password
