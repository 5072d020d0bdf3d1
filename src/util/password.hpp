#pragma once
// Password hashing for the team's accounts: Argon2id, stored as its encoded
// string ("$argon2id$v=19$m=...,t=...,p=...$salt$hash"), which carries its
// own cost and salt, so a later change of the cost below still verifies the
// hashes written before it.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace crm::password {

// The cost of one hash, said once. 64 MiB and two passes (RFC 9106's
// memory-heavy choice, above OWASP's 19 MiB floor) put one login at 0.2 to
// 0.25 s of one core on the busy 2-core machine it was measured on
// (bench/login prints the figure): a guesser holding a stolen users file pays that much
// memory and time per try, while a person logging in does not notice it. One
// lane: the server runs hashes a few at a time on its worker threads
// (handlers::PasswordGate), so the memory in use stays a few times 64 MiB
// however many logins arrive together.
struct Cost {
  uint32_t passes;     // t_cost
  uint32_t memoryKiB;  // m_cost
  uint32_t lanes;      // parallelism
};
inline constexpr Cost kCost{2, 64 * 1024, 1};
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kHashBytes = 32;

// The encoded Argon2id hash of `password` under kCost with a fresh salt from
// the operating system's random source.
Result<std::string> Hash(std::string_view password, const Cost& cost = kCost);

// Whether `password` matches the encoded hash; false also for anything that
// is no Argon2id encoding.
bool Verify(std::string_view password, const std::string& encoded);

}  // namespace crm::password
