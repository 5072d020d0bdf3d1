#pragma once
// Whose request it is, when the server stands behind proxies: the address of
// the connection's peer, unless that peer is a proxy the operator trusts, in
// which case the client is the nearest address in X-Forwarded-For that is not
// itself a trusted proxy. Nobody else's X-Forwarded-For is believed, so a
// client cannot pose as another by sending the header itself.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "util/result.hpp"

namespace crm::http {

// An address as requests are counted under it: canonical text, and IPv4
// for an IPv4 address written as IPv6 (::ffff:a.b.c.d).
std::string AddressText(const boost::asio::ip::address& address);

class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts nobody

  // A list of addresses and networks ("10.0.0.5, 192.168.0.0/16, ::1"),
  // separated by commas or spaces; fails naming the first entry that is
  // neither.
  static Result<TrustedProxies> Parse(std::string_view list);

  bool Empty() const { return v4_.empty() && v6_.empty(); }

  // The client's address for a connection from `peer` (an address as text)
  // whose request carried these X-Forwarded-For values, in order. The peer
  // when it is not trusted; else the list is read from its end (nearest hop
  // first), skipping trusted addresses, and the first other address is the
  // client. A hop may carry its port ("192.0.2.1:5040", "[2001:db8::1]:5040").
  // An entry that is no address ("unknown", an empty one) ends the reading at
  // the last hop found trusted, and the first such entry of the process is
  // logged: the clients behind that proxy then count as one. IPv4 addresses
  // written as IPv6 (::ffff:a.b.c.d) count as IPv4.
  //
  // Every address inside a listed network is believed, so the list names the
  // proxies' own addresses, never a network that clients share with them.
  std::string ClientAddress(const std::string& peer, const std::vector<std::string_view>& forwardedFor) const;

  // Whether an address (as AddressText writes it) is one of the proxies.
  bool Trusts(const std::string& address) const;

 private:

  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
  // Whether a hop that is no address has been logged (shared by the copies).
  std::shared_ptr<std::atomic<bool>> unreadableLogged_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace crm::http
