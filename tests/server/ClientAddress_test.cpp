// Whose share a peer takes: IPv6 addresses grouped by their network, an IPv4 address however a
// socket shows it, and the client behind trusted proxies, which an untrusted peer cannot name.
#include "server/http/ClientAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace kvserver {
namespace {

// make_address throws on text that is no address, so a mistyped table entry fails the test instead
// of being compared as some other address.
boost::asio::ip::address ip(const std::string& text) {
    return boost::asio::ip::make_address(text);
}

TEST(ClientAddress, KeysAnIpv6AddressByItsNetwork) {
    // An IPv4-mapped address is unwrapped before the prefix applies, so it gets a plain IPv4 key.
    // A prefix may end inside a group: /60 keeps three groups and the top 12 bits of the fourth,
    // turning 2f into 20. At /128 the key is the address itself, with no suffix.
    const struct {
        unsigned prefix;
        std::string address, key;
    } cases[] = {
        {64, "127.0.0.9", "127.0.0.9"},
        {64, "::ffff:10.1.2.3", "10.1.2.3"},
        {64, "2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {64, "2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {64, "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {48, "2001:db8:1:2::1", "2001:db8:1::/48"},
        {60, "2001:db8:1:2f::1", "2001:db8:1:20::/60"},
        {128, "2001:db8::7", "2001:db8::7"},
        {64, "::1", "::/64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClientAddresses({}, c.prefix).shareOf(ip(c.address)), c.key)
            << c.address << " /" << c.prefix;
    }
}

TEST(ClientAddress, ReadsTheForwardedClientOnlyFromATrustedProxy) {
    const ClientAddresses clients(
        {*AddressRange::parse("127.0.0.1"), *AddressRange::parse("10.0.0.0/8"),
         *AddressRange::parse("fd00::/8")},
        64);
    const struct {
        std::string peer, forwarded_for, client;
    } cases[] = {
        {"127.0.0.1", "192.0.2.7", "192.0.2.7"},
        {"::ffff:127.0.0.1", "192.0.2.7", "192.0.2.7"},
        {"127.0.0.2", "192.0.2.7", "127.0.0.2"},  // anyone else's header is ignored
        {"127.0.0.1", "", "127.0.0.1"},
        // What a client wrote itself lies left of what the proxies appended.
        {"127.0.0.1", "203.0.113.1, 192.0.2.7", "192.0.2.7"},
        {"127.0.0.1", "192.0.2.7, 10.1.1.1", "192.0.2.7"},
        {"fd00::5", "2001:db8::9 , fd12::1", "2001:db8::9"},
        {"127.0.0.1", "10.2.2.2, 10.1.1.1", "10.2.2.2"},  // trusted all the way
        {"127.0.0.1", "192.0.2.7, nonsense", "127.0.0.1"},
        {"127.0.0.1", "192.0.2.7, 10.1.1.1, ", "127.0.0.1"},
        {"127.0.0.1", "192.0.2.7, nonsense, 10.1.1.1", "10.1.1.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clients.clientOf(ip(c.peer), c.forwarded_for), ip(c.client))
            << c.peer << " [" << c.forwarded_for << "]";
    }
}

TEST(ClientAddress, ParsesARangeOrRefusesIt) {
    // The /0 row shows that address families stay apart: a range over all of IPv4 still excludes
    // ::1.
    const struct {
        std::string text;
        bool ok;
        std::string inside, outside;
    } cases[] = {
        {"10.0.0.0/8", true, "10.255.0.1", "11.0.0.1"},
        {"192.0.2.1", true, "192.0.2.1", "192.0.2.2"},
        {"0.0.0.0/0", true, "198.51.100.1", "::1"},
        {"2001:db8::/32", true, "2001:db8:ffff::1", "2001:db9::1"},
        {"10.0.0.0/33", false, "", ""},
        {"10.0.0.0/", false, "", ""},
        {"10.0.0.0/8x", false, "", ""},
        {"example.org/8", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        const auto range = AddressRange::parse(c.text);
        ASSERT_EQ(range.has_value(), c.ok) << c.text;
        // Refused rows leave inside and outside empty, which ip() would throw on, and there is no
        // range to ask.
        if (!range) continue;
        EXPECT_TRUE(range->contains(ip(c.inside))) << c.text;
        EXPECT_FALSE(range->contains(ip(c.outside))) << c.text;
    }
}

}  // namespace
}  // namespace kvserver
