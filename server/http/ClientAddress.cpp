/*
 * Works out which address a request counts as coming from when proxies stand in front of the
 * server. clientOf() walks from the socket's peer back through the forwarded list for as long as
 * the hops lie in trusted ranges, and shareOf() turns an address into a text that a whole IPv6
 * network has in common. Mapped IPv4 addresses become plain IPv4 before they are compared, because
 * a range matches only within its own family.
 */
#include "server/http/ClientAddress.h"

#include <array>
#include <charconv>

namespace kvserver {

namespace ip = boost::asio::ip;

namespace {

// An IPv4 address that a dual-stack socket shows as ::ffff:a.b.c.d is that IPv4 address.
ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

std::optional<ip::address> addressOf(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // With an error code make_address() reports malformed text instead of throwing, so bad input
    // ends as nullopt.
    boost::system::error_code ec;
    const ip::address address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return unmapped(address);
}

// The first `bits` bits of the address's bytes, the rest zero.
template <std::size_t N>
std::array<unsigned char, N> masked(std::array<unsigned char, N> bytes, unsigned bits) {
    for (std::size_t i = 0; i < N; ++i) {
        // With 20 bits, bytes 0 and 1 keep 8, byte 2 keeps 4 and the rest keep none.
        const unsigned kept = bits >= 8 * (i + 1) ? 8 : bits > 8 * i ? bits - 8 * unsigned(i) : 0;
        // The low byte of the shifted value is the mask: keeping 4 gives 0xf0, 8 gives 0xff and 0
        // gives 0x00.
        bytes[i] &= static_cast<unsigned char>(0xff00u >> kept);
    }
    return bytes;
}

}  // namespace

std::optional<AddressRange> AddressRange::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::optional<ip::address> base = addressOf(text.substr(0, slash));
    if (!base) return std::nullopt;
    const unsigned width = base->is_v4() ? 32 : 128;
    // Text without a slash stands for a single address, so the prefix starts at full width.
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        // The number must use up all the text after the slash: "24x", an empty prefix and one
        // wider than the family are refused.
        if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty() || prefix > width)
            return std::nullopt;
    }
    return AddressRange{*base, prefix};
}

bool AddressRange::contains(const ip::address& address) const {
    const ip::address a = unmapped(address);
    if (a.is_v4() != base.is_v4()) return false;
    // Both sides are masked, so a base written with host bits set still matches its whole network.
    if (a.is_v4())
        return masked(a.to_v4().to_bytes(), prefix) == masked(base.to_v4().to_bytes(), prefix);
    return masked(a.to_v6().to_bytes(), prefix) == masked(base.to_v6().to_bytes(), prefix);
}

ClientAddresses::ClientAddresses(std::vector<AddressRange> trusted_proxies, unsigned ipv6_prefix)
    : trusted_(std::move(trusted_proxies)), ipv6_prefix_(ipv6_prefix) {}

bool ClientAddresses::trusted(const ip::address& peer) const {
    for (const AddressRange& range : trusted_) {
        if (range.contains(peer)) return true;
    }
    return false;
}

std::string ClientAddresses::shareOf(const ip::address& address) const {
    const ip::address a = unmapped(address);
    // An IPv4 address stands for itself, as does an IPv6 one when the prefix covers all 128 bits.
    // With a prefix of 64, addresses alike in their first eight bytes give the same text, ending
    // in "/64".
    if (a.is_v4() || ipv6_prefix_ >= 128) return a.to_string();
    const ip::address_v6 network(masked(a.to_v6().to_bytes(), ipv6_prefix_));
    return network.to_string() + "/" + std::to_string(ipv6_prefix_);
}

ip::address ClientAddresses::clientOf(const ip::address& peer,
                                      std::string_view forwarded_for) const {
    // Each trusted hop appended the address it was called from; what lies left of the first
    // untrusted one is whatever that client chose to send.
    ip::address hop = unmapped(peer);
    // The list is read from its right end. For "A, B" from a trusted peer, an untrusted B is the
    // answer and A is ignored; a trusted B leads on to A. If the list runs out first, the last hop
    // reached is returned, and an untrusted peer's list is not read at all.
    while (trusted(hop) && !forwarded_for.empty()) {
        const std::size_t comma = forwarded_for.rfind(',');
        const std::string_view entry =
            comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
        forwarded_for =
            comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
        const std::optional<ip::address> from = addressOf(entry);
        if (!from) break;  // a trusted hop writes addresses; this came from its client
        hop = *from;
    }
    return hop;
}

}  // namespace kvserver
