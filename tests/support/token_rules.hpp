#pragma once
// The rules a bearer token must pass, as one table of tokens and the verdicts
// they must get. The middleware's unit test hands each token to the verifier
// with a fixed clock; the HTTP test sends each one to a running server as
// "Authorization: Bearer <token>" and compares the answer. A rule added here
// is checked at both levels.
//
// Every token is made from the signing key and the second `now` it is judged
// at, straight from OpenSSL (forged_token.hpp), never with the code under test.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/forged_token.hpp"

namespace crm::testing {

// The verdicts: accepted, or the text of the 401 the API answers.
inline constexpr std::string_view kAccepted = "";
inline constexpr std::string_view kBadToken = "无效或过期的Token";
// "Bearer " with nothing after it is no token at all, but a malformed header.
inline constexpr std::string_view kBadFormat = "无效的校验格式";

struct TokenRule {
  std::string name;
  std::string token;
  std::string_view verdict;  // kAccepted or a refusal text
  // The verdict holds only in the second `now` itself (exp or nbf within a
  // second of it): a check made a second later may decide otherwise.
  bool atTheSecond = false;
};

// `json` with spaces added so that its base64url form ends in `signs` "="
// signs (1 or 2).
inline std::string NeedingPadding(std::string json, int signs) {
  while (json.size() % 3 != (signs == 1 ? 2u : 1u)) json += ' ';
  return json;
}

inline std::vector<TokenRule> TokenRules(std::string_view key, int64_t now) {
  const auto num = [](int64_t n) { return std::to_string(n); };
  const auto hs256 = [&](std::string_view claims) { return SignedToken(AlgHeader("HS256"), claims, key); };
  const auto withHeader = [&](std::string_view header, std::string_view claims) {
    return SignedToken(header, claims, key);
  };
  const auto exp = [&](int64_t t) { return R"({"exp":)" + num(t) + R"(,"username":"admin"})"; };
  const auto nbf = [&](int64_t t) { return R"({"nbf":)" + num(t) + "}"; };
  // header.claims as sent, and that text signed with the key.
  const auto signAsSent = [&](const std::string& input) { return input + "." + Url(Mac(EVP_sha256(), key, input)); };

  const std::string future = exp(now + 3600);
  const std::string good = hs256(future);
  const std::string goodInput = good.substr(0, good.rfind('.'));
  const std::string goodSig = good.substr(good.rfind('.') + 1);
  const std::string goodMac = Mac(EVP_sha256(), key, goodInput);
  const std::string other = hs256(exp(now + 7200));
  const auto unsignedToken = [&](std::string_view header, std::string_view sig) {
    return Url(header) + "." + Url(future) + "." + std::string(sig);
  };

  // Valid tokens with a "-" or "_" in the signature, and anywhere, rewritten
  // in the standard alphabet ("+" and "/"). Which claims give one depends on
  // the key, so look (one in four signatures has neither).
  std::string standardSig, standardAll;
  for (int i = 0; i < 1000 && (standardSig.empty() || standardAll.empty()); ++i) {
    const std::string t = hs256(R"({"exp":)" + num(now + 3600) + R"(,"n":)" + num(i) + "}");
    const size_t sigAt = t.rfind('.') + 1;
    std::string swapped = t;
    for (size_t at = 0; at < swapped.size(); ++at) {
      char& c = swapped[at];
      if (c != '-' && c != '_') continue;
      c = c == '-' ? '+' : '/';
      if (standardSig.empty() && at >= sigAt) {
        standardSig = t.substr(0, at) + c + t.substr(at + 1);
      }
    }
    if (standardAll.empty() && swapped != t) standardAll = swapped;
  }

  const std::string h = R"({"alg":"HS256"})";
  const std::string onePad = NeedingPadding(future, 1);
  const std::string twoPad = NeedingPadding(future, 2);
  const std::string headerPad = NeedingPadding(h, 2);

  return {
      // --- what passes ---
      {"HS256, exp an hour ahead", good, kAccepted},
      {"HS384", SignedToken(AlgHeader("HS384"), future, key, EVP_sha384()), kAccepted},
      {"HS512", SignedToken(AlgHeader("HS512"), future, key, EVP_sha512()), kAccepted},
      {"header without typ", withHeader(h, future), kAccepted},
      {"other header members ignored",
       withHeader(R"({"typ":"XYZ","kid":"../../etc/passwd","jku":"http://x","alg":"HS256"})", future), kAccepted},
      {"without exp", hs256(R"({"username":"admin"})"), kAccepted},
      {"claims null", hs256("null"), kAccepted},
      {"claims empty", hs256("{}"), kAccepted},
      {"exp 0 never expires", hs256(R"({"exp":0})"), kAccepted},
      {"nbf 0 is no check", hs256(R"({"nbf":0})"), kAccepted},
      {"iat, iss, aud, sub and username not examined",
       hs256(R"({"iat":)" + num(now + 100'000'000) + R"(,"iss":"x","aud":"y","sub":"z","username":"mallory"})"),
       kAccepted},
      {"exp far beyond 64 bits", hs256(R"({"exp":1e300})"), kAccepted},
      {"exp the largest unsigned", hs256(R"({"exp":18446744073709551615})"), kAccepted},
      {"claims unpadded (one sign short)", signAsSent(Url(h) + "." + Url(onePad)), kAccepted},
      {"claims unpadded (two signs short)", signAsSent(Url(h) + "." + Url(twoPad)), kAccepted},

      // --- exp and nbf to the second, without leeway ---
      {"exp one second ahead", hs256(exp(now + 1)), kAccepted, true},
      {"exp this second", hs256(exp(now)), kBadToken, true},
      {"exp one second past", hs256(exp(now - 1)), kBadToken, true},
      {"nbf one second past", hs256(nbf(now - 1)), kAccepted, true},
      {"nbf this second", hs256(nbf(now)), kAccepted, true},
      {"nbf one second ahead", hs256(nbf(now + 1)), kBadToken, true},
      {"exp this second, its fraction cut off", hs256(R"({"exp":)" + num(now) + ".999}"), kBadToken, true},
      {"exp one second ahead as a fraction", hs256(R"({"exp":)" + num(now + 1) + ".5}"), kAccepted, true},
      {"exp and nbf both this second", hs256(R"({"exp":)" + num(now) + R"(,"nbf":)" + num(now) + "}"), kBadToken,
       true},
      {"nbf one second ahead, exp far", hs256(R"({"exp":)" + num(now + 3600) + R"(,"nbf":)" + num(now + 1) + "}"),
       kBadToken, true},
      {"nbf an hour ahead", hs256(nbf(now + 3600)), kBadToken},
      {"nbf far beyond 64 bits", hs256(R"({"nbf":1e300})"), kBadToken},
      {"exp negative", hs256(exp(-1)), kBadToken},
      {"exp long past, as a fraction", hs256(R"({"exp":)" + num(now - 200'000'000) + ".9}"), kBadToken},

      // --- exp, nbf and the claims of the wrong kind ---
      {"exp as text", hs256(R"({"exp":")" + num(now + 3600) + R"("})"), kBadToken},
      {"exp null", hs256(R"({"exp":null})"), kBadToken},
      {"exp true", hs256(R"({"exp":true})"), kBadToken},
      {"exp an object", hs256(R"({"exp":{"t":1}})"), kBadToken},
      {"nbf as text", hs256(R"({"nbf":"0"})"), kBadToken},
      {"claims an array", hs256("[]"), kBadToken},
      {"claims a text", hs256(R"("exp")"), kBadToken},
      {"claims a number", hs256("5"), kBadToken},
      {"claims not JSON", hs256(R"({"exp":)"), kBadToken},
      {"claims unquoted", hs256("{exp:1}"), kBadToken},
      {"claims with text after them", hs256(R"({} {})"), kBadToken},
      {"claims with a byte after them", hs256(future + "x"), kBadToken},
      {"claims empty text", hs256(""), kBadToken},

      // --- "none" and its spellings ---
      {"alg none, two parts", Url(AlgHeader("none")) + "." + Url(future), kBadToken},
      {"alg none, empty signature", unsignedToken(AlgHeader("none"), ""), kBadToken},
      {"alg none, signed with the key", withHeader(AlgHeader("none"), future), kBadToken},
      {"alg None", withHeader(AlgHeader("None"), future), kBadToken},
      {"alg NONE", withHeader(AlgHeader("NONE"), future), kBadToken},
      {"alg nOnE, empty signature", unsignedToken(AlgHeader("nOnE"), ""), kBadToken},

      // --- HMAC names in other letter case or with extra bytes ---
      {"alg hs256", withHeader(AlgHeader("hs256"), future), kBadToken},
      {"alg Hs256", withHeader(AlgHeader("Hs256"), future), kBadToken},
      {"alg HS256 with a space", withHeader(AlgHeader("HS256 "), future), kBadToken},
      {"alg HS256 with a NUL", withHeader(R"({"alg":"HS256\u0000"})", future), kBadToken},
      {"alg HS", withHeader(AlgHeader("HS"), future), kBadToken},
      {"alg HS1024", withHeader(AlgHeader("HS1024"), future), kBadToken},

      // --- public-key methods with an HMAC made from the key (key confusion) ---
      {"alg RS256", withHeader(AlgHeader("RS256"), future), kBadToken},
      {"alg RS512", withHeader(AlgHeader("RS512"), future), kBadToken},
      {"alg ES256", withHeader(AlgHeader("ES256"), future), kBadToken},
      {"alg PS256", withHeader(AlgHeader("PS256"), future), kBadToken},
      {"alg EdDSA", withHeader(AlgHeader("EdDSA"), future), kBadToken},

      // --- alg of the wrong kind or missing; headers that are no object ---
      {"alg missing", withHeader(R"({"typ":"JWT"})", future), kBadToken},
      {"alg null", withHeader(R"({"alg":null})", future), kBadToken},
      {"alg a number", withHeader(R"({"alg":256})", future), kBadToken},
      {"alg an array", withHeader(R"({"alg":["HS256"]})", future), kBadToken},
      {"header an array", withHeader(R"(["HS256"])", future), kBadToken},
      {"header null", withHeader("null", future), kBadToken},
      {"header not JSON", withHeader(R"({"alg":"HS256")", future), kBadToken},
      {"header a bare word", withHeader("HS256", future), kBadToken},
      {"header empty", withHeader("", future), kBadToken},

      // --- the header names one HMAC, the signature is another ---
      {"HS384 named, HS256 used", SignedToken(AlgHeader("HS384"), future, key, EVP_sha256()), kBadToken},
      {"HS512 named, the HS256 signature", Url(AlgHeader("HS512")) + "." + Url(future) + "." + goodSig, kBadToken},
      {"HS256 named, HS512 used", goodInput + "." + Url(Mac(EVP_sha512(), key, goodInput)), kBadToken},

      // --- signatures that are not the MAC under the key ---
      {"another key", SignedToken(AlgHeader("HS256"), future, "other-key"), kBadToken},
      {"the key with an extra byte", SignedToken(AlgHeader("HS256"), future, std::string(key) + "x"), kBadToken},
      {"a prefix of the key", SignedToken(AlgHeader("HS256"), future, key.substr(0, 8)), kBadToken},
      {"the empty key", SignedToken(AlgHeader("HS256"), future, ""), kBadToken},
      {"altered payload", goodInput.substr(0, goodInput.find('.') + 1) + Url(exp(now + 7200)) + "." + goodSig,
       kBadToken},
      {"signature of another token", goodInput + other.substr(other.rfind('.')), kBadToken},
      {"signature of the header only", goodInput + "." + Url(Mac(EVP_sha256(), key, Url(AlgHeader("HS256")))),
       kBadToken},
      {"signature text cut short", good.substr(0, good.size() - 2), kBadToken},
      {"MAC cut to 16 bytes", goodInput + "." + Url(goodMac.substr(0, 16)), kBadToken},
      {"MAC with a byte more", goodInput + "." + Url(goodMac + std::string(1, '\0')), kBadToken},
      {"empty signature", goodInput + ".", kBadToken},
      {"60 KiB token, its signature altered",
       hs256(R"({"pad":")" + std::string(44 * 1024, 'a') + R"("})") + "x", kBadToken},

      // --- encoding: padding, other alphabets, stray bytes ---
      {"claims padded (one sign), signed as sent", signAsSent(Url(h) + "." + Url(onePad, true)), kBadToken},
      {"claims padded (two signs), signed as sent", signAsSent(Url(h) + "." + Url(twoPad, true)), kBadToken},
      {"header padded, signed as sent", signAsSent(Url(headerPad, true) + "." + Url(future)), kBadToken},
      {"signature padded", goodInput + "." + Url(goodMac, true), kBadToken},
      {"standard alphabet in the signature", standardSig, kBadToken},
      {"standard alphabet throughout", standardAll, kBadToken},
      {"tab inside a part", good.substr(0, 5) + "\t" + good.substr(5), kBadToken},
      {"non-ASCII after the signature", good + "\xC3\xA9", kBadToken},

      // --- the number of parts ---
      {"four parts, the last empty", good + ".", kBadToken},
      {"four parts with data", good + "." + Url("x"), kBadToken},
      {"four parts, the signature twice", good + "." + goodSig, kBadToken},
      {"two parts", goodInput, kBadToken},
      {"one part", Url(future), kBadToken},
      {"dots only", "..", kBadToken},
      {"empty parts and a MAC", ".." + goodSig, kBadToken},
      {"no token", "", kBadFormat},
  };
}

}  // namespace crm::testing
