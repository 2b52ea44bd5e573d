// The method library's installation into the API manager's method table.

#include "server/methods/apimethods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ApiMethodsInstall, LeavesNoMethodUnimplemented) {
    ASSERT_TRUE(kz::installApiMethods());
    // Installing twice replaces the handlers; nothing is refused.
    ASSERT_TRUE(kz::installApiMethods());
    EXPECT_EQ(kz::APIManager::notImplementedMethodNames(), std::vector<std::string>());
}

} // namespace
