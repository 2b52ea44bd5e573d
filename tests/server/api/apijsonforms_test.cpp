// The JSON forms of the API's objects: exact texts for records with every
// field chosen (key order, null conditions, unit conversions, the token-user
// view), then records made by their owners (a destination manager sending
// to a live receiver and to a silent port, the manifest store, the shared
// token registry) read by an ordinary user and by token users, the texts
// checked with Python's json module.
#include "server/api/apijsonforms.h"

#include "server/destinations/destinationmanager.h"
#include "server/destinations/transferoutput.h"
#include "server/manifest/manifestmanager.h"
#include "server/runtime/id.h"
#include "server/runtime/requestqueue.h"
#include "server/transfer/eventlog.h"
#include "server/transport/qivsocketsecure.h"
#include "server/transport/ratebalancer.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include "arch/JsonWriter.h"
#include "arch/Mutex.h"
#include "arch/Time.h"
#include "tests/apiclient/apitypes_testing.h"
#include "tests/support/TestSupport.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using kz::DestinationManager;
using kz::TransferOutput;
using tw::test::EtcSandbox;
using tw::test::apitypes::python;
using UserPtr = boost::intrusive_ptr<kz::User>;
using Writer = q7::json::Writer;
namespace fs = boost::filesystem;

// ---- Records with every field chosen ----

// A user known by name and id; the forms only look at the id, the token
// pair and whether it is a token user.
UserPtr ordinary(const std::string& name, uint32_t uid) { return kz::User::createAsUserNoPassword(name, uid); }

UserPtr byToken(const std::string& name, uint32_t uid, const std::string& token, const std::string& session) {
    return kz::User::createAsUserWithToken(name, uid, kz::SharedTokenSessionId(token, session), {}, 0);
}

// The writer as the output set-up hook leaves it for the requesting user.
template <typename Write>
std::string written(const UserPtr& user, Write write) {
    Writer writer;
    writer.setTokenUserFlag(user && user->tokenUser() ? 1u : 0u);
    write(writer);
    return writer.string();
}

TEST(VisibleOwnerTokenSession, ATokenUserSeesOnlyItsOwnPair) {
    const kz::SharedTokenSessionId none;
    const kz::SharedTokenSessionId mine("tok", "sess");
    struct Row {
        const char* name;
        kz::SharedTokenSessionId object;
        UserPtr user;
        kz::SharedTokenSessionId expected;
    };
    const std::vector<Row> rows = {
        {"ordinary user, ordinary object", none, ordinary("alice", 1001), none},
        {"ordinary user, token object", mine, ordinary("bob", 1002), mine},
        {"same token session", mine, byToken("alice", 1001, "tok", "sess"), mine},
        {"same token, other session", mine, byToken("alice", 1001, "tok", "sess2"), none},
        {"other token, same session text", mine, byToken("alice", 1001, "tok2", "sess"), none},
        {"token user, ordinary object", none, byToken("alice", 1001, "tok", "sess"), none},
    };
    for (const Row& row : rows) {
        const kz::SharedTokenSessionId seen = kz::visibleOwnerTokenSession(row.object, row.user);
        EXPECT_EQ(seen.token, row.expected.token) << row.name;
        EXPECT_EQ(seen.session, row.expected.session) << row.name;
    }
}

TEST(SmallForms, UserDataLanesAndTheEncryptedConnectionPair) {
    const UserPtr nobody;
    EXPECT_EQ(written(nobody, [](Writer& w) { kz::writeUserData(w, {}); }), "{}");
    // Byte-wise key order; values stay texts even when they look like numbers.
    EXPECT_EQ(written(nobody, [](Writer& w) { kz::writeUserData(w, {{"b", "2"}, {"B", "x"}, {"a", "\"q\""}}); }),
              "{\n \"B\": \"x\",\n \"a\": \"\\\"q\\\"\",\n \"b\": \"2\"\n}");

    // The list's order, not the names' order; shares as stored.
    auto lanes = std::make_shared<const std::vector<kz::PriorityLane>>(
        std::vector<kz::PriorityLane>{{"urgent", 0.75f}, {"bulk", 0.25f}});
    EXPECT_EQ(written(nobody, [&](Writer& w) { kz::writePriorityLanes(w, lanes); }),
              "{\n \"urgent\": 0.75,\n \"bulk\": 0.25\n}");
    EXPECT_EQ(written(nobody, [](Writer& w) { kz::writePriorityLanes(w, nullptr); }), "{}");

    struct Row {
        uint32_t state;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {0, "{\n \"encryptedConnectionState\": \"disconnected\",\n \"destinationPublicKey\": null\n}"},
        {1, "{\n \"encryptedConnectionState\": \"negotiating\",\n \"destinationPublicKey\": null\n}"},
        {2, "{\n \"encryptedConnectionState\": \"connected\",\n \"destinationPublicKey\": \"PEERKEY\"\n}"},
        {7, "{\n \"encryptedConnectionState\": \"disconnected\",\n \"destinationPublicKey\": null\n}"},
    };
    for (const Row& row : rows) {
        kz::SecureSocket::SecureConnectionDetails details;
        details.state = row.state;
        details.peerPublicKey = "PEERKEY";
        EXPECT_EQ(written(nobody,
                          [&](Writer& w) {
                              w.StartObject();
                              kz::writeEncryptedConnectionState(w, details);
                              w.EndObject();
                          }),
                  row.expected)
            << row.state;
    }
}

// A complete transfer of alice's with every time valid. Monotonic times
// count from 1 s at the request, whose wall-clock time is 1,700,000,000 s.
TransferOutput completeTransfer() {
    TransferOutput out;
    kz::TransferInfo& info = out.info;
    info.transferId = "t1";
    info.destinationId = "127.0.0.1:4000";
    info.manifestId = "m1";
    info.destinationPath = "/dst";
    info.timeout = 30000000;
    info.manifestConfiguration.overwriteMode = 2;
    info.manifestConfiguration.fileTimeResolutionMicroseconds = 1000000;
    info.transferConfiguration.minCipher = 3;
    info.userName = "alice";
    info.userId = 1001;
    info.transferUserName = "remote";
    info.userData = {{"b", "2"}, {"a", "1"}};
    kz::TransferState& state = out.state;
    state.snapshotTime = 5000000;
    state.times.requestTimeOfDay = 1700000000000000ull;
    state.times.requestTime = 1000000;
    state.times.queueTime = 2000000;
    state.times.startTime = 3000000;
    state.times.endTime = 4000000;
    state.times.validTimes = 15;
    state.queueState = kz::TransferNotQueued;
    state.progressState = kz::TransferComplete;
    state.blockSize = 1024;
    state.priority = 7;
    state.lane = "fast";
    state.sendRateMax = 125000;
    state.checkpointFrequencySeconds = 60;
    state.transferSendRate = 250000;
    state.transferDataSendRate = 125000;
    state.transferThroughputRate = 62500;
    state.transferFileReadRate = 1250;
    state.transferNetSendRate = 0;
    state.stats = {9, 3, 1, 2, 8, 6, 7, 5, 4};
    state.transferFileFlags = {0, 4, 16};
    return out;
}

const char* const kCompleteTransfer = R"({
 "transferId": "t1",
 "destinationId": "127.0.0.1:4000",
 "manifestId": "m1",
 "destinationPath": "/dst",
 "status": "complete",
 "errorMessage": "",
 "processing": false,
 "userData": {
  "a": "1",
  "b": "2"
 },
 "priority": 7,
 "priorityLane": "fast",
 "overwriteMode": 2,
 "fileTimeResolutionMicroseconds": 1000000,
 "timeoutSeconds": 30.0,
 "minCipher": 3,
 "owner": "alice",
 "transferOwner": "remote",
 "ownerToken": "",
 "ownerTokenSession": "",
 "sendRateMax": 1000.0,
 "checkpointFrequencySeconds": 60,
 "requestTime": 1700000000000000,
 "snapshotTime": 1700000004000000,
 "queueTime": 1700000001000000,
 "startTime": 1700000002000000,
 "endTime": 1700000003000000,
 "blockSize": 1024,
 "blocksAcked": 1,
 "blocksRetransmitted": 2,
 "blocksSent": 3,
 "bytesRecv": 7,
 "bytesSent": 6,
 "packetsRecv": 4,
 "packetsSent": 5,
 "totalBlocks": 9,
 "totalBytes": 8,
 "transferSendRate": 2000.0,
 "transferDataSendRate": 1000.0,
 "transferThroughputRate": 500.0,
 "transferFileReadRate": 10.0,
 "transferNetSendRate": 0.0,
 "transferFileFlags": [0, 4, 16]
})";

TEST(TransferForm, EveryKeyInOrderWithTimesConvertedByTheRequestPair) {
    const TransferOutput transfer = completeTransfer();
    const UserPtr alice = ordinary("alice", 1001);
    const std::string text = written(alice, [&](Writer& w) { kz::writeTransferOutput(w, transfer, alice); });
    EXPECT_EQ(text, kCompleteTransfer);
    EXPECT_EQ(python(text, "print(type(doc['timeoutSeconds']).__name__, type(doc['sendRateMax']).__name__,"
                           " type(doc['endTime']).__name__, doc['transferFileFlags'])\n"),
              "float float int [0, 4, 16]\n");
}

TEST(TransferForm, ValuesWithoutMeaningAreNull) {
    struct Row {
        const char* name;
        std::function<void(TransferOutput&)> change;
        // key -> its JSON text; "absent" for a key left out.
        std::map<std::string, std::string> expected;
    };
    const std::vector<Row> rows = {
        {"no valid times: no reference pair",
         [](TransferOutput& t) { t.state.times.validTimes = 14; },
         {{"requestTime", "None"}, {"snapshotTime", "None"}, {"queueTime", "None"}, {"startTime", "None"},
          {"endTime", "None"}}},
        {"requested, not yet queued",
         [](TransferOutput& t) { t.state.times.validTimes = 1; },
         {{"requestTime", "1700000000000000"}, {"snapshotTime", "1700000004000000"}, {"queueTime", "None"},
          {"startTime", "None"}, {"endTime", "None"}}},
        {"no limit, no checkpoints",
         [](TransferOutput& t) {
             t.state.sendRateMax = -1;
             t.state.checkpointFrequencySeconds = 0;
         },
         {{"sendRateMax", "None"}, {"checkpointFrequencySeconds", "None"}}},
        {"rates that are not numbers",
         [](TransferOutput& t) {
             t.state.sendRateMax = std::numeric_limits<float>::quiet_NaN();
             t.state.transferSendRate = std::numeric_limits<float>::infinity();
         },
         {{"sendRateMax", "None"}, {"transferSendRate", "None"}}},
        {"complete without flags", [](TransferOutput& t) { t.state.transferFileFlags.clear(); },
         {{"status", "'complete'"}, {"transferFileFlags", "absent"}}},
        {"flags of a transfer in error",
         [](TransferOutput& t) {
             t.state.progressState = kz::TransferError;
             t.state.lastError = "Disk full";
         },
         {{"status", "'error'"}, {"errorMessage", "'Disk full'"}, {"processing", "False"},
          {"transferFileFlags", "absent"}}},
        {"queued and sending",
         [](TransferOutput& t) {
             t.state.progressState = kz::TransferSending;
             t.state.queueState = kz::TransferQueued;
         },
         {{"status", "'sending'"}, {"processing", "True"}, {"transferFileFlags", "absent"}}},
        {"sending, suspended",
         [](TransferOutput& t) { t.state.progressState = kz::TransferSending; },
         {{"status", "'suspended'"}, {"processing", "False"}}},
        {"a 1.5 s time-out", [](TransferOutput& t) { t.info.timeout = 1500000; }, {{"timeoutSeconds", "1.5"}}},
    };
    const UserPtr alice = ordinary("alice", 1001);
    for (const Row& row : rows) {
        TransferOutput transfer = completeTransfer();
        row.change(transfer);
        const std::string text = written(alice, [&](Writer& w) { kz::writeTransferOutput(w, transfer, alice); });
        std::string script = "for k in [";
        std::string expected;
        for (const auto& [key, value] : row.expected) {
            script += "'" + key + "',";
            expected += key + "=" + value + "\n";
        }
        script += "]:\n    print(k + '=' + (repr(doc[k]) if k in doc else 'absent'))\n";
        EXPECT_EQ(python(text, script), expected) << row.name << "\n" << text;
    }
}

TEST(TransferForm, OwnerNamesAndTokenSessionsFollowTheRequester) {
    struct Row {
        const char* name;
        kz::SharedTokenSessionId creator;
        UserPtr reader;
        // owner, transferOwner, ownerToken, ownerTokenSession
        std::vector<std::string> expected;
    };
    const kz::SharedTokenSessionId none;
    const kz::SharedTokenSessionId session("tok", "sess");
    const std::vector<Row> rows = {
        {"owner reads", none, ordinary("alice", 1001), {"alice", "remote", "", ""}},
        {"another ordinary user reads", none, ordinary("bob", 1002), {"alice", "remote", "", ""}},
        {"a token user reads an ordinary user's", none, byToken("alice", 1001, "tok", "sess"), {"", "", "", ""}},
        {"the creating token session reads", session, byToken("alice", 1001, "tok", "sess"),
         {"", "remote", "tok", "sess"}},
        {"another session of the token reads", session, byToken("alice", 1001, "tok", "other"), {"", "", "", ""}},
        {"another token reads", session, byToken("alice", 1001, "tok2", "sess"), {"", "", "", ""}},
        {"the account itself reads a token session's", session, ordinary("alice", 1001),
         {"alice", "remote", "tok", "sess"}},
        {"another account reads a token session's", session, ordinary("bob", 1002), {"alice", "", "tok", "sess"}},
    };
    for (const Row& row : rows) {
        TransferOutput transfer = completeTransfer();
        transfer.info.tokenSessionId = row.creator;
        const std::string text =
            written(row.reader, [&](Writer& w) { kz::writeTransferOutput(w, transfer, row.reader); });
        const std::string expected =
            row.expected[0] + "|" + row.expected[1] + "|" + row.expected[2] + "|" + row.expected[3] + "\n";
        EXPECT_EQ(python(text, "print('|'.join(doc[k] for k in ['owner', 'transferOwner', 'ownerToken',"
                               " 'ownerTokenSession']))\n"),
                  expected)
            << row.name;
    }
}

TEST(TokenForm, DownloadAndApiTokensCarryTheirOwnKeys) {
    kz::SharedTokenManager::TokenInfo download;
    download.type = kz::SharedTokenManager::Download;
    download.token = "dltoken";
    download.owner = "alice";
    download.ownerUserId = 1001;
    download.ownerTokenSessionId = kz::SharedTokenSessionId("tok", "sess");
    download.manifestId = "m1";
    download.downloadLimit = 0;
    download.downloadCount = 3;
    download.expiryTime = 0;
    download.passwordProtected = true;
    download.description = "for carol";
    download.userData = {{"k", "v"}};
    download.creationTime = 1700000000000000ull;
    download.permissions = kz::SharedTokenManager::kDownloadTokenPermissions;

    const UserPtr alice = ordinary("alice", 1001);
    EXPECT_EQ(written(alice, [&](Writer& w) { kz::writeTokenInfo(w, download, alice); }), R"({
 "token": "dltoken",
 "owner": "alice",
 "ownerToken": "tok",
 "ownerTokenSession": "sess",
 "manifestId": "m1",
 "downloadLimit": null,
 "downloadCount": 3,
 "expiryTime": null,
 "passwordRequired": true,
 "description": "for carol",
 "userData": {
  "k": "v"
 },
 "creationTime": 1700000000000000,
 "permissions": 939654720
})");

    kz::SharedTokenManager::TokenInfo api;
    api.type = kz::SharedTokenManager::API;
    api.token = "apitoken";
    api.owner = "alice";
    api.path = "/shared";
    api.downloadLimit = 5; // not an API token's
    api.expiryTime = 1800000000000000ull;
    api.creationTime = 1700000000000000ull;
    api.permissions = 0x5fffffffffffffffull;
    // Read by another session of the token that made it: neither the owner
    // nor the pair shows.
    const UserPtr other = byToken("alice", 1001, "tok", "sess2");
    api.ownerTokenSessionId = kz::SharedTokenSessionId("tok", "sess");
    EXPECT_EQ(written(other, [&](Writer& w) { kz::writeTokenInfo(w, api, other); }), R"({
 "token": "apitoken",
 "owner": "",
 "ownerToken": "",
 "ownerTokenSession": "",
 "path": "/shared",
 "expiryTime": 1800000000000000,
 "passwordRequired": false,
 "description": "",
 "userData": {},
 "creationTime": 1700000000000000,
 "permissions": 6917529027641081855
})");

    // A type that is neither: no download keys and no path.
    download.type = static_cast<kz::SharedTokenManager::TokenType>(2);
    EXPECT_EQ(python(written(alice, [&](Writer& w) { kz::writeTokenInfo(w, download, alice); }),
                     "print(','.join(doc))\n"),
              "token,owner,ownerToken,ownerTokenSession,expiryTime,passwordRequired,description,userData,"
              "creationTime,permissions\n");
}

TEST(ManifestForm, PendingCompleteAndErrorRecords) {
    using Data = kz::ManifestManager::ManifestData;
    const UserPtr alice = ordinary("alice", 1001);
    Data pending("alice", 1001, kz::SharedTokenSessionId(), "m-pending");
    EXPECT_EQ(written(alice, [&](Writer& w) { kz::writeManifestData(w, pending, alice); }), R"({
 "manifestId": "m-pending",
 "owner": "alice",
 "ownerToken": "",
 "ownerTokenSession": "",
 "status": "pending",
 "errorMessage": "",
 "totalFiles": null,
 "totalSize": null,
 "processing": true,
 "userData": {}
})");

    Data complete("alice", 1001, kz::SharedTokenSessionId("tok", "sess"), "m-complete");
    complete.setTotalFiles(3);
    complete.setTotalSize(5000000000ull);
    auto result = std::make_unique<Data::Data>();
    result->state = Data::Complete;
    complete.setData(std::move(result));
    const UserPtr session = byToken("alice", 1001, "tok", "sess");
    EXPECT_EQ(written(session, [&](Writer& w) { kz::writeManifestData(w, complete, session); }), R"({
 "manifestId": "m-complete",
 "owner": "",
 "ownerToken": "tok",
 "ownerTokenSession": "sess",
 "status": "complete",
 "errorMessage": "",
 "totalFiles": 3,
 "totalSize": 5000000000,
 "processing": false,
 "userData": {}
})");

    Data failed("alice", 1001, kz::SharedTokenSessionId(), "m-error");
    failed.setTotalFiles(2);
    auto failure = std::make_unique<Data::Data>();
    failure->state = Data::Error;
    failure->error = "No such file";
    failed.setData(std::move(failure));
    EXPECT_EQ(python(written(alice, [&](Writer& w) { kz::writeManifestData(w, failed, alice); }),
                     "print(doc['status'], doc['errorMessage'], doc['totalFiles'], doc['totalSize'],"
                     " doc['processing'])\n"),
              "error No such file None None False\n");
}

// A connection with every field chosen: 1 s monotonic is 1,700,000,000 s on
// the wall clock.
DestinationManager::ConnectionState chosenConnection() {
    DestinationManager::ConnectionState c;
    c.connectionInfo.connectionId = "conn-1";
    c.connectionInfo.connectionAddr = kz::NetAddress(0x0A000002u, 5000, kz::NetAddress::kHostOrder);
    c.connectionInfo.senderAddr = kz::NetAddress(0x0A000001u, 6000, kz::NetAddress::kHostOrder);
    c.connectionInfo.socketBufferSizes.sendSize = 212992;
    c.connectionInfo.socketBufferSizes.recvSize = 425984;
    kz::Sender::SenderState& s = c.senderState;
    s.snapshotTime = 3000000;
    s.numTransfersQueued = 2;
    s.sendRate = 125000;
    s.sendRateMin = 3000;
    s.sendRateMax = -125;
    s.sendRateAverage = 62500;
    s.sendRateAverageWindow = 2500;
    s.roundTripTimeMs = 12.5f;
    s.lastSendTime = 2000000;
    s.lastRecvTime = 2500000;
    s.validTimes = 1;
    s.rateControllerActive = true;
    s.rateControlMethod = 2;
    s.connectionError = kz::SenderDestination::UnexpectedPublicKey;
    s.encryptionEnabled = true;
    s.secureConnection.state = 2;
    s.secureConnection.peerPublicKey = "PEERKEY";
    s.hasLastDestinationServerId = true;
    s.lastDestinationServerId = 0x0123456789abcdefull;
    s.hasLastDestinationServerUid = true;
    for (size_t i = 0; i < s.lastDestinationServerUid.size(); ++i) s.lastDestinationServerUid[i] = uint8_t(i * 17);
    return c;
}

const kz::EpochTime kNow(1000000, 1700000000000000ull);

TEST(ConnectionForm, EveryKeyInOrder) {
    const DestinationManager::ConnectionState connection = chosenConnection();
    const std::string text = written(nullptr, [&](Writer& w) { kz::writeConnectionState(w, connection, kNow); });
    EXPECT_EQ(text, R"({
 "connectionId": "conn-1",
 "destinationIP": "10.0.0.2",
 "destinationPort": 5000,
 "senderIP": "10.0.0.1",
 "senderPort": 6000,
 "relayIP": null,
 "relayPort": null,
 "socketSendBufferSize": 212992,
 "socketRecvBufferSize": 425984,
 "sendRate": 1000.0,
 "sendRateMin": 24.0,
 "sendRateMax": -1.0,
 "sendRateAverage": 500.0,
 "sendRateAverageWindow": 2500.0,
 "rateControllerActive": true,
 "rateControlMethod": 2,
 "numTransfersQueued": 2,
 "lastError": "connection error",
 "lastErrorMessage": "Connection error: destination has unexpected public key",
 "roundTripTimeMs": 12.5,
 "snapshotTime": 1700000002000000,
 "lastSendTime": 1700000001000000,
 "lastRecvTime": null,
 "lastDestinationServerId": ")" + kz::instanceIdToString(0x0123456789abcdefull) +
                        R"(",
 "lastDestinationServerUid": "00112233445566778899aabb",
 "encryptionEnabled": true,
 "encryptedConnectionState": "connected",
 "destinationPublicKey": "PEERKEY"
})");
}

TEST(ConnectionForm, IdleRelayedAndUnmeasuredConnections) {
    DestinationManager::ConnectionState connection = chosenConnection();
    kz::Sender::SenderState& s = connection.senderState;
    connection.connectionInfo.relayAddr = kz::NetAddress(0x0A000003u, 7000, kz::NetAddress::kHostOrder);
    s.numTransfersQueued = 0;
    s.roundTripTimeMs = -1;
    s.validTimes = 2;
    s.connectionError = kz::SenderDestination::None;
    s.hasLastDestinationServerId = false;
    s.hasLastDestinationServerUid = false;
    s.secureConnection.state = 1;
    const std::string text = written(nullptr, [&](Writer& w) { kz::writeConnectionState(w, connection, kNow); });
    EXPECT_EQ(python(text, "for k in ['relayIP', 'relayPort', 'sendRateAverage', 'sendRateAverageWindow',"
                           " 'lastError', 'lastErrorMessage', 'roundTripTimeMs', 'lastSendTime', 'lastRecvTime',"
                           " 'lastDestinationServerId', 'lastDestinationServerUid', 'encryptedConnectionState',"
                           " 'destinationPublicKey']:\n"
                           "    print(k, repr(doc[k]))\n"),
              "relayIP '10.0.0.3'\nrelayPort 7000\nsendRateAverage 0.0\nsendRateAverageWindow 0.0\n"
              "lastError ''\nlastErrorMessage ''\nroundTripTimeMs None\nlastSendTime None\n"
              "lastRecvTime 1700000001500000\nlastDestinationServerId None\nlastDestinationServerUid None\n"
              "encryptedConnectionState 'negotiating'\ndestinationPublicKey None\n");
}

DestinationManager::DestinationState chosenDestination() {
    DestinationManager::DestinationState d;
    DestinationManager::DestinationInfo& info = d.destinationInfo;
    info.destinationId = "10.0.0.2:5000";
    info.destinationAddressName = "receiver.example";
    info.userName = "alice";
    info.userId = 1001;
    info.tokenUser = true;
    info.tokenSessionId = kz::SharedTokenSessionId("tok", "sess");
    info.authenticateDestination = true;
    info.destinationPublicKey = "WANTEDKEY";
    info.allowGarbageCollection = false;
    info.transferDefaults.manifest.readWriteFlags = 7;
    info.transferDefaults.manifest.overwriteMode = 3;
    info.transferDefaults.manifest.fileTimeResolutionMicroseconds = 2000000;
    info.transferDefaults.transfer.checkpointFrequencySeconds = 0;
    info.transferDefaults.transfer.sendRateMax = kz::tidewheel::SendRate(0, kz::tidewheel::SendRate::KbitPerSec);
    info.transferDefaults.transfer.priority = 50;
    info.transferDefaults.transfer.lane = "bulk";
    info.transferDefaults.transfer.minCipher = 1;
    info.userData = {{"site", "north"}};
    const DestinationManager::ConnectionState connection = chosenConnection();
    d.connectionInfo = connection.connectionInfo;
    d.senderState = connection.senderState;
    kz::SenderDestination::State& state = d.destinationState;
    state.snapshotTime = 4000000;
    state.queuedTransferCount = 1;
    state.lanes = std::make_shared<const std::vector<kz::PriorityLane>>(
        std::vector<kz::PriorityLane>{{"normal", 0.5f}, {"bulk", 0.5f}});
    state.sendRateAveBps = 12500;
    state.sendRateMaxBps = -1;
    state.connectionError = kz::SenderDestination::None;
    state.lastSendTime = 3500000;
    state.lastRecvTime = 3600000;
    state.flags = 3;
    return d;
}

TEST(DestinationForm, EveryKeyInOrder) {
    const DestinationManager::DestinationState destination = chosenDestination();
    const UserPtr session = byToken("alice", 1001, "tok", "sess");
    const std::string text =
        written(session, [&](Writer& w) { kz::writeDestinationState(w, destination, session, kNow); });
    EXPECT_EQ(text, R"({
 "destinationId": "10.0.0.2:5000",
 "destinationAddress": "receiver.example",
 "owner": "",
 "ownerToken": "tok",
 "ownerTokenSession": "sess",
 "permittedDestinationPublicKey": "WANTEDKEY",
 "connectionId": "conn-1",
 "destinationIP": "10.0.0.2",
 "destinationPort": 5000,
 "senderIP": "10.0.0.1",
 "senderPort": 6000,
 "relayIP": null,
 "relayPort": null,
 "socketSendBufferSize": 212992,
 "socketRecvBufferSize": 425984,
 "numTransfersQueued": 1,
 "priorityLanes": {
  "normal": 0.5,
  "bulk": 0.5
 },
 "sendRateAverage": 100.0,
 "sendRateMax": null,
 "lastError": "connection error",
 "lastErrorMessage": "Connection error: destination has unexpected public key",
 "roundTripTimeMs": 12.5,
 "snapshotTime": 1700000003000000,
 "lastSendTime": 1700000002500000,
 "lastRecvTime": 1700000002600000,
 "lastDestinationServerId": ")" + kz::instanceIdToString(0x0123456789abcdefull) +
                        R"(",
 "lastDestinationServerUid": "00112233445566778899aabb",
 "encryptionEnabled": true,
 "encryptedConnectionState": "connected",
 "destinationPublicKey": "PEERKEY",
 "permanent": true,
 "transferDefaults": {
  "transferFlags": 7,
  "overwriteMode": 3,
  "fileTimeResolutionMicroseconds": 2000000,
  "checkpointFrequencySeconds": null,
  "sendRateMax": 0.0,
  "priority": 50,
  "priorityLane": "bulk",
  "minCipher": 1
 },
 "userData": {
  "site": "north"
 }
})");
}

TEST(DestinationForm, ErrorsLimitsAndDefaultsThatHaveNoValue) {
    struct Row {
        const char* name;
        std::function<void(DestinationManager::DestinationState&)> change;
        const char* script;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"the destination's own error comes first",
         [](DestinationManager::DestinationState& d) {
             d.destinationState.connectionError = kz::SenderDestination::NoCompatibleCiphers;
         },
         "print(doc['lastError'], '|', doc['lastErrorMessage'])\n",
         "connection error | Connection error: no compatible encryption ciphers\n"},
        {"no error anywhere",
         [](DestinationManager::DestinationState& d) {
             d.senderState.connectionError = kz::SenderDestination::None;
         },
         "print(repr(doc['lastError']), repr(doc['lastErrorMessage']))\n", "None ''\n"},
        {"a limit, an unauthenticated receiver, no default limit, collectable",
         [](DestinationManager::DestinationState& d) {
             d.destinationState.sendRateMaxBps = 250000;
             d.destinationInfo.authenticateDestination = false;
             d.destinationInfo.allowGarbageCollection = true;
             d.destinationInfo.transferDefaults.transfer.sendRateMax =
                 kz::tidewheel::SendRate(-1, kz::tidewheel::SendRate::KbitPerSec);
             d.destinationInfo.transferDefaults.transfer.checkpointFrequencySeconds = 30;
         },
         "t = doc['transferDefaults']\n"
         "print(doc['sendRateMax'], doc['permittedDestinationPublicKey'], doc['permanent'], t['sendRateMax'],"
         " t['checkpointFrequencySeconds'])\n",
         "2000.0 None False None 30\n"},
        {"nothing measured or sent yet, handshake running",
         [](DestinationManager::DestinationState& d) {
             d.destinationState.flags = 0;
             d.senderState.roundTripTimeMs = -1;
             d.senderState.secureConnection.state = 1;
         },
         "print(doc['lastSendTime'], doc['lastRecvTime'], doc['roundTripTimeMs'], doc['encryptedConnectionState'],"
         " doc['destinationPublicKey'])\n",
         "None None None negotiating None\n"},
        {"a destination never snapshotted has no lanes",
         [](DestinationManager::DestinationState& d) { d.destinationState.lanes.reset(); },
         "print(doc['priorityLanes'])\n", "{}\n"},
    };
    const UserPtr alice = ordinary("alice", 1001);
    for (const Row& row : rows) {
        DestinationManager::DestinationState destination = chosenDestination();
        row.change(destination);
        const std::string text =
            written(alice, [&](Writer& w) { kz::writeDestinationState(w, destination, alice, kNow); });
        EXPECT_EQ(python(text, row.script), row.expected) << row.name << "\n" << text;
    }
}

// ---- Records made by their owners ----

constexpr const char* kPassword = "Forms-Recv-Pw-1";
EtcSandbox::Account sAccount;

tw::test::SendingAccounts sAccounts;
using Account = tw::test::SendingAccounts::Login;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(tw::test::sendingTestEnvironment(
    "apijsonforms_test", "twjfrecv", kPassword, &sAccount, "twjf", &sAccounts));

UserPtr plainUser(const Account& account) { return tw::test::authedUser(account); }

UserPtr wranglerUser() {
    UserPtr user = plainUser(sAccounts.wrangler);
    EXPECT_TRUE(user->setWrangler());
    return user;
}

UserPtr tokenUser(const Account& account, const std::string& token, const std::string& session) {
    UserPtr user = kz::User::createAsUserWithToken(account.name, account.uid,
                                                   kz::SharedTokenSessionId(token, session), {},
                                                   kz::SharedTokenManager::kDownloadTokenPermissions);
    EXPECT_TRUE(user->auth("")) << account.name;
    return user;
}

// A UDP port on 127.0.0.1 that is bound and never read: a peer that never
// answers a handshake.
class SilentPort {
public:
    SilentPort() {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7F000001u);
        socklen_t length = sizeof address;
        if (mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            mPort = ntohs(address.sin_port);
    }
    ~SilentPort() {
        if (mFd >= 0) ::close(mFd);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    uint16_t port() const { return mPort; }

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

class OwnedRecords : public tw::test::ReceiverServerFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }

    void SetUp() override {
        kz::EventLog::init();
        ASSERT_TRUE(kz::EventLog::get()->start());
        ReceiverServerFixture::SetUp();
        if (HasFatalFailure()) return;
        kz::Receiver::EncryptionParams encryption;
        encryption.encrypted = true;
        encryption.minCipher = kz::MinCipherAny;
        encryption.privateKey = sAccounts.receiverKeys.privateKey;
        encryption.publicKey = sAccounts.receiverKeys.publicKey;
        startReceiver({}, encryption);
        mStore = std::make_unique<kz::ManifestManager>(kInstance);
        ASSERT_TRUE(mStore->init(fs::path()).success());
        mBalancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});
        mBalancer->setReceiverMutex(&mReceiversMutex);
        mManager = std::make_unique<DestinationManager>(kInstance);
        mManager->setRateBalancer(mBalancer);
        mManager->setReleaseManifestFn([this](const std::string& id) { (void)mStore->removeReference(id); });
        const auto started = mManager->start(
            sAccounts.senderKeys.publicKey, sAccounts.senderKeys.privateKey, kz::SecureSocket::MinCipher(0),
            fs::path(), false, false, false, 0x7F000001u, {mPort}, kz::NetAddress(), true,
            [this](const std::string& id) { return mStore->addReference(id); });
        ASSERT_TRUE(started.success()) << started.message();
    }

    void TearDown() override {
        if (mManager) {
            mManager->stopSends();
            mManager->stop();
            mManager->clear();
            mManager.reset();
        }
        mBalancer.reset();
        ReceiverServerFixture::TearDown();
        mStore.reset();
        kz::EventLog::get()->stop();
        kz::EventLog::term();
    }

    std::string createDestination(const UserPtr& user, uint16_t port, bool permanent = false) {
        DestinationManager::DestinationInfo info;
        info.destinationAddressName = "127.0.0.1";
        info.destinationAddress = loopback(0x7F000001u, port);
        info.allowGarbageCollection = !permanent;
        info.userData = {{"site", "loopback"}};
        auto made = mManager->createDestination(user, info,
                                                kz::tidewheel::SendRate(-1, kz::tidewheel::SendRate::KbitPerSec));
        EXPECT_TRUE(made.success()) << made.message();
        return made.success() ? made.value().destinationInfo.destinationId : std::string();
    }

    // A transfer of the entries with a remote user name, as a transfer made
    // for a named account on the receiving server carries one. Skipping
    // files with errors makes the finished transfer report a flags word per
    // file.
    std::string send(const UserPtr& user, const std::string& destinationId, const std::vector<Entry>& entries,
                     bool skipFileErrors = false) {
        kz::TransferInfo info;
        info.transferId = mManager->newTransferId();
        info.destinationId = destinationId;
        std::string manifestId;
        EXPECT_TRUE(mStore->createManifest(user, {}, {}, 0, &manifestId, 0, nullptr).success());
        EXPECT_TRUE(mStore->addReference(manifestId).success());
        info.manifestId = manifestId;
        info.transferUserName = sAccount.name;
        info.timeout = 30000000;
        const uint32_t skip = skipFileErrors ? 16u : 0u;
        info.manifestConfiguration.readWriteFlags |= skip;
        auto manifests = makeTransfer(entries, skipFileErrors, info.transferId);
        const auto created = mManager->createTransfer(user, info, std::move(manifests), entries.size());
        EXPECT_TRUE(created.success()) << created.message();
        return info.transferId;
    }

    TransferOutput transfer(const std::string& transferId, bool completionFlags = false) {
        const auto got = mManager->getTransfer(wranglerUser(), transferId, completionFlags);
        EXPECT_TRUE(got.success()) << got.message();
        return got.success() ? got.value() : TransferOutput();
    }

    DestinationManager::DestinationState destination(const std::string& destinationId) {
        const auto got = mManager->getDestination(wranglerUser(), destinationId);
        EXPECT_TRUE(got.success()) << got.message();
        return got.success() ? got.value() : DestinationManager::DestinationState();
    }

    const uint64_t kInstance = kz::makeInstanceId(kz::InstanceTypeServer);
    kz::Mutex mReceiversMutex;
    std::shared_ptr<kz::RateBalancer> mBalancer;
    std::unique_ptr<kz::ManifestManager> mStore;
    std::unique_ptr<DestinationManager> mManager;
};

// Prints one line per key: the key, the Python type name and the value.
const char* const kKeyTypes = "for k, v in doc.items():\n    print(k, type(v).__name__, json.dumps(v))\n";

std::string keysOf(const std::string& text) { return python(text, "print(','.join(doc))\n"); }

TEST_F(OwnedRecords, DestinationsToALiveReceiverAndASilentPort) {
    SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    const UserPtr owner = plainUser(sAccounts.owner);
    const std::string live = createDestination(owner, mPort, true);
    const std::string quiet = createDestination(owner, silent.port());
    ASSERT_FALSE(live.empty());
    ASSERT_FALSE(quiet.empty());

    // A transfer to the live receiver finishes the handshake.
    const std::string sent = send(owner, live, {{"live/a", 300000}, {"live/b", 1}});
    ASSERT_TRUE(tw::test::waitFor([&] { return transfer(sent).state.isFinished(); }, 120000));
    ASSERT_TRUE(tw::test::waitFor([&] { return destination(live).senderState.secureConnection.state == 2; }, 20000));

    const uint64_t wallBefore = kz::getTimeMicrosecondsSinceEpoch();
    const DestinationManager::DestinationState liveState = destination(live);
    const std::string liveText = written(owner, [&](Writer& w) { kz::writeDestinationState(w, liveState, owner); });
    const uint64_t wallAfter = kz::getTimeMicrosecondsSinceEpoch();
    const std::string script =
        "for k in ['destinationAddress', 'owner', 'ownerToken', 'ownerTokenSession',"
        " 'permittedDestinationPublicKey', 'destinationIP', 'relayIP', 'relayPort', 'lastError',"
        " 'lastErrorMessage', 'encryptionEnabled', 'encryptedConnectionState', 'permanent', 'userData']:\n"
        "    print(k, json.dumps(doc[k]))\n"
        "print('key', doc['destinationPublicKey'])\n";
    const std::string liveFields = python(liveText, script);
    EXPECT_EQ(liveFields, "destinationAddress \"127.0.0.1\"\nowner \"" + sAccounts.owner.name +
                              "\"\nownerToken \"\"\nownerTokenSession \"\"\npermittedDestinationPublicKey null\n"
                              "destinationIP \"127.0.0.1\"\nrelayIP null\nrelayPort null\nlastError null\n"
                              "lastErrorMessage \"\"\nencryptionEnabled true\nencryptedConnectionState "
                              "\"connected\"\npermanent true\nuserData {\"site\": \"loopback\"}\n"
                              "key " +
                              sAccounts.receiverKeys.publicKey + "\n")
        << liveText;
    // Times are wall-clock microseconds: the snapshot was taken before the
    // writer ran, at most a few seconds earlier.
    EXPECT_EQ(python(liveText, "print(isinstance(doc['snapshotTime'], int), isinstance(doc['destinationPort'], int),"
                               " doc['destinationPort'], isinstance(doc['lastSendTime'], int),"
                               " doc['lastDestinationServerId'] is not None)\n"),
              "True True " + std::to_string(mPort) + " True True\n");
    const std::string snapshotText = python(liveText, "print(doc['snapshotTime'])\n");
    const uint64_t snapshotTime = std::stoull(snapshotText);
    EXPECT_LE(snapshotTime, wallAfter + 1000000);
    EXPECT_GE(snapshotTime, wallBefore - 120000000);

    // The silent port never answers: no key, no peer identity.
    const DestinationManager::DestinationState quietState = destination(quiet);
    const std::string quietText =
        written(owner, [&](Writer& w) { kz::writeDestinationState(w, quietState, owner); });
    EXPECT_EQ(python(quietText, "print(doc['encryptedConnectionState'] in ('negotiating', 'disconnected'),"
                                " doc['destinationPublicKey'], doc['lastDestinationServerId'],"
                                " doc['lastDestinationServerUid'], doc['permanent'], doc['destinationPort'])\n"),
              "True None None None False " + std::to_string(silent.port()) + "\n")
        << quietText;
    EXPECT_EQ(keysOf(quietText), keysOf(liveText)) << "no key is left out";

    // The live destination's connection in the connection form.
    const auto connection = mManager->getConnection(wranglerUser(), liveState.connectionInfo.connectionId);
    ASSERT_TRUE(connection.success()) << connection.message();
    const std::string connectionText =
        written(owner, [&](Writer& w) { kz::writeConnectionState(w, connection.value()); });
    EXPECT_EQ(keysOf(connectionText),
              "connectionId,destinationIP,destinationPort,senderIP,senderPort,relayIP,relayPort,"
              "socketSendBufferSize,socketRecvBufferSize,sendRate,sendRateMin,sendRateMax,sendRateAverage,"
              "sendRateAverageWindow,rateControllerActive,rateControlMethod,numTransfersQueued,lastError,"
              "lastErrorMessage,roundTripTimeMs,snapshotTime,lastSendTime,lastRecvTime,lastDestinationServerId,"
              "lastDestinationServerUid,encryptionEnabled,encryptedConnectionState,destinationPublicKey\n");
    EXPECT_EQ(python(connectionText, "print(doc['connectionId'] == '" + liveState.connectionInfo.connectionId +
                                         "', doc['relayIP'], doc['numTransfersQueued'], doc['sendRateAverage'],"
                                         " doc['sendRateAverageWindow'], doc['encryptedConnectionState'],"
                                         " isinstance(doc['sendRate'], float), doc['lastError'] == '')\n"),
              "True None 0 0.0 0.0 connected True True\n")
        << connectionText;

    // A token user reads the ordinary user's destination without the owner.
    const UserPtr session = tokenUser(sAccounts.owner, "tok-a", "sess-a");
    const std::string tokenText =
        written(session, [&](Writer& w) { kz::writeDestinationState(w, liveState, session); });
    EXPECT_EQ(python(tokenText, "print(repr(doc['owner']), repr(doc['ownerToken']), repr(doc['ownerTokenSession']))\n"),
              "'' '' ''\n");
}

TEST_F(OwnedRecords, TransfersReadByTheirOwnerAWranglerAndTokenSessions) {
    const UserPtr owner = plainUser(sAccounts.owner);
    const std::string destinationId = createDestination(owner, mPort);
    const std::string ordinaryTransfer =
        send(owner, destinationId, {{"t/a", 200000}, {"t/b", 10}, {"t/c", 20}}, true);

    const UserPtr sessionA = tokenUser(sAccounts.owner, "tok-1", "sess-a");
    const UserPtr sessionB = tokenUser(sAccounts.owner, "tok-1", "sess-b");
    const std::string tokenDestination = createDestination(sessionA, mPort);
    const std::string tokenTransfer = send(sessionA, tokenDestination, {{"t/d", 1000}});

    for (const std::string& id : {ordinaryTransfer, tokenTransfer})
        ASSERT_TRUE(tw::test::waitFor([&] { return transfer(id).state.isFinished(); }, 120000));

    // The finished transfer with its completion flags, as its owner sees it.
    const TransferOutput done = transfer(ordinaryTransfer, true);
    const std::string text = written(owner, [&](Writer& w) { kz::writeTransferOutput(w, done, owner); });
    EXPECT_EQ(keysOf(text),
              "transferId,destinationId,manifestId,destinationPath,status,errorMessage,processing,userData,"
              "priority,priorityLane,overwriteMode,fileTimeResolutionMicroseconds,timeoutSeconds,minCipher,owner,"
              "transferOwner,ownerToken,ownerTokenSession,sendRateMax,checkpointFrequencySeconds,requestTime,"
              "snapshotTime,queueTime,startTime,endTime,blockSize,blocksAcked,blocksRetransmitted,blocksSent,"
              "bytesRecv,bytesSent,packetsRecv,packetsSent,totalBlocks,totalBytes,transferSendRate,"
              "transferDataSendRate,transferThroughputRate,transferFileReadRate,transferNetSendRate,"
              "transferFileFlags\n")
        << text;
    EXPECT_EQ(python(text, "print(doc['status'], doc['processing'], doc['errorMessage'] == '', doc['sendRateMax'],"
                           " doc['timeoutSeconds'], doc['totalBytes'], len(doc['transferFileFlags']),"
                           " doc['requestTime'] <= doc['queueTime'] <= doc['startTime'] <= doc['endTime'],"
                           " all(isinstance(doc[k], float) for k in ['transferSendRate', 'transferNetSendRate']))\n"),
              "complete False True None 30.0 200030 3 True True\n")
        << text;

    struct Row {
        const char* name;
        std::string transferId;
        UserPtr reader;
        std::string expected; // owner|transferOwner|ownerToken|ownerTokenSession
    };
    const std::string remote = sAccount.name;
    const std::vector<Row> rows = {
        {"owner", ordinaryTransfer, owner, sAccounts.owner.name + "|" + remote + "||"},
        {"a wrangler", ordinaryTransfer, wranglerUser(), sAccounts.owner.name + "|" + remote + "||"},
        {"a token session, another's transfer", ordinaryTransfer, sessionB, "|||"},
        {"the creating session", tokenTransfer, sessionA, "|" + remote + "|tok-1|sess-a"},
        {"another session of the token", tokenTransfer, sessionB, "|||"},
        {"the account, ordinary login", tokenTransfer, owner, sAccounts.owner.name + "|" + remote + "|tok-1|sess-a"},
    };
    for (const Row& row : rows) {
        const TransferOutput record = transfer(row.transferId);
        const std::string seen =
            written(row.reader, [&](Writer& w) { kz::writeTransferOutput(w, record, row.reader); });
        EXPECT_EQ(python(seen, "print('|'.join(doc[k] for k in ['owner', 'transferOwner', 'ownerToken',"
                               " 'ownerTokenSession']))\n"),
                  row.expected + "\n")
            << row.name;
    }
}

TEST_F(OwnedRecords, ATransferToASilentPortHasNotEnded) {
    SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    const UserPtr owner = plainUser(sAccounts.owner);
    const std::string destinationId = createDestination(owner, silent.port());
    const std::string id = send(owner, destinationId, {{"s/a", 5000}});
    const TransferOutput record = transfer(id, true);
    const std::string text = written(owner, [&](Writer& w) { kz::writeTransferOutput(w, record, owner); });
    EXPECT_EQ(python(text, "print(doc['status'] in ('pending', 'sending', 'resuming'), doc['processing'],"
                           " doc['endTime'], doc['sendRateMax'], 'transferFileFlags' in doc,"
                           " isinstance(doc['requestTime'], int))\n"),
              "True True None None False True\n")
        << text;
}

TEST_F(OwnedRecords, ManifestsFromTheStore) {
    const UserPtr owner = plainUser(sAccounts.owner);
    std::string pendingId;
    ASSERT_TRUE(mStore->createManifest(owner, {}, {}, 0, &pendingId, 0, nullptr).success());
    kz::ManifestManager::ManifestDataPtr pending;
    ASSERT_TRUE(mStore->updateUserData(owner, pendingId, "label", "nightly", pending).success());
    EXPECT_EQ(python(written(owner, [&](Writer& w) { kz::writeManifestData(w, *pending, owner); }), kKeyTypes),
              "manifestId str \"" + pendingId + "\"\nowner str \"" + sAccounts.owner.name +
                  "\"\nownerToken str \"\"\nownerTokenSession str \"\"\nstatus str \"pending\"\n"
                  "errorMessage str \"\"\ntotalFiles NoneType null\ntotalSize NoneType null\n"
                  "processing bool true\nuserData dict {\"label\": \"nightly\"}\n");

    // A scanned manifest of two files, made by a token session.
    const UserPtr session = tokenUser(sAccounts.owner, "tok-m", "sess-m");
    std::vector<kz::ManifestMaker::FileData> records;
    fs::create_directories(src() / "m");
    for (const auto& [name, size] : std::vector<std::pair<std::string, uint64_t>>{{"m/a", 1234}, {"m/b", 66}}) {
        mDir.write("src/" + name, contentOf(name, size));
        records.push_back({(src() / name).string(), name, size, 1700000000000000ull, false, 0});
    }
    std::string completeId;
    kz::Request request;
    ASSERT_TRUE(mStore->createManifest(session, {}, records, 0, &completeId, 0, &request).success());
    request.execute();
    kz::ManifestManager::ManifestDataPtr complete;
    ASSERT_TRUE(mStore->getManifest(session, completeId, complete, kz::ManifestManager::PermissionDefault).success());
    const std::string summary = "print(repr(doc['owner']), repr(doc['ownerToken']), repr(doc['ownerTokenSession']),"
                                " doc['status'], doc['totalFiles'], doc['totalSize'], doc['processing'])\n";
    EXPECT_EQ(python(written(session, [&](Writer& w) { kz::writeManifestData(w, *complete, session); }), summary),
              "'' 'tok-m' 'sess-m' complete 2 1300 False\n");
    const UserPtr otherSession = tokenUser(sAccounts.owner, "tok-m", "sess-n");
    EXPECT_EQ(python(written(otherSession, [&](Writer& w) { kz::writeManifestData(w, *complete, otherSession); }),
                     summary),
              "'' '' '' complete 2 1300 False\n");
    const UserPtr wrangler = wranglerUser();
    EXPECT_EQ(python(written(wrangler, [&](Writer& w) { kz::writeManifestData(w, *complete, wrangler); }), summary),
              "'" + sAccounts.owner.name + "' 'tok-m' 'sess-m' complete 2 1300 False\n");
}

TEST_F(OwnedRecords, TokensFromTheRegistry) {
    const UserPtr owner = plainUser(sAccounts.owner);
    kz::SharedTokenManager registry;
    kz::SharedTokenManager::TokenInfo download;
    ASSERT_TRUE(registry.addDownloadToken(owner, "pw", "manifest-1", 0, 0, "for a friend", download).success());
    const std::string downloadText = written(owner, [&](Writer& w) { kz::writeTokenInfo(w, download, owner); });
    EXPECT_EQ(keysOf(downloadText),
              "token,owner,ownerToken,ownerTokenSession,manifestId,downloadLimit,downloadCount,expiryTime,"
              "passwordRequired,description,userData,creationTime,permissions\n");
    EXPECT_EQ(python(downloadText, "print(doc['token'] == '" + download.token +
                                       "', doc['owner'], doc['manifestId'], doc['downloadLimit'],"
                                       " doc['downloadCount'], doc['expiryTime'], doc['passwordRequired'],"
                                       " doc['description'], doc['userData'], doc['creationTime'] > 0,"
                                       " doc['permissions'])\n"),
              "True " + sAccounts.owner.name + " manifest-1 None 0 None True for a friend {} True " +
                  std::to_string(kz::SharedTokenManager::kDownloadTokenPermissions) + "\n");

    // A token made by a token session, with a limit and an expiry.
    std::string session;
    ASSERT_TRUE(registry.createSession(download.token, session));
    const UserPtr tokenLogin = tokenUser(sAccounts.owner, download.token, session);
    kz::SharedTokenManager::TokenInfo limited;
    ASSERT_TRUE(registry.addDownloadToken(tokenLogin, "", "manifest-2", 4, 3600, "", limited).success());
    const std::string script = "print(repr(doc['owner']), doc['ownerToken'] == '" + download.token +
                               "', doc['ownerTokenSession'] == '" + session +
                               "', doc['downloadLimit'], doc['expiryTime'] - doc['creationTime'],"
                               " doc['passwordRequired'])\n";
    EXPECT_EQ(python(written(tokenLogin, [&](Writer& w) { kz::writeTokenInfo(w, limited, tokenLogin); }), script),
              "'' True True 4 3600000000 False\n");
    const UserPtr stranger = tokenUser(sAccounts.owner, download.token, "another-session");
    EXPECT_EQ(python(written(stranger, [&](Writer& w) { kz::writeTokenInfo(w, limited, stranger); }), script),
              "'' False False 4 3600000000 False\n");

    // An API token of a folder the owner can reach.
    kz::SharedTokenManager::TokenInfo api;
    const fs::path folder = mDir.path() / "shared";
    fs::create_directories(folder);
    const auto added = registry.addAPIToken(owner, "", folder.string(), 0, "api", 0x3ull, api);
    ASSERT_TRUE(added.success()) << added.message();
    const std::string apiText = written(owner, [&](Writer& w) { kz::writeTokenInfo(w, api, owner); });
    EXPECT_EQ(keysOf(apiText),
              "token,owner,ownerToken,ownerTokenSession,path,expiryTime,passwordRequired,description,userData,"
              "creationTime,permissions\n");
    EXPECT_EQ(python(apiText, "print(doc['path'], doc['permissions'], doc['expiryTime'])\n"),
              folder.string() + " 3 None\n");
}

} // namespace
