// Transfer creation by a download-token user, in process: the work is
// driven directly on an API manager's own token registry and manifest
// store, where the download count can be watched at each step (the same
// over a real server is in tokenusers_test.cpp).

#include "tests/server/methods/methodserver.h"

#include "arch/JsonWriter.h"
#include "server/api/apimanager.h"
#include "server/methods/methodsupport.h"
#include "server/methods/transfercreation.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace tw::test::methods;
using kz::SharedTokenManager;
using UserPtr = boost::intrusive_ptr<kz::User>;

const auto* const sEnv = ::testing::AddGlobalTestEnvironment(accountsEnvironment("twtk"));

UserPtr loggedIn(const UserPtr& user) {
    EXPECT_TRUE(user->auth(""));
    return user;
}

class TransferCreationTokenTest : public tw::test::ApiServingSuite {};

// A creation that the destination manager refuses gives back the download
// it counted and the manifest reference it took; a token that names
// another manifest reaches nothing.
TEST_F(TransferCreationTokenTest, RefusedCreationGivesTheDownloadAndTheReferenceBack) {
    TW_REQUIRE_ETC_SANDBOX();
    kz::initUser("", {}, {});
    kz::APIManager manager(kz::APIManager::EncryptionNotAvailable, 0x7151);
    ASSERT_TRUE(manager.sharedTokenManager().init({}, nullptr).success());

    tw::test::TempDir files;
    ::chmod(files.path().c_str(), 0755);
    files.write("one.txt", "one");
    const UserPtr owner = loggedIn(kz::User::createAsUserNoPassword(sAccounts.owner.name, sAccounts.owner.uid));
    std::string manifestId;
    kz::Request scan;
    ASSERT_TRUE(manager.manifestManager()
                    .createManifest(owner, {kz::ManifestMaker::FileMapping(files.path().string(), "dst")}, {}, 1,
                                    &manifestId, 0, &scan)
                    .success());
    // The scan takes on the owner's identity, as a worker thread does.
    bool scanned = false;
    std::thread worker([&] {
        kz::User::allowDowngrade();
        scanned = scan.execute();
    });
    worker.join();
    ASSERT_TRUE(scanned) << scan.requestData()->getError();

    SharedTokenManager::TokenInfo token;
    ASSERT_TRUE(manager.sharedTokenManager().addDownloadToken(owner, "", manifestId, 1, 0, "", token).success());
    const UserPtr holder = loggedIn(kz::User::createAsUserWithToken(
        sAccounts.owner.name, sAccounts.owner.uid, kz::SharedTokenSessionId(token.token, "session-1"), {},
        SharedTokenManager::kDownloadTokenPermissions));

    kz::methods::CreateTransferParams params;
    params.user = holder;
    params.info.destinationId = "nowhere";
    params.info.manifestId = manifestId;
    params.info.userName = holder->getUserName();
    params.info.userId = holder->getUserId();
    params.info.tokenSessionId = holder->getTokenSessionId();
    kz::methods::applyOverwriteMode(params);
    ASSERT_TRUE(kz::methods::checkTokenManifest(manager, holder, manifestId, &params.manifestPermission));
    EXPECT_EQ(params.manifestPermission, kz::ManifestManager::PermissionSharedToken);
    EXPECT_FALSE(kz::methods::checkTokenManifest(manager, holder, "another-manifest", nullptr));

    // The token allows one download: were it kept by a refused creation,
    // the second attempt would hit the limit instead of the destination.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        q7::json::Writer writer;
        const kz::RequestHandlerResult result = kz::methods::doCreateTransfer(manager, params, writer);
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.response().message(), "Could not access destination 'nowhere': Destination not found.");
        EXPECT_EQ(result.response().errorType(), kz::DestinationNotFound);
    }
    EXPECT_TRUE(manager.sharedTokenManager().startManifestDownload(holder, manifestId).success());
    const kz::Response limit = manager.sharedTokenManager().startManifestDownload(holder, manifestId);
    EXPECT_EQ(limit.message(), "Token download limit reached.");

    // The used-up token now refuses the work before it takes anything.
    q7::json::Writer writer;
    const kz::RequestHandlerResult refused = kz::methods::doCreateTransfer(manager, params, writer);
    EXPECT_EQ(refused.response().message(), "Token download limit reached.");

    // No reference is left: a forced collection removes the manifest.
    EXPECT_TRUE(manager.manifestManager().garbageCollect(0, true));
    kz::ManifestManager::ManifestDataPtr gone;
    EXPECT_FALSE(manager.manifestManager().getManifest(owner, manifestId, gone, kz::ManifestManager::PermissionDefault)
                     .success());
}

} // namespace
