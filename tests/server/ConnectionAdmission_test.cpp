// The admission of connections as the server's limits meet: the cap in all, the share of one
// address, the last places kept for addresses that hold none, the places handed on from
// connections closed for new ones, the streams of an address apart from its other connections,
// and the bytes of unfinished bodies per address, which outlive the connections that announced
// them.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "server/http/ConnectionAdmission.h"

namespace kvserver {
namespace {

TEST(ConnectionAdmission, EachStepMeetsTheLimitThatHoldsThen) {
    // 20 places, 8 per address, 3 streams per address; of the tenth that could be kept for new
    // addresses only one is.
    ConnectionAdmission admission({20, 8, 1, 100, 3});
    using Answer = ConnectionAdmission::Answer;
    constexpr Answer Yes = Answer::Admitted, No = Answer::Refused, Full = Answer::IfOneGoes;
    enum Op { Admit, AdmitProxy, Leave, Replace, Stream, EndStream, Reserve, Release };
    // Admit, Leave, Replace (a place of "a" handed to `address`), Stream and EndStream `amount`
    // connections, Reserve and Release `amount` bytes. `ok` is what each admit, stream or
    // reserve gives (Yes or No for the last two).
    const struct {
        Op op;
        std::string address;
        std::size_t amount;
        Answer ok;
        const char* what;
    } steps[] = {
        {Admit, "a", 8, Yes, "an address takes its share"},
        {Admit, "a", 1, No, "and no more"},
        {Admit, "b", 8, Yes, "another address takes its own"},
        {Admit, "c", 3, Yes, "19 held"},
        {Admit, "c", 1, Full, "the last place is kept for an address that holds none"},
        {Admit, "d", 1, Yes, "which takes it"},
        {Admit, "e", 1, Full, "all 20 held: only a connection closed for it makes room"},
        {Replace, "e", 1, Yes, "one of a's is closed for e's"},
        {Admit, "a", 1, Full, "a has room in its share, but no place is free"},
        {Leave, "e", 1, Yes, "a place given back"},
        {Admit, "f", 1, Yes, "is taken again"},
        {Leave, "c", 3, Yes, "three places free"},
        {Stream, "b", 3, Yes, "connections become streams"},
        {Stream, "b", 1, No, "up to the streams' cap"},
        {Admit, "b", 2, Yes, "leaving the address's share of connections for its commands"},
        {Admit, "b", 1, Full, "the last place is not for an address that holds streams"},
        {EndStream, "b", 3, Yes, "streams that end give back their places"},
        {Stream, "b", 3, Yes, "and their streams' share"},
        {Leave, "a", 7, Yes, "half the places free"},
        {AdmitProxy, "p", 11, Yes, "a proxy has no share of its own to keep within"},
        {AdmitProxy, "p", 1, Full, "but the cap in all holds for it too"},
        {Reserve, "a", 60, Yes, "bodies being received"},
        {Reserve, "a", 41, No, "count together for their address"},
        {Reserve, "b", 100, Yes, "and apart from other addresses'"},
        {Release, "a", 60, Yes, "a body received"},
        {Reserve, "a", 100, Yes, "gives its bytes back"},
        {Reserve, "d", 100, Yes, "a body still being received"},
        {Leave, "d", 1, Yes, "outlives the connection"},
        {Reserve, "d", 1, No, "that announced it"},
        {Release, "d", 100, Yes, "until it is received"},
        {Reserve, "d", 100, Yes, "or given up"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const bool bytes = s.op == Reserve || s.op == Release;
        for (std::size_t i = 0; i < (bytes ? 1 : s.amount); ++i) {
            switch (s.op) {
                case Admit:
                case AdmitProxy:
                    EXPECT_EQ(admission.admit(s.address, s.op == AdmitProxy), s.ok) << s.address;
                    break;
                case Leave:
                    admission.leave(s.address);
                    break;
                case Replace:
                    admission.replace("a", s.address);
                    break;
                case Stream:
                    EXPECT_EQ(admission.becomeStream(s.address, s.address), s.ok == Yes);
                    break;
                case EndStream:
                    admission.endStream(s.address);
                    break;
                case Reserve:
                    EXPECT_EQ(admission.reserveBody(s.address, s.amount), s.ok == Yes) << s.address;
                    break;
                case Release:
                    admission.releaseBody(s.address, s.amount);
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace kvserver
