// The admission of connections as the server's limits meet: the cap in all, the share of one
// address, the last places kept for addresses that hold none, and the bytes of unfinished
// bodies per address, which outlive the connections that announced them.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "server/http/ConnectionAdmission.h"

namespace kvserver {
namespace {

TEST(ConnectionAdmission, EachStepMeetsTheLimitThatHoldsThen) {
    // 20 places, 8 per address; of the tenth that could be kept for new addresses only one is.
    ConnectionAdmission admission({20, 8, 1, 100});
    enum Op { Admit, Leave, Reserve, Release };
    // Admit and Leave `amount` connections, Reserve and Release `amount` bytes; `ok` is what
    // each admit or reserve gives.
    const struct {
        Op op;
        std::string address;
        std::size_t amount;
        bool ok;
        const char* what;
    } steps[] = {
        {Admit, "a", 8, true, "an address takes its share"},
        {Admit, "a", 1, false, "and no more"},
        {Admit, "b", 8, true, "another address takes its own"},
        {Admit, "c", 3, true, "19 held"},
        {Admit, "c", 1, false, "the last place is kept for an address that holds none"},
        {Admit, "d", 1, true, "which takes it"},
        {Admit, "e", 1, false, "all 20 held"},
        {Leave, "a", 1, true, "a place given back"},
        {Admit, "e", 1, true, "is taken again"},
        {Reserve, "a", 60, true, "bodies being received"},
        {Reserve, "a", 41, false, "count together for their address"},
        {Reserve, "b", 100, true, "and apart from other addresses'"},
        {Release, "a", 60, true, "a body received"},
        {Reserve, "a", 100, true, "gives its bytes back"},
        {Reserve, "d", 100, true, "a body still being received"},
        {Leave, "d", 1, true, "outlives the connection"},
        {Reserve, "d", 1, false, "that announced it"},
        {Release, "d", 100, true, "until it is received"},
        {Reserve, "d", 100, true, "or given up"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        for (std::size_t i = 0; i < (s.op == Admit || s.op == Leave ? s.amount : 1); ++i) {
            switch (s.op) {
                case Admit:
                    EXPECT_EQ(admission.admit(s.address), s.ok) << s.address;
                    break;
                case Leave:
                    admission.leave(s.address);
                    break;
                case Reserve:
                    EXPECT_EQ(admission.reserveBody(s.address, s.amount), s.ok) << s.address;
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
