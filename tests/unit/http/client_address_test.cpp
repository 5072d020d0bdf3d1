// Whose address a request counts under behind proxies.
#include "http/client_address.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace crm::http {
namespace {

// Commas, spaces and tabs separate the entries, alone or mixed, and a text made of separators
// alone gives an empty list, not an error.
TEST(TrustedProxies, ParsesAddressesAndNetworksAndNamesWhatIsNeither) {
  EXPECT_TRUE(TrustedProxies::Parse("")->Empty());
  EXPECT_TRUE(TrustedProxies::Parse(" , ")->Empty());
  EXPECT_FALSE(TrustedProxies::Parse("10.0.0.5")->Empty());
  EXPECT_TRUE(TrustedProxies::Parse("10.0.0.5, 192.168.0.0/16 ::1\tfd00::/8,0.0.0.0/0"));
  // The prefixes 33 and 129 are one past the 32 and 128 bits of their address kinds. "0008" is
  // refused although its value would fit.
  for (const char* bad : {"proxy.example", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/8/8",
                          "300.1.1.1", "10.0.0.0/0008"}) {
    // A good entry comes first to show that one bad entry fails the whole list, and that the
    // message quotes that entry and not the full text.
    auto parsed = TrustedProxies::Parse(std::string("10.0.0.1, ") + bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message, "\"" + std::string(bad) + "\" is no address or network");
  }
}

TEST(TrustedProxies, TheClientIsTheNearestUntrustedHop) {
  const auto proxies = *TrustedProxies::Parse("10.0.0.5, 192.168.0.0/16, ::1");
  struct Case {
    const char* name;
    std::string peer;
    // One element per header field, each of which may hold several hops separated by commas; later
    // fields count as nearer to the server.
    std::vector<std::string_view> forwarded;
    std::string client;
  };
  const Case cases[] = {
      {"an untrusted peer's header is not believed", "203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"a trusted peer without the header", "10.0.0.5", {}, "10.0.0.5"},
      {"one hop", "10.0.0.5", {"198.51.100.1"}, "198.51.100.1"},
      {"spaces around hops", "10.0.0.5", {" 198.51.100.1 , 203.0.113.7 "}, "203.0.113.7"},
      // What the client wrote itself stands left of what the proxies added.
      {"a forged hop before the real one", "10.0.0.5", {"1.2.3.4, 198.51.100.1"}, "198.51.100.1"},
      {"trusted hops are skipped", "10.0.0.5", {"198.51.100.1, 192.168.3.4"}, "198.51.100.1"},
      {"several fields in order", "10.0.0.5", {"198.51.100.1", "192.168.3.4"}, "198.51.100.1"},
      {"all trusted: the farthest", "10.0.0.5", {"192.168.1.1, 192.168.2.2"}, "192.168.1.1"},
      {"no address stops at the last trusted hop", "10.0.0.5", {"198.51.100.1, unknown, 192.168.2.2"},
       "192.168.2.2"},
      {"an empty hop stops too", "10.0.0.5", {"198.51.100.1,,"}, "10.0.0.5"},
      {"IPv6 peer and hops", "::1", {"2001:db8::7"}, "2001:db8::7"},
      {"IPv4 written as IPv6", "::ffff:10.0.0.5", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      {"an IPv4 hop with its port", "10.0.0.5", {"198.51.100.1:5040"}, "198.51.100.1"},
      {"an IPv6 hop with its port", "10.0.0.5", {"[2001:db8::7]:443"}, "2001:db8::7"},
      {"an IPv6 hop in brackets", "10.0.0.5", {"[2001:db8::7]"}, "2001:db8::7"},
      {"a trusted hop with its port is skipped", "10.0.0.5", {"198.51.100.1, 192.168.3.4:80"}, "198.51.100.1"},
      {"a port without digits", "10.0.0.5", {"198.51.100.1:"}, "10.0.0.5"},
      {"a port too long", "10.0.0.5", {"198.51.100.1:123456"}, "10.0.0.5"},
      {"a port that is no number", "10.0.0.5", {"198.51.100.1:http"}, "10.0.0.5"},
      {"an unclosed bracket", "10.0.0.5", {"[2001:db8::7"}, "10.0.0.5"},
      {"text after the bracket", "10.0.0.5", {"[2001:db8::7]x"}, "10.0.0.5"},
      {"a network's edge", "192.168.255.255", {"198.51.100.1"}, "198.51.100.1"},
      {"just outside it", "192.169.0.0", {"198.51.100.1"}, "192.169.0.0"},
  };
  ::testing::internal::CaptureStderr();
  // Stderr is captured around the loop because the rows with an unreadable hop can log; the text
  // is dropped here and checked in the next test.
  for (const auto& c : cases) EXPECT_EQ(proxies.ClientAddress(c.peer, c.forwarded), c.client) << c.name;
  ::testing::internal::GetCapturedStderr();
  // A default-built list trusts nobody, so the header is ignored.
  EXPECT_EQ(TrustedProxies().ClientAddress("10.0.0.5", {"198.51.100.1"}), "10.0.0.5");
  // A prefix of 0 covers every IPv4 address, the hop's included, so the answer is the farthest
  // hop.
  EXPECT_EQ(TrustedProxies::Parse("0.0.0.0/0")->ClientAddress("127.0.0.1", {"198.51.100.1"}), "198.51.100.1");
}

// A hop that is no address leaves every client behind that proxy counted as
// the proxy: the operator hears of it once, not once per request.
TEST(TrustedProxies, AHopThatIsNoAddressIsLoggedOnce) {
  const auto proxies = *TrustedProxies::Parse("10.0.0.5");
  // The copy must share the record of what was logged: if each copy kept its own, its bad hop
  // below would add a second message.
  const auto copy = proxies;  // the server holds a copy of the settings' list
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(proxies.ClientAddress("10.0.0.5", {"198.51.100.1"}), "198.51.100.1");
  EXPECT_EQ(proxies.ClientAddress("10.0.0.5", {"unknown"}), "10.0.0.5");
  EXPECT_EQ(copy.ClientAddress("10.0.0.5", {"198.51.100.1, bad\nhop"}), "10.0.0.5");
  EXPECT_EQ(proxies.ClientAddress("10.0.0.5", {"_hidden"}), "10.0.0.5");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Three of the four calls meet an unreadable hop, but one line end in total means that the first
  // alone was logged.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("\"unknown\" is no address; such requests count under 10.0.0.5"), std::string::npos) << log;
}

}  // namespace
}  // namespace crm::http
