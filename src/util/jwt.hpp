#pragma once
// The byte-level half of JSON Web Tokens in compact form, HMAC methods only:
// base64url, the MAC, signing, taking a token apart and checking its
// signature. What the header and claims say (which method, which times) is
// read by the token check, which knows JSON; this file never looks inside them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace crm::jwt {

enum class Alg { HS256, HS384, HS512 };

// Only the exact names "HS256", "HS384" and "HS512"; everything else
// ("none", "hs256", the public-key methods) has no HMAC key and is refused.
std::optional<Alg> AlgFromName(std::string_view name);
std::string_view AlgName(Alg alg);

// The standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
// URL-safe alphabet, no "=" padding.
std::string Base64UrlEncode(std::string_view bytes);
// Refuses "=" and every byte outside the URL-safe alphabet, impossible
// lengths, and non-zero unused bits in the last character, so each byte
// string has exactly one accepted encoding.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// One-shot HMAC with SHA-256/384/512. An empty key is refused: a token
// signed under no key would be forgeable by anyone.
Result<std::string> Hmac(Alg alg, std::string_view key, std::string_view data);

// MAC comparison without an early exit on the first differing byte.
bool MacEquals(std::string_view a, std::string_view b);
// Comparison of secrets (user name, password): compares digests of both, so
// the time taken does not depend on where, or whether, the texts differ.
bool SecretEquals(std::string_view a, std::string_view b);

// base64url(header) "." base64url(claims) "." base64url(HMAC of the first two).
// The JSON texts are signed exactly as given.
Result<std::string> Sign(Alg alg, std::string_view headerJson, std::string_view claimsJson,
                         std::string_view key);

struct DecodedToken {
  std::string_view signingInput;  // the first two parts as they stand, with their "."
  std::string header;             // decoded bytes of each part
  std::string claims;
  std::string signature;
};

// Exactly three parts separated by ".", each valid base64url without padding.
// Nothing about the contents is checked. The views point into `token`.
Result<DecodedToken> Decode(std::string_view token);

// True when the third part is the HMAC of the first two under `key` with `alg`.
bool SignatureValid(const DecodedToken& token, Alg alg, std::string_view key);

}  // namespace crm::jwt
