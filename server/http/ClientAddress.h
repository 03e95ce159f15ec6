// Whose share a connection or a request takes: the key of a client address (IPv6 grouped by its
// network prefix, since one host usually holds a whole /64), and the client behind a trusted
// proxy, read from X-Forwarded-For only when the peer is one of the operator's proxies. Built
// once from the command line; immutable and so safe on every I/O thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvserver {

// ADDRESS/PREFIX, such as 10.0.0.0/8 or fd00::/8; a lone address is its own /32 or /128.
struct AddressRange {
    boost::asio::ip::address base;
    unsigned prefix = 0;

    static std::optional<AddressRange> parse(std::string_view text);
    bool contains(const boost::asio::ip::address& address) const;
};

class ClientAddresses {
  public:
    ClientAddresses() = default;
    // `ipv6_prefix` bits (1-128) of an IPv6 address make its key.
    ClientAddresses(std::vector<AddressRange> trusted_proxies, unsigned ipv6_prefix);

    bool trusted(const boost::asio::ip::address& peer) const;

    // The key its shares are kept under: an IPv4 address as it stands (also one mapped into
    // IPv6, as a dual-stack listener sees it), an IPv6 address's network as "<prefix>/<bits>".
    std::string shareOf(const boost::asio::ip::address& address) const;

    // Who sent a request that came from `peer`: from a trusted proxy, the right-most address of
    // `forwarded_for` (the X-Forwarded-For fields joined by commas) that is not itself a
    // trusted proxy; from anyone else, the peer, whatever the header says.
    boost::asio::ip::address clientOf(const boost::asio::ip::address& peer,
                                      std::string_view forwarded_for) const;

  private:
    std::vector<AddressRange> trusted_;
    unsigned ipv6_prefix_ = 64;
};

}  // namespace kvserver
