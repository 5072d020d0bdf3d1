#include "http/client_address.hpp"

#include <charconv>
#include <optional>

namespace crm::http {
namespace {

namespace ip = boost::asio::ip;

// The address in canonical text, IPv4 for an IPv4-mapped IPv6 one; nullopt
// when the text is no address.
ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> ReadAddress(std::string_view text) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Unmapped(a);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string AddressText(const ip::address& address) { return Unmapped(address).to_string(); }

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies proxies;
  size_t i = 0;
  while (i < list.size()) {
    const size_t end = list.find_first_of(", \t", i);
    const std::string_view entry = list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    auto address = ReadAddress(entry.substr(0, slash));
    bool ok = address.has_value();
    if (ok) {
      unsigned bits = address->is_v4() ? 32 : 128;
      if (slash != std::string_view::npos) {
        const std::string_view prefix = entry.substr(slash + 1);
        unsigned read = 0;
        const auto [end, err] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), read);
        ok = err == std::errc() && end == prefix.data() + prefix.size() && prefix.size() <= 3 && read <= bits;
        bits = read;
      }
      if (ok && address->is_v4()) {
        proxies.v4_.push_back(ip::network_v4(address->to_v4(), static_cast<unsigned short>(bits)).canonical());
      } else if (ok) {
        proxies.v6_.push_back(ip::network_v6(address->to_v6(), static_cast<unsigned short>(bits)).canonical());
      }
    }
    if (!ok) return Error{"\"" + std::string(entry) + "\" is no address or network"};
  }
  return proxies;
}

bool TrustedProxies::Trusts(const std::string& address) const {
  auto a = ReadAddress(address);
  if (!a) return false;
  // In a network when cutting the address to the network's prefix gives that network.
  if (a->is_v4()) {
    for (const auto& n : v4_) {
      if (ip::network_v4(a->to_v4(), n.prefix_length()).canonical() == n) return true;
    }
    return false;
  }
  for (const auto& n : v6_) {
    if (ip::network_v6(a->to_v6(), n.prefix_length()).canonical() == n) return true;
  }
  return false;
}

std::string TrustedProxies::ClientAddress(const std::string& peer,
                                          const std::vector<std::string_view>& forwardedFor) const {
  if (Empty() || !Trusts(peer)) return peer;
  std::vector<std::string_view> hops;
  for (std::string_view value : forwardedFor) {
    size_t i = 0;
    while (i <= value.size()) {
      const size_t comma = value.find(',', i);
      hops.push_back(Trim(value.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i)));
      if (comma == std::string_view::npos) break;
      i = comma + 1;
    }
  }
  std::string client = peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = ReadAddress(*it);
    if (!hop) break;
    client = hop->to_string();
    if (!Trusts(client)) break;
  }
  return client;
}

}  // namespace crm::http
