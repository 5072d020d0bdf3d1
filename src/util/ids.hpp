#pragma once
#include <string>

namespace crm {

// A record identifier: 16 random bytes from the OS source with the RFC 4122
// version-4 and variant bits set, as 32 lower-case hex digits without hyphens.
std::string GenerateRecordId();

// n bytes from the OS cryptographic source (blocks until it can deliver).
std::string RandomBytes(size_t n);

}  // namespace crm
