/*
 * Checks JSON Web Token signing from the bottom up: base64url text, the HMAC over it, then whole
 * tokens that are built, split and verified. Sign joins the encoded header and claims with a dot
 * and appends the encoded HMAC of that text; Decode takes the three parts apart again and keeps
 * the signed text for SignatureValid. Published vectors pin the exact bytes, and the refusal lists
 * pin how strict the readers are. Decoding alone verifies nothing, so a signature has to be
 * checked as a separate step.
 */
#include "util/jwt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crm::jwt {
namespace {

// Lower-case hex, two digits a byte, to compare raw digests with the published ones.
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned char, because a byte from 0x80 up could be negative as plain char and c >> 4
  // would then index before the table.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

// Lengths one to six cover both kinds of short ending: one byte left over gives two characters,
// two bytes give three.
TEST(Base64Url, EncodesAndDecodesTheStandardVectorsWithoutPadding) {
  struct Case {
    std::string_view bytes, text;
  };
  const Case cases[] = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
      // Bytes whose standard encoding uses "+" and "/" take "-" and "_".
      {"\xfb\xff", "-_8"}, {"\xfb\xef\xbe", "----"}, {"\xff\xff\xff", "____"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text) << c.text;
    auto decoded = Base64UrlDecode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64Url, RoundTripsEveryByteAtEveryLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(255 - i));
  // Lengths 0, 7 and 14 leave 0, 1 and 2 bytes over after whole groups of three, so the step of 7
  // keeps visiting each kind of ending.
  for (size_t n = 0; n <= all.size(); n += 7) {
    const std::string bytes = all.substr(0, n);
    auto back = Base64UrlDecode(Base64UrlEncode(bytes));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, bytes) << n;
  }
}

// One byte fills 8 of the 12 bits in two characters. "g" is 100000 and leaves the four spare bits
// zero, while "h" is 100001 and sets one; accepting "Zh" would give the same byte two spellings.
TEST(Base64Url, RefusesPaddingForeignBytesAndNonCanonicalText) {
  // The entry with "\0" passes its length explicitly, since a view made from the bare literal
  // would end at the zero byte.
  const std::string_view refused[] = {
      "Zg==",   "Zg=",    "Zm8=",  // trailing "=" signs
      "Z",      "Zm9vY",           // a lone last character holds no whole byte
      "Zh",     "Zm9",             // unused bits must be zero: "Zg" and "Zm8" are the encodings
      "Zm+v",   "Zm/v",            // the standard alphabet's characters
      "Zm9 v",  "Zm9v\n", "Zm.v", std::string_view("Zm\0v", 4),
  };
  for (std::string_view text : refused) {
    EXPECT_FALSE(Base64UrlDecode(text).has_value()) << text;
  }
}

TEST(Hmac, MatchesThePublishedVectorsForEachMethod) {
  // RFC 4231, test case 2.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  // The digests are 32, 48 and 64 bytes long, so 64, 96 and 128 hex digits.
  EXPECT_EQ(Hex(*Hmac(Alg::HS256, key, data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(*Hmac(Alg::HS384, key, data)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
            "8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(Hex(*Hmac(Alg::HS512, key, data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
}

TEST(Hmac, KeepsEachKeyAndMethodApartWhenTheyAlternate) {
  // RFC 4231, test cases 1 and 2, interleaved: a key or method kept from the
  // call before must never sign the next message.
  const std::string key1(20, '\x0b'), data1 = "Hi There";
  const std::string key2 = "Jefe", data2 = "what do ya want for nothing?";
  // Within a round first the key changes, then the method, then the method changes back. Repeating
  // the round adds the step from the second key back to the first.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Hex(*Hmac(Alg::HS256, key1, data1)),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(Hex(*Hmac(Alg::HS256, key2, data2)),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(Hex(*Hmac(Alg::HS512, key2, data2)),
              "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
              "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
    EXPECT_EQ(Hex(*Hmac(Alg::HS256, key2, data2)),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  }
  // A key that only extends the one before is another key.
  EXPECT_NE(*Hmac(Alg::HS256, "Jefe", data2), *Hmac(Alg::HS256, "Jefe2", data2));
}

TEST(Hmac, RefusesAnEmptyKey) {
  EXPECT_FALSE(Hmac(Alg::HS256, "", "data").ok());
  // Sign must pass the refusal on and not return a token with an empty signature.
  EXPECT_FALSE(Sign(Alg::HS256, "{}", "{}", "").ok());
}

TEST(Sign, ProducesThePublishedExampleToken) {
  // RFC 7515, appendix A.1: the JSON texts are signed exactly as given,
  // line breaks included.
  const std::string header = "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}";
  const std::string claims =
      "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
  // The key is published as base64url text, but the HMAC takes the decoded bytes; signing with the
  // text itself would give another signature.
  const auto key = Base64UrlDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  ASSERT_TRUE(key.has_value());
  auto token = Sign(Alg::HS256, header, claims, *key);
  ASSERT_TRUE(token.ok()) << token.error().message;
  EXPECT_EQ(*token,
            "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
            ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
            ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

TEST(Decode, SplitsExactlyThreeBase64UrlParts) {
  // The parts decode to "foo", "bar" and "f", which are not JSON: Decode only splits and decodes.
  auto ok = Decode("Zm9v.YmFy.Zg");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->header, "foo");
  EXPECT_EQ(ok->claims, "bar");
  EXPECT_EQ(ok->signature, "f");
  // The signed text stays encoded, dot included, because the signature covers those characters and
  // not the decoded parts.
  EXPECT_EQ(ok->signingInput, "Zm9v.YmFy");

  const std::string_view refused[] = {
      "",              "Zm9v",         "Zm9v.YmFy",       // too few parts
      "Zm9v.YmFy.Zg.", "Zm9v.YmFy.Zg.Zg",                 // too many
      "Zm9v.YmFy.Zg==", "Zm9v=.YmFy.Zg", "Zm9v.YmFy=.Zg", // padding in any part
      "Zm9v.Ym+y.Zg",  "Zm9v.YmFy.Z",                     // not base64url
  };
  for (std::string_view token : refused) EXPECT_FALSE(Decode(token).ok()) << token;
}

// The caller names the method it expects, and a token signed with another one fails even when the
// key is right.
TEST(SignatureValid, AcceptsOnlyTheSameMethodAndKey) {
  auto token = Sign(Alg::HS384, "{\"alg\":\"HS384\"}", "{}", "key-one");
  ASSERT_TRUE(token.ok());
  auto decoded = Decode(*token);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(SignatureValid(*decoded, Alg::HS384, "key-one"));
  EXPECT_FALSE(SignatureValid(*decoded, Alg::HS256, "key-one"));
  EXPECT_FALSE(SignatureValid(*decoded, Alg::HS512, "key-one"));
  EXPECT_FALSE(SignatureValid(*decoded, Alg::HS384, "key-two"));
  EXPECT_FALSE(SignatureValid(*decoded, Alg::HS384, "key-on"));
  // No HMAC can be made with an empty key, and that failure must count as a mismatch.
  EXPECT_FALSE(SignatureValid(*decoded, Alg::HS384, ""));

  // Flips a single bit of the decoded signature, in its last byte, so a comparison that stops
  // early would be noticed.
  decoded->signature.back() ^= 1;
  EXPECT_FALSE(SignatureValid(*decoded, Alg::HS384, "key-one"));
}

// Matching is exact in case and length. "none" has to stay unknown, as it stands for a token
// without a signature.
TEST(AlgFromName, KnowsOnlyTheExactHmacNames) {
  EXPECT_EQ(AlgFromName("HS256"), Alg::HS256);
  EXPECT_EQ(AlgFromName("HS384"), Alg::HS384);
  EXPECT_EQ(AlgFromName("HS512"), Alg::HS512);
  for (std::string_view name : {"none", "None", "hs256", "Hs256", "HS256 ", "HS", "RS256", "ES256",
                                "PS256", "EdDSA", ""}) {
    EXPECT_FALSE(AlgFromName(name).has_value()) << name;
  }
}

TEST(ConstantTimeComparisons, AgreeWithPlainEquality) {
  // The pairs differ in length, in the first byte, in the last byte, and after a zero byte, where
  // a C string comparison would already have stopped.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""},         {"", "a"},           {"secret", "secret"}, {"secret", "Secret"},
      {"secret", "secreT"}, {"secret", "secret "}, {"secret", "secre"},
      {std::string("a\0b", 3), std::string("a\0c", 3)},
  };
  // Only the answers are checked here, not the time taken.
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(SecretEquals(a, b), a == b) << a << " / " << b;
    EXPECT_EQ(MacEquals(a, b), a == b) << a << " / " << b;
  }
}

}  // namespace
}  // namespace crm::jwt
