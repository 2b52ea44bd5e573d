// Ports for test servers: distinct within and across live test processes,
// and outside the range the kernel hands to sockets bound to port 0.
#include "tests/support/TestSupport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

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

// A claim lasts as long as the process that made it and leaves nothing on
// the machine: the ports are claimed in a private /tmp, which must still be
// empty afterwards.
TEST(FreePort, ClaimsLeaveNothingBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    const tw::test::ChildResult child = tw::test::runInChild([] {
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (::mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m") != 0) return 12;
        for (int i = 0; i < 20; ++i)
            if (tw::test::freePort(SOCK_DGRAM) == 0 || tw::test::freePort(SOCK_STREAM) == 0) return 13;
        DIR* dir = ::opendir("/tmp");
        if (dir == nullptr) return 14;
        int left = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::printf("left in /tmp: %s\n", name.c_str());
            ++left;
        }
        ::closedir(dir);
        return left == 0 ? 0 : 1;
    });
    EXPECT_TRUE(child.exited());
    EXPECT_EQ(child.exitCode(), 0) << child.output;
}

} // namespace
