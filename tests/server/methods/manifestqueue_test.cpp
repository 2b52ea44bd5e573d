// A manifest whose scan cannot be queued: the client gets no id, so the
// manifest must not stay behind in the store, pending for ever. The
// connection's worker is never started here, which is the one way to make
// the queue refuse; a served connection always has one running.

#include "arch/JsonReader.h"
#include "server/api/apimanager.h"
#include "server/methods/apimethods.h"
#include "server/users/user.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char kUser[] = "twmqowner";
const char kPassword[] = "twmqowner-Pw-9";

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    tw::test::EtcSandbox::addUser(kUser, kPassword);
    kz::initUser("", {}, {});
    return std::string();
}));

class ManifestQueueTest : public tw::test::ApiServingSuite {};

TEST_F(ManifestQueueTest, AScanThatCannotBeQueuedLeavesNoManifest) {
    TW_REQUIRE_ETC_SANDBOX();
    kz::APIManager manager(kz::APIManager::EncryptionAvailable, 1);
    kz::methods::Handlers handlers;
    kz::methods::addManifestMethods(handlers);
    ASSERT_EQ(handlers.count("send.createManifest"), 1u);

    auto user = kz::User::createAsUser(kUser);
    ASSERT_TRUE(user->auth(kPassword));
    kz::APIManager::ConnectionData connection;
    connection.user = user;

    q7::JsonReader parameters(true);
    ASSERT_TRUE(parameters.loadString(R"({"mappings":{"d/f":{"src":"/x/f","size":3}}})", q7::JsonReader::Report));
    kz::APIManager::InputParams in;
    in.connectionData = &connection;
    in.parameters = &parameters.document();
    kz::APIManager::OutputParams out;

    EXPECT_FALSE(handlers["send.createManifest"](manager, in, out, {}));
    EXPECT_EQ(out.message, "Request cannot be processed: resource error.");
    EXPECT_EQ(out.errorType, kz::ResourceUnavailable);

    std::vector<std::string> ids;
    ASSERT_TRUE(manager.manifestManager().getManifestIds(user, ids).success());
    EXPECT_TRUE(ids.empty());
}

} // namespace
