/*
 * Works out which address a request counts under when proxies stand in front of the server. Parse
 * turns the operator's list into IPv4 and IPv6 networks with their host bits cleared, and Trusts
 * looks an address up in them. ClientAddress starts at the connection's peer and walks the
 * forwarded hops from the nearest outwards for as long as the address reached is trusted. Both
 * sides pass through the same reading step, which folds IPv4-mapped IPv6 into IPv4, so the two
 * spellings compare equal.
 */
#include "http/client_address.hpp"

#include <charconv>
#include <optional>

#include "util/process_log.hpp"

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

// ":" and 1 to 5 digits.
bool IsPort(std::string_view text) {
  // The lengths include the colon. The number's range is not checked, since callers drop the port.
  if (text.size() < 2 || text.size() > 6 || text.front() != ':') return false;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A hop as proxies write it: an address, or one with its port
// ("192.0.2.1:5040", "[2001:db8::1]:5040"), or an IPv6 address in brackets.
std::optional<ip::address> ReadHop(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !IsPort(rest)) return std::nullopt;
    // For "[::1]:80" `close` is 4, so three characters from index 1 give "::1".
    return ReadAddress(text.substr(1, close - 1));
  }
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address and its port (an IPv6 address has several).
    if (!IsPort(text.substr(colon))) return std::nullopt;
    auto a = ReadAddress(text.substr(0, colon));
    if (!a || !a->is_v4()) return std::nullopt;
    return a;
  }
  return ReadAddress(text);
}

// A hop's text as a log line may show it.
std::string Printable(std::string_view text) {
  std::string out;
  // Bytes from 0x80 up fail the test whether char is signed or not, and a line break becomes "?",
  // so a hop cannot start a log line of its own.
  for (char c : text.substr(0, 64)) out += c >= 0x20 && c <= 0x7e ? c : '?';
  if (text.size() > 64) out += "...";
  return out;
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
    // ", " is two separators in a row and leaves an empty entry between them.
    if (entry.empty()) continue;
    const size_t slash = entry.find('/');
    auto address = ReadAddress(entry.substr(0, slash));
    bool ok = address.has_value();
    if (ok) {
      // Without a prefix the entry is a single host: /32 or /128. A mapped IPv6 entry has already
      // become IPv4 here, so its prefix is counted in IPv4 bits and may be 32 at most.
      unsigned bits = address->is_v4() ? 32 : 128;
      if (slash != std::string_view::npos) {
        const std::string_view prefix = entry.substr(slash + 1);
        unsigned read = 0;
        const auto [end, err] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), read);
        // The number must use up the whole text: "16x" and an empty prefix are both refused.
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
  // From an untrusted peer the header is not read at all, and the peer's text is returned as it
  // came.
  if (Empty() || !Trusts(peer)) return peer;
  std::vector<std::string_view> hops;
  for (std::string_view value : forwardedFor) {
    size_t i = 0;
    // `<=` lets the loop run once more after a trailing comma and once for an empty value, so each
    // leaves an empty hop. That hop ends the walk below instead of being passed over.
    while (i <= value.size()) {
      const size_t comma = value.find(',', i);
      hops.push_back(Trim(value.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i)));
      if (comma == std::string_view::npos) break;
      i = comma + 1;
    }
  }
  std::string client = peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = ReadHop(*it);
    if (!hop) {
      // Every client behind this proxy now counts as one: worth a line, once.
      if (!unreadableLogged_->exchange(true)) {
        LogLine("TRUSTED_PROXIES: the proxy at " + client + " forwarded a request whose X-Forwarded-For hop \"" +
                Printable(*it) + "\" is no address; such requests count under " + client +
                " (this is logged once)");
      }
      break;
    }
    client = hop->to_string();
    if (!Trusts(client)) break;
  }
  return client;
}

}  // namespace crm::http
