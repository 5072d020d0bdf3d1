#pragma once
// Tokens made the way an outside client (or an attacker) would: straight
// from OpenSSL's base64 and HMAC, never with the code under test, so that a
// fault in the server's own encoding cannot hide itself.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

namespace crm::testing {

// Standard base64 with "=" padding.
inline std::string StdBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// base64url, without padding unless `keepPadding`.
inline std::string Url(std::string_view bytes, bool keepPadding = false) {
  std::string s = StdBase64(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!keepPadding && !s.empty() && s.back() == '=') s.pop_back();
  return s;
}

inline std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// header.claims.signature, the JSON texts encoded as given and the signature
// an HMAC under `key` with `md`.
inline std::string SignedToken(std::string_view headerJson, std::string_view claimsJson, std::string_view key,
                               const EVP_MD* md = EVP_sha256()) {
  const std::string input = Url(headerJson) + "." + Url(claimsJson);
  return input + "." + Url(Mac(md, key, input));
}

// A JWT header naming `alg`.
inline std::string AlgHeader(std::string_view alg) {
  return R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})";
}

}  // namespace crm::testing
