/*
 * Checks the debug output layer: how OutputSelector<2>::output shapes each channel's text and
 * hands it to the capture and to an optional extra stream, the length cuts, and how the channel
 * mask gates the macros but not the direct call. It also covers the settings round trip, fatal and
 * debug assertions that end the process, and the time stamp, errno and aligned-allocation helpers.
 * DebugCapture collects each emitted text with its channel. Tests that abort, change settings for
 * good or exit run in a child through runInChild.
 */
#include "arch/Debug.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using q7::Debug;
using tw::test::DebugCapture;

bool out(Debug::Channel channel, const char* assertion, const char* format, const char* arg = nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return Debug::internal::OutputSelector<2>::output(channel, "/src/dir/Module.cpp", 42, nullptr, assertion,
                                                      format, arg);
#pragma GCC diagnostic pop
}

TEST(DebugOutput, TextFormsByChannel) {
    struct Case {
        Debug::Channel channel;
        const char* assertion;
        const char* format;
        const char* arg;
        const char* expected;
    };
    // Plain channels add a line feed unless one is there, and a null format gives just "\n".
    // ERROR_DEBUG puts the file and line first. An assertion gives "ASSERTION FAILED (...): expr.
    // " followed by the message, which leaves a trailing space when there is no message. Channel
    // 128 still yields one entry with empty text.
    const Case cases[] = {
        {Debug::INFO, nullptr, "hello %s", "world", "hello world\n"},
        {Debug::INFO, nullptr, "ends with line feed\n", nullptr, "ends with line feed\n"},
        {Debug::INFO, nullptr, nullptr, nullptr, "\n"},
        {Debug::AUDIT, nullptr, "audit", nullptr, "audit\n"},
        {Debug::WARNING, nullptr, "warn", nullptr, "warn\n"},
        {Debug::ERROR, nullptr, "err", nullptr, "err\n"},
        {Debug::INFO_DEBUG, nullptr, "trace", nullptr, "trace\n"},
        {Debug::ERROR_DEBUG, nullptr, "debug %s", "error", "(Module.cpp, line 42): debug error\n"},
        {Debug::ERROR_DEBUG, "x != y", nullptr, nullptr, "ASSERTION FAILED (Module.cpp, line 42): x != y. \n"},
        {Debug::INFO, "a", "why %s", "not", "ASSERTION FAILED (Module.cpp, line 42): a. why not\n"},
        {static_cast<Debug::Channel>(128), nullptr, "odd", nullptr, ""},
    };
    for (const auto& c : cases) {
        DebugCapture capture;
        EXPECT_FALSE(out(c.channel, c.assertion, c.format, c.arg));
        auto entries = capture.entries();
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ(c.expected, entries[0].text);
        EXPECT_EQ(c.channel, entries[0].channel);
    }
}

// 20000 'x' characters are cut to 8191, and the line feed brings the text to 8192. The assertion
// form has its own, larger limit.
TEST(DebugOutput, LongTextsAreCut) {
    DebugCapture capture;
    std::string huge(20000, 'x');
    out(Debug::INFO, nullptr, "%s", huge.c_str());
    // The message is cut to 8191 characters, then gets its line feed.
    EXPECT_EQ(8192u, capture.texts().at(0).size());

    capture.clear();
    std::string assertion(12000, 'a');
    out(Debug::ERROR_DEBUG, assertion.c_str(), nullptr);
    EXPECT_EQ(10239u, capture.texts().at(0).size());
}

// The macros check the mask before evaluating their arguments, so a masked INFO never calls
// sideEffect.
TEST(DebugOutput, DisabledChannelFormatsNothing) {
    DebugCapture capture(Debug::ERROR);
    int evaluated = 0;
    auto sideEffect = [&] {
        ++evaluated;
        return "x";
    };
    Q7_INFO("%s", sideEffect());
    EXPECT_EQ(0, evaluated);
    EXPECT_TRUE(capture.texts().empty());
    Q7_ERROR("%s", sideEffect());
    EXPECT_EQ(1, evaluated);
    EXPECT_EQ(std::vector<std::string>{"x\n"}, capture.texts());
    // The output function itself does not consult the mask.
    capture.clear();
    out(Debug::INFO, nullptr, "direct");
    EXPECT_EQ(std::vector<std::string>{"direct\n"}, capture.texts());
}

// getConfiguration fills a copy and accepts a null pointer. The saved settings are put back so
// later tests see the original configuration.
TEST(DebugOutput, ChannelMaskAndConfigurationRoundTrip) {
    Debug::Settings saved;
    Debug::getConfiguration(&saved);
    Debug::Settings settings = saved;
    settings.channelMask = Debug::WARNING | Debug::FATAL;
    settings.transferOutputDir = "/var/log/transfers";
    Debug::configure(settings);
    EXPECT_TRUE(Debug::isChannelEnabled(Debug::WARNING));
    EXPECT_FALSE(Debug::isChannelEnabled(Debug::INFO));
    Debug::Settings read;
    Debug::getConfiguration(&read);
    EXPECT_EQ("/var/log/transfers", read.transferOutputDir);
    EXPECT_EQ(settings.channelMask, read.channelMask);
    Debug::getConfiguration(nullptr);
    Debug::configure(saved);
}

// The extra stream gets the same text as the capture. open_memstream's buffer is only final after
// fclose, and it is released with free.
TEST(DebugOutput, ExtraStreamReceivesText) {
    DebugCapture capture;
    char* buffer = nullptr;
    size_t size = 0;
    FILE* extra = open_memstream(&buffer, &size);
    ASSERT_NE(nullptr, extra);
    Debug::internal::OutputSelector<2>::output(Debug::INFO, __FILE__, __LINE__, extra, nullptr, "to %s", "both");
    fclose(extra);
    EXPECT_EQ("to both\n", std::string(buffer, size));
    free(buffer);
    EXPECT_EQ(std::vector<std::string>{"to both\n"}, capture.texts());
}

TEST(DebugOutput, NoDebuggerMeansNoTrap) {
    // Tests do not run under a tracer, so fatal output aborts.
    EXPECT_FALSE(Debug::trapFlag());
}

// Callback for the child below: writes each text to stdout unchanged.
void printCallback(void*, Debug::Channel, const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

// A mask of 0 still lets the assertion through. Its text comes first, then the abort line, and
// then the process dies by SIGABRT.
TEST(DebugOutput, FatalAssertionAbortsAfterItsText) {
    auto result = tw::test::runInChild([] {
        Debug::Settings settings;
        settings.outputCallback = printCallback;
        settings.channelMask = 0; // FATAL is never masked
        Debug::configure(settings);
        int value = 3;
        Q7_ASSERT_MSG(value == 4, "value was %d", value);
        return 0;
    });
    ASSERT_TRUE(result.signalled()) << result.output;
    EXPECT_EQ(SIGABRT, result.signal());
    EXPECT_NE(std::string::npos, result.output.find("ASSERTION FAILED (debug_test.cpp, line "));
    EXPECT_NE(std::string::npos, result.output.find("): value == 4. value was 3\nDebug: Aborting due to error\n"))
        << result.output;
}

// The second half runs in the parent, whose settings the child never changed, so the same debug
// assertion only produces one text.
TEST(DebugOutput, AbortOnDebugErrorMakesDebugAssertionsFatal) {
    auto result = tw::test::runInChild([] {
        Debug::Settings settings;
        settings.outputCallback = printCallback;
        settings.abortOnDebugError = true;
        Debug::configure(settings);
        Q7_DEBUG_ASSERT(1 + 1 == 3);
        return 0;
    });
    ASSERT_TRUE(result.signalled());
    EXPECT_EQ(SIGABRT, result.signal());
    EXPECT_NE(std::string::npos, result.output.find("1 + 1 == 3. \nDebug: Aborting due to error\n"));

    // Without the setting the same assertion only writes.
    DebugCapture capture;
    Q7_DEBUG_ASSERT(1 + 1 == 3);
    EXPECT_EQ(1u, capture.texts().size());
}

// The report shows the expression as written, not its macro expansion.
#define TW_TEST_LIMIT 4
// The assertion shows the expression as stringized before expansion, so NULL and TW_TEST_LIMIT
// appear by name, while the message argument is expanded to 4.
TEST(DebugOutput, AssertionTextIsTheExpressionAsWritten) {
    DebugCapture capture;
    const int* missing = NULL;
    Q7_DEBUG_ASSERT(NULL != missing);
    Q7_DEBUG_ASSERT_MSG(TW_TEST_LIMIT == 5, "limit %d", TW_TEST_LIMIT);
    const auto texts = capture.texts();
    ASSERT_EQ(2u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("): NULL != missing. \n")) << texts[0];
    EXPECT_NE(std::string::npos, texts[1].find("): TW_TEST_LIMIT == 5. limit 4\n")) << texts[1];
}
#undef TW_TEST_LIMIT

// tm_year counts from 1900 (124 gives 2024) and tm_mon counts from 0 (1 gives February). An
// unknown type 7 falls back to the log form. A null time uses the current time, whose log form is
// always 17 characters.
TEST(DebugTexts, TimeStamps) {
    tm t{};
    t.tm_year = 124;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ("02-29-24 07:05:09", q7::timeStampString(q7::kTimeStampLog, &t));
    EXPECT_EQ("2024-02-29_07-05-09", q7::timeStampString(q7::kTimeStampFileName, &t));
    EXPECT_EQ("2024-02-29", q7::timeStampString(q7::kTimeStampDate, &t));
    EXPECT_EQ("02-29-24 07:05:09", q7::timeStampString(static_cast<q7::DebugTimeStampType>(7), &t));
    EXPECT_EQ(17u, q7::timeStampString(q7::kTimeStampLog, nullptr).size());
}

// The code is shown in hex before the system message. An argument of 0 reads the current errno, so
// EACCES (13) appears as 0xd. An unknown 9999 still gets its prefix, 0x270f.
TEST(DebugTexts, ErrnoStrings) {
    EXPECT_EQ("(Error code 0x2) No such file or directory", q7::errnoString(2));
    EXPECT_EQ(q7::errnoString(2), q7::platformErrorString(2));
    errno = EACCES;
    EXPECT_EQ("(Error code 0xd) Permission denied", q7::errnoString(0));
    EXPECT_EQ(0u, q7::errnoString(9999).find("(Error code 0x270f) "));
}

// The first argument is the alignment and the second the size. freeAligned accepts null, and an
// alignment that is not a power of two returns null.
TEST(DebugTexts, AlignedAllocation) {
    void* p = q7::allocAligned(4096, 10000);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 4096);
    q7::freeAligned(p);
    q7::freeAligned(nullptr);
    EXPECT_EQ(nullptr, q7::allocAligned(3, 16)) << "alignment must be a power of two";
}

void discardText(void*, Debug::Channel, const char*) {}

// A detached thread may still be logging while the process exits and its
// static objects are destroyed; the configuration it reads must survive
// that (sanitized builds report the use after free otherwise).
TEST(DebugOutput, LoggingSurvivesProcessExit) {
    // The detached thread is logging for certain by the time std::exit runs the static
    // destructors. The child must still exit with status 0 rather than crash.
    const auto result = tw::test::runInChild([] {
        Debug::Settings settings;
        settings.outputCallback = discardText;
        settings.channelMask = Debug::INFO;
        Debug::configure(settings);
        static std::atomic<long> lines{0};
        std::thread([] {
            for (;;) {
                Q7_INFO("still logging\n");
                lines.fetch_add(1);
            }
        }).detach();
        while (lines.load() < 1000) std::this_thread::yield();
        std::exit(0); // runs the static destructors, unlike the helper's _exit
        return 0;
    });
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(0, result.exitCode()) << result.output;
}

} // namespace
