// Whose address a request counts under behind proxies.
#include "http/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crm::http {
namespace {

TEST(TrustedProxies, ParsesAddressesAndNetworksAndNamesWhatIsNeither) {
  EXPECT_TRUE(TrustedProxies::Parse("")->Empty());
  EXPECT_TRUE(TrustedProxies::Parse(" , ")->Empty());
  EXPECT_FALSE(TrustedProxies::Parse("10.0.0.5")->Empty());
  EXPECT_TRUE(TrustedProxies::Parse("10.0.0.5, 192.168.0.0/16 ::1\tfd00::/8,0.0.0.0/0"));
  for (const char* bad : {"proxy.example", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/8/8",
                          "300.1.1.1", "10.0.0.0/0008"}) {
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
      {"a network's edge", "192.168.255.255", {"198.51.100.1"}, "198.51.100.1"},
      {"just outside it", "192.169.0.0", {"198.51.100.1"}, "192.169.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxies.ClientAddress(c.peer, c.forwarded), c.client) << c.name;
  EXPECT_EQ(TrustedProxies().ClientAddress("10.0.0.5", {"198.51.100.1"}), "10.0.0.5");
  EXPECT_EQ(TrustedProxies::Parse("0.0.0.0/0")->ClientAddress("127.0.0.1", {"198.51.100.1"}), "198.51.100.1");
}

}  // namespace
}  // namespace crm::http
