// Token verification. The input is a raw token, or the parts of one that
// this target signs (with the right key or another, under any method named
// in the header or not) and then may tamper with.
// Properties:
//  - a token the check accepts is, by an independent reading, three
//    canonical base64url parts, a header naming an HMAC method exactly, a
//    signature that is that HMAC of the first two parts under the key, and
//    claims (null or an object) whose numeric exp/nbf hold at `now`;
//  - a well-formed token signed with the key is accepted exactly when its
//    exp/nbf hold at `now`;
//  - base64url decoding accepts only the one canonical form of each string.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "middleware/auth_middleware.hpp"
#include "support/forged_token.hpp"
#include "util/jwt.hpp"

namespace {

using namespace crm;

constexpr std::string_view kKey = "fuzz-signing-key-4f1c9a7e2b";
constexpr std::string_view kOtherKey = "fuzz-signing-key-4f1c9a7e2c";
constexpr const char* kAlgs[] = {"HS256", "HS384", "HS512"};

const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

using crm::testing::Mac;

// Written here from RFC 4648 rather than taken from the code under test.
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kB64[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = kB64.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (Encode(out) != text) return std::nullopt;  // only the canonical form
  return out;
}

std::optional<boost::json::value> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  boost::json::value v = boost::json::parse(text, ec, {}, opt);
  if (ec) return std::nullopt;
  return v;
}

// now < claim, with a fraction in the claim cut off, without overflow.
bool Before(int64_t now, const boost::json::value& claim) {
  if (claim.is_int64()) return now < claim.get_int64();
  if (claim.is_uint64()) return static_cast<long double>(now) < static_cast<long double>(claim.get_uint64());
  return static_cast<long double>(now) < std::trunc(static_cast<long double>(claim.get_double()));
}

bool IsZeroNumber(const boost::json::value& v) { return v.to_number<double>() == 0.0; }

// Whether the token must be accepted, by an independent reading of it.
bool ShouldAccept(std::string_view token, int64_t now) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return false;
  auto header = Decode(parts[0]);
  auto claims = Decode(parts[1]);
  auto signature = Decode(parts[2]);
  if (!header || !claims || !signature) return false;
  auto h = ParseJson(*header);
  if (!h || !h->is_object()) return false;
  const auto* alg = h->get_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return false;
  const EVP_MD* md = Digest(std::string_view(alg->get_string().data(), alg->get_string().size()));
  if (md == nullptr) return false;
  const std::string_view signingInput = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (Mac(md, kKey, signingInput) != *signature) return false;
  auto c = ParseJson(*claims);
  if (!c) return false;
  if (c->is_null()) return true;
  if (!c->is_object()) return false;
  if (const auto* exp = c->get_object().if_contains("exp")) {
    if (!exp->is_number()) return false;
    if (!IsZeroNumber(*exp) && !Before(now, *exp)) return false;
  }
  if (const auto* nbf = c->get_object().if_contains("nbf")) {
    if (!nbf->is_number()) return false;
    if (!IsZeroNumber(*nbf) && Before(now, *nbf)) return false;
  }
  return true;
}

std::string SignWith(const EVP_MD* md, std::string_view key, std::string_view header,
                     std::string_view claims) {
  std::string token = Encode(header) + "." + Encode(claims);
  return token + "." + Encode(Mac(md, key, token));
}

std::string TimeClaim(FuzzedDataProvider& in, int64_t now) {
  const int64_t near = now + in.ConsumeIntegralInRange<int64_t>(-2, 2);
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: return "";
    case 1: return std::to_string(near);
    case 2: return std::to_string(near) + "." + std::to_string(in.ConsumeIntegralInRange<int>(0, 999));
    case 3: return "0";
    case 4: return "\"" + std::to_string(near) + "\"";
    case 5: return std::to_string(in.ConsumeIntegral<uint64_t>());
    default: return in.ConsumeBool() ? "null" : "1e400";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange<int>(0, 2);
  int64_t now = in.ConsumeIntegralInRange<int64_t>(-(int64_t{1} << 40), int64_t{1} << 40);
  std::string token;
  std::optional<bool> expected;

  if (mode == 0) {
    token = in.ConsumeRemainingBytesAsString();
    if (auto d = jwt::Base64UrlDecode(token)) FUZZ_CHECK(jwt::Base64UrlEncode(*d) == token);
    FUZZ_CHECK(jwt::Base64UrlDecode(jwt::Base64UrlEncode(token)) == token);
  } else if (mode == 1) {
    const std::string header = in.ConsumeRandomLengthString(256);
    const std::string claims = in.ConsumeRandomLengthString(256);
    const EVP_MD* md = Digest(kAlgs[in.ConsumeIntegralInRange<int>(0, 2)]);
    const std::string_view key = in.ConsumeBool() ? kKey : kOtherKey;
    token = SignWith(md, key, header, claims);
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: break;
      case 1: {  // change one byte
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, token.size() - 1);
        token[at] = in.ConsumeIntegral<char>();
        break;
      }
      case 2: {  // insert bytes somewhere ("=" padding, a fourth part, ...)
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, token.size());
        token.insert(at, in.ConsumeRandomLengthString(8));
        break;
      }
      case 3: {  // cut somewhere
        token.resize(in.ConsumeIntegralInRange<size_t>(0, token.size()));
        break;
      }
      default: {  // replace the signature with raw bytes
        const size_t dot = token.rfind('.');
        token = token.substr(0, dot + 1) + in.ConsumeRemainingBytesAsString();
      }
    }
  } else {
    const char* alg = kAlgs[in.ConsumeIntegralInRange<int>(0, 2)];
    const std::string exp = TimeClaim(in, now);
    const std::string nbf = TimeClaim(in, now);
    std::string claims = "{\"sub\":\"admin\"";
    if (!exp.empty()) claims += ",\"exp\":" + exp;
    if (!nbf.empty()) claims += ",\"nbf\":" + nbf;
    claims += "}";
    const std::string header = std::string("{\"alg\":\"") + alg + "\",\"typ\":\"JWT\"}";
    token = SignWith(Digest(alg), kKey, header, claims);
    expected = ShouldAccept(token, now);
  }

  const bool accepted = middleware::VerifyToken(token, kKey, now);
  if (accepted) FUZZ_CHECK(ShouldAccept(token, now));
  if (expected) FUZZ_CHECK(accepted == *expected);
  // The same token under another key is never accepted.
  FUZZ_CHECK(!middleware::VerifyToken(token, kOtherKey, now) || !accepted);
  FUZZ_CHECK(!middleware::VerifyToken(token, "", now));
  return 0;
}
