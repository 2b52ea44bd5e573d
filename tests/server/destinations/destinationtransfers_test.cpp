// Sending transfers through the destination manager: real senders started
// by the manager, a real receive server writing as a real PAM account, and
// a real manifest store whose reference counts show when a record gives
// its reference back.
#include "server/destinations/destinationmanager.h"
#include "server/destinations/transferoutput.h"
#include "server/manifest/manifestmanager.h"
#include "server/transfer/eventlog.h"
#include "server/runtime/id.h"
#include "server/transport/ratebalancer.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/user.h"

#include "arch/Debug.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Mutex.h"
#include "tests/server/destinations/destinationmanager_testpeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::DestinationManager;
using kz::NetAddress;
using kz::TransferOutput;
using tw::test::EtcSandbox;
using UserPtr = boost::intrusive_ptr<kz::User>;
namespace fs = boost::filesystem;

// Drives the destination manager end to end. Each test's fixture starts an event log, a receive
// server, a manifest store and a manager whose senders connect to that server. The tests then
// create, query, steer, delete, save and restore transfers, and check the records, the files that
// arrive and the manifest reference counts. The store's addReference is given to the manager at
// start and its removeReference becomes the release function, so references() shows each time a
// record takes or gives back a reference. Teardown stops the manager before the receiver and the
// store, because the senders and both callbacks reach into them.
constexpr const char* kPassword = "Dest-Xfer-Pw-1";
// The receiving account. Its address goes to the global environment below together with the
// password, and receivingAccount() pairs the two for the fixture.
EtcSandbox::Account sAccount;

// The sending logins (owner, other, wrangler) and the sender and receiver key pairs used
// throughout. They are also handed to the environment by address.
tw::test::SendingAccounts sAccounts;
using Account = tw::test::SendingAccounts::Login;

// Registered during static initialisation so gtest sets the environment up before any test runs.
// The returned pointer is kept only so that the call is made.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(tw::test::sendingTestEnvironment(
    "destinationtransfers_test", "twdtrecv", kPassword, &sAccount, "twdt", &sAccounts));

// An authenticated user of the account with no token session, so its record's tokenSessionId stays
// empty, as the first test checks.
UserPtr plainUser(const Account& account) { return tw::test::authedUser(account); }

// A user authenticated through a shared token session instead of a password, which is why auth is
// called with an empty string and expected to succeed. Two users with the same token but different
// sessions count as different users for access: in QueriesFollowTheAccessRule each reads only its
// own transfers.
UserPtr tokenUser(const Account& account, const std::string& token, const std::string& session,
                  bool wrangler = false) {
    UserPtr user = kz::User::createAsUserWithToken(account.name, account.uid,
                                                   kz::SharedTokenSessionId(token, session), {},
                                                   wrangler ? uint64_t(kz::User::PermWranglerEligible) : 0);
    EXPECT_TRUE(user->auth("")) << account.name;
    // setWrangler is only tried when the wrangler permission bit was granted at creation.
    if (wrangler) {
        EXPECT_TRUE(user->setWrangler());
    }
    return user;
}

// The wrangler account raised to wrangler rights. Such a user reads and lists every user's
// transfers, so state() and waitFor() use one to poll any transfer.
UserPtr wranglerUser() {
    UserPtr user = plainUser(sAccounts.wrangler);
    EXPECT_TRUE(user->setWrangler());
    return user;
}

// Open descriptors of this process.
size_t openDescriptors() {
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    // Returns 0 where /proc is not mounted, and both counts in a comparison then agree.
    if (dir == nullptr) return 0;
    // The descriptor held by opendir itself is counted too. It is open on every call, so two
    // counts differ only by descriptors the code under test left open; "." and ".." are skipped.
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

// The exact answer the manager gives for a transfer id it does not know. Refusals for another
// user's transfer are expected to read the same.
std::string notFound(const std::string& transferId) {
    return "Could not access transfer '" + transferId + "': Transfer not found.";
}

// Fixture giving each test a fresh event log, receiver, manifest store and manager, built on the
// receive-server fixture that supplies mDir, mPort, mReceiver, makeTransfer and expectReceived.
class DestinationTransfers : public tw::test::ReceiverServerFixture {
protected:
    // The receiver writes files as this account; the senders log in as the separate sending
    // accounts.
    Account receivingAccount() const override { return {sAccount, kPassword}; }

    void SetUp() override {
        // Created and ended transfers are reported as events.
        kz::EventLog::init();
        // Started before anything can create a transfer, so every creation and end can be
        // reported. init and term bracket the whole test.
        ASSERT_TRUE(kz::EventLog::get()->start());
        ReceiverServerFixture::SetUp();
        // If the base SetUp failed fatally, no receiver or manager is started on a half-built
        // fixture.
        if (HasFatalFailure()) return;
        // The receiver demands encryption, so senders must negotiate with the sender key pair that
        // the manager is given.
        startReceiver({}, receiverEncryption());
        // Built with the same instance id as the manager.
        mStore = std::make_unique<kz::ManifestManager>(kInstance);
        // Initialised before the manager, whose reference callbacks call into the store from the
        // first creation on.
        ASSERT_TRUE(mStore->init(fs::path()).success());
        startManager();
    }

    // Undoes SetUp in reverse order. The manager goes first because its senders talk to the
    // receiver and its release function calls mStore. The store goes after the receiver, and the
    // event log goes last.
    void TearDown() override {
        stopManager();
        ReceiverServerFixture::TearDown();
        mStore.reset();
        kz::EventLog::get()->stop();
        kz::EventLog::term();
    }

    // Encryption is on, any minimum cipher is accepted, and the receiver key pair of the sending
    // accounts is used.
    static kz::Receiver::EncryptionParams receiverEncryption() {
        kz::Receiver::EncryptionParams params;
        params.encrypted = true;
        params.minCipher = kz::MinCipherAny;
        params.privateKey = sAccounts.receiverKeys.privateKey;
        params.publicKey = sAccounts.receiverKeys.publicKey;
        return params;
    }

    // As the server starts it: the balancer, the store's release function,
    // the key pair and this host's receive port (which no sender takes).
    // With a state directory it keeps destinations and transfers there and
    // loads what an earlier manager left.
    void startManager(const fs::path& stateDir = fs::path()) {
        // A new balancer is made on each start with no receivers of its own. It is guarded by the
        // fixture's mutex, which outlives every balancer.
        mBalancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});
        mBalancer->setReceiverMutex(&mReceiversMutex);
        mManager = std::make_unique<DestinationManager>(kInstance);
        mManager->setRateBalancer(mBalancer);
        // Each record gives its manifest reference back through the store. The outcome is
        // discarded; the count read through references() is what the tests check.
        mManager->setReleaseManifestFn([this](const std::string& id) { (void)mStore->removeReference(id); });
        // Saving of destinations and of transfers both follow the state directory: off when it is
        // empty, on otherwise.
        const bool persist = !stateDir.empty();
        // mPort is listed as this host's receive port. The last callback is how the manager takes
        // a manifest reference through the store.
        const auto started = mManager->start(
            sAccounts.senderKeys.publicKey, sAccounts.senderKeys.privateKey, kz::SecureSocket::MinCipher(0),
            stateDir, persist, persist, false, 0x7F000001u, {mPort}, NetAddress(), true,
            [this](const std::string& id) { return mStore->addReference(id); });
        ASSERT_TRUE(started.success()) << started.message();
    }

    // As the server stops it; the sender threads end outside the mutex.
    void stopManager() {
        // Returns at once once the manager has been reset, so a test that stops the manager itself
        // leaves TearDown nothing to do here.
        if (!mManager) return;
        // Sends stop first, then the manager, then its records are cleared, and only after that is
        // the object destroyed.
        mManager->stopSends();
        mManager->stop();
        mManager->clear();
        mManager.reset();
        // The balancer is released after the manager that held it.
        mBalancer.reset();
    }

    // Creates a destination aimed at a loopback receiver. Port 0 means this fixture's receiver and
    // any other port means another server. The rate defaults to -1 kbit/s, while 400 keeps a
    // multi-megabyte transfer running long enough to steer. Returns the new destination's id.
    std::string createDestination(const UserPtr& user, double kbps = -1, uint16_t port = 0) {
        DestinationManager::DestinationInfo info;
        info.destinationAddressName = "127.0.0.1";
        info.destinationAddress = loopback(0x7F000001u, port ? port : mPort);
        info.senderPort = 0;
        auto made = mManager->createDestination(user, info, kz::tidewheel::SendRate(kbps, kz::tidewheel::SendRate::KbitPerSec));
        EXPECT_TRUE(made.success()) << made.message();
        return made.value().destinationInfo.destinationId;
    }

    // A stored manifest with the one reference that the creation's caller
    // takes for the transfer.
    std::string storedManifest(const UserPtr& user) {
        std::string id;
        // Creating a manifest is not enough: the reference that the transfer later gives back is
        // taken by getManifestAddRef. A new manifest therefore reads 1 in references(), the count
        // each test starts from.
        EXPECT_TRUE(mStore->createManifest(user, {}, {}, 0, &id, 0, nullptr).success());
        kz::ManifestManager::ManifestDataPtr data;
        EXPECT_TRUE(mStore->getManifestAddRef(user, id, data, kz::ManifestManager::PermissionDefault).success());
        // Holding the data pointer lets references() read this manifest's live count, including
        // after every record has released it and it reads 0.
        mManifests[id] = data;
        return id;
    }

    // Unknown ids read 0. count() is checked first so that operator[] does not insert an empty
    // pointer.
    uint32_t references(const std::string& manifestId) {
        return mManifests.count(manifestId) ? mManifests[manifestId]->references() : 0;
    }

    // A fresh description: a new id from the manager, the given destination and user data, and a
    // newly stored manifest holding one reference. Callers may overwrite any field before
    // creating.
    kz::TransferInfo transferInfo(const UserPtr& user, const std::string& destinationId,
                                  const std::map<std::string, std::string>& userData = {}) {
        kz::TransferInfo info;
        info.transferId = mManager->newTransferId();
        info.destinationId = destinationId;
        info.manifestId = storedManifest(user);
        info.userData = userData;
        return info;
    }

    // Builds the source files and manifests for the entries under the transfer's id, then creates
    // the transfer with the entry count as the last argument. info is passed by reference because
    // the manager stamps it in place.
    kz::Outcome<TransferOutput> create(const UserPtr& user, kz::TransferInfo& info, const std::vector<Entry>& entries) {
        auto manifests = makeTransfer(entries, false, info.transferId);
        return mManager->createTransfer(user, info, std::move(manifests), entries.size());
    }

    // Creates a transfer of the entries and expects it accepted.
    std::string send(const UserPtr& user, const std::string& destinationId, const std::vector<Entry>& entries,
                     const std::map<std::string, std::string>& userData = {}) {
        kz::TransferInfo info = transferInfo(user, destinationId, userData);
        const auto created = create(user, info, entries);
        EXPECT_TRUE(created.success()) << created.message();
        return info.transferId;
    }

    // The current state as the wrangler sees it, so it works for any user's transfer.
    kz::TransferState state(const std::string& transferId) {
        return mManager->getTransfer(wranglerUser(), transferId, false).value().state;
    }

    // Polls the transfer's state through one wrangler user until done returns true or ms
    // milliseconds pass (60 s by default).
    bool waitFor(const std::function<bool(const kz::TransferState&)>& done, const std::string& transferId,
                 uint32_t ms = 60000) {
        const UserPtr wrangler = wranglerUser();
        return tw::test::waitFor(
            [&] { return done(mManager->getTransfer(wrangler, transferId, false).value().state); }, ms);
    }

    // Waits up to 120 s for any finished state, whether complete or failed.
    bool waitEnded(const std::string& transferId) {
        return waitFor([](const kz::TransferState& s) { return s.isFinished(); }, transferId, 120000);
    }

    // True only when the asynchronous call has request data, that data becomes ready within 20 s,
    // and it ended in State_Complete. An error or a timeout gives false.
    template <typename T>
    static bool finished(const kz::AsyncResponse<T>& response) {
        const auto& data = response.requestData();
        return data && tw::test::waitFor([&] { return kz::RequestDataBase::isReady(data->getState()); }, 20000) &&
               data->getState() == kz::RequestDataBase::State_Complete;
    }

    // Queues work on the receive server's request queue instead of running it on the test thread,
    // then waits up to 10 s. An error state becomes a Response carrying its message and type;
    // anything else becomes an empty Response.
    kz::Response onReceiver(std::function<kz::Response()> work) {
        auto data = kz::RequestData<void>::create();
        mReceiver->mRequests.pushRequest(
            kz::Request([work]() { return kz::RequestHandlerResult(work(), false); }, data));
        EXPECT_TRUE(tw::test::waitFor([&] { return kz::RequestDataBase::isReady(data->getState()); }, 10000));
        if (data->getState() == kz::RequestDataBase::State_Error)
            return kz::Response(data->getError(), data->getErrorType());
        return kz::Response();
    }

    // A server's instance id: a sender whose peer thinks it a client is
    // refused. One per test, so a restarted manager makes the same ids.
    const uint64_t kInstance = kz::makeInstanceId(kz::InstanceTypeServer);

    // Given to each balancer at start; it lives in the fixture so it outlives them all.
    kz::Mutex mReceiversMutex;
    std::shared_ptr<kz::RateBalancer> mBalancer;
    // Must outlive the manager, because both reference callbacks capture this and call mStore.
    std::unique_ptr<kz::ManifestManager> mStore;
    // Every manifest made through storedManifest, by id, so its count stays readable.
    std::map<std::string, kz::ManifestManager::ManifestDataPtr> mManifests;
    std::unique_ptr<DestinationManager> mManager;
};

// The log directory of the transfer logs, set for one test.
class TransferLogDir {
public:
    // Saves the whole debug configuration, then changes only the transfer output directory.
    explicit TransferLogDir(const fs::path& dir) {
        q7::Debug::getConfiguration(&mSaved);
        q7::Debug::Settings settings = mSaved;
        settings.transferOutputDir = dir.string();
        q7::Debug::configure(settings);
    }
    // Reads the configuration as it stands now and puts back only the saved directory, so any
    // other setting changed during the test is kept.
    ~TransferLogDir() {
        q7::Debug::Settings settings;
        q7::Debug::getConfiguration(&settings);
        settings.transferOutputDir = mSaved.transferOutputDir;
        q7::Debug::configure(settings);
    }

private:
    // The configuration as it was before the constructor ran.
    q7::Debug::Settings mSaved;
};

// ---- Creation and sending ----

TEST_F(DestinationTransfers, TransfersCreatedThroughTheManagerArriveIntactAtTwoReceivers) {
    // A second receive server on this host, writing into the same tree.
    tw::test::ReceiverServer second;
    // Gives the second server its own state directory under the test's tree and the same
    // encryption as the fixture's receiver.
    tw::test::ReceiverServer::Options options;
    options.stateDir = mDir.path() / "state2";
    options.encryption = receiverEncryption();
    ASSERT_TRUE(second.start(options));

    const UserPtr owner = plainUser(sAccounts.owner);
    const std::string destinationId = createDestination(owner);
    // Points at the second server's port instead of the fixture's.
    const std::string secondDestinationId = createDestination(owner, -1, second.port());
    const std::vector<Entry> entries = {{"tree/a", 200000}, {"tree/sub/b", 1}, {"tree/sub/c", 700000},
                                        {"tree/empty", 0, true}};
    const std::vector<Entry> secondEntries = {{"other/x", 300000}, {"other/y/z", 5000}};
    kz::TransferInfo info = transferInfo(owner, destinationId);
    // Kept before create, since create updates info in place.
    const std::string manifestId = info.manifestId;
    const auto created = create(owner, info, entries);
    ASSERT_TRUE(created.success()) << created.message();
    // The second transfer shares the manifest and holds a reference of its
    // own, so a reference given back twice shows.
    kz::TransferInfo secondInfo = transferInfo(owner, secondDestinationId);
    secondInfo.manifestId = manifestId;
    // The count becomes 2: one reference from storedManifest for the first record and this one for
    // the second.
    ASSERT_TRUE(mStore->addReference(manifestId).success());
    ASSERT_TRUE(create(owner, secondInfo, secondEntries).success());
    const std::string secondId = secondInfo.transferId;

    // The record is the caller's description, stamped with the user.
    EXPECT_EQ(created.value().info.transferId, info.transferId);
    EXPECT_EQ(created.value().info.userName, sAccounts.owner.name);
    EXPECT_EQ(created.value().info.userId, sAccounts.owner.uid);
    EXPECT_TRUE(created.value().info.tokenSessionId.token.empty());
    EXPECT_EQ(info.userId, sAccounts.owner.uid) << "the caller's description is updated in place";

    // Both transfers run at once, each to its own receiver.
    for (const std::string& id : {info.transferId, secondId}) {
        ASSERT_TRUE(waitEnded(id));
        EXPECT_EQ(state(id).progressState, kz::TransferComplete) << state(id).lastError;
    }
    std::vector<Entry> all = entries;
    all.insert(all.end(), secondEntries.begin(), secondEntries.end());
    // Both receivers write into the same tree, so one check covers the entries of both transfers.
    expectReceived(all);
    EXPECT_EQ(references(manifestId), 2u) << "a finished transfer keeps its reference until deleted";

    // A finished transfer is deleted at once; its reference goes once.
    ASSERT_TRUE(mManager->deleteTransfer(owner, info.transferId).success());
    EXPECT_EQ(references(manifestId), 1u);
    // A second delete must not release again, so the count stays at 1.
    const auto again = mManager->deleteTransfer(owner, info.transferId);
    EXPECT_EQ(again.message(), notFound(info.transferId));
    EXPECT_EQ(again.errorType(), kz::TransferNotFound);
    EXPECT_EQ(references(manifestId), 1u);
    ASSERT_TRUE(mManager->deleteTransfer(owner, secondId).success());
    EXPECT_EQ(references(manifestId), 0u);
    // No transfers directory: nothing to remove from disk.
    EXPECT_TRUE(kz::DestinationManagerTestPeer::pendingTransferFileRemovals(*mManager).empty());
    // The sender threads end before the second receiver goes.
    stopManager();
}

// createTransfer assigns an empty id before any other check, and reusing an id already in use is
// refused without touching the first record.
TEST_F(DestinationTransfers, AnEmptyIdIsAssignedAndADuplicateIdIsRefused) {
    const UserPtr owner = plainUser(sAccounts.owner);
    const std::string destinationId = createDestination(owner);
    kz::TransferInfo info = transferInfo(owner, destinationId);
    info.transferId.clear();
    // An empty manifest with a count of 0 is refused, but only after the id has been set.
    auto made = mManager->createTransfer(owner, info, kz::ManifestMaker::TransferManifest{}, 0);
    // Even a refused creation gets its id first.
    EXPECT_EQ(info.transferId.size(), 32u);
    EXPECT_EQ(made.message(), "Nothing to transfer.");

    const std::string first = send(owner, destinationId, {{"dup/a", 1000}});
    // A separate description with its own new manifest, so the untouched record can be told apart
    // by manifestId.
    kz::TransferInfo duplicate = transferInfo(owner, destinationId);
    duplicate.transferId = first;
    const auto refused = create(owner, duplicate, {{"dup/b", 1000}});
    EXPECT_EQ(refused.message(), "Internal failure: Duplicate Transfer ID");
    EXPECT_EQ(refused.errorType(), kz::OperationFailed);
    // The first record is untouched.
    const auto kept = mManager->getTransfer(owner, first, false);
    ASSERT_TRUE(kept.success());
    EXPECT_NE(kept.value().info.manifestId, duplicate.manifestId);
}

// Asks for a transfer log through the transferLog user-data key, first with no log directory
// configured and then with one. The log file must exist before any refusal, and no refusal may
// leave a descriptor open.
TEST_F(DestinationTransfers, TheTransferLogIsMadeBeforeAnyCheckAndNeverLeaksItsDescriptor) {
    // Collects debug output so that the case without a directory can be recognised by its message.
    tw::test::DebugCapture capture(0x7f);
    const fs::path logs = mDir.path() / "logs";
    const UserPtr owner = plainUser(sAccounts.owner);
    const std::string destinationId = createDestination(owner);
    const std::map<std::string, std::string> wantLog = {{"transferLog", ""}};
    // Logs go under a subdirectory named after today's date stamp, one file per transfer id.
    const fs::path dated = logs / q7::timeStampString(q7::kTimeStampDate, nullptr);
    auto logOf = [&](const std::string& id) { return dated / ("transfer_log_" + id + ".txt"); };

    // Without a log directory: no file, only the error line.
    {
        const std::string id = send(owner, destinationId, {{"nolog/a", 1000}}, wantLog);
        ASSERT_TRUE(waitEnded(id));
        // No log directory is configured yet, so none may appear.
        EXPECT_FALSE(fs::exists(logs));
        const auto texts = capture.texts();
        EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                               [](const std::string& t) {
                                   return t.find("Transfer output file already created") != std::string::npos;
                               }),
                  texts.end());
    }

    // Active until the end of the test; its destructor puts the previous directory back.
    TransferLogDir logDir(logs);
    // An existing log of the same id is appended to; the sender writes the
    // transfer's end into it.
    const std::string sentId = mManager->newTransferId();
    // The id is taken before the transfer exists, so its log file can be written first in the
    // dated directory.
    fs::create_directories(dated);
    mDir.write(fs::relative(logOf(sentId), mDir.path()).string(), "earlier run\n");
    {
        kz::TransferInfo info = transferInfo(owner, destinationId, wantLog);
        info.transferId = sentId;
        ASSERT_TRUE(create(owner, info, {{"log/a", 5000}}).success());
        ASSERT_TRUE(waitEnded(sentId));
        const std::string text = readFile(logOf(sentId));
        // rfind at position 0 tests the prefix: the earlier text must still open the file.
        EXPECT_EQ(text.rfind("earlier run\n", 0), 0u) << text;
        EXPECT_NE(text.find("Transfer complete"), std::string::npos) << text;
    }

    // Refused creations: the file is there, and its stream is closed.
    struct Row {
        const char* name;
        std::function<kz::Outcome<TransferOutput>(kz::TransferInfo&)> create;
        std::string message;
    };
    // Each row gives a trace name, a way to make one refused creation, and the exact message
    // expected.
    const std::vector<Row> rows = {
        {"duplicate id",
         [&](kz::TransferInfo& info) {
             // The id of the transfer that finished above.
             info.transferId = sentId;
             return create(owner, info, {{"log/b", 10}});
         },
         "Internal failure: Duplicate Transfer ID"},
        {"unknown destination",
         [&](kz::TransferInfo& info) {
             info.destinationId = "no-such-destination";
             return create(owner, info, {{"log/c", 10}});
         },
         "Could not access destination 'no-such-destination': Destination not found."},
        {"refused by the sender",
         [&](kz::TransferInfo& info) {
             // An empty manifest with count 0 gets past the destination lookup and is refused at
             // the sender stage.
             return mManager->createTransfer(owner, info, kz::ManifestMaker::TransferManifest{}, 0);
         },
         "Nothing to transfer."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh description per row, with its own id and so its own log file.
        kz::TransferInfo info = transferInfo(owner, destinationId, wantLog);
        // Counted just before the call, so only a descriptor the refusal leaves open changes the
        // count.
        const size_t before = openDescriptors();
        const auto refused = row.create(info);
        EXPECT_EQ(refused.message(), row.message);
        EXPECT_EQ(openDescriptors(), before);
        // The log file was made before the check that failed.
        EXPECT_TRUE(fs::exists(logOf(info.transferId)));
        // The description handed back holds no open log stream either.
        EXPECT_EQ(info.transferConfiguration.transferLogFile, nullptr);
    }
}

// ---- Queries and access ----

TEST_F(DestinationTransfers, QueriesFollowTheAccessRule) {
    const UserPtr owner = plainUser(sAccounts.owner);
    // Same account and token but different sessions: each session sees only the transfers it
    // created.
    const UserPtr sessionA = tokenUser(sAccounts.owner, "tok-1", "session-a");
    const UserPtr sessionB = tokenUser(sAccounts.owner, "tok-1", "session-b");
    const UserPtr other = plainUser(sAccounts.other);
    const UserPtr wrangler = wranglerUser();
    // A token user with wrangler rights reads every transfer but lists only its own, as the table
    // below expects.
    const UserPtr tokenWrangler = tokenUser(sAccounts.wrangler, "tok-w", "session-w", true);

    std::map<std::string, std::string> transferOf;
    // One destination and one transfer per user, created in this order.
    for (const auto& [name, user] : std::vector<std::pair<std::string, UserPtr>>{
             {"owner", owner}, {"sessionA", sessionA}, {"sessionB", sessionB}, {"other", other},
             {"tokenWrangler", tokenWrangler}}) {
        transferOf[name] = send(user, createDestination(user), {{"q/" + name, 100}});
    }
    const std::vector<std::string> names = {"owner", "sessionA", "sessionB", "other", "tokenWrangler"};

    // reads names whose transfers this user may get; lists gives what getTransfers returns, in
    // that order.
    struct Row {
        const char* user;
        UserPtr ref;
        std::vector<std::string> reads;
        std::vector<std::string> lists; // in listing order
    };
    // The wrangler lists by owner uid, then creation order.
    std::vector<std::pair<uint32_t, std::string>> byUid = {{sAccounts.owner.uid, "owner"},
                                                           {sAccounts.owner.uid, "sessionA"},
                                                           {sAccounts.owner.uid, "sessionB"},
                                                           {sAccounts.other.uid, "other"},
                                                           {sAccounts.wrangler.uid, "tokenWrangler"}};
    // stable_sort keeps creation order among equal uids, which gives the wrangler's listing
    // whatever the order of the three uids.
    std::stable_sort(byUid.begin(), byUid.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> all;
    for (const auto& entry : byUid) all.push_back(entry.second);

    const std::vector<Row> rows = {
        {"owner", owner, {"owner", "sessionA", "sessionB"}, {"owner", "sessionA", "sessionB"}},
        {"token session a", sessionA, {"sessionA"}, {"sessionA"}},
        {"token session b", sessionB, {"sessionB"}, {"sessionB"}},
        {"other uid", other, {"other"}, {"other"}},
        {"wrangler", wrangler, names, all},
        {"token wrangler", tokenWrangler, names, {"tokenWrangler"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.user);
        for (const std::string& name : names) {
            const std::string& id = transferOf[name];
            const auto read = mManager->getTransfer(row.ref, id, false);
            // A transfer is readable exactly when its name is in the row's reads.
            const bool allowed = std::count(row.reads.begin(), row.reads.end(), name) != 0;
            EXPECT_EQ(read.success(), allowed) << name;
            if (allowed) {
                EXPECT_EQ(read.value().info.transferId, id);
            } else {
                EXPECT_EQ(read.message(), notFound(id)) << "a refusal reads like an unknown id";
                EXPECT_EQ(read.errorType(), kz::TransferNotFound);
            }
        }
        // An empty filter lists everything the user may see.
        const auto listed = mManager->getTransfers(row.ref, kz::APIFilter());
        ASSERT_TRUE(listed.success());
        std::vector<std::string> got, want;
        for (const auto& output : listed.value()) got.push_back(output.info.transferId);
        for (const std::string& name : row.lists) want.push_back(transferOf[name]);
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(mManager->getTransfer(owner, "no-such", false).message(), notFound("no-such"));

    // Token users are recorded with their session.
    const auto tokenRecord = mManager->getTransfer(sessionA, transferOf["sessionA"], false);
    // The token and session given to tokenUser are stamped on the record.
    EXPECT_EQ(tokenRecord.value().info.tokenSessionId, kz::SharedTokenSessionId("tok-1", "session-a"));

    // Filters over the wrangler's list.
    std::vector<std::string> allIds;
    // Kept in the wrangler's listing order, which between() preserves.
    for (const std::string& name : all) allIds.push_back(transferOf[name]);
    std::vector<std::string> sortedIds = allIds;
    // Sorted only to pick the smallest and largest ids as bounds.
    std::sort(sortedIds.begin(), sortedIds.end());
    // Ids strictly inside both bounds, in listing order.
    auto between = [&](const std::string& after, const std::string& before) {
        std::vector<std::string> out;
        for (const std::string& id : allIds)
            if (id > after && id < before) out.push_back(id);
        return out;
    };
    struct FilterRow {
        const char* name;
        kz::APIFilter filter;
        std::vector<std::string> want;
    };
    auto filter = [](uint64_t limit, std::string before, std::string after, std::string destination) {
        kz::APIFilter f;
        f.limit = limit;
        f.before = std::move(before);
        f.after = std::move(after);
        f.destinationId = std::move(destination);
        return f;
    };
    const std::string ownerDestination = mManager->getTransfer(owner, transferOf["owner"], false).value().info.destinationId;
    // limit 0 means no limit. The between row passes the largest id as before and the smallest as
    // after, so both ends are left out. Only the owner user's transfer used ownerDestination,
    // because each user got its own destination.
    const std::vector<FilterRow> filterRows = {
        {"limit 0", filter(0, "", "", ""), allIds},
        {"limit 1", filter(1, "", "", ""), {allIds.begin(), allIds.begin() + 1}},
        {"limit 3", filter(3, "", "", ""), {allIds.begin(), allIds.begin() + 3}},
        {"strictly between", filter(0, sortedIds[4], sortedIds[0], ""), between(sortedIds[0], sortedIds[4])},
        {"one destination", filter(0, "", "", ownerDestination), {transferOf["owner"]}},
    };
    for (const FilterRow& row : filterRows) {
        SCOPED_TRACE(row.name);
        const auto listed = mManager->getTransfers(wrangler, row.filter);
        ASSERT_TRUE(listed.success());
        std::vector<std::string> got;
        for (const auto& output : listed.value()) got.push_back(output.info.transferId);
        EXPECT_EQ(got, row.want);
    }
    // Five ids with both ends excluded leave 3, so the between row is checked against a non-empty
    // list.
    EXPECT_EQ(filterRows[3].want.size(), 3u);
    // An unknown destination fails even for a user without transfers.
    const auto unknown = mManager->getTransfers(plainUser(sAccounts.wrangler), filter(0, "", "", "nope"));
    EXPECT_EQ(unknown.message(), "Could not access destination 'nope': Destination not found.");
    EXPECT_EQ(unknown.errorType(), kz::DestinationNotFound);
}

TEST_F(DestinationTransfers, EveryOperationRefusesAMissingOrUnauthenticatedUser) {
    const UserPtr owner = plainUser(sAccounts.owner);
    const std::string destinationId = createDestination(owner);
    const std::string id = send(owner, destinationId, {{"auth/a", 10}});
    const UserPtr unauthenticated = kz::User::createAsUserNoPassword(sAccounts.owner.name, sAccounts.owner.uid);
    // A null pointer, and a user that was never authenticated.
    for (const UserPtr& user : {UserPtr(), unauthenticated}) {
        kz::TransferInfo info = transferInfo(owner, destinationId);
        // Every result is turned into a plain Response so that all eleven answers can be checked
        // the same way.
        const std::vector<kz::Response> answers = {
            mManager->createTransfer(user, info, kz::ManifestMaker::TransferManifest{}, 0),
            mManager->getTransfer(user, id, false),
            mManager->getTransfers(user, kz::APIFilter()),
            mManager->setTransferPriorityAsync(user, id, true, 1, false, ""),
            mManager->setTransferSendRateMaxAsync(user, id, kz::tidewheel::SendRate(8, kz::tidewheel::SendRate::KbitPerSec)),
            mManager->suspendTransferAsync(user, id),
            mManager->resumeTransferAsync(user, id),
            mManager->failTransfer(user, id, "x"),
            mManager->deleteTransfer(user, id),
            mManager->updateTransferUserData(user, id, "k", "v"),
            mManager->deleteTransferUserData(user, id, "k"),
        };
        for (size_t i = 0; i < answers.size(); ++i) {
            // The index in the failure message shows which call answered wrongly.
            EXPECT_EQ(answers[i].message(), "User is not authorized.") << i;
            EXPECT_EQ(answers[i].errorType(), kz::NotAuthenticated) << i;
        }
    }
    // The refused delete and fail calls left the transfer in place.
    EXPECT_TRUE(mManager->getTransfer(owner, id, false).success());
}

// The rows run in order on one transfer created with keep=1 and k=old, and each expects the map
// left by the previous row.
TEST_F(DestinationTransfers, UserDataIsSetReplacedAndErased) {
    const UserPtr owner = plainUser(sAccounts.owner);
    const std::string id = send(owner, createDestination(owner), {{"data/a", 10}}, {{"keep", "1"}, {"k", "old"}});
    using Data = std::map<std::string, std::string>;
    struct Row {
        const char* name;
        std::function<kz::Outcome<TransferOutput>()> change;
        Data want;
    };
    // Inserting a key with an empty value adds it. Erasing a missing key still succeeds and leaves
    // the map as it was.
    const std::vector<Row> rows = {
        {"replace", [&] { return mManager->updateTransferUserData(owner, id, "k", "new"); },
         Data{{"keep", "1"}, {"k", "new"}}},
        {"insert", [&] { return mManager->updateTransferUserData(owner, id, "n", ""); },
         Data{{"keep", "1"}, {"k", "new"}, {"n", ""}}},
        {"erase", [&] { return mManager->deleteTransferUserData(owner, id, "k"); }, Data{{"keep", "1"}, {"n", ""}}},
        {"erase a missing key", [&] { return mManager->deleteTransferUserData(owner, id, "gone"); },
         Data{{"keep", "1"}, {"n", ""}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto changed = row.change();
        ASSERT_TRUE(changed.success()) << changed.message();
        EXPECT_EQ(changed.value().info.userData, row.want);
        EXPECT_NE(changed.value().state.snapshotTime, 0u) << "the sender's snapshot comes with it";
        // The stored record matches what the call returned.
        EXPECT_EQ(mManager->getTransfer(owner, id, false).value().info.userData, row.want);
    }
    const UserPtr other = plainUser(sAccounts.other);
    // Another uid gets the not-found answer, and the data stays put.
    EXPECT_EQ(mManager->updateTransferUserData(other, id, "k", "x").message(), notFound(id));
    EXPECT_EQ(mManager->deleteTransferUserData(other, id, "keep").message(), notFound(id));
    EXPECT_EQ(mManager->getTransfer(owner, id, false).value().info.userData.count("keep"), 1u);
}

// ---- Control and deletion ----

TEST_F(DestinationTransfers, ControlRequestsReachTheSender) {
    const UserPtr owner = plainUser(sAccounts.owner);
    const UserPtr other = plainUser(sAccounts.other);
    // 400 kbit/s: the 4 MB transfer runs long enough to be steered.
    const std::string id = send(owner, createDestination(owner, 400), {{"ctl/big", 4u << 20}});
    // Steering starts only once the sender reports the transfer queued.
    ASSERT_TRUE(waitFor([](const kz::TransferState& s) { return s.queueState == kz::TransferQueued; }, id));

    // Each control call returns at once. finished() waits for the sender to complete the request,
    // then waitFor waits for the state to show the change.
    ASSERT_TRUE(finished(mManager->suspendTransferAsync(owner, id)));
    ASSERT_TRUE(waitFor([](const kz::TransferState& s) { return s.queueState == kz::TransferNotQueued; }, id));
    ASSERT_TRUE(finished(mManager->resumeTransferAsync(owner, id)));
    ASSERT_TRUE(waitFor([](const kz::TransferState& s) { return s.queueState == kz::TransferQueued; }, id));
    // Resuming a transfer that is not suspended is refused with its own message.
    EXPECT_EQ(mManager->resumeTransferAsync(owner, id).message(), "Transfer not suspended.");

    // Priority 7 is read back from the sender's state.
    ASSERT_TRUE(finished(mManager->setTransferPriorityAsync(owner, id, true, 7, true, "normal")));
    EXPECT_EQ(state(id).priority, 7u);
    const auto rate = mManager->setTransferSendRateMaxAsync(
        owner, id, kz::tidewheel::SendRate(80, kz::tidewheel::SendRate::KbitPerSec));
    ASSERT_TRUE(finished(rate));
    // A request for 80 kbit/s comes back as 10000, both in the reply and in the state, which is 80
    // × 1000 / 8.
    EXPECT_FLOAT_EQ(rate.requestData()->value(), 10000.0f);
    EXPECT_FLOAT_EQ(state(id).sendRateMax, 10000.0f);

    // Nobody else reaches it, and an unknown id reads the same.
    for (const std::string& target : {id, std::string("no-such")}) {
        // The other user on the real id and the owner on an unknown id must get the same not-found
        // answer.
        const UserPtr& user = target == id ? other : owner;
        const std::vector<kz::Response> refused = {
            mManager->setTransferPriorityAsync(user, target, true, 1, false, ""),
            mManager->setTransferSendRateMaxAsync(user, target, kz::tidewheel::SendRate(8, kz::tidewheel::SendRate::KbitPerSec)),
            mManager->suspendTransferAsync(user, target),
            mManager->resumeTransferAsync(user, target),
            mManager->failTransfer(user, target, "x"),
            mManager->deleteTransfer(user, target),
        };
        for (size_t i = 0; i < refused.size(); ++i) {
            EXPECT_EQ(refused[i].message(), notFound(target)) << target << " " << i;
            EXPECT_EQ(refused[i].errorType(), kz::TransferNotFound) << i;
        }
    }

    // The transfer then runs to an error end, with the given reason after a fixed prefix.
    ASSERT_TRUE(finished(mManager->failTransfer(owner, id, "stopped by the test")));
    ASSERT_TRUE(waitEnded(id));
    EXPECT_EQ(state(id).progressState, kz::TransferError);
    EXPECT_EQ(state(id).lastError, "Transfer failed: stopped by the test");
    // Once failed, the transfer counts as completed for a second fail.
    EXPECT_EQ(mManager->failTransfer(owner, id, "again").message(), "Cannot fail a transfer that has completed.");
}

// A queued transfer cannot be deleted. A suspended one is failed on the sender and then removed,
// giving its manifest reference back exactly once.
TEST_F(DestinationTransfers, DeleteRefusesAQueuedTransferAndFailsASuspendedOneFirst) {
    tw::test::DebugCapture capture(0x7f);
    TransferLogDir logDir(mDir.path() / "logs");
    const UserPtr owner = plainUser(sAccounts.owner);
    kz::TransferInfo info = transferInfo(owner, createDestination(owner, 400), {{"transferLog", ""}});
    const std::string id = info.transferId;
    const std::string manifestId = info.manifestId;
    ASSERT_TRUE(create(owner, info, {{"del/big", 4u << 20}}).success());
    ASSERT_TRUE(waitFor([](const kz::TransferState& s) { return s.queueState == kz::TransferQueued; }, id));

    // Refused while the sender still has the transfer queued.
    const auto inUse = mManager->deleteTransfer(owner, id);
    EXPECT_EQ(inUse.message(), "Transfer still in use.");
    EXPECT_FALSE(inUse.success());
    EXPECT_TRUE(mManager->getTransfer(owner, id, false).success());
    // The refused delete released nothing.
    EXPECT_EQ(references(manifestId), 1u);
    EXPECT_EQ(mManager->deleteTransfer(plainUser(sAccounts.other), id).message(), notFound(id));

    // Suspending takes the transfer out of the queue without finishing it, which the delete needs.
    ASSERT_TRUE(finished(mManager->suspendTransferAsync(owner, id)));
    ASSERT_TRUE(waitFor([](const kz::TransferState& s) { return s.queueState == kz::TransferNotQueued; }, id));
    EXPECT_FALSE(state(id).isFinished());
    ASSERT_TRUE(mManager->deleteTransfer(owner, id).success());
    EXPECT_EQ(mManager->getTransfer(owner, id, false).message(), notFound(id));
    EXPECT_EQ(references(manifestId), 1u - 1u);

    // Failed on the sender before the record went: its own log says so.
    const fs::path log = mDir.path() / "logs" / q7::timeStampString(q7::kTimeStampDate, nullptr) /
                         ("transfer_log_" + id + ".txt");
    // The failure reaches the log from the sender, so this polls for up to 10 s.
    EXPECT_TRUE(tw::test::waitFor(
        [&] { return readFile(log).find("Transfer failed: cancelled by user.") != std::string::npos; }, 10000))
        << readFile(log);
    EXPECT_EQ(mManager->deleteTransfer(owner, id).message(), notFound(id));
    EXPECT_EQ(references(manifestId), 0u) << "released exactly once";
}

// A deletion started on the receive server travels back through the sender thread and removes the
// manager's record, which releases its manifest.
TEST_F(DestinationTransfers, AReceiverStartedDeletionRemovesTheRecord) {
    const UserPtr owner = plainUser(sAccounts.owner);
    kz::TransferInfo info = transferInfo(owner, createDestination(owner, 400));
    const std::string id = info.transferId;
    ASSERT_TRUE(create(owner, info, {{"recv/big", 4u << 20}}).success());
    // More than 100 acknowledged blocks show that data is flowing before the receiver acts.
    ASSERT_TRUE(waitFor([](const kz::TransferState& s) { return s.stats.blocksAcked > 100; }, id));

    // Suspended first: the sender refuses to delete a queued transfer.
    ASSERT_TRUE(finished(mManager->suspendTransferAsync(owner, id)));
    ASSERT_TRUE(waitFor([](const kz::TransferState& s) { return s.queueState == kz::TransferNotQueued; }, id));
    // Goes through the receiver's request queue rather than the test thread.
    ASSERT_TRUE(onReceiver([&] { return mReceiver->deleteTransfer(id); }).success());
    // Allows up to 20 s for the deletion to reach the record.
    EXPECT_TRUE(tw::test::waitFor([&] { return !mManager->getTransfer(owner, id, false).success(); }, 20000))
        << "the sender thread's deletion did not reach the record";
    EXPECT_EQ(references(info.manifestId), 0u);
}

// After the manager is stopped and cleared but not destroyed, the transfer record stays readable
// while no call can reach its sender.
TEST_F(DestinationTransfers, ARecordOutlivesItsDestinationAtShutdown) {
    const UserPtr owner = plainUser(sAccounts.owner);
    const std::string id = send(owner, createDestination(owner, 400), {{"gone/big", 1u << 20}});
    // The steps of stopManager without the reset; TearDown runs them again on this manager.
    mManager->stopSends();
    mManager->stop();
    mManager->clear();
    // The record stays, with an empty snapshot; nothing reaches a sender.
    const auto kept = mManager->getTransfer(owner, id, false);
    ASSERT_TRUE(kept.success());
    EXPECT_EQ(kept.value().state.snapshotTime, 0u);
    // Each control call answers not found once its sender is gone.
    EXPECT_EQ(mManager->suspendTransferAsync(owner, id).message(), notFound(id));
    EXPECT_EQ(mManager->failTransfer(owner, id, "x").message(), notFound(id));
    EXPECT_EQ(mManager->deleteTransfer(owner, id).message(), notFound(id));
    EXPECT_TRUE(mManager->getTransfer(owner, id, false).success());
}

// ---- Restoring ----

TEST_F(DestinationTransfers, ARestoredTransferIsQueuedAgainUnlessItHadFinished) {
    using Peer = kz::DestinationManagerTestPeer;
    const UserPtr owner = plainUser(sAccounts.owner);
    // Slow enough that the big transfer can be suspended partway through.
    const std::string destinationId = createDestination(owner, 400);
    const std::vector<Entry> small = {{"rs/small", 3000}};
    const std::vector<Entry> big = {{"rs/big", 2u << 20}};
    // Finished before anything is saved.
    const std::string done = send(owner, destinationId, small);
    ASSERT_TRUE(waitEnded(done));
    const std::string running = send(owner, destinationId, big);
    ASSERT_TRUE(waitFor([](const kz::TransferState& s) { return s.stats.blocksAcked > 100; }, running));
    ASSERT_TRUE(finished(mManager->suspendTransferAsync(owner, running)));
    ASSERT_TRUE(waitFor([](const kz::TransferState& s) { return s.queueState == kz::TransferNotQueued; }, running));

    // Saved as the persistence saves them: the record's description written
    // by the sender thread.
    std::map<std::string, std::pair<kz::TransferInfo, std::string>> saved;
    // For each id, the sender thread is asked to serialise the record under the manager's mutex,
    // and the latch is waited on outside the mutex.
    for (const std::string& id : {done, running}) {
        q7::json::Writer writer;
        kz::CountdownLatch latch(1);
        kz::TransferInfo info;
        {
            // The peer reads the manager's maps directly, so the lock is held while the record is
            // copied and the request is queued.
            std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
            info = Peer::transfers(*mManager).at(id);
            kz::Sender& sender = *Peer::destinations(*mManager).at(destinationId).connection->sender;
            // The sender thread writes into writer and counts the latch down when it is done.
            ASSERT_TRUE(sender.requestSerializeTransfer(info, &writer, &latch).success());
        }
        // A result of 0 within 20 s is required before the writer's text is read.
        ASSERT_EQ(latch.wait(20000), 0u);
        // Each id keeps its copied description and the sender's JSON text.
        saved[id] = {info, std::string(writer.string())};
    }
    std::map<std::string, uint32_t> referencesBefore;
    // Counts taken before the restart and compared after each restore.
    for (const auto& entry : saved) referencesBefore[entry.first] = references(entry.second.first.manifestId);

    // A restarted manager makes the same destination id again.
    stopManager();
    // Started without a state directory, so nothing is loaded and the records come only from
    // restoreTransfer below.
    startManager();
    // With the same kInstance, the new manager's first destination gets the old id that the saved
    // records point at.
    ASSERT_EQ(createDestination(owner), destinationId);
    // A newly made user object for the same account.
    const UserPtr restoredOwner = plainUser(sAccounts.owner);
    for (const std::string& id : {done, running}) {
        SCOPED_TRACE(id == done ? "finished" : "suspended");
        q7::JsonReader reader(true);
        ASSERT_TRUE(reader.loadString(saved[id].second, q7::JsonReader::Report));
        // The source files are built again under the same id.
        auto manifests = makeTransfer(id == done ? small : big, false, id);
        const auto restored = mManager->restoreTransfer(restoredOwner, saved[id].first, std::move(manifests),
                                                        reader.document());
        ASSERT_TRUE(restored.success()) << restored.message();
        EXPECT_EQ(references(saved[id].first.manifestId), referencesBefore[id]) << "restoring takes no reference";
    }
    const kz::TransferState finishedState = state(done);
    EXPECT_EQ(finishedState.progressState, kz::TransferComplete);
    EXPECT_EQ(finishedState.queueState, kz::TransferNotQueued) << "a finished transfer is not queued again";
    // The suspended one goes on to its end.
    ASSERT_TRUE(waitEnded(running));
    EXPECT_EQ(state(running).progressState, kz::TransferComplete) << state(running).lastError;
    expectReceived(big);

    // Listed under the restored user, as before the restart.
    const auto listed = mManager->getTransfers(owner, kz::APIFilter());
    // The original owner object sees both restored records, with the finished one listed first.
    ASSERT_TRUE(listed.success());
    ASSERT_EQ(listed.value().size(), 2u);
    EXPECT_EQ(listed.value()[0].info.transferId, done);

    // A saved record pointed at a destination the new manager does not have is refused.
    kz::TransferInfo elsewhere = saved[done].first;
    elsewhere.destinationId = "no-such-destination";
    q7::JsonReader reader(true);
    ASSERT_TRUE(reader.loadString(saved[done].second, q7::JsonReader::Report));
    const auto refused = mManager->restoreTransfer(restoredOwner, elsewhere, makeTransfer(small, false, done),
                                                   reader.document());
    EXPECT_EQ(refused.message(), "Could not access destination 'no-such-destination': Destination not found.");
    EXPECT_EQ(refused.errorType(), kz::DestinationNotFound);
}

// Records come back after a restart whatever became of their sources: a
// finished or failed transfer is listed as it ended, an unfinished one in
// error with the reason it cannot go on. Each comes back again after a
// second restart, from the file the first one rewrote.
TEST_F(DestinationTransfers, RecordsWhoseSourcesWereRemovedSurviveRestarts) {
    // Destinations and transfers are saved here and loaded again by each startManager(saveDir).
    const fs::path saveDir = mDir.path() / "sender-state";
    // A state directory without a transfers directory fails the restore.
    fs::create_directories(saveDir / "transfers");
    // Restarts the fixture's manager with saving on.
    stopManager();
    startManager(saveDir);
    const UserPtr owner = plainUser(sAccounts.owner);
    const std::string destinationId = createDestination(owner, 400);
    const std::vector<Entry> done = {{"gone/done", 3000}};
    const std::vector<Entry> failed = {{"gone/failed", 2u << 20}};
    const std::vector<Entry> unfinished = {{"gone/unfinished", 2u << 20}};
    const std::string doneId = send(owner, destinationId, done);
    ASSERT_TRUE(waitEnded(doneId));
    ASSERT_EQ(state(doneId).progressState, kz::TransferComplete) << state(doneId).lastError;
    const std::string unfinishedId = send(owner, destinationId, unfinished);
    ASSERT_TRUE(waitFor([](const kz::TransferState& s) { return s.stats.blocksAcked > 100; }, unfinishedId));
    ASSERT_TRUE(finished(mManager->suspendTransferAsync(owner, unfinishedId)));
    ASSERT_TRUE(
        waitFor([](const kz::TransferState& s) { return s.queueState == kz::TransferNotQueued; }, unfinishedId));
    ASSERT_NE(state(unfinishedId).progressState, kz::TransferComplete);
    // Far too big to end at this rate before it is failed.
    const std::string failedId = send(owner, destinationId, failed);
    ASSERT_TRUE(finished(mManager->failTransfer(owner, failedId, "given up")));
    ASSERT_TRUE(waitEnded(failedId));
    std::map<std::string, kz::TransferState> before;
    // States before the save, compared with what each restart lists.
    for (const std::string& id : {doneId, failedId, unfinishedId}) before[id] = state(id);
    // Written explicitly before the stop.
    ASSERT_TRUE(mManager->serializeTransfers());
    ASSERT_TRUE(mManager->serializeDestinations());
    stopManager();
    // Removes the source files of all three transfers.
    fs::remove_all(src() / "gone");

    // Each round starts from the files left by the previous stop.
    for (const char* round : {"first restart", "second restart"}) {
        SCOPED_TRACE(round);
        startManager(saveDir);
        const auto listed = mManager->getTransfers(owner, kz::APIFilter());
        ASSERT_TRUE(listed.success()) << listed.message();
        std::map<std::string, kz::TransferState> after;
        for (const TransferOutput& output : listed.value()) after[output.info.transferId] = output.state;
        // All three come back; none is dropped because its sources are missing.
        ASSERT_EQ(after.size(), 3u);
        for (const std::string& id : {doneId, failedId}) {
            SCOPED_TRACE(id == doneId ? "finished" : "failed");
            ASSERT_EQ(after.count(id), 1u);
            EXPECT_EQ(after[id].progressState, before[id].progressState);
            EXPECT_EQ(after[id].lastError, before[id].lastError);
            EXPECT_EQ(after[id].stats.blocksAcked, before[id].stats.blocksAcked);
            EXPECT_EQ(after[id].queueState, kz::TransferNotQueued);
        }
        ASSERT_EQ(after.count(unfinishedId), 1u);
        const kz::TransferState& broken = after[unfinishedId];
        EXPECT_EQ(broken.progressState, kz::TransferError);
        EXPECT_EQ(broken.queueState, kz::TransferNotQueued);
        // rfind at 0 checks the prefix, and the reason names the missing path.
        EXPECT_EQ(broken.lastError.rfind("Transfer could not be restored: ", 0), 0u) << broken.lastError;
        EXPECT_NE(broken.lastError.find("gone/unfinished"), std::string::npos) << broken.lastError;
        ASSERT_TRUE(mManager->serializeTransfers());
        ASSERT_TRUE(mManager->serializeDestinations());
        stopManager();
    }
}

// ---- Threads ----

// API threads create, list, change and delete transfers while the sender
// threads send and finish them (and rebalance under the manager's mutex):
// for the thread sanitizer. Every transfer ends deleted and every manifest
// reference is given back.
TEST_F(DestinationTransfers, ApiThreadsAndSenderThreadsShareTheManager) {
    const UserPtr owner = plainUser(sAccounts.owner);
    const UserPtr other = plainUser(sAccounts.other);
    const std::string ownerDestination = createDestination(owner);
    const std::string otherDestination = createDestination(other);
    // 4 threads of 4 transfers each; odd-numbered threads act as the other user on its
    // destination.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 4;
    // One slot per thread, so no slot is written by two threads. An empty slot means success.
    std::vector<std::string> failures(kThreads);
    // Manifests and trees are made up front: only the manager is shared.
    struct Planned {
        kz::TransferInfo info;
        kz::ManifestMaker::TransferManifest manifests;
    };
    std::vector<std::vector<Planned>> plans(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        const UserPtr& user = t % 2 ? other : owner;
        for (int i = 0; i < kPerThread; ++i) {
            Planned plan;
            // transferInfo uses the store and the fixture's map, so the plans are built here on
            // the main thread.
            plan.info = transferInfo(user, t % 2 ? otherDestination : ownerDestination, {{"thread", std::to_string(t)}});
            plan.manifests =
                makeTransfer({{"threads/" + std::to_string(t) + "-" + std::to_string(i), 20000}}, false,
                             plan.info.transferId);
            plans[t].push_back(std::move(plan));
        }
    }
    std::atomic<bool> stopListing{false};
    // Lists without pause as the wrangler, competing for the manager while the workers run.
    std::thread lister([&] {
        const UserPtr wrangler = wranglerUser();
        while (!stopListing.load()) (void)mManager->getTransfers(wrangler, kz::APIFilter());
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied; everything else is shared by reference.
        threads.emplace_back([&, t] {
            // Creating a transfer opens its files as the user.
            kz::User::allowDowngrade();
            const UserPtr& user = t % 2 ? other : owner;
            for (Planned& plan : plans[t]) {
                // A failed creation ends this thread's work and records the message.
                const auto created = mManager->createTransfer(user, plan.info, std::move(plan.manifests), 1);
                if (!created.success()) {
                    failures[t] = created.message();
                    return;
                }
                (void)mManager->updateTransferUserData(user, plan.info.transferId, "step", "created");
                (void)mManager->setTransferPriorityAsync(user, plan.info.transferId, true, 50, false, "");
            }
            for (const Planned& plan : plans[t]) {
                const std::string& id = plan.info.transferId;
                // Retried until the transfer has finished and the delete succeeds, for up to 120
                // s, because a delete is refused while the sender still holds the transfer.
                const bool deleted = tw::test::waitFor(
                    [&] {
                        const auto out = mManager->getTransfer(user, id, false);
                        return out.success() && out.value().state.isFinished() &&
                               mManager->deleteTransfer(user, id).success();
                    },
                    120000);
                if (!deleted) failures[t] = "not deleted: " + id;
            }
        });
    }
    // The workers are joined before the lister is told to stop, so listing overlaps all of their
    // work.
    for (std::thread& thread : threads) thread.join();
    stopListing = true;
    lister.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;
    // Every transfer was deleted.
    EXPECT_TRUE(mManager->getTransfers(wranglerUser(), kz::APIFilter()).value().empty());
    for (const auto& threadPlans : plans) {
        for (const Planned& plan : threadPlans) EXPECT_EQ(references(plan.info.manifestId), 0u);
    }
}

} // namespace
