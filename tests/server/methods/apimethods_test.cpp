// The method library's installation into the API manager's method table.

#include "server/methods/apimethods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ApiMethodsInstall, LeavesOnlyTheMethodsOfLaterLayersUnimplemented) {
    ASSERT_TRUE(kz::installApiMethods());
    // Installing twice replaces the handlers; nothing is refused.
    ASSERT_TRUE(kz::installApiMethods());
    // Only the file listing methods are still to come.
    const std::vector<std::string> expected = {"duAsync", "lsAsync", "lsListAsync", "lsRootsAsync"};
    EXPECT_EQ(kz::APIManager::notImplementedMethodNames(), expected);
}

} // namespace
