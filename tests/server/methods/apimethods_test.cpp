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
    // By group, in table order within each; a group's line goes when it is
    // built.
    std::vector<std::string> expected;
    for (const std::vector<std::string>& group : std::vector<std::vector<std::string>>{
             {"duAsync", "lsAsync", "lsListAsync", "lsRootsAsync"},                                 // file listing
             {"mkdirAsync", "mkFileAsync", "rmAsync", "mvAsync"},                                   // file changes
         })
        expected.insert(expected.end(), group.begin(), group.end());
    EXPECT_EQ(kz::APIManager::notImplementedMethodNames(), expected);
}

} // namespace
