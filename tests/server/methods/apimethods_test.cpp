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
    const std::vector<std::string> expected = {
        "addWranglerAsync", "deleteWrangler", "getWranglers",
        "duAsync", "lsAsync", "lsListAsync", "lsRootsAsync", "mkdirAsync", "mkFileAsync", "rmAsync",
        "mvAsync", "getSandboxMappings", "setSandboxMapping",
        "updateBandwidthLimits", "deleteSandboxMapping",
        "createAPIToken", "getAPIToken", "getAPITokens", "deleteAPIToken", "updateAPIToken", "registerSyncFolder",
        "updateSyncFolder", "unregisterSyncFolder", "validateSyncFolder", "resetSyncFolder",
        "recv.getSourcesAsync", "recv.getTransfersAsync", "recv.addAuthorizedClientAsync",
        "recv.removeAuthorizedClientAsync", "recv.allowOnlyAuthorizedClientsAsync",
        "recv.suspendTransferAsync", "recv.resumeTransferAsync", "recv.deleteTransfer",
        "send.createSharedToken", "send.getSharedToken",
        "send.getSharedTokens", "send.deleteSharedToken", "send.updateSharedToken",
        "send.updateObjectUserData", "send.deleteObjectUserData"};
    EXPECT_EQ(kz::APIManager::notImplementedMethodNames(), expected);
}

} // namespace
