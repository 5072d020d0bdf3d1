/*
 * Checks the URL helpers for cleaning, decoding and escaping paths and for reading query strings,
 * mostly with tables of input and expected output. The path functions treat "+" as a plain
 * character, while the query functions decode it as a space. ParseQuery rejects a whole query for
 * one bad pair, whereas FirstQueryValue skips that pair and keeps looking.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace crm::http {
namespace {

TEST(CleanRequestPath, Table) {
  // The result is rooted, and ".." at the root has nowhere to go, so "/../a" is "/a". A trailing
  // slash survives only if the input ended with one: "/a/b/../" gives "/a/" but "/a/b/.." gives
  // "/a". "..." and "..b" are ordinary names.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/api//customers", "/api/customers"},
      {"/a/./b/", "/a/b/"},
      {"/a/.", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/../../..", "/"},
      {"/static/../api/customers", "/api/customers"},
      {"/static/../../etc/passwd", "/etc/passwd"},
      {"/...", "/..."},
      {"/a/..b/c", "/a/..b/c"},
      {"/static/", "/static/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanRequestPath(c.in), c.want) << "path '" << c.in << "'";
}

TEST(CleanPath, RelativePathsKeepLeadingDotDot) {
  EXPECT_EQ(CleanPath(""), ".");
  // The first ".." cancels "a"; the second has nothing left to cancel and stays, because a
  // relative path may climb.
  EXPECT_EQ(CleanPath("a/../.."), "..");
  EXPECT_EQ(CleanPath("../a/./b/"), "../a/b");
  EXPECT_EQ(CleanPath("/a/b/"), "/a/b");
}

TEST(DecodePath, DecodesEscapesAndRefusesBadOnes) {
  EXPECT_EQ(*DecodePath("/a%20b"), "/a b");
  EXPECT_EQ(*DecodePath("/a+b"), "/a+b");  // "+" is a plus in a path
  EXPECT_EQ(*DecodePath("/a%2Fb%3f"), "/a/b?");
  EXPECT_EQ(*DecodePath("/caf%C3%A9"), "/caf\xC3\xA9");
  EXPECT_EQ(*DecodePath("/raw \"bytes\" \xE4\xB8\xAD"), "/raw \"bytes\" \xE4\xB8\xAD");
  // The length is needed because the expected text contains a NUL.
  EXPECT_EQ(*DecodePath("/nul%00x"), std::string("/nul\0x", 6));
  for (const char* bad : {"/%zz", "/%4", "/%", "/a%g0", "/%%41"}) {
    EXPECT_FALSE(DecodePath(bad).ok()) << bad;
  }
}

TEST(EscapePath, ReadsBackAsTheSamePath) {
  EXPECT_EQ(EscapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  EXPECT_EQ(EscapePath("/ok/-_.~$&+,:;=@"), "/ok/-_.~$&+,:;=@");
  EXPECT_EQ(EscapePath("/\xC3\xA9"), "/%C3%A9");
  // All 256 byte values, among them NUL, "%" and "/", must survive the round trip.
  std::string every;
  for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
  auto back = DecodePath(EscapePath(every));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, every);
}

TEST(ParseQuery, FormDecodesPairsInOrder) {
  auto q = ParseQuery("a=1&b=x+y%20z&a=3&&flag&=v&k=");
  ASSERT_TRUE(q.ok());
  // The empty piece in "&&" yields no pair, and a repeated name keeps both values in place.
  QueryValues want = {{"a", "1"}, {"b", "x y z"}, {"a", "3"}, {"flag", ""}, {"", "v"}, {"k", ""}};
  EXPECT_EQ(*q, want);
  EXPECT_TRUE(ParseQuery("").ok());
  EXPECT_TRUE(ParseQuery("q=\"raw\" text").ok());
}

TEST(ParseQuery, MalformedQueriesAreErrors) {
  for (const char* bad : {"a=%zz", "%zz=1", "a=1;b=2", "x=1&y=%4", "ok=1&;"}) {
    EXPECT_FALSE(ParseQuery(bad).ok()) << bad;
  }
}

TEST(FirstQueryValue, FirstGoodValueWins) {
  // An empty want means the name is present without a value; nullopt means it was not found.
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"page=2&page=3", "page", "2"},
      {"pageSize=10&page=4", "page", "4"},
      {"page=a+b%2B", "page", "a b+"},
      {"page", "page", ""},
      {"page=&page=3", "page", ""},
      {"page=%zz&page=5", "page", "5"},  // a malformed pair is skipped
      {"page=1;x=2&page=6", "page", "6"},
      {"p%61ge=7", "page", "7"},
      {"Page=1", "page", std::nullopt},
      {"", "page", std::nullopt},
      // Names are compared decoded: escapes and '+' in a name count.
      {"pa+ge=1&page=2", "page", "2"},
      {"pa+ge=1", "pa ge", "1"},
      {"%zz=1&page=8", "page", "8"},
      {"page%=1&page=9", "page", "9"},
      {"pagex=1&xpage=2&page=3", "page", "3"},
      {"page=1&page=%zz", "page", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstQueryValue(c.query, c.name), c.want) << c.query;
}

}  // namespace
}  // namespace crm::http
