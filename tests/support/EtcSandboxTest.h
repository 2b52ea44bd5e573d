// The GoogleTest side of the private /etc: an environment that sets the
// sandbox up before the first test (and so before the process starts any
// thread) and then adds the test file's own accounts, and the check each
// such test begins with.
#pragma once

#include "tests/support/EtcSandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

namespace tw::test {

class EtcSandboxEnvironment : public ::testing::Environment {
public:
    // `accounts` adds the file's accounts once the sandbox is up and
    // answers an empty text, or why the tests cannot run.
    explicit EtcSandboxEnvironment(std::function<std::string()> accounts) : mAccounts(std::move(accounts)) {}
    // `before` runs first, whether or not the sandbox can be made: set-up
    // that the file's other tests need too.
    EtcSandboxEnvironment(std::function<void()> before, std::function<std::string()> accounts)
        : mBefore(std::move(before)), mAccounts(std::move(accounts)) {}

    void SetUp() override {
        if (mBefore) mBefore();
        skipReason() = EtcSandbox::setUp();
        if (skipReason().empty()) skipReason() = mAccounts();
    }

    // Why this file's account tests cannot run here; empty when they can.
    static std::string& skipReason() {
        static std::string reason;
        return reason;
    }

private:
    std::function<void()> mBefore;
    std::function<std::string()> mAccounts;
};

// For a test file whose suites need no accounts of their own but still set
// the user layer up as root: that set-up installs the PAM service file under
// /etc, which must land in the private copy and never on the machine.
// Register it at namespace scope, before any thread starts.
inline const ::testing::Environment* addPrivateEtcEnvironment() {
    return ::testing::AddGlobalTestEnvironment(new EtcSandboxEnvironment([] { return std::string(); }));
}

} // namespace tw::test

// Without the sandbox a test that needs accounts cannot run. As root (CI)
// that is a failure, never a silent skip; elsewhere the test is skipped.
#define TW_REQUIRE_ETC_SANDBOX()                                                              \
    do {                                                                                      \
        const std::string& twEtcReason = ::tw::test::EtcSandboxEnvironment::skipReason();     \
        if (!twEtcReason.empty() && geteuid() == 0) FAIL() << twEtcReason;                    \
        if (!twEtcReason.empty()) GTEST_SKIP() << twEtcReason;                                \
    } while (0)
