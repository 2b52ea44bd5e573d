// The receive server's own operations without its receive thread: local
// authentication, the queue and its request forms, the authorized sender
// keys, source snapshots, the bandwidth shares over the active sources (with
// a real rate balancer), and the completed-transfer set with its private
// files (garbage collection on a fake clock, writing, reading, removed
// records, unsafe ids, and writing while other threads change the set).
#include "server/receiver/receiver.h"
#include "server/receiver/receiverstaging.h"
#include "server/destinations/destinationmanager.h"

#include "arch/JsonWriter.h"
#include "server/runtime/atrest.h"
#include "server/transfer/filesystem.h"
#include "server/transport/ratebalancer.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace kz {

// Stands in for start and the packet dispatch, which are not part of these
// tests: sets the state directory, adds sources and completed records.
class ReceiverTestAccess {
public:
    // An empty path leaves the records directory empty, which the no-state-directory test relies
    // on to have serializeTransfers and deserializeTransfers touch no files; any other path puts
    // the records in "recvtransfers" beneath it, the same place the fixture's recordsDir() looks.
    static void setStateDir(Receiver& receiver, const boost::filesystem::path& stateDir) {
        receiver.mRecvTransfersDir = stateDir.empty() ? boost::filesystem::path() : stateDir / "recvtransfers";
    }
    static ReceiverSource& addSource(Receiver& receiver, const NetAddress& address) {
        // Piecewise emplace builds the ReceiverSource in place from the address and the receiver's
        // clock; when the address is already a key nothing is inserted and first still points at
        // the existing source, so a second call returns the same object.
        return receiver.mSources
            .emplace(std::piecewise_construct, std::forward_as_tuple(address),
                     std::forward_as_tuple(address, *receiver.mClock))
            .first->second;
    }
    // A source whose first transfer became active.
    static ReceiverSource& addActiveSource(Receiver& receiver, const NetAddress& address) {
        // The source only counts as active because it is pushed onto mActiveSources by hand,
        // without updateActiveSources; the order of these calls is the order the bandwidth shares
        // later follow.
        ReceiverSource& source = addSource(receiver, address);
        source.transferAdded(1);
        receiver.mActiveSources.push_back(&source);
        return source;
    }
    // Returns a reference to the receiver's own list, so a comparison made after
    // updateActiveSources sees the list as that call left it.
    static const std::vector<ReceiverSource*>& activeSources(Receiver& receiver) { return receiver.mActiveSources; }
    static void setLocalAuth(Receiver& receiver, const Receiver::LocalAuthParams& params) {
        // Replaces the stored parameters outright, so one receiver can run every local-auth case
        // in turn.
        receiver.mLocalAuth = params;
    }
    // Gives tests the receiver's own socket to bind and to set up for encryption before they call
    // the authorized-client operations.
    static SecureSocket& socket(Receiver& receiver) { return receiver.mSocket; }
    // As the dispatch does when a transfer's last sub-transfer completes.
    static void complete(Receiver& receiver, const ReceiverTransfer::TransferInfo& info) {
        // Takes mCompletedMutex, the lock the receiver's own completed-set paths use, so this can
        // run while writer and collector threads work; insert_or_assign replaces a record with the
        // same id instead of adding one, and the flag makes the next serializeTransfers write the
        // set.
        std::lock_guard<Mutex> lock(receiver.mCompletedMutex);
        receiver.mCompletedTransfers.insert_or_assign(info.transferId, CompletedReceiverTransfer(info));
        receiver.mCompletedChanged = true;
    }
    static bool changed(Receiver& receiver) {
        std::lock_guard<Mutex> lock(receiver.mCompletedMutex);
        return receiver.mCompletedChanged;
    }
    static std::map<std::string, ReceiverTransfer::TransferInfo> completed(Receiver& receiver) {
        std::lock_guard<Mutex> lock(receiver.mCompletedMutex);
        // Copies each record's info out under the lock, so a test compares a snapshot that later
        // changes to the set cannot alter.
        std::map<std::string, ReceiverTransfer::TransferInfo> out;
        for (const auto& entry : receiver.mCompletedTransfers) out.emplace(entry.first, entry.second.info());
        return out;
    }
};

namespace {

using Access = ReceiverTestAccess;
using Info = ReceiverTransfer::TransferInfo;
namespace fs = boost::filesystem;

// Microseconds per second: the fake clock's nowUs, wallUs and advanceUs all count in microseconds.
constexpr uint64_t kSecond = 1'000'000;

NetAddress address(unsigned lastByte, unsigned short port) {
    return NetAddress((127u << 24) | lastByte, port, NetAddress::kHostOrder);
}

// Every field is filled so a round trip through the files compares all of them; the sender token
// is a distinct string so written files can be searched for it.
Info makeInfo(const std::string& id, uint64_t endTime) {
    Info info;
    info.transferId = id;
    info.sourceAddr = "127.0.0.2";
    info.sourcePort = 4000;
    info.sessionId = 7;
    info.user = "alice";
    info.userId = "1001";
    info.receivingUser = "1001";
    info.senderUser = "bob";
    info.senderToken = "SENDER-TOKEN";
    // With an unset end time the start is a fixed 5 and nothing is subtracted from the unset
    // value; otherwise the start is five seconds earlier, so an end of 10,000,000 gives a start of
    // 5,000,000.
    info.startTime = endTime == ReceiverTransfer::kTimeUnset ? 5 : endTime - 5 * kSecond;
    info.endTime = endTime;
    info.destPath = "/data/in/" + id;
    info.subtransferCount = 1;
    info.size = 12;
    info.filePaths = {"a.txt"};
    info.fileSizes = {12};
    info.fileErrors = {0};
    info.fileOverallIndexes = {0};
    info.userData = {{"k", "v"}};
    return info;
}

// The API form in clear: two infos are the same when their texts are.
std::string text(const Info& info) {
    // Serialising through the writer's operator<< turns two infos into texts, so equal texts mean
    // every field the writer emits matched.
    q7::json::Writer writer;
    writer << info;
    return writer.string();
}

std::set<std::string> fileNames(const fs::path& dir) {
    std::set<std::string> names;
    // A missing directory gives an empty set instead of an exception, which lets tests check that
    // nothing was written when "recvtransfers" was never made.
    if (!fs::is_directory(dir)) return names;
    for (fs::directory_iterator it(dir), end; it != end; ++it) names.insert(it->path().filename().string());
    return names;
}

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Only the permission bits are kept; a failed stat gives 0, so a missing file fails a 0600
    // check without stopping the test.
    return st.st_mode & 0777;
}

bool logged(const tw::test::DebugCapture& capture, const std::string& part) {
    // A plain substring search over every captured line, so callers can match just a prefix of a
    // longer message.
    for (const std::string& line : capture.texts())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

class ReceiverOperationsTest : public ::testing::Test {
protected:
    // The at-rest secret is set once for the whole suite, before any test writes or reads record
    // files whose tokens the round-trip test expects to find sealed.
    static void SetUpTestSuite() { ASSERT_TRUE(setAtRestSecret(generateAtRestSecret())); }

    // The fake clock's wall time is the base for every end time the tests give makeInfo; advanceUs
    // moves it, and garbage collection ages records against it.
    uint64_t now() const { return clock.wallUs(); }
    fs::path recordsDir() const { return dir.path() / "recvtransfers"; }

    // One fake clock per test, passed to every receiver the test makes, so ages and rates depend
    // only on the test's own advanceUs calls.
    tw::test::FakeClock clock;
    tw::test::TempDir dir;
    // What the receiver's RPC component keeps; these tests never use them.
    ReceiverStaging staging;
    DestinationManager destinations;
};

TEST_F(ReceiverOperationsTest, LocalAuthMatchesOnlyTheEnabledPairExactly) {
    // One receiver serves every case: the cases show a match needs the enabled flag and both
    // strings equal byte for byte, so case, a prefix, a longer token, swapped fields and a user
    // carrying a trailing NUL all fail, while enabled empty strings accept empty input.
    Receiver receiver(&staging, &destinations, clock);
    struct Case {
        Receiver::LocalAuthParams stored;
        std::string user;
        std::string token;
        bool expected;
    };
    const Receiver::LocalAuthParams on{true, "svc", "0123456789ab"};
    const Case cases[] = {
        {on, "svc", "0123456789ab", true},
        {{false, "svc", "0123456789ab"}, "svc", "0123456789ab", false}, // disabled, whatever the strings
        {{false, "", ""}, "", "", false},
        {{true, "", ""}, "", "", true}, // two empty strings match two empty stored ones
        {on, "svc", "0123456789aB", false},
        {on, "svc", "0123456789a", false},   // a prefix
        {on, "svc", "0123456789abc", false}, // longer
        {on, "SVC", "0123456789ab", false},
        {on, "svc", "", false},
        {on, "", "0123456789ab", false},
        {on, "0123456789ab", "svc", false}, // swapped
        {on, std::string("svc\0", 4), "0123456789ab", false},
    };
    // Each case replaces the stored pair before the check, so no case depends on the one before
    // it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.token + (c.stored.enabled ? " (enabled)" : " (disabled)"));
        Access::setLocalAuth(receiver, c.stored);
        EXPECT_EQ(c.expected, receiver.authLocal(c.user, c.token));
    }
}

TEST_F(ReceiverOperationsTest, ProcessRequestsKeepsRetriesAndStopsAtTerminate) {
    // The handler asks to run again twice and then succeeds; there is no second push, so the third
    // try can only come from processRequests feeding the again list back into its next pass.
    Receiver receiver(&staging, &destinations, clock);
    std::list<Request> again;
    int tries = 0;
    int ran = 0;
    receiver.mRequests.pushRequest(Request(
        [&] {
            // ++tries makes the first call 1 and the second 2, both below 3 and sent back; the
            // third call reaches 3 and succeeds, which is why tries ends at exactly 3.
            return ++tries < 3 ? RequestHandlerResult::runAgain("later", OperationFailed)
                               : RequestHandlerResult::succeed();
        },
        RequestData<void>::create()));
    // Each pass returns true here because no terminate request has been met yet.
    EXPECT_TRUE(receiver.processRequests(&again));
    EXPECT_EQ(1u, again.size());
    EXPECT_TRUE(receiver.processRequests(&again));
    EXPECT_TRUE(receiver.processRequests(&again));
    EXPECT_EQ(3, tries);
    EXPECT_TRUE(again.empty());

    // A terminate request ends the pass; what follows it is not run.
    receiver.mRequests.pushRequest(Request());
    receiver.mRequests.pushRequest(Request(
        [&] {
            ++ran;
            return RequestHandlerResult::succeed();
        },
        RequestData<void>::create()));
    EXPECT_FALSE(receiver.processRequests(&again));
    EXPECT_EQ(0, ran);
}

TEST_F(ReceiverOperationsTest, AuthorizedClientsNeedAnEncryptedSocket) {
    // The socket was never given keys, so each do-form fails with OperationFailed and leaves its
    // output argument as it was, which the "untouched" string and the true setting show.
    Receiver receiver(&staging, &destinations, clock);
    std::string out = "untouched";
    bool setting = true;
    const char* notEnabled = "Encryption is not enabled on this server.";

    RequestHandlerResult r = receiver.doAddAuthorizedClient("key", &out);
    EXPECT_EQ(notEnabled, r.response().message());
    EXPECT_EQ(OperationFailed, r.response().errorType());
    r = receiver.doRemoveAuthorizedClient("key", &out);
    EXPECT_EQ(notEnabled, r.response().message());
    r = receiver.doAllowOnlyAuthorizedClients(true, &setting);
    // The switch reports with "receive server" in its message, unlike the two key operations.
    EXPECT_EQ("Encryption is not enabled on this receive server.", r.response().message());
    EXPECT_EQ(OperationFailed, r.response().errorType());
    EXPECT_EQ("untouched", out);
    EXPECT_TRUE(setting);

    // The request forms answer at once and queue nothing.
    const AsyncResponse<std::string> added = receiver.requestAddAuthorizedClient("key");
    const AsyncResponse<std::string> removed = receiver.requestRemoveAuthorizedClient("key");
    const AsyncResponse<bool> only = receiver.requestAllowOnlyAuthorizedClients(true);
    // Both key responses are read through their Response base, so one loop checks success, message
    // and error type for each.
    for (const Response* response : {static_cast<const Response*>(&added), static_cast<const Response*>(&removed)}) {
        EXPECT_FALSE(response->success());
        EXPECT_EQ(notEnabled, response->message());
        EXPECT_EQ(OperationFailed, response->errorType());
    }
    // The switch answers in its own words, as its receive-thread form does.
    EXPECT_FALSE(only.success());
    EXPECT_EQ("Encryption is not enabled on this receive server.", only.message());
    EXPECT_EQ(OperationFailed, only.errorType());
    // Null request data means no request object was made, and the empty queue confirms nothing
    // waits for the receive thread.
    EXPECT_FALSE(added.requestData());
    EXPECT_FALSE(removed.requestData());
    EXPECT_FALSE(only.requestData());
    EXPECT_TRUE(receiver.mRequests.list().empty());
}

TEST_F(ReceiverOperationsTest, AuthorizedClientRequestsRunOnTheReceiveThread) {
    // The server pair sets up the socket's encryption; the client's public key is the one added
    // and removed as an authorized client.
    std::string serverPrivate, serverPublic, clientPrivate, clientPublic;
    ASSERT_TRUE(SecureSocket::generatePersistentKeys(serverPrivate, serverPublic));
    ASSERT_TRUE(SecureSocket::generatePersistentKeys(clientPrivate, clientPublic));
    Receiver receiver(&staging, &destinations, clock);
    SecureSocket& socket = Access::socket(receiver);
    // Binding to port 0 takes a free port; it is read back because the log lines checked below
    // carry it in brackets.
    ASSERT_TRUE(socket.bind(address(1, 0)));
    ASSERT_TRUE(socket.setEncryptedReceiver(serverPrivate, serverPublic, {}, MinCipherEncrypted));
    const unsigned port = socket.boundAddress().port();

    std::list<Request> again;
    // Each pass must return true, showing that no terminate request ended it.
    auto run = [&] { EXPECT_TRUE(receiver.processRequests(&again)); };

    // Nothing happens until the receive thread runs the queue.
    const AsyncResponse<std::string> added = receiver.requestAddAuthorizedClient(clientPublic);
    ASSERT_TRUE(added.success());
    ASSERT_TRUE(added.requestData());
    EXPECT_EQ(RequestDataBase::State_Init, added.requestData()->getState());
    run();
    EXPECT_EQ(RequestDataBase::State_Complete, added.requestData()->getState());
    EXPECT_EQ(clientPublic, added.requestData()->value());

    // A malformed key is not refused at request time: the failure shows only after the pass, as
    // State_Error with its own message and error type.
    const AsyncResponse<std::string> bad = receiver.requestAddAuthorizedClient("not a key");
    run();
    EXPECT_EQ(RequestDataBase::State_Error, bad.requestData()->getState());
    EXPECT_EQ("Failed to add authorized client.", bad.requestData()->getError());
    EXPECT_EQ(OperationFailed, bad.requestData()->getErrorType());

    {
        tw::test::DebugCapture capture;
        // Switching to authorized clients only sets the socket's flag and logs the change once.
        const AsyncResponse<bool> only = receiver.requestAllowOnlyAuthorizedClients(true);
        run();
        ASSERT_EQ(RequestDataBase::State_Complete, only.requestData()->getState());
        EXPECT_TRUE(only.requestData()->value());
        EXPECT_TRUE(socket.onlyAuthorizedClientsAllowed());
        EXPECT_TRUE(logged(capture, "[" + std::to_string(port) + "] Connections set to only authorized clients"));
    }
    {
        // Already the setting: succeeds, reports it and logs nothing.
        tw::test::DebugCapture capture;
        // Named again2 because again is the retry list; asking for the setting already in force
        // still completes with the value but writes no log line.
        const AsyncResponse<bool> again2 = receiver.requestAllowOnlyAuthorizedClients(true);
        run();
        ASSERT_EQ(RequestDataBase::State_Complete, again2.requestData()->getState());
        EXPECT_TRUE(again2.requestData()->value());
        EXPECT_FALSE(logged(capture, "Connections set to"));
    }
    {
        tw::test::DebugCapture capture;
        bool setting = true;
        // The direct do-form runs the same path as the queued one; the out argument receives the
        // new setting, false.
        EXPECT_TRUE(receiver.doAllowOnlyAuthorizedClients(false, &setting).success());
        EXPECT_FALSE(setting);
        EXPECT_TRUE(logged(capture, "Connections set to all clients"));
    }

    const AsyncResponse<std::string> removed = receiver.requestRemoveAuthorizedClient(clientPublic);
    run();
    EXPECT_EQ(RequestDataBase::State_Complete, removed.requestData()->getState());
    EXPECT_EQ(clientPublic, removed.requestData()->value());
    // Removing a malformed key fails on the receive thread with the removal's own message.
    const AsyncResponse<std::string> removedAgain = receiver.requestRemoveAuthorizedClient("not a key");
    run();
    EXPECT_EQ("Failed to remove authorized client.", removedAgain.requestData()->getError());
}

TEST_F(ReceiverOperationsTest, SourceSnapshotsCarryCountsRateAndSocketState) {
    // Two sources are added to the receiver's map but not to its active list; their transfers are
    // added with numeric states that the snapshot later counts per state.
    Receiver receiver(&staging, &destinations, clock);
    ReceiverSource& a = Access::addSource(receiver, address(2, 4000));
    ReceiverSource& b = Access::addSource(receiver, address(3, 4001));
    a.transferAdded(1);
    a.transferAdded(1);
    a.transferAdded(5);
    a.transferAdded(2);
    b.transferAdded(3);
    b.transferAdded(0);
    b.transferAdded(6);
    // 1,000,000 bytes in the first second: 400,000 bytes/s over the window.
    const uint64_t start = clock.nowUs();
    clock.advanceUs(kSecond);
    a.bytesReceived(1'000'000, clock.nowUs(), start);

    // requestSources only queues; the snapshot is taken when processRequests runs the request.
    const AsyncResponse<std::vector<Receiver::SourceState>> response = receiver.requestSources();
    ASSERT_TRUE(response.requestData());
    std::list<Request> again;
    receiver.processRequests(&again);
    ASSERT_EQ(RequestDataBase::State_Complete, response.requestData()->getState());
    std::vector<Receiver::SourceState> states = response.requestData()->value();
    ASSERT_EQ(2u, states.size());
    // Sorting by address keeps the checks independent of the order in which the receiver reports
    // its sources.
    std::sort(states.begin(), states.end(),
              [](const Receiver::SourceState& x, const Receiver::SourceState& y) { return x.address < y.address; });

    EXPECT_EQ(address(2, 4000), states[0].address);
    EXPECT_EQ(2u, states[0].activeTransferCount);
    EXPECT_EQ(1u, states[0].inactiveTransferCount);
    EXPECT_EQ(1u, states[0].errorTransferCount);
    EXPECT_EQ(0u, states[0].completeTransferCount);
    EXPECT_EQ(400000.0f, states[0].aveRecvRate);
    EXPECT_EQ(address(3, 4001), states[1].address);
    EXPECT_EQ(0u, states[1].activeTransferCount);
    EXPECT_EQ(2u, states[1].inactiveTransferCount);
    EXPECT_EQ(1u, states[1].completeTransferCount);
    EXPECT_EQ(0.0f, states[1].aveRecvRate);
    for (const Receiver::SourceState& state : states) {
        // The window value is the same for a source that received bytes and one that received
        // none, so it does not depend on a source's traffic.
        EXPECT_EQ(2500.0f, state.aveRecvRateWindow);
        EXPECT_FALSE(state.encryptionEnabled);
        // No client ever connected, so neither source has encryption and the connection state is
        // 0.
        EXPECT_EQ(0u, state.connectionDetails.state);
    }

    // A vector that held more records is cut to the sources.
    std::vector<Receiver::SourceState> reused(5);
    EXPECT_TRUE(receiver.doGetSources(&reused).success());
    EXPECT_EQ(2u, reused.size());
}

TEST_F(ReceiverOperationsTest, BandwidthSharesFollowTheActiveOrder) {
    // The sources are activated with last bytes 5, 2 and 9, not in address order, so the expected
    // caps show the shares follow the activation order.
    Receiver receiver(&staging, &destinations, clock);
    ReceiverSource& first = Access::addActiveSource(receiver, address(5, 1));
    ReceiverSource& second = Access::addActiveSource(receiver, address(2, 1));
    ReceiverSource& third = Access::addActiveSource(receiver, address(9, 1));
    auto caps = [&] { return std::vector<float>{first.bandwidthCap(), second.bandwidthCap(), third.bandwidthCap()}; };

    // Inactive limit: nothing is touched.
    receiver.updateBandwidthLimits();
    EXPECT_EQ((std::vector<float>{-1, -1, -1}), caps());

    struct Case {
        const char* name;
        Receiver::BandwidthLimit limit;
        std::vector<float> expected;
    };
    // Each limit is {active, rate, most sources}: the rate is split evenly over the first sources
    // up to that count and the rest get 0, so 90000 over 2 gives 45000 each, a count above three
    // gives 30000 to all, 1 gives the first all 90000, and 0 gives nobody anything.
    const Case cases[] = {
        {"two of three share, the third waits", {true, 90000, 2}, {45000, 45000, 0}},
        {"room for all", {true, 90000, 0xFFFFFFFF}, {30000, 30000, 30000}},
        {"one source", {true, 90000, 1}, {90000, 0, 0}},
        {"no source may send", {true, 90000, 0}, {0, 0, 0}},
        {"no rate cap, still a source limit", {true, -1, 2}, {-0.5f, -0.5f, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        receiver.setBandwidthLimit(c.limit);
        receiver.updateBandwidthLimits();
        EXPECT_EQ(c.expected, caps());
    }

    // Switching the limit off lifts every cap; the next update changes nothing.
    receiver.setBandwidthLimit({true, 90000, 2});
    receiver.updateBandwidthLimits();
    receiver.setBandwidthLimit({false, 90000, 2});
    EXPECT_EQ((std::vector<float>{-1, -1, -1}), caps());
    receiver.updateBandwidthLimits();
    EXPECT_EQ((std::vector<float>{-1, -1, -1}), caps());
    EXPECT_FALSE(receiver.mBandwidthLimit.active);
}

TEST_F(ReceiverOperationsTest, ActiveSourcesAreReportedToTheBalancer) {
    // The balancer's mutexes outlive the receiver: its stop reports the
    // end of its sources to the balancer, which takes them.
    Mutex receiversMutex;
    Mutex sendersMutex;
    Receiver receiver(&staging, &destinations, clock);
    // A real RateBalancer over this one receiver, given to the receiver so that changes in its
    // active sources are reported to the balancer.
    auto balancer = std::make_shared<RateBalancer>(std::vector<Receiver*>{&receiver});
    balancer->setReceiverMutex(&receiversMutex);
    balancer->setSenderMutex(&sendersMutex);
    receiver.setRateBalancer(balancer);
    RateBalancer::BandwidthParams params;
    params.incomingRateLimited = true;
    params.incomingRateLimit = 100000;
    // Setting the balancer's parameters queues a request on the receiver; running the queue here
    // empties it so later checks see only what later calls add.
    ASSERT_TRUE(balancer->setBandwidthParams(params, nullptr));
    std::list<Request> again;
    receiver.processRequests(&again);
    ASSERT_TRUE(receiver.mRequests.list().empty());

    ReceiverSource& a = Access::addActiveSource(receiver, address(2, 1));
    ReceiverSource& b = Access::addActiveSource(receiver, address(3, 1));
    ReceiverSource& c = Access::addActiveSource(receiver, address(4, 1));
    // The active count went from zero to three, so the balancer queues a limit for this receiver;
    // running that request is what turns the receiver's limit on.
    receiver.updateActiveSources();
    // The new count made the balancer queue a limit for this receiver.
    EXPECT_FALSE(receiver.mRequests.list().empty());
    receiver.processRequests(&again);
    EXPECT_TRUE(receiver.mBandwidthLimit.active);

    // Unchanged: nothing reported, nothing queued.
    receiver.updateActiveSources();
    EXPECT_TRUE(receiver.mRequests.list().empty());

    // A source whose transfers stopped leaves the list; the others keep their order.
    b.transferStateChanged(1, 3);
    receiver.updateActiveSources();
    EXPECT_EQ((std::vector<ReceiverSource*>{&a, &c}), Access::activeSources(receiver));
    EXPECT_FALSE(receiver.mRequests.list().empty());
    receiver.processRequests(&again);

    // A limit set directly for one source gives a, now first in the list, the whole 60000 and c
    // nothing.
    receiver.setBandwidthLimit({true, 60000, 1});
    receiver.updateBandwidthLimits();
    EXPECT_EQ(60000.0f, a.bandwidthCap());
    EXPECT_EQ(0.0f, c.bandwidthCap());
}

TEST_F(ReceiverOperationsTest, GarbageCollectionByEndTime) {
    // Records are kept while now minus their end time is at most the 3600-second limit; the cases
    // show an unset end time and an end time in the future are both removed.
    Receiver receiver(&staging, &destinations, clock);
    const uint64_t t = now();
    struct Case {
        const char* id;
        uint64_t endTime;
        bool kept;
    };
    const Case cases[] = {
        {"exactly-max-age", t - 3600 * kSecond, true},
        {"one-second-older", t - 3601 * kSecond, false},
        {"just-ended", t, true},
        {"never-ended", ReceiverTransfer::kTimeUnset, false},
        {"ends-in-future", t + kSecond, false},
    };
    for (const Case& c : cases) Access::complete(receiver, makeInfo(c.id, c.endTime));

    // True here because records were removed.
    EXPECT_TRUE(receiver.garbageCollect(3600));
    const auto left = Access::completed(receiver);
    for (const Case& c : cases) EXPECT_EQ(c.kept, left.count(c.id) == 1) << c.id;

    // Time moves on: the record at the limit goes one second later.
    clock.advanceUs(kSecond);
    EXPECT_TRUE(receiver.garbageCollect(3600));
    EXPECT_EQ(0u, Access::completed(receiver).count("exactly-max-age"));
    EXPECT_EQ(1u, Access::completed(receiver).count("just-ended"));
}

TEST_F(ReceiverOperationsTest, GarbageCollectionReportsUnsavedChanges) {
    // garbageCollect reports true when it removes a record or when the set still has unwritten
    // changes, and false only when nothing was removed and the set was already written.
    Receiver receiver(&staging, &destinations, clock);
    Access::setStateDir(receiver, dir.path());
    Access::complete(receiver, makeInfo("fresh", now()));
    // Nothing removed, but the set is not written yet.
    EXPECT_TRUE(receiver.garbageCollect(3600));
    ASSERT_TRUE(receiver.serializeTransfers());
    EXPECT_FALSE(receiver.garbageCollect(3600));
    // After 3601 seconds the one record has passed the 3600-second limit, so it is removed and the
    // result is true again.
    clock.advanceUs(3601 * kSecond);
    EXPECT_TRUE(receiver.garbageCollect(3600));
}

TEST_F(ReceiverOperationsTest, DeletePersistentTransfer) {
    // Deleting an unknown id returns false and leaves the set unmarked; deleting a stored id
    // returns true and marks it; a second delete of the same id finds nothing.
    Receiver receiver(&staging, &destinations, clock);
    Access::setStateDir(receiver, dir.path());
    Access::complete(receiver, makeInfo("t1", now()));
    ASSERT_TRUE(receiver.serializeTransfers());

    EXPECT_FALSE(receiver.deletePersistenTransfer("unknown"));
    EXPECT_FALSE(Access::changed(receiver));
    EXPECT_TRUE(receiver.deletePersistenTransfer("t1"));
    EXPECT_TRUE(Access::changed(receiver));
    EXPECT_TRUE(Access::completed(receiver).empty());
    EXPECT_FALSE(receiver.deletePersistenTransfer("t1"));
}

TEST_F(ReceiverOperationsTest, RecordsRoundTripThroughPrivateFiles) {
    std::map<std::string, Info> written;
    {
        Receiver receiver(&staging, &destinations, clock);
        Access::setStateDir(receiver, dir.path());
        // A token-session record keeps the session name in both user and token and has no userId,
        // so the file checks cover a session token as well as the sender token.
        Info token = makeInfo("t-token", now());
        token.tokenUser = true;
        token.user = "TOKEN-SESSION";
        token.token = "TOKEN-SESSION";
        token.userId = "";
        // One record has an unset end time, so the round trip also carries that value.
        for (const Info& info : {makeInfo("t-1", now()), makeInfo("t-2", ReceiverTransfer::kTimeUnset), token}) {
            Access::complete(receiver, info);
            written[info.transferId] = info;
        }
        ASSERT_TRUE(receiver.serializeTransfers());
        EXPECT_FALSE(Access::changed(receiver));
    }
    EXPECT_EQ((std::set<std::string>{"t-1.json", "t-2.json", "t-token.json"}), fileNames(recordsDir()));
    for (const std::string& name : fileNames(recordsDir())) {
        // Every record file is private to its owner, mode 0600.
        EXPECT_EQ(0600u, modeOf(recordsDir() / name)) << name;
        const std::string content = tw::test::readFile(recordsDir() / name);
        EXPECT_EQ(std::string::npos, content.find("SENDER-TOKEN")) << name; // sealed at rest
        EXPECT_EQ(std::string::npos, content.find("TOKEN-SESSION")) << name;
    }

    Receiver restarted(&staging, &destinations, clock);
    Access::setStateDir(restarted, dir.path());
    // Restoring must return each record with text equal to the one written, so the sealed tokens
    // come back as they were.
    EXPECT_TRUE(restarted.deserializeTransfers());
    const auto loaded = Access::completed(restarted);
    ASSERT_EQ(written.size(), loaded.size());
    for (const auto& entry : written) EXPECT_EQ(text(entry.second), text(loaded.at(entry.first))) << entry.first;
    // Loading is no change.
    EXPECT_FALSE(Access::changed(restarted));
}

TEST_F(ReceiverOperationsTest, OnlyChangedSetsAreWritten) {
    // serializeTransfers writes only when the set is marked changed, and then rewrites every
    // record, not just the changed one.
    Receiver receiver(&staging, &destinations, clock);
    Access::setStateDir(receiver, dir.path());
    Access::complete(receiver, makeInfo("t-1", now()));
    ASSERT_TRUE(receiver.serializeTransfers());
    // The file is removed behind the receiver's back; the unmarked set writes nothing, so the file
    // stays gone until the next change.
    fs::remove(recordsDir() / "t-1.json");
    // Unchanged since the last full write: nothing written.
    EXPECT_TRUE(receiver.serializeTransfers());
    EXPECT_TRUE(fileNames(recordsDir()).empty());
    // A change writes every record again.
    Access::complete(receiver, makeInfo("t-2", now()));
    EXPECT_TRUE(receiver.serializeTransfers());
    EXPECT_EQ((std::set<std::string>{"t-1.json", "t-2.json"}), fileNames(recordsDir()));
}

TEST_F(ReceiverOperationsTest, RemovedRecordsDoNotReturnAtRestart) {
    Receiver receiver(&staging, &destinations, clock);
    Access::setStateDir(receiver, dir.path());
    // Four records are written; the steps below delete one explicitly, age one out, re-complete
    // two with newer end times, and delete and re-complete "again".
    for (const char* id : {"old", "deleted", "kept", "again"}) Access::complete(receiver, makeInfo(id, now()));
    ASSERT_TRUE(receiver.serializeTransfers());
    ASSERT_EQ(4u, fileNames(recordsDir()).size());

    EXPECT_TRUE(receiver.deletePersistenTransfer("deleted"));
    clock.advanceUs(10 * kSecond);
    Access::complete(receiver, makeInfo("kept", now()));
    Access::complete(receiver, makeInfo("again", now()));
    // The limit of 5 seconds takes "old", ten seconds old, but not the records re-completed just
    // now.
    EXPECT_TRUE(receiver.garbageCollect(5)); // takes "old"
    EXPECT_TRUE(receiver.deletePersistenTransfer("again"));
    // The id completes again after its delete, so the final write must leave again.json on disk
    // instead of the removed file staying removed.
    Access::complete(receiver, makeInfo("again", now())); // the id completes once more
    ASSERT_TRUE(receiver.serializeTransfers());
    EXPECT_EQ((std::set<std::string>{"kept.json", "again.json"}), fileNames(recordsDir()));

    Receiver restarted(&staging, &destinations, clock);
    Access::setStateDir(restarted, dir.path());
    EXPECT_TRUE(restarted.deserializeTransfers());
    const auto loaded = Access::completed(restarted);
    EXPECT_EQ(2u, loaded.size());
    EXPECT_EQ(1u, loaded.count("kept"));
    EXPECT_EQ(1u, loaded.count("again"));
}

// A process killed right after a delete or a collection writes nothing
// more: the removed records must already be gone from the directory, and a
// file that cannot be removed at once goes with the next write.
TEST_F(ReceiverOperationsTest, RemovedRecordsStayRemovedWithoutAnotherWrite) {
    Receiver receiver(&staging, &destinations, clock);
    // Two writes leave four files; "kept" and "blocked" are then re-completed ten seconds later so
    // they outlive the 5-second collection below.
    Access::setStateDir(receiver, dir.path());
    for (const char* id : {"old", "deleted", "kept", "blocked"}) Access::complete(receiver, makeInfo(id, now()));
    ASSERT_TRUE(receiver.serializeTransfers());
    ASSERT_EQ(4u, fileNames(recordsDir()).size());
    clock.advanceUs(10 * kSecond);
    Access::complete(receiver, makeInfo("kept", now()));
    Access::complete(receiver, makeInfo("blocked", now()));
    ASSERT_TRUE(receiver.serializeTransfers());

    // The delete and the collection remove the record files themselves, with no serializeTransfers
    // in between, as the file listing and the restart right after show.
    EXPECT_TRUE(receiver.deletePersistenTransfer("deleted"));
    EXPECT_TRUE(receiver.garbageCollect(5)); // takes "old"
    EXPECT_EQ((std::set<std::string>{"kept.json", "blocked.json"}), fileNames(recordsDir()));
    {
        Receiver restarted(&staging, &destinations, clock);
        Access::setStateDir(restarted, dir.path());
        EXPECT_TRUE(restarted.deserializeTransfers());
        const auto loaded = Access::completed(restarted);
        EXPECT_EQ(2u, loaded.size());
        EXPECT_EQ(0u, loaded.count("deleted"));
        EXPECT_EQ(0u, loaded.count("old"));
    }

    // A record file that cannot go now (a non-empty directory in its place)
    // is tried again by the next write, which reports it until it goes.
    fs::remove(recordsDir() / "blocked.json");
    fs::create_directories(recordsDir() / "blocked.json" / "inside");
    EXPECT_TRUE(receiver.deletePersistenTransfer("blocked"));
    EXPECT_FALSE(receiver.serializeTransfers());
    EXPECT_TRUE(Access::changed(receiver));
    fs::remove_all(recordsDir() / "blocked.json");
    fs::create_directories(recordsDir());
    { std::ofstream((recordsDir() / "blocked.json").string()) << "{}"; }
    EXPECT_TRUE(receiver.serializeTransfers());
    EXPECT_EQ((std::set<std::string>{"kept.json"}), fileNames(recordsDir()));
}

TEST_F(ReceiverOperationsTest, NoStateDirectoryWritesAndReadsNothing) {
    // Without a state directory, delete, write and restore all report success, no file appears,
    // and only the in-memory set changes.
    Receiver receiver(&staging, &destinations, clock);
    Access::complete(receiver, makeInfo("t-1", now()));
    EXPECT_TRUE(receiver.deletePersistenTransfer("t-1"));
    Access::complete(receiver, makeInfo("t-2", now()));
    EXPECT_TRUE(receiver.serializeTransfers());
    EXPECT_TRUE(receiver.deserializeTransfers());
    EXPECT_TRUE(fileNames(dir.path()).empty());
    EXPECT_EQ(1u, Access::completed(receiver).size());
}

TEST_F(ReceiverOperationsTest, AFailedWriteKeepsTheSetMarkedAndWritesTheRest) {
    Receiver receiver(&staging, &destinations, clock);
    Access::setStateDir(receiver, dir.path());
    // A directory under the name of one record's file makes only that record's write fail.
    fs::create_directories(recordsDir() / "blocked.json"); // a directory where the file must go
    for (const char* id : {"a", "blocked", "z"}) Access::complete(receiver, makeInfo(id, now()));
    {
        tw::test::DebugCapture capture;
        EXPECT_FALSE(receiver.serializeTransfers());
        // The "[0]" prefix is the socket's port, 0 because this receiver's socket was never bound.
        EXPECT_TRUE(logged(capture, "[0] One or more receiver transfers could not be serialized: "));
    }
    // The set stays marked after the failed pass while the other records are still written; once
    // the directory is gone the next write succeeds and clears the mark.
    EXPECT_TRUE(Access::changed(receiver));
    EXPECT_TRUE(fs::is_regular_file(recordsDir() / "a.json"));
    EXPECT_TRUE(fs::is_regular_file(recordsDir() / "z.json"));

    fs::remove_all(recordsDir() / "blocked.json");
    EXPECT_TRUE(receiver.serializeTransfers());
    EXPECT_FALSE(Access::changed(receiver));
    EXPECT_TRUE(fs::is_regular_file(recordsDir() / "blocked.json"));
}

TEST_F(ReceiverOperationsTest, ADirectoryThatCannotBeMadeFailsThePass) {
    Receiver receiver(&staging, &destinations, clock);
    // The state path is a plain file, so the records directory cannot be made under it; the pass
    // fails and the set stays marked for another try.
    dir.write("state", "a file, not a directory");
    Access::setStateDir(receiver, dir.path() / "state");
    Access::complete(receiver, makeInfo("t-1", now()));
    tw::test::DebugCapture capture;
    EXPECT_FALSE(receiver.serializeTransfers());
    EXPECT_TRUE(Access::changed(receiver));
    EXPECT_TRUE(logged(capture, "One or more receiver transfers could not be serialized: "));
}

TEST_F(ReceiverOperationsTest, UnreadableRecordsAreSkipped) {
    // Written by a receiver, so that the good files are real records.
    {
        // The good files are written by a real receiver so they are valid records; each case
        // copies them into a fresh scratch directory beside one bad file.
        Receiver writer(&staging, &destinations, clock);
        Access::setStateDir(writer, dir.path());
        Access::complete(writer, makeInfo("good-1", now()));
        Access::complete(writer, makeInfo("good-2", now()));
        ASSERT_TRUE(writer.serializeTransfers());
    }
    const std::string good = tw::test::readFile(recordsDir() / "good-1.json");
    struct Bad {
        const char* name;
        std::string content;
        int mode;
        const char* error;
    };
    const Bad bad[] = {
        {"a-shared.json", good, 0644, "Receiver transfer could not be restored: invalid permissions"},
        {"b-array.json", "[1, 2]", 0600, "Receiver transfer could not be restored: invalid file format"},
        {"c-garbage.json", "{not json", 0600,
         "Receiver transfer could not be restored: data is incomplete or cannot be parsed"},
        {"d-missing-key.json", "{\"transferId\": \"partial\"}", 0600, "Receiver transfer could not be restored: "},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        tw::test::TempDir scratch;
        fs::create_directories(scratch / "recvtransfers");
        for (const char* name : {"good-1.json", "good-2.json"})
            fs::copy_file(recordsDir() / name, scratch / "recvtransfers" / name);
        scratch.write("recvtransfers/" + std::string(b.name), b.content, b.mode);

        Receiver receiver(&staging, &destinations, clock);
        Access::setStateDir(receiver, scratch.path());
        tw::test::DebugCapture capture;
        // One bad file makes the restore return false and log its reason, yet both good records
        // are still loaded.
        EXPECT_FALSE(receiver.deserializeTransfers());
        EXPECT_TRUE(logged(capture, "] One or more receiver transfers could not be restored: " + std::string(b.error)));
        const auto loaded = Access::completed(receiver);
        EXPECT_EQ(2u, loaded.size());
        EXPECT_EQ(1u, loaded.count("good-1"));
        EXPECT_EQ(1u, loaded.count("good-2"));
    }
}

TEST_F(ReceiverOperationsTest, AMissingDirectoryIsAFailedRestore) {
    // The records directory was never made, so the restore fails and logs with the unbound port's
    // "[0]" prefix, leaving the set empty.
    Receiver receiver(&staging, &destinations, clock);
    Access::setStateDir(receiver, dir.path());
    tw::test::DebugCapture capture;
    EXPECT_FALSE(receiver.deserializeTransfers());
    EXPECT_TRUE(logged(capture, "[0] One or more receiver transfers could not be restored: "));
    EXPECT_TRUE(Access::completed(receiver).empty());
}

TEST_F(ReceiverOperationsTest, TwoFilesWithOneIdLoadAsTheFirstRead) {
    // Both files carry the id "same" and are written straight through the stored-record writer and
    // PrivateJsonFile, bypassing the receiver; the expected "/first" shows a.json is read first
    // and the later duplicate does not replace it.
    Info first = makeInfo("same", now());
    first.destPath = "/first";
    Info second = makeInfo("same", now());
    second.destPath = "/second";
    fs::create_directories(recordsDir());
    for (const auto& file : {std::make_pair("a.json", first), std::make_pair("b.json", second)}) {
        q7::json::Writer writer;
        writeStoredTransferInfo(writer, file.second);
        ASSERT_EQ(PrivateJsonFile::Success, PrivateJsonFile::save(recordsDir() / file.first, writer));
    }
    Receiver receiver(&staging, &destinations, clock);
    Access::setStateDir(receiver, dir.path());
    EXPECT_TRUE(receiver.deserializeTransfers());
    const auto loaded = Access::completed(receiver);
    ASSERT_EQ(1u, loaded.size());
    EXPECT_EQ("/first", loaded.at("same").destPath);
    // Loading, even with a duplicate dropped, leaves the set unmarked.
    EXPECT_FALSE(Access::changed(receiver));
}

TEST_F(ReceiverOperationsTest, TransferIdsNeverLeaveTheDirectory) {
    // Odd indexes are kept; the even ones are removed again (the id with a
    // NUL too: its text is not one that the record's JSON keeps).
    const std::vector<std::string> ids{"",
                                       ".",
                                       "..",
                                       "../escape",
                                       "a/b",
                                       "/abs",
                                       "a%2Fb",
                                       "a%b",
                                       std::string("nul\0x", 5),
                                       "%%x",
                                       std::string(300, 'L'),
                                       std::string(300, 'L') + "/",
                                       std::string(120, '/')};
    {
        Receiver receiver(&staging, &destinations, clock);
        Access::setStateDir(receiver, dir.path());
        for (const std::string& id : ids) Access::complete(receiver, makeInfo(id, now()));
        // The first write creates a file for every id; the deletes below must each find and remove
        // exactly their own file.
        ASSERT_TRUE(receiver.serializeTransfers());
        // Every record removed and written again: each removal finds its own file.
        for (size_t i = 0; i < ids.size(); i += 2) ASSERT_TRUE(receiver.deletePersistenTransfer(ids[i]));
        ASSERT_TRUE(receiver.serializeTransfers());
    }
    // Nothing beside the records' directory, one file per kept id in it.
    EXPECT_EQ((std::set<std::string>{"recvtransfers"}), fileNames(dir.path()));
    const std::set<std::string> names = fileNames(recordsDir());
    EXPECT_EQ(ids.size() / 2, names.size());
    for (const std::string& name : names) {
        EXPECT_TRUE(fs::is_regular_file(recordsDir() / name)) << name;
        // Each name leaves four characters of a 255-character name for a ".tmp" suffix.
        EXPECT_LE(name.size(), 255u - 4u) << name; // room for ".tmp"
    }

    Receiver restarted(&staging, &destinations, clock);
    Access::setStateDir(restarted, dir.path());
    EXPECT_TRUE(restarted.deserializeTransfers());
    const auto loaded = Access::completed(restarted);
    EXPECT_EQ(ids.size() / 2, loaded.size());
    // Every kept id comes back under its own text, so the file names map back to the original ids.
    for (size_t i = 1; i < ids.size(); i += 2) EXPECT_EQ(1u, loaded.count(ids[i])) << i;
}

TEST_F(ReceiverOperationsTest, WritingWhileOtherThreadsChangeTheSet) {
    // One thread writes in a loop, another collects with a 30-second limit and deletes "t-3",
    // while this thread completes records and advances the clock, so writes race with every kind
    // of change.
    Receiver receiver(&staging, &destinations, clock);
    Access::setStateDir(receiver, dir.path());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) receiver.serializeTransfers();
    });
    std::thread collector([&] {
        while (!stop.load()) {
            receiver.garbageCollect(30);
            (void)receiver.deletePersistenTransfer("t-3");
        }
    });
    for (int i = 0; i < 400; ++i) {
        // i % 17 cycles through ids t-0 to t-16, so each id is re-completed with a newer end time
        // while older ones age past the 30-second limit.
        Access::complete(receiver, makeInfo("t-" + std::to_string(i % 17), now()));
        clock.advanceUs(kSecond);
    }
    stop = true;
    writer.join();
    collector.join();

    // One more write leaves exactly the set on disk.
    ASSERT_TRUE(receiver.serializeTransfers());
    std::set<std::string> expected;
    for (const auto& entry : Access::completed(receiver)) expected.insert(entry.first + ".json");
    EXPECT_EQ(expected, fileNames(recordsDir()));
    EXPECT_FALSE(Access::changed(receiver));
}

TEST_F(ReceiverOperationsTest, ClearEmptiesSourcesAndTheCompletedSet) {
    // clear removes the sources, the active list and the completed records, and leaves the set
    // unmarked, so nothing is written for the cleared records.
    Receiver receiver(&staging, &destinations, clock);
    Access::addActiveSource(receiver, address(2, 1));
    Access::complete(receiver, makeInfo("t-1", now()));
    receiver.clear();
    std::vector<Receiver::SourceState> states;
    EXPECT_TRUE(receiver.doGetSources(&states).success());
    EXPECT_TRUE(states.empty());
    EXPECT_TRUE(Access::activeSources(receiver).empty());
    EXPECT_TRUE(Access::completed(receiver).empty());
    EXPECT_FALSE(Access::changed(receiver));
}

} // namespace
} // namespace kz
