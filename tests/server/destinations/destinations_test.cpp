// Destinations and connections through the manager's public operations, on
// real senders that send to a real receive server on 127.0.0.1.
#include "tests/server/destinations/destinations_fixture.h"

#include "server/sender/filesubtransferhandler.h"
#include "server/sender/sendertransfer.h"
#include "tests/support/LoopbackPeer.h"

#include "arch/Process.h"
#include "arch/Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tw::test::destinations {
namespace {

// Exercises destination and connection management end to end against a real receive server. Each
// test starts from a running manager (SetUp, or stopManager, makeManager and startManager in that
// order when start options change). It then drives the manager's public calls and reads its
// internal maps through Peer accessors under the manager's mutex. The fixture helpers create,
// connectionOf, connectionCount and destinationCountOf read that state back. Registering the
// environment here makes gtest run its setup once, before any test of the binary.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(environment("destinations_test", "twd"));

class Destinations : public DestinationManagerFixture {
protected:
    // Runs the base setup first, because the manager needs what it prepares.
    void SetUp() override {
        DestinationManagerFixture::SetUp();
        // A fatal failure or skip in the base setup returns early, so startManager never runs on a
        // half-built fixture; the ASSERT then stops the test body if starting fails.
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_TRUE(startManager().success());
    }

    // Looks up the sender behind a destination's connection while holding the manager mutex, but
    // hands back a reference that outlives the lock. Deleting the last destination on that
    // connection destroys the sender, so callers must not use the reference after that. at()
    // throws for an unknown id, which fails the test.
    kz::Sender& senderOf(const std::string& destinationId) {
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        return *Peer::destinations(*mManager).at(destinationId).connection->sender;
    }

    // Counts process threads named "sender". A sender thread takes that name only once it runs, so
    // callers poll this through waitFor instead of reading it right after creating a connection.
    int senderThreads() {
        const auto names = threadNames();
        return int(std::count(names.begin(), names.end(), std::string("sender")));
    }
};

// ---- Reuse of an identical destination ----

TEST_F(Destinations, IdenticalRequestsShareADestinationAndOthersShareOnlyTheConnection) {
    const UserPtr owner = plainUser(sOwner);
    const UserPtr other = plainUser(sOther);
    const UserPtr sessionA = tokenUser(sOwner, "TOKEN", "session-a");
    const UserPtr sessionB = tokenUser(sOwner, "TOKEN", "session-b");
    // Request builders: plain targets the fixture receiver with default options; exclusive asks
    // for a destination of its own; keyed demands that the destination authenticate with the given
    // public key, which then takes part in deciding reuse.
    auto plain = [&] { return toReceiver(); };
    auto exclusive = [&] {
        auto info = toReceiver();
        info.exclusive = true;
        return info;
    };
    auto keyed = [&](const std::string& key) {
        auto info = toReceiver();
        info.authenticateDestination = true;
        info.destinationPublicKey = key;
        return info;
    };
    // Each row creates two destinations; sameDestination says whether the second call must return
    // the first call's id. Reuse needs the same user, the same identity (plain or one token
    // session) and the same options. An exclusive request never reuses, not even another exclusive
    // one.
    struct Case {
        const char* name;
        UserPtr firstUser;
        DM::DestinationInfo first;
        UserPtr secondUser;
        DM::DestinationInfo second;
        bool sameDestination;
    };
    const std::vector<Case> cases = {
        {"same request twice", owner, plain(), owner, plain(), true},
        {"same expected key twice", owner, keyed("key-1"), owner, keyed("key-1"), true},
        {"exclusive", owner, plain(), owner, exclusive(), false},
        {"exclusive twice", owner, exclusive(), owner, exclusive(), false},
        {"another expected key", owner, keyed("key-1"), owner, keyed("key-2"), false},
        {"a key and none", owner, plain(), owner, keyed("key-1"), false},
        {"two users", owner, plain(), other, plain(), false},
        {"one token session twice", sessionA, plain(), sessionA, plain(), true},
        {"two token sessions of one uid", sessionA, plain(), sessionB, plain(), false},
        {"plain user after a token session", sessionA, plain(), owner, plain(), false},
        {"token session after the plain user", owner, plain(), sessionA, plain(), false},
    };
    // A fresh manager per row, so destinations, keys and connections left by the previous row can
    // neither cause nor hide reuse.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stopManager();
        makeManager();
        ASSERT_TRUE(startManager().success());
        const std::string first = create(c.firstUser, c.first);
        const std::string second = create(c.secondUser, c.second);
        EXPECT_EQ(c.sameDestination, first == second);
        // Every row goes to one peer from any port: one connection.
        EXPECT_EQ(1u, connectionCount());
        // Shared or not, both ids sit on the one connection, which therefore counts one or two
        // destinations.
        EXPECT_EQ(connectionOf(first), connectionOf(second));
        EXPECT_EQ(c.sameDestination ? 1u : 2u, destinationCountOf(first));
        // destinations and destinationKeys are read under the manager's mutex and must have equal
        // sizes: one key per destination. A reused request adds neither.
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        EXPECT_EQ(c.sameDestination ? 1u : 2u, Peer::destinations(*mManager).size());
        EXPECT_EQ(Peer::destinations(*mManager).size(), Peer::destinationKeys(*mManager).size());
    }
}

// Reuse keeps the first request's creation time, rate, transfer defaults and user data. It only
// moves lastUsedTime, and a permanent request clears allowGarbageCollection.
TEST_F(Destinations, ReuseOnlyMovesTheLastUseAndMayEndGarbageCollection) {
    const UserPtr owner = plainUser(sOwner);
    auto first = toReceiver();
    first.allowGarbageCollection = true;
    first.userData["label"] = "first";
    first.transferDefaults.transfer.priority = 7;
    // SendRate(800, KbitPerSec) is stored as bytes per second: 800 × 125 = 100000, which the last
    // check compares with sendRateMaxBps.
    const auto created =
        mManager->createDestination(owner, first, kz::tidewheel::SendRate(800, kz::tidewheel::SendRate::KbitPerSec));
    ASSERT_TRUE(created.success()) << created.message();
    const auto before = created.value().destinationInfo;
    EXPECT_EQ(sOwner.name, before.userName);
    EXPECT_EQ(sOwner.uid, before.userId);
    EXPECT_NE(0u, before.creationTime);
    // A new destination starts with lastUsedTime equal to creationTime.
    EXPECT_EQ(before.creationTime, before.lastUsedTime);

    // A garbage-collectable request keeps the flag; a permanent one ends it.
    auto again = toReceiver();
    again.allowGarbageCollection = true;
    again.userData["label"] = "second";
    again.transferDefaults.transfer.priority = 9;
    // The unlimited rate on reuse is ignored; the stored rate stays the first request's 800
    // kbit/s.
    auto reused = mManager->createDestination(owner, again, unlimited());
    ASSERT_TRUE(reused.success()) << reused.message();
    EXPECT_EQ(before.destinationId, reused.value().destinationInfo.destinationId);
    EXPECT_TRUE(reused.value().destinationInfo.allowGarbageCollection);
    // Same request with only the flag flipped: still the same destination, but the flag is now
    // cleared.
    again.allowGarbageCollection = false;
    reused = mManager->createDestination(owner, again, unlimited());
    ASSERT_TRUE(reused.success()) << reused.message();
    const auto after = reused.value().destinationInfo;
    EXPECT_EQ(before.destinationId, after.destinationId);
    EXPECT_FALSE(after.allowGarbageCollection);
    // GE rather than GT, since the clock may not advance between the calls.
    EXPECT_GE(after.lastUsedTime, before.lastUsedTime);
    EXPECT_EQ(before.creationTime, after.creationTime);
    // Rate, defaults and user data are the first request's.
    EXPECT_EQ("first", after.userData.at("label"));
    EXPECT_EQ(7u, after.transferDefaults.transfer.priority);
    EXPECT_FLOAT_EQ(800.0f * 125.0f, reused.value().destinationState.sendRateMaxBps);
}

// Two users' destinations share one connection. Its sender thread appears once, survives the first
// deletion and is gone by the time the second deletion returns.
TEST_F(Destinations, SharedConnectionLivesUntilItsLastDestinationGoes) {
    const UserPtr owner = plainUser(sOwner);
    const UserPtr other = plainUser(sOther);
    // Counted before creating anything, so the checks compare with a baseline rather than assuming
    // no sender threads exist.
    const int threadsBefore = senderThreads();
    const std::string mine = create(owner, toReceiver());
    const std::string theirs = create(other, toReceiver());
    const std::string connectionId = connectionOf(mine);
    EXPECT_EQ(connectionId, connectionOf(theirs));
    // The thread names itself once it runs.
    EXPECT_TRUE(waitFor([&] { return senderThreads() == threadsBefore + 1; }));

    // Deleting the owner's destination leaves the connection and the other user's destination. The
    // deleted id then gets the not-found message, which quotes the id.
    ASSERT_TRUE(mManager->deleteDestination(owner, mine).success());
    EXPECT_EQ(1u, connectionCount());
    EXPECT_EQ(1u, destinationCountOf(theirs));
    EXPECT_EQ("Could not access destination '" + mine + "': Destination not found.",
              mManager->getDestination(owner, mine).message());

    // The last destination goes, so the connection goes with it, synchronously.
    ASSERT_TRUE(mManager->deleteDestination(other, theirs).success());
    EXPECT_EQ(0u, connectionCount());
    // The sender was destroyed before the call returned: its thread is gone.
    EXPECT_EQ(threadsBefore, senderThreads());
    // The old connection id is unknown afterwards, and the address and key maps hold no stale
    // entries.
    EXPECT_EQ(kz::ConnectionNotFound, mManager->getConnection(wranglerUser(), connectionId).errorType());
    std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
    EXPECT_TRUE(Peer::connectionIdsByAddress(*mManager).empty());
    EXPECT_TRUE(Peer::destinationKeys(*mManager).empty());
}

// A failed create must leave alone a connection it would have shared, and must not leave behind a
// connection it made for itself.
TEST_F(Destinations, FailedCreationLeavesSharedConnectionsAndDropsNewOnes) {
    const UserPtr owner = plainUser(sOwner);
    const std::string existing = create(owner, toReceiver());
    const std::string connectionId = connectionOf(existing);

    // senderPort 0 lets the request join the existing connection; a probed free port forces a new
    // connection bound there.
    struct Case {
        const char* name;
        int32_t senderPort;
        std::string message;
    };
    // Both reuse the existing destination's id, on purpose: on the shared
    // connection (any port) its sender refuses the id, on a new one (a free
    // port of its own) the manager's own map does.
    uint16_t freePort = 0;
    {
        // The probe binds a free port and releases it when destroyed at the end of the block, so
        // the port is very likely free when the request binds it.
        LoopbackPeer probe("127.0.0.1");
        freePort = probe.address().port();
    }
    const std::vector<Case> cases = {
        {"shared connection", 0, "Destination " + existing + " already exists."},
        {"new connection", int32_t(freePort), "Failed to create new destination."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // exclusive keeps the request from simply reusing the existing destination, and the preset
        // destinationId makes the new one collide with it.
        auto info = toReceiver(c.senderPort);
        info.exclusive = true;
        info.destinationId = existing;
        // createDestination_unlocked is entered with the manager mutex held, as its name requires.
        // The lock is released right after, so the checks that follow run without it.
        std::unique_lock<kz::Mutex> lock(Peer::mutex(*mManager));
        const auto created = Peer::createDestination_unlocked(*mManager, info, unlimited());
        lock.unlock();
        EXPECT_FALSE(created.success());
        EXPECT_EQ(c.message, created.message());
        // Either way, the existing destination, its single connection and its destination count
        // stay exactly as before.
        EXPECT_EQ(1u, connectionCount());
        EXPECT_EQ(1u, destinationCountOf(existing));
        EXPECT_EQ(connectionId, connectionOf(existing));
        EXPECT_TRUE(mManager->getDestination(owner, existing).success());
    }
}

// A relayed request to the same receiver gets a connection of its own even with any local port.
// The INFO log records each creation, registration and deletion in order.
TEST_F(Destinations, RelayedAndDirectRoutesNeverShareAConnection) {
    const UserPtr owner = plainUser(sOwner);
    // The relay is only named: a relayed socket connects on first use.
    uint16_t relayPort = 0;
    {
        LoopbackPeer probe("127.0.0.1");
        relayPort = probe.address().port();
    }
    // Collects the debug output that the log check below reads.
    DebugCapture capture;
    const std::string direct = create(owner, toReceiver());
    auto relayed = toReceiver();
    relayed.relayAddress = loopback(relayPort);
    const auto viaRelay = mManager->createDestination(owner, relayed, unlimited());
    ASSERT_TRUE(viaRelay.success()) << viaRelay.message();
    const std::string relayedId = viaRelay.value().destinationInfo.destinationId;
    EXPECT_NE(connectionOf(direct), connectionOf(relayedId));
    // connectionInfo.relayAddr echoes the relay the request named.
    EXPECT_EQ(loopback(relayPort), viaRelay.value().connectionInfo.relayAddr);
    // The same relayed request again reuses the relayed destination.
    EXPECT_EQ(relayedId, create(owner, relayed));
    // Two connections, direct and relayed; the repeated relayed request added none.
    EXPECT_EQ(2u, connectionCount());
    ASSERT_TRUE(mManager->deleteDestination(owner, direct).success());

    // Literal ids expected for the first and second connection created in this test, in creation
    // order.
    const std::string receiver = loopback(mReceiver.port()).toString();
    const std::string directConnection = "0123456789abcdef4000000000000000";
    const std::string relayConnection = "0123456789abcdef4000000000000001";
    // Reads a live connection's bound local address for its expected log line; at() fails the test
    // if the id is not a connection.
    auto boundOf = [&](const std::string& connectionId) {
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        return Peer::connections(*mManager).at(connectionId).sender->senderAddr().toString();
    };
    // The direct connection's creation line is only a prefix here, because the system chose its
    // local port; the loop below matches the rest of it separately.
    const std::vector<std::string> expected = {
        "Created new connection " + directConnection + " [",
        "Registered destination " + direct + " for user " + sOwner.name + " on connection " + directConnection,
        "Created new connection " + relayConnection + " [" + boundOf(relayConnection) + " -> " + receiver +
            " via relay " + loopback(relayPort).toString() + "]",
        "Registered destination " + relayedId + " for user " + sOwner.name + " on connection " + relayConnection,
        "Deleted destination " + direct + " on connection " + directConnection,
        "Deleted connection " + directConnection,
    };
    // Keeps INFO lines that start with the three prefixes (rfind at 0 tests starts-with) and trims
    // trailing newlines. For "abc\n\n", find_last_not_of gives 2, so substr(0, 3) is "abc"; an
    // all-newline text gives npos + 1 = 0, an empty line.
    std::vector<std::string> lines;
    for (const auto& entry : capture.entries())
        if (entry.channel == q7::Debug::INFO &&
            (entry.text.rfind("Created new connection", 0) == 0 || entry.text.rfind("Registered", 0) == 0 ||
             entry.text.rfind("Deleted", 0) == 0))
            lines.push_back(entry.text.substr(0, entry.text.find_last_not_of('\n') + 1));
    // Sizes are checked first, so indexing expected by the captured index cannot run past its end.
    ASSERT_EQ(expected.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // Only the first line is the direct connection's creation, so it alone gets the loose
        // match.
        if (i == 0) {
            // The direct line, whose local port was the system's choice.
            EXPECT_EQ(0u, lines[i].rfind(expected[i], 0)) << lines[i];
            EXPECT_NE(std::string::npos, lines[i].find(" -> " + receiver + "]")) << lines[i];
            EXPECT_EQ(std::string::npos, lines[i].find("via relay")) << lines[i];
        } else {
            EXPECT_EQ(expected[i], lines[i]);
        }
    }
}

// Starts the relayserver test program and expects a ping sent through it to be answered by the
// receiver.
TEST_F(Destinations, PingsReachTheReceiverThroughARealRelay) {
    // The relay program on a free TCP port of 127.0.0.1.
    uint16_t relayPort = 0;
    {
        // Listening on port 0 lets the system pick a free TCP port, which is read back. The probe
        // closes at the end of the block so the relay can bind that port.
        kz::TCPSocket probe;
        ASSERT_TRUE(probe.create());
        ASSERT_TRUE(probe.listen(loopback(0)));
        kz::NetAddress bound;
        ASSERT_TRUE(probe.boundAddress(&bound));
        relayPort = bound.port();
    }
    q7::Process relay;
    ASSERT_TRUE(relay.start(std::vector<std::string>{testProgram("relayserver"), "127.0.0.1", std::to_string(relayPort)},
                            0, std::set<int>()));
    // Polls until a TCP connect to the relay succeeds, or ends early if the relay exited; the
    // isRunning check after it tells the two outcomes apart.
    ASSERT_TRUE(waitFor([&] {
        kz::TCPSocket probe;
        return (probe.create() && probe.connect(loopback(relayPort))) || !relay.isRunning();
    }));
    ASSERT_TRUE(relay.isRunning());

    const UserPtr owner = plainUser(sOwner);
    auto info = toReceiver();
    info.relayAddress = loopback(relayPort);
    const std::string id = create(owner, info);
    // Mask 2 of validTimes marks a receive time in the sender state. The receiver's answer, coming
    // back through the relay, sets it.
    ASSERT_TRUE(mManager->schedulePingAsync(owner, id, 2).success());
    EXPECT_TRUE(waitFor([&] {
        const auto state = mManager->getDestination(owner, id);
        return state.success() && (state.value().senderState.validTimes & 2) != 0;
    }));
    // The manager stops before the relay. Termination is requested first and forced only if the
    // relay is still running when waitFor gives up.
    stopManager();
    relay.requestTermination();
    if (!waitFor([&] { return !relay.isRunning(); })) relay.forceTerminate();
}

// ---- The local port of a new connection ----

TEST_F(Destinations, SenderPortFollowsTheMultiplexRules) {
    const UserPtr owner = plainUser(sOwner);
    const uint16_t receivePort = mReceiver.port();
    // Only receiversRelay is given to the manager at start, which makes it the receiver's own
    // relay; anotherRelay is merely a different address.
    const kz::NetAddress receiversRelay = loopback(40001);
    const kz::NetAddress anotherRelay = loopback(40002);
    // A documentation address: never this host, and never sent to here,
    // since only the port is resolved.
    const uint32_t remoteIp = 0xC0000201u;

    // Local is the fixture receiver; Remote is an address that is not this host; the two
    // ReceiversRelay kinds go through the configured relay with its multiplexing on or off;
    // AnotherRelay goes through a relay the manager was not given. Expect is what
    // resolveSenderPort yields: the requested port, the receive port, 0 for any port, or one of
    // two refusals.
    enum Peer_ { Local, Remote, ReceiversRelayMux, ReceiversRelayNoMux, AnotherRelay };
    enum Expect { Requested, ReceivePort, Any, ReceivePortRefused, PortBusy };
    // P = -1, 0, R, B (the bound port of an existing connection).
    struct Row {
        bool disableMultiplex;
        Peer_ peer;
        Expect expect[4];
    };
    // Reading the table: with multiplexing on, a remote peer, another relay or the multiplexing
    // receiver relay get the receive port for P = -1 and any port for 0, and may name the receive
    // port or a bound port. Every other row turns -1 into any port and refuses both named ports.
    const std::vector<Row> rows = {
        {false, Local, {Any, Any, ReceivePortRefused, PortBusy}},
        {false, Remote, {ReceivePort, Any, Requested, Requested}},
        {false, ReceiversRelayMux, {ReceivePort, Any, Requested, Requested}},
        {false, ReceiversRelayNoMux, {Any, Any, ReceivePortRefused, PortBusy}},
        {false, AnotherRelay, {ReceivePort, Any, Requested, Requested}},
        {true, Local, {Any, Any, ReceivePortRefused, PortBusy}},
        {true, Remote, {Any, Any, ReceivePortRefused, PortBusy}},
        {true, ReceiversRelayMux, {Any, Any, ReceivePortRefused, PortBusy}},
        {true, ReceiversRelayNoMux, {Any, Any, ReceivePortRefused, PortBusy}},
        {true, AnotherRelay, {Any, Any, ReceivePortRefused, PortBusy}},
    };
    for (const Row& row : rows) {
        // A fresh manager per row, because these options are fixed at start.
        stopManager();
        makeManager();
        StartOptions options;
        options.disablePortMultiplex = row.disableMultiplex;
        options.receiverRelay = receiversRelay;
        options.receiverRelayMultiplex = row.peer != ReceiversRelayNoMux;
        ASSERT_TRUE(startManager(options).success());
        // One real connection supplies the bound port B for the fourth request.
        const std::string existing = create(owner, toReceiver());
        const uint16_t bound = senderOf(existing).senderAddr().port();
        ASSERT_NE(0, bound);
        // -1 asks for the automatic choice, 0 for any port, then the receive port R and the bound
        // port B.
        const int32_t requests[4] = {-1, 0, int32_t(receivePort), int32_t(bound)};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("disable " + std::to_string(row.disableMultiplex) + ", peer " + std::to_string(row.peer) +
                         ", P = " + std::to_string(requests[i]));
            // Remote peers use remoteIp; every other kind targets the local receiver, with the
            // relay address set per kind.
            auto info = row.peer == Remote ? to(receivePort, requests[i], remoteIp) : toReceiver(requests[i]);
            if (row.peer == ReceiversRelayMux || row.peer == ReceiversRelayNoMux) info.relayAddress = receiversRelay;
            if (row.peer == AnotherRelay) info.relayAddress = anotherRelay;
            // The internal resolveSenderPort call runs with the manager mutex held.
            std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
            const auto port = Peer::resolveSenderPort(*mManager, info);
            switch (row.expect[i]) {
            case Requested:
                ASSERT_TRUE(port.success()) << port.message();
                EXPECT_EQ(uint16_t(requests[i]), port.value());
                break;
            case ReceivePort:
                ASSERT_TRUE(port.success()) << port.message();
                EXPECT_EQ(receivePort, port.value());
                break;
            case Any:
                ASSERT_TRUE(port.success()) << port.message();
                // Any port is reported as 0, which leaves the choice to the system at bind time.
                EXPECT_EQ(0, port.value());
                break;
            case ReceivePortRefused:
                EXPECT_EQ("Sender port already in use as the receiver port", port.message());
                EXPECT_EQ(kz::ResourceUnavailable, port.errorType());
                break;
            case PortBusy:
                EXPECT_EQ("Sender port not available.", port.message());
                EXPECT_EQ(kz::ResourceUnavailable, port.errorType());
                break;
            }
        }
    }
}

// With receivePorts {0} there is no fixed receive port. The automatic choice (-1) is then refused
// with the receive-port message, and no connection is left.
TEST_F(Destinations, WithoutAReceivePortTheAutomaticChoiceIsRefused) {
    StartOptions options;
    options.receivePorts = {0};
    stopManager();
    makeManager();
    ASSERT_TRUE(startManager(options).success());
    const auto created = mManager->createDestination(plainUser(sOwner), toReceiver(-1), unlimited());
    EXPECT_EQ("Sender port already in use as the receiver port", created.message());
    EXPECT_EQ(0u, connectionCount());
}

// With multiplexing disabled, even the same local peer may not name another connection's bound
// port or the receive port. A request for any port still joins the existing connection.
TEST_F(Destinations, StrictPortsRefuseAnotherConnectionsPortEvenToTheSamePeer) {
    stopManager();
    makeManager();
    StartOptions options;
    options.disablePortMultiplex = true;
    ASSERT_TRUE(startManager(options).success());
    const UserPtr owner = plainUser(sOwner);
    const std::string first = create(owner, toReceiver());
    const uint16_t bound = senderOf(first).senderAddr().port();
    // Naming the bound port fails; any port (0) shares the connection.
    const auto named = mManager->createDestination(owner, toReceiver(bound), unlimited());
    EXPECT_EQ("Sender port not available.", named.message());
    // exclusive forces a second destination, which shows that the connection, not the destination,
    // is what gets shared.
    auto exclusive = toReceiver(0);
    exclusive.exclusive = true;
    const std::string second = create(owner, exclusive);
    EXPECT_NE(first, second);
    EXPECT_EQ(connectionOf(first), connectionOf(second));
    // The receive port named outright is refused as well, leaving the single connection.
    const auto receivePort = mManager->createDestination(owner, toReceiver(mReceiver.port()), unlimited());
    EXPECT_EQ("Sender port already in use as the receiver port", receivePort.message());
    EXPECT_EQ(1u, connectionCount());
}

// A free port requested by number gets a new connection bound to exactly that port; naming it
// again afterwards is refused.
TEST_F(Destinations, ARequestedFreePortMakesItsOwnConnectionBoundThere) {
    const UserPtr owner = plainUser(sOwner);
    const std::string any = create(owner, toReceiver());
    uint16_t freePort = 0;
    {
        LoopbackPeer probe("127.0.0.1");
        freePort = probe.address().port();
    }
    const auto pinned = mManager->createDestination(owner, toReceiver(freePort), unlimited());
    ASSERT_TRUE(pinned.success()) << pinned.message();
    // connectionInfo.senderAddr is where the new connection actually bound.
    EXPECT_EQ(freePort, pinned.value().connectionInfo.senderAddr.port());
    EXPECT_NE(connectionOf(any), pinned.value().connectionInfo.connectionId);
    EXPECT_EQ(2u, connectionCount());
    // A peer on this host never shares a port: naming a bound port again
    // is refused, even for the same request.
    EXPECT_EQ("Sender port not available.",
              mManager->createDestination(owner, toReceiver(freePort), unlimited()).message());
    // The refused request left no connection behind.
    EXPECT_EQ(2u, connectionCount());
}

// Two network namespaces joined by a veth pair: the manager and its
// receiver in one, a peer that only watches datagrams in the other, so the
// peer is not this host and the automatic port may be the receive port.
class NamespacePair {
public:
    // Both addresses are on one /24, one per veth end, so the namespaces reach each other directly
    // over the pair.
    static constexpr const char* kAddressA = "10.231.0.1";
    static constexpr const char* kAddressB = "10.231.0.2";

    // Names come from the pid and a per-process counter, so repeated constructions and parallel
    // runs do not collide. Setup stops at the first failing command and leaves mReady false. A
    // name is stored only after its namespace exists, so the destructor deletes just those.
    NamespacePair() {
        static std::atomic<int> counter{0};
        const std::string base = "twdst-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        if (!run("ip netns add " + base + "-a")) return;
        mA = base + "-a";
        if (!run("ip netns add " + base + "-b")) return;
        mB = base + "-b";
        // Creates the veth pair with va in A and vb moved into B, puts an address on each end, and
        // brings loopback and both ends up.
        const std::vector<std::string> setup = {
            "ip -n " + mA + " link add va type veth peer name vb netns " + mB,
            "ip -n " + mA + " addr add " + kAddressA + "/24 dev va",
            "ip -n " + mB + " addr add " + kAddressB + "/24 dev vb",
            "ip -n " + mA + " link set lo up",
            "ip -n " + mB + " link set lo up",
            "ip -n " + mA + " link set va up",
            "ip -n " + mB + " link set vb up",
        };
        for (const std::string& command : setup)
            if (!run(command)) return;
        mReady = true;
    }
    // Deletes whichever namespaces were created; an empty name means that namespace was never
    // made.
    ~NamespacePair() {
        for (const std::string& ns : {mA, mB})
            if (!ns.empty()) run("ip netns del " + ns);
    }
    bool ready() const { return mReady; }

    // Runs fn on a thread of its own inside the namespace; threads and
    // sockets it makes stay there.
    void runIn(bool inA, const std::function<void()>& fn) {
        // setns changes the network namespace of the calling thread only, so fn runs on a new
        // thread and the test thread keeps its own. A failing ASSERT returns from the lambda alone
        // and skips fn; join waits in either case.
        std::thread thread([&] {
            const int fd = ::open(("/var/run/netns/" + (inA ? mA : mB)).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(0, ::setns(fd, CLONE_NEWNET));
            ::close(fd);
            fn();
        });
        thread.join();
    }

private:
    // Output is discarded, and only exit status 0 counts as success.
    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string mA, mB;
    bool mReady = false;
};

TEST_F(Destinations, RemotePeerWithAutomaticPortSendsFromTheReceivePort) {
    // Creating namespaces needs root, so the test skips otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
    NamespacePair namespaces;
    ASSERT_TRUE(namespaces.ready()) << "cannot create the network namespaces";
    // The peer: a UDP socket in the other namespace.
    int peer = -1;
    uint16_t peerPort = 0;
    // The socket is made inside B and keeps that namespace, while its descriptor stays usable from
    // the test thread afterwards.
    namespaces.runIn(false, [&] {
        peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Binding with port 0 lets the system pick; getsockname then reads the chosen port back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, NamespacePair::kAddressB, &a.sin_addr);
        ASSERT_EQ(0, ::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t length = sizeof a;
        ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &length);
        peerPort = ntohs(a.sin_port);
        // {0, 200000} is 0 s plus 200000 µs, i.e. 200 ms, so each recvfrom inside waitFor returns
        // instead of blocking indefinitely.
        timeval timeout{0, 200000};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    });
    ASSERT_GE(peer, 0);
    // inet_pton yields network byte order; ntohl converts it to the host-order integer that to()
    // takes, the same form remoteIp uses above.
    uint32_t peerIp = 0;
    ::inet_pton(AF_INET, NamespacePair::kAddressB, &peerIp);
    peerIp = ntohl(peerIp);

    // Both settings send to the same peer socket; only the expected bound port differs.
    for (const bool disableMultiplex : {false, true}) {
        SCOPED_TRACE(disableMultiplex ? "port multiplexing disabled" : "port multiplexing on");
        // The manager and receiver are made inside A, so from their view the peer at kAddressB is
        // remote.
        namespaces.runIn(true, [&] {
            ReceiverServer receiver;
            ASSERT_TRUE(receiver.start(ReceiverServer::Options()));
            // A balancer with no receivers and its own mutex, installed before start.
            auto balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});
            kz::Mutex receiversMutex;
            balancer->setReceiverMutex(&receiversMutex);
            DM manager(kInstance, nullptr, nullptr);
            manager.setRateBalancer(balancer);
            // disableMultiplex and the receiver's port as the only receive port are the start
            // arguments this test varies or relies on.
            ASSERT_TRUE(manager
                            .start("", "", kz::SecureSocket::MinCipher(0), {}, false, false, disableMultiplex, 0,
                                   {receiver.port()}, kz::NetAddress(), true,
                                   [](const std::string&) { return kz::Response(); })
                            .success());
            const UserPtr owner = plainUser(sOwner);
            const auto created = manager.createDestination(owner, to(peerPort, -1, peerIp), unlimited());
            ASSERT_TRUE(created.success()) << created.message();
            // A remote peer with the automatic port binds to the receive port when multiplexing is
            // on, and to some other port when it is off.
            const uint16_t bound = created.value().connectionInfo.senderAddr.port();
            if (disableMultiplex)
                EXPECT_NE(receiver.port(), bound);
            else
                EXPECT_EQ(receiver.port(), bound);

            // What the peer sees comes from that port.
            const std::string id = created.value().destinationInfo.destinationId;
            ASSERT_TRUE(manager.schedulePingAsync(owner, id, 3).success());
            uint16_t sourcePort = 0;
            // Each poll waits up to the 200 ms timeout for one datagram and records its source
            // port.
            EXPECT_TRUE(waitFor([&] {
                uint8_t buffer[1500];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                if (::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) <= 0)
                    return false;
                sourcePort = ntohs(from.sin_port);
                return true;
            }));
            // Whatever the peer receives must come from the port the connection reports.
            EXPECT_EQ(bound, sourcePort);
            // Sends stop, then the manager stops and is cleared, then the receiver stops, all
            // before they leave scope inside the namespace thread.
            manager.stopSends();
            manager.stop();
            manager.clear();
            receiver.stop();
        });
        // Drop what is left of this round.
        uint8_t buffer[1500];
        // MSG_DONTWAIT makes recv return at once on an empty queue, which ends the loop.
        while (::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(peer);
}

// ---- Lists ----

TEST_F(Destinations, ListsAreInKeyOrderAndFiltered) {
    const UserPtr owner = plainUser(sOwner);
    const UserPtr other = plainUser(sOther);
    const UserPtr sessionA = tokenUser(sOwner, "TOKEN", "session-a");
    const UserPtr sessionB = tokenUser(sOwner, "TOKEN", "session-b");
    const UserPtr wrangler = wranglerUser();
    auto keyed = [&](const std::string& key) {
        auto info = toReceiver();
        info.authenticateDestination = true;
        info.destinationPublicKey = key;
        return info;
    };
    // The owner's: three of its own and one of each token session; one of
    // another user.
    std::vector<std::string> ownerIds = {create(owner, keyed("k1")), create(owner, keyed("k2")),
                                         create(owner, keyed("k3")), create(sessionA, keyed("k4")),
                                         create(sessionB, keyed("k5"))};
    // Every request names a different expected key, so none reuses another: seven destinations in
    // all, five of them on the owner's uid.
    const std::string otherId = create(other, keyed("k6"));
    // A wrangler logged in with a token reaches every destination but lists
    // only its own session's.
    const UserPtr tokenWrangler = tokenUser(sWrangler, "TOKEN", "session-w", true);
    const std::string tokenWranglersId = create(tokenWrangler, keyed("k7"));

    // Key order: by uid, then hash.
    std::vector<std::pair<DM::DestinationKey, std::string>> keys;
    {
        // Snapshot of destinationKeys in map order, the order every list must follow. keyOrder
        // filters that snapshot down to the given ids without changing their order.
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        for (const auto& entry : Peer::destinationKeys(*mManager)) keys.emplace_back(entry.first, entry.second.destinationId);
    }
    auto keyOrder = [&](const std::vector<std::string>& ids) {
        std::vector<std::string> ordered;
        for (const auto& key : keys)
            if (std::find(ids.begin(), ids.end(), key.second) != ids.end()) ordered.push_back(key.second);
        return ordered;
    };
    // value() is read without checking success; each caller asserts success first.
    auto ids = [](const kz::Outcome<std::vector<DM::DestinationState>>& list) {
        std::vector<std::string> out;
        for (const auto& state : list.value()) out.push_back(state.destinationInfo.destinationId);
        return out;
    };
    // limit 0 means no limit: the "everything" cases use it and get every visible destination.
    auto filter = [](uint64_t limit, const std::string& before = "", const std::string& after = "") {
        kz::APIFilter f;
        f.limit = limit;
        f.before = before;
        f.after = after;
        return f;
    };
    std::vector<std::string> all = ownerIds;
    all.push_back(otherId);
    all.push_back(tokenWranglersId);
    const std::vector<std::string> ownerOrder = keyOrder(ownerIds);
    // before and after compare destination ids, so the bounds come from the id-sorted list while
    // the expected results stay in key order.
    std::vector<std::string> byId = ownerIds;
    std::sort(byId.begin(), byId.end());

    struct Case {
        const char* name;
        UserPtr user;
        kz::APIFilter filter;
        std::vector<std::string> expected;
    };
    // Worked example: "between" with before = byId[4] and after = byId[0] keeps the ids strictly
    // between them, byId[1] to byId[3], listed in key order. Token sessions see only their own
    // destination although they share the owner's uid, while the plain owner sees all five.
    // sessionB's limit of 1 counts only entries it may see.
    const std::vector<Case> cases = {
        {"wrangler, everything", wrangler, filter(0), keyOrder(all)},
        {"owner, every destination of its uid", owner, filter(0), ownerOrder},
        {"owner, limit 1", owner, filter(1), {ownerOrder[0]}},
        {"owner, limit 3", owner, filter(3), {ownerOrder[0], ownerOrder[1], ownerOrder[2]}},
        {"token session, its own only", sessionA, filter(0), {ownerIds[3]}},
        {"token session, limit 1 after skipped entries", sessionB, filter(1), {ownerIds[4]}},
        {"other user", other, filter(0), {otherId}},
        {"token-user wrangler", tokenWrangler, filter(0), {tokenWranglersId}},
        {"before the second id", owner, filter(0, byId[1]), keyOrder({byId[0]})},
        {"after the second-to-last id", owner, filter(0, "", byId[3]), keyOrder({byId[4]})},
        {"between", owner, filter(0, byId[4], byId[0]), keyOrder({byId[1], byId[2], byId[3]})},
        {"before the smallest", owner, filter(0, byId[0]), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = mManager->getDestinations(c.user, c.filter);
        ASSERT_TRUE(list.success()) << list.message();
        EXPECT_EQ(c.expected, ids(list));
    }
    // The token wrangler still reaches another user's destination by id, although its list holds
    // only its own session's.
    EXPECT_TRUE(mManager->getDestination(tokenWrangler, ownerIds[0]).success());
    // An unauthenticated user and a null user are refused with the same message.
    EXPECT_EQ("User is not authorized.", mManager->getDestinations(unauthenticatedUser(sOwner), filter(0)).message());
    EXPECT_EQ("User is not authorized.", mManager->getDestinations(nullptr, filter(0)).message());
}

// Three probed free ports give three separate connections. Listing is for wranglers only and runs
// in connection-id order, so the expectations come from the sorted ids.
TEST_F(Destinations, ConnectionsAreForWranglersInIdOrder) {
    const UserPtr owner = plainUser(sOwner);
    std::vector<std::string> connections;
    for (int i = 0; i < 3; ++i) {
        uint16_t port = 0;
        {
            LoopbackPeer probe("127.0.0.1");
            port = probe.address().port();
        }
        const std::string id = create(owner, toReceiver(port));
        connections.push_back(connectionOf(id));
    }
    std::sort(connections.begin(), connections.end());
    const UserPtr wrangler = wranglerUser();
    auto listed = [&](uint64_t limit, const std::string& before, const std::string& after) {
        kz::APIFilter f;
        f.limit = limit;
        f.before = before;
        f.after = after;
        std::vector<std::string> out;
        const auto list = mManager->getConnections(wrangler, f);
        EXPECT_TRUE(list.success()) << list.message();
        for (const auto& state : list.value()) out.push_back(state.connectionInfo.connectionId);
        return out;
    };
    EXPECT_EQ(connections, listed(0, "", ""));
    EXPECT_EQ(std::vector<std::string>{connections[0]}, listed(1, "", ""));
    // after connections[0] yields the two later ids, and before connections[1] only the first.
    EXPECT_EQ((std::vector<std::string>{connections[1], connections[2]}), listed(0, "", connections[0]));
    EXPECT_EQ(std::vector<std::string>{connections[0]}, listed(0, connections[1], ""));

    // The middle connection targets the receiver's port directly, has no relay and reports a
    // nonzero send buffer size.
    const auto one = mManager->getConnection(wrangler, connections[1]);
    ASSERT_TRUE(one.success()) << one.message();
    EXPECT_EQ(mReceiver.port(), one.value().connectionInfo.connectionAddr.port());
    EXPECT_FALSE(one.value().connectionInfo.relayAddr.isValid());
    EXPECT_NE(0u, one.value().connectionInfo.socketBufferSizes.sendSize);

    // 32 zeros: an id as long as real connection ids, which no connection has.
    const std::string unknown(32, '0');
    EXPECT_EQ("Could not access connection '" + unknown + "': Connection not found.",
              mManager->getConnection(wrangler, unknown).message());
    // A plain user and a token session of the same uid both get InsufficientPermissions from all
    // three connection calls; only the list call's message is checked word for word.
    for (const UserPtr& user : {owner, tokenUser(sOwner, "TOKEN", "session-a")}) {
        EXPECT_EQ("Wrangler or user priviledges required.", mManager->getConnections(user, {}).message());
        EXPECT_EQ(kz::InsufficientPermissions, mManager->getConnection(user, connections[0]).errorType());
        EXPECT_EQ(kz::InsufficientPermissions,
                  mManager->updateConnectionParamsAsync(user, connections[0], {}).errorType());
    }
    EXPECT_EQ("User is not authorized.", mManager->getConnections(unauthenticatedUser(sWrangler), {}).message());
}

// ---- Changes and deletion ----

TEST_F(Destinations, ChangesReachTheSenderAndMoveTheLastUse) {
    const UserPtr owner = plainUser(sOwner);
    const std::string id = create(owner, toReceiver());
    auto lastUsed = [&] { return mManager->getDestination(owner, id).value().destinationInfo.lastUsedTime; };
    // Passes only if the call succeeded, returned request data, and that request became ready in
    // the complete state; any other ready state fails it.
    auto waitDone = [](const auto& response) {
        EXPECT_TRUE(response.success()) << response.message();
        if (!response.requestData()) return false;
        return waitFor([&] { return kz::RequestDataBase::isReady(response.requestData()->getState()); }) &&
               response.requestData()->getState() == kz::RequestDataBase::State_Complete;
    };

    uint64_t before = lastUsed();
    // 2000 kbit/s × 125 = 250000 bytes per second. The stored rate is polled rather than read
    // once.
    EXPECT_TRUE(waitDone(mManager->setDestinationSendRateMaxAsync(
        owner, id, kz::tidewheel::SendRate(2000, kz::tidewheel::SendRate::KbitPerSec))));
    EXPECT_TRUE(waitFor([&] {
        return mManager->getDestination(owner, id).value().destinationState.sendRateMaxBps == 250000.0f;
    }));
    EXPECT_GE(lastUsed(), before);

    // The sender answers with the lane list it applied.
    const std::vector<kz::PriorityLane> lanes = {{"urgent", 0.75f}, {"bulk", 0.25f}};
    // The returned value holds the two lanes the sender applied.
    const auto lanesSet = mManager->setPriorityLanesAsync(owner, id, lanes);
    ASSERT_TRUE(waitDone(lanesSet));
    ASSERT_TRUE(lanesSet.requestData()->value());
    EXPECT_EQ(2u, lanesSet.requestData()->value()->size());

    kz::TransferDefaults defaults;
    defaults.transfer.priority = 3;
    defaults.transfer.lane = "bulk";
    defaults.manifest.overwriteMode = 2;
    before = lastUsed();
    // The defaults are stored with the destination and move its last use.
    ASSERT_TRUE(mManager->setTransferDefaults(owner, id, defaults).success());
    const auto state = mManager->getDestination(owner, id).value().destinationInfo;
    EXPECT_EQ(3u, state.transferDefaults.transfer.priority);
    EXPECT_EQ("bulk", state.transferDefaults.transfer.lane);
    EXPECT_EQ(2u, state.transferDefaults.manifest.overwriteMode);
    EXPECT_GE(state.lastUsedTime, before);

    // Setting a key twice overwrites it; deleting an absent key still succeeds and moves the last
    // use; deleting the only key empties the map.
    auto updated = mManager->updateDestinationUserData(owner, id, "label", "one");
    ASSERT_TRUE(updated.success()) << updated.message();
    EXPECT_EQ("one", updated.value().destinationInfo.userData.at("label"));
    updated = mManager->updateDestinationUserData(owner, id, "label", "two");
    EXPECT_EQ("two", updated.value().destinationInfo.userData.at("label"));
    before = updated.value().destinationInfo.lastUsedTime;
    auto removed = mManager->deleteDestinationUserData(owner, id, "absent");
    ASSERT_TRUE(removed.success()) << removed.message();
    EXPECT_GE(removed.value().destinationInfo.lastUsedTime, before);
    removed = mManager->deleteDestinationUserData(owner, id, "label");
    EXPECT_TRUE(removed.value().destinationInfo.userData.empty());

    // A connection parameter through the wrangler-only path: the result is
    // the connection id.
    kz::Sender::SenderParams params;
    // 1e6 is accepted and the completed request's value is the connection id; a negative rate is
    // refused with a message.
    params.sendRateMax = 1e6f;
    const auto changed = mManager->updateConnectionParamsAsync(wranglerUser(), connectionOf(id), params);
    EXPECT_TRUE(waitDone(changed));
    EXPECT_EQ(connectionOf(id), changed.requestData()->value());
    params.sendRateMax = -1.0f;
    const auto refused = mManager->updateConnectionParamsAsync(wranglerUser(), connectionOf(id), params);
    EXPECT_EQ("Invalid max send rate.", refused.message());
}

// A ping over the direct connection; mask 2 of validTimes is polled as in the relay test.
TEST_F(Destinations, PingsReachTheRealReceiver) {
    const UserPtr owner = plainUser(sOwner);
    const std::string id = create(owner, toReceiver());
    const auto ping = mManager->schedulePingAsync(owner, id, 2);
    ASSERT_TRUE(ping.success()) << ping.message();
    // The receiver's answer sets the connection's receive time.
    EXPECT_TRUE(waitFor([&] {
        const auto state = mManager->getDestination(owner, id);
        return state.success() && (state.value().senderState.validTimes & 2) != 0;
    }));
}

// A transfer held by the sender blocks deletion. Once that transfer is deleted, the destination
// and its now-empty connection can go.
TEST_F(Destinations, DestinationWithTransfersCannotBeDeleted) {
    const UserPtr owner = plainUser(sOwner);
    const std::string id = create(owner, toReceiver());
    kz::Sender& sender = senderOf(id);
    kz::TransferInfo info;
    // The transfer id comes from the manager; the info ties the record to this destination and
    // owner.
    info.transferId = mManager->newTransferId();
    info.destinationId = id;
    info.manifestId = std::string(32, '1');
    info.userName = sOwner.name;
    info.userId = sOwner.uid;
    {
        // A record the sender holds; it starts suspended, so it is not
        // queued: the count of held records decides, not the queue.
        // One file, described rather than read: the handler sends no data.
        kz::ManifestMaker maker;
        std::string error;
        ASSERT_TRUE(maker.addFileData({{"/src/a", "a", 1000, 1700000000000000ull, false, 0}}, owner, &error))
            << error;
        auto manifests = maker.generateManifests("/dst", sOwner.name, "", "", "", "", 0, 0,
                                                 kz::Manifest::OverwriteAlways, 0, info.transferId, {}, "",
                                                 uint64_t(1) << 40);
        ASSERT_TRUE(manifests.success()) << manifests.message();
        // The sender's createTransfer is called with the manager mutex held.
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(manifests.value().sets),
                                                                    std::move(manifests.value().completion), 0);
        // Success means the sender now holds one record for this destination, which is what
        // deletion checks.
        const auto created = sender.createTransfer(info, std::move(handler), owner, 0, nullptr);
        ASSERT_TRUE(created.success()) << created.message();
    }
    // The refusal is OperationFailed, and it leaves the destination and its connection in place.
    const auto refused = mManager->deleteDestination(owner, id);
    EXPECT_EQ("Cannot delete destination while transfers are in progress.", refused.message());
    EXPECT_EQ(kz::OperationFailed, refused.errorType());
    EXPECT_TRUE(mManager->getDestination(owner, id).success());
    EXPECT_EQ(1u, connectionCount());
    {
        std::lock_guard<kz::Mutex> lock(Peer::mutex(*mManager));
        // Removing the record, again under the mutex, brings the held count to zero, so the next
        // delete succeeds and drops the connection.
        ASSERT_TRUE(sender.deleteTransfer(id, info.transferId, false, 0, 0).success());
    }
    EXPECT_TRUE(mManager->deleteDestination(owner, id).success());
    EXPECT_EQ(0u, connectionCount());
}

} // namespace
} // namespace tw::test::destinations
