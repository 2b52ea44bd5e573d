// Ports for test servers: distinct within and across live test processes,
// and outside the range the kernel hands to sockets bound to port 0.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace {

unsigned ephemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    range >> low;
    return low;
}

TEST(FreePort, PortsAreDistinctAndBelowTheAutomaticRange) {
    const unsigned low = ephemeralLow();
    if (low < 11000) GTEST_SKIP() << "ephemeral range starts at " << low;
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        std::set<uint16_t> seen;
        for (int i = 0; i < 200; ++i) {
            const uint16_t port = tw::test::freePort(type);
            ASSERT_NE(port, 0);
            EXPECT_LT(port, low);
            EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
        }
    }
}

TEST(FreePort, AnotherLiveProcessNeverGetsAClaimedPort) {
    std::set<uint16_t> mine;
    for (int i = 0; i < 300; ++i) mine.insert(tw::test::freePort(SOCK_DGRAM));
    const tw::test::ChildResult child = tw::test::runInChild([&] {
        for (int i = 0; i < 300; ++i)
            if (mine.count(tw::test::freePort(SOCK_DGRAM))) return 1;
        return 0;
    });
    EXPECT_TRUE(child.exited());
    EXPECT_EQ(child.exitCode(), 0) << child.output;
}

} // namespace
