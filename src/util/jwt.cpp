/*
 * Builds and takes apart three-part signed tokens and computes the MAC that ties the parts
 * together. Signing encodes the header and claims, runs the MAC over that text and appends the
 * encoded result. Checking takes two calls: Decode splits and decodes without judging the
 * signature, then SignatureValid recomputes the MAC over the received text and compares. Both
 * directions meet in Hmac, whose keyed context belongs to the calling thread and therefore needs
 * no lock.
 */
#include "util/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>

namespace crm::jwt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte in the URL-safe alphabet, or -1.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

const char* DigestName(Alg alg) {
  switch (alg) {
    case Alg::HS256: return "SHA256";
    case Alg::HS384: return "SHA384";
    case Alg::HS512: return "SHA512";
  }
  return nullptr;
}

// OpenSSL's one-shot HMAC() looks the algorithm up and derives the key's pad
// blocks on every call, most of a token check's cost. Each thread keeps one
// context keyed once and copies it per message instead; the key is the
// server's own, so a change of key (tests sign with several) makes a new one.
class KeyedMac {
 public:
  KeyedMac() = default;
  // A copy would hold the same context pointer, and both destructors would free it.
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;
  ~KeyedMac() { EVP_MAC_CTX_free(ctx_); }

  // A fresh context for one message under `key`, or nullptr.
  EVP_MAC_CTX* Start(Alg alg, std::string_view key) {
    if (ctx_ == nullptr || alg != alg_ || key != key_) {
      EVP_MAC_CTX_free(ctx_);
      // Cleared before any step that can fail, so a failed start leaves no dangling pointer and
      // the next call tries again.
      ctx_ = nullptr;
      // Fetched once and shared by all threads; the language makes the initialisation of a local
      // static thread-safe.
      static EVP_MAC* const kHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (kHmac == nullptr) return nullptr;
      EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(kHmac);
      if (ctx == nullptr) return nullptr;
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(DigestName(alg)), 0),
          OSSL_PARAM_construct_end()};
      if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
      }
      // Recorded only after the init succeeded, so alg_ and key_ describe the context that ctx_
      // holds.
      ctx_ = ctx;
      alg_ = alg;
      key_.assign(key);
    }
    // The caller must free this copy. Feeding data to ctx_ itself would carry one message's state
    // into the next.
    return EVP_MAC_CTX_dup(ctx_);
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  Alg alg_ = Alg::HS256;
  std::string key_;
};

}  // namespace

std::optional<Alg> AlgFromName(std::string_view name) {
  if (name == "HS256") return Alg::HS256;
  if (name == "HS384") return Alg::HS384;
  if (name == "HS512") return Alg::HS512;
  return std::nullopt;
}

std::string_view AlgName(Alg alg) {
  switch (alg) {
    case Alg::HS256: return "HS256";
    case Alg::HS384: return "HS384";
    case Alg::HS512: return "HS512";
  }
  return {};
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4 + 1);
  // OpenSSL takes an int length: encode in whole groups of three bytes.
  constexpr size_t kChunk = 3 << 20;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    const size_t n = std::min(kChunk, bytes.size() - at);
    const size_t size = out.size();
    // EVP_EncodeBlock also writes a closing NUL, which needs the extra byte and is cut off by the
    // second resize. Five bytes need (5 + 2) / 3 * 4 = 8 characters plus that one.
    out.resize(size + (n + 2) / 3 * 4 + 1);
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + size),
                                    reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.resize(size + static_cast<size_t>(len));
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // A single character left over carries only 6 bits: no whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  // acc holds the bits not yet written out and bits counts them, at most six between characters.
  // "QQ" gives 16 and 16, so acc is 1040 with 12 bits: the top eight are 65, "A", and the four
  // left are zero. "QR" would leave a 1 there and is refused.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits belong to no byte; a canonical encoding leaves them zero.
  if (acc != 0) return std::nullopt;
  return out;
}

Result<std::string> Hmac(Alg alg, std::string_view key, std::string_view data) {
  if (key.empty()) return Error{"jwt: empty signing key"};
  if (key.size() > static_cast<size_t>(INT_MAX)) return Error{"jwt: signing key too long"};
  thread_local KeyedMac keyed;
  EVP_MAC_CTX* ctx = keyed.Start(alg, key);
  if (ctx == nullptr) return Error{"jwt: HMAC failed"};
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t macLen = 0;
  const bool ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                  EVP_MAC_final(ctx, mac, &macLen, sizeof mac) == 1;
  // Freed before the result is examined, so the failure path releases the copy as well.
  EVP_MAC_CTX_free(ctx);
  if (!ok) return Error{"jwt: HMAC failed"};
  return std::string(reinterpret_cast<const char*>(mac), macLen);
}

bool MacEquals(std::string_view a, std::string_view b) {
  // The lengths are fixed by the method and public; only the bytes are secret.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // Hashing brings texts of any length to digests of one size, so the final comparison covers the
  // same number of bytes whatever was passed in.
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  const bool okA = EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) == 1;
  const bool okB = EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) == 1;
  if (!okA || !okB || la != lb) return false;
  return CRYPTO_memcmp(da, db, la) == 0;
}

Result<std::string> Sign(Alg alg, std::string_view headerJson, std::string_view claimsJson,
                         std::string_view key) {
  std::string token = Base64UrlEncode(headerJson);
  token.push_back('.');
  token += Base64UrlEncode(claimsJson);
  // At this point token is header, dot and claims, the same span that Decode returns as
  // signingInput.
  Result<std::string> mac = Hmac(alg, key, token);
  if (!mac) return mac.error();
  token.push_back('.');
  token += Base64UrlEncode(*mac);
  return token;
}

Result<DecodedToken> Decode(std::string_view token) {
  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return Error{"jwt: token has one part"};
  const size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return Error{"jwt: token has two parts"};
  if (token.find('.', dot2 + 1) != std::string_view::npos) {
    return Error{"jwt: token has more than three parts"};
  }
  auto header = Base64UrlDecode(token.substr(0, dot1));
  auto claims = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = Base64UrlDecode(token.substr(dot2 + 1));
  // An empty part decodes to an empty string and passes, so ".." is taken apart without error; its
  // empty signature then fails the length test in MacEquals.
  if (!header || !claims || !signature) return Error{"jwt: a part is not base64url"};
  DecodedToken out;
  // Kept as received, not encoded again, because the MAC covers these exact characters.
  out.signingInput = token.substr(0, dot2);
  out.header = std::move(*header);
  out.claims = std::move(*claims);
  out.signature = std::move(*signature);
  return out;
}

bool SignatureValid(const DecodedToken& token, Alg alg, std::string_view key) {
  Result<std::string> expected = Hmac(alg, key, token.signingInput);
  // A MAC that cannot be computed, as under an empty key, counts as an invalid signature.
  if (!expected) return false;
  // A signature made with another method already differs in length, for example 64 bytes for HS512
  // against 32 for HS256.
  return MacEquals(*expected, token.signature);
}



}  // namespace crm::jwt
