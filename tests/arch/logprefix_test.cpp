/*
 * Checks the per-thread log prefix. logSetPrefix sets the prefix directly, and a scoped LogPrefix
 * formats a prefix and puts the previous one back when it goes out of scope. Stored prefixes are
 * cut to 255 characters, and a new thread starts with an empty prefix of its own.
 */
#include "arch/LogPrefix.h"
#include "arch/Thread.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(LogPrefix, LongPrefixesAreCut) {
    // 300 characters go in and 255 come back, so an over-long prefix is cut rather than refused.
    kz::logSetPrefix(std::string(300, 'p'));
    EXPECT_EQ(std::string(255, 'p'), kz::logGetPrefix());
    {
        // Formatted text is cut to 1023 characters before the 255 cut.
        std::string long1(2000, 'f');
        kz::LogPrefix scope("%s", long1.c_str());
        EXPECT_EQ(std::string(255, 'f'), kz::logGetPrefix());
    }
    EXPECT_EQ(std::string(255, 'p'), kz::logGetPrefix());
    // Resets to the empty prefix, which ScopesNestAndRestore asserts before it starts when tests
    // share a process.
    kz::logSetPrefix("");
}

TEST(LogPrefix, ScopesNestAndRestore) {
    ASSERT_EQ("", kz::logGetPrefix());
    {
        kz::LogPrefix outer(std::string("[outer]"));
        EXPECT_EQ("[outer]", kz::logGetPrefix());
        {
            kz::LogPrefix inner("[%d] %s", 8886, "10.0.0.1:4000");
            EXPECT_EQ("[8886] 10.0.0.1:4000", kz::logGetPrefix());
        }
        EXPECT_EQ("[outer]", kz::logGetPrefix());
    }
    EXPECT_EQ("", kz::logGetPrefix());
}

TEST(LogPrefix, EachThreadHasItsOwn) {
    kz::LogPrefix mine(std::string("[starter]"));
    std::string seenAtStart = "unset";
    std::string seenAfterSet;
    kz::Thread thread;
    ASSERT_TRUE(thread.run(
        [&] {
            seenAtStart = kz::logGetPrefix();
            kz::logSetPrefix("[worker]");
            seenAfterSet = kz::logGetPrefix();
            return 0;
        },
        "prefix"));
    thread.join();
    EXPECT_EQ("", seenAtStart);
    EXPECT_EQ("[worker]", seenAfterSet);
    EXPECT_EQ("[starter]", kz::logGetPrefix());
}

} // namespace
