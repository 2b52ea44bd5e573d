// Commands to the receiver, pings, suspending, failing and deleting
// transfers, deleting destinations and time-outs, on a fake clock with a
// scripted receiver on loopback that reads what the sender sends and
// answers with crafted command responses. No sender thread runs: the tests
// call the sender-thread functions and run its request queue themselves.
#include "tests/server/sender/sender_fixture.h"

#include "server/destinations/destinationmanager.h"
#include "tests/server/destinations/adoptedrecords.h"
#include "tests/server/destinations/destinationmanager_testpeer.h"
#include "server/sender/filesubtransferhandler.h"

#include "arch/JsonWriter.h"
#include "server/runtime/triggermanager.h"

#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kz::Sender;
using Bytes = std::vector<uint8_t>;

// What a command packet says.
struct Command {
    // Fields left at their defaults mean the datagram did not carry them. A ping has no command
    // byte and no texts. The command stays -1 for a ping or a runt. Size is the whole datagram
    // length, so layout tests can check byte counts.
    bool ping = false;
    int command = -1;
    std::vector<std::string> texts; // destination id, then keys
    size_t size = 0;
};

// Parses a sender command packet laid out as an 8-byte header, a command byte, then NUL-terminated
// texts. A datagram under 8 bytes keeps only its size. Exactly 8 bytes is a ping. For example, a
// CLEANUP for destination "d1" with key "abc" is 8 + 1 + 3 ("d1\0") + 4 ("abc\0") = 16 bytes, with
// texts {"d1", "abc"}.
Command readCommand(const Bytes& b) {
    Command c;
    c.size = b.size();
    if (b.size() < 8) return c;
    // Every packet of 8 bytes or more must carry the command packet type in the low three bits of
    // byte 1. A mismatch is reported but parsing goes on.
    EXPECT_EQ(b[1] & 0x07, kz::SendPacket_Command);
    if (b.size() == 8) {
        c.ping = true;
        return c;
    }
    c.command = b[8];
    size_t start = 9;
    // A text is recorded only when its NUL is reached. Bytes after the last NUL are silently
    // dropped, so an unterminated tail never appears in texts.
    for (size_t i = 9; i < b.size(); ++i) {
        if (b[i] != 0) continue;
        c.texts.emplace_back(reinterpret_cast<const char*>(b.data() + start), i - start);
        start = i + 1;
    }
    return c;
}

// A command response: 24 bytes of identity, then the command byte and the
// texts, each with its NUL unless `bare` (the receiver's own request: the
// transfer id runs to the end).
Bytes commandResponse(int command, const std::vector<std::string>& texts = {}, bool bare = false) {
    // The zeroed 24-byte header alone is what the tests call a bare response. Adding the command
    // byte makes 25 bytes, the size of the ping reply in the cleanup test.
    Bytes b(24, 0);
    b[0] = 6;
    b[1] = kz::AckPacket_CommandResponse;
    // Bytes 4 to 15 get distinct values and byte 16 a fixed one, so the header is not all zeros.
    // The tests depend only on the sender accepting this header, not on what the values mean.
    for (int i = 0; i < 12; ++i) b[4 + i] = uint8_t(0xA0 + i);
    b[16] = 0x42;
    // A negative command leaves the response at 24 bytes with no command byte and no texts. That
    // is how the tests build the bare confirmation of a CLEANUP round.
    if (command >= 0) b.push_back(uint8_t(command));
    for (const auto& text : texts) {
        b.insert(b.end(), text.begin(), text.end());
        // In bare form the texts are joined with no separators. With the single transfer id the
        // receiver-request tests pass, that id runs to the end of the datagram.
        if (!bare) b.push_back(0);
    }
    return b;
}

// The receiver's end: reads the sender's command packets.
class ScriptedReceiver : public tw::test::LoopbackPeer {
public:
    // Drains everything the peer has received since the last call. Each call therefore sees only
    // the packets sent after the previous check, and an empty result means nothing new went out.
    std::vector<Command> commands() {
        std::vector<Command> out;
        for (const Bytes& b : drain()) out.push_back(readCommand(b));
        return out;
    }
};

class SenderCommands : public tw::test::SenderFixture {
protected:
    // Points the sender at the scripted receiver and binds its socket to a loopback port chosen by
    // the system. The start time and the last ping time are put 1 s and 0.5 s in the past. The
    // tests below expect a command round to go out on the very first call.
    void SetUp() override {
        SenderFixture::SetUp();
        mSender->mDestinationAddress = mReceiver.address();
        mSender->mSocket.restrictDestination(mReceiver.address());
        ASSERT_TRUE(mSender->mSocket.bind(kz::NetAddress(0x7f000001, 0, kz::NetAddress::kHostOrder)));
        mSender->mStartTime = mClock.nowUs() - 1'000'000;
        mSender->mLastPingTime = mClock.nowUs() - 500'000;
    }

    // Sends the datagrams, then lets the sender read them all.
    void deliver(const std::vector<Bytes>& datagrams, const std::string& peerKey = "") {
        for (const auto& d : datagrams) {
            if (peerKey.empty()) {
                mReceiver.sendTo(mSender->mSocket.boundAddress(), d);
            } else {
                Sender::ReplyPass pass;
                mSender->handleReply(d.data(), d.size(), mReceiver.address(), peerKey, pass);
            }
        }
        // One read after all the sends, so a batch of datagrams is handled in a single receive
        // pass.
        if (peerKey.empty()) mSender->recvAcks(mClock.nowUs(), 50);
    }

    // Runs what was queued for the sender thread.
    void runRequests() { (void)kz::processRequestQueue(mSender->mRequestQueue, nullptr); }

    // A transfer that has started sending (the receiver knows it).
    boost::intrusive_ptr<kz::TransferData> startedTransfer() {
        // Setting the Start time marks the record as having gone out to the receiver. The tests
        // then expect CANCEL, DELETE or a CLEANUP under its cancel token, so the token must not be
        // empty.
        auto record = makeTransfer(1);
        record->setTime(mClock.nowUs(), kz::TransferTimes::Start);
        EXPECT_FALSE(record->cancelToken().empty());
        return record;
    }

    // Like makeTransfer but with one file and a time-out, and the record is not queued. Each call
    // advances the clock 1 µs, so request times stay distinct.
    boost::intrusive_ptr<kz::TransferData> timedTransfer(uint64_t timeoutUs) {
        auto manifests = makeManifests({{"timed" + std::to_string(mCount) + "/f", 300}});
        kz::TransferInfo info = makeInfo();
        info.transferId = "timed-" + std::to_string(mCount++);
        info.timeout = timeoutUs;
        auto sets = manifests.sets;
        auto completion = manifests.completion;
        auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion),
                                                                    kz::TransferFlag_FileData);
        auto created = mDestination->newTransfer(info, std::move(handler), 1, mUser, nullptr);
        EXPECT_TRUE(created.success()) << created.message();
        // Distinct request times keep the queue keys apart.
        mClock.advanceUs(1);
        created.value()->setTime(mClock.nowUs(), kz::TransferTimes::Request);
        return created.value();
    }

    // Queued through the sender's own queueing, as a resume does.
    void queue(const boost::intrusive_ptr<kz::TransferData>& record) {
        // Puts the record in the requested state first, as a resume leaves it. The suspend test
        // shows the sender refuses to unschedule a record left in this state.
        record->setQueueState(kz::TransferQueueRequested);
        std::string id;
        const kz::Response r = mSender->doQueueTransfer(record, &id, false);
        ASSERT_TRUE(r.success()) << r.message();
    }

    // After the lookup the command is compared again. The result is true only for an entry of
    // exactly that kind, whatever fields the set's ordering compares.
    bool pending(const std::string& key, kz::SimpleCommand command) const {
        const auto& set = mDestination->pendingCancels();
        auto it = set.find(kz::SenderDestination::PendingCancelInfo{key, command});
        return it != set.end() && it->command == command;
    }

    // The loopback peer whose address SetUp makes the sender's destination. Every packet the
    // sender emits lands here.
    ScriptedReceiver mReceiver;
};

// ---- Pings and the command round ----

TEST_F(SenderCommands, PendingPingsGoOutHalfASecondApartEachLogged) {
    // Captures the sender's debug texts, so the end of the test can count the ping log lines.
    tw::test::DebugCapture capture(0x7f);
    // Three pings are owed. The loop steps 100 ms at a time for at most 4 s and stops at four
    // sends, so a fourth, unwanted ping would still be caught.
    mSender->mPendingPings = 3;
    std::vector<uint64_t> sentAt;
    for (int step = 0; step < 40 && sentAt.size() < 4; ++step) {
        // The second argument is the byte budget for the round. 100000 is far more than any packet
        // here. A positive return means something was sent.
        const int64_t r = mSender->sendCancelsAndPings(mClock.nowUs(), 100000);
        const auto commands = mReceiver.commands();
        if (r > 0) {
            // A productive round carries exactly one bare 8-byte ping. An idle round must send
            // nothing at all.
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_TRUE(commands[0].ping);
            EXPECT_EQ(commands[0].size, 8u);
            sentAt.push_back(mClock.nowUs());
        } else {
            EXPECT_TRUE(commands.empty());
        }
        mClock.advanceUs(100'000);
    }
    // Worked through, with 100 ms steps the pings land at t, t + 500 ms and t + 1000 ms. The four
    // rounds in between each return 0.
    ASSERT_EQ(sentAt.size(), 3u);
    EXPECT_EQ(sentAt[1] - sentAt[0], 500'000u);
    EXPECT_EQ(sentAt[2] - sentAt[1], 500'000u);
    EXPECT_EQ(mSender->mPendingPings, 0);
    const auto texts = capture.texts();
    // Each sent ping is logged once with the receiver's loopback address.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("Ping sent to 127.0.0.1") != std::string::npos; }),
              3);
}

// Two requests of 65535 each would sum to 131070. The count saturates at 65535, and the second
// request reports that saturated total as its value.
TEST_F(SenderCommands, SchedulingPingsSaturatesAt65535) {
    auto first = mSender->requestSchedulePing(65535);
    auto second = mSender->requestSchedulePing(65535);
    runRequests();
    ASSERT_TRUE(first.success() && second.success());
    EXPECT_EQ(second.requestData()->getState(), kz::RequestDataBase::State_Complete);
    EXPECT_EQ(second.requestData()->value(), 65535);
    EXPECT_EQ(mSender->mPendingPings, 65535);
}

TEST_F(SenderCommands, CleanupPacketLayoutAnswersForAPingAndRepeatsUntilConfirmed) {
    // "d1" has an empty key and one CLEANUP pending for "abc". Validating it lets its commands go
    // out.
    auto d1 = kz::SenderDestination::create("d1", -1, "", {{"abc", kz::SimpleCommand_Cleanup}}, mClock);
    d1->setDestinationPublicKeyValidated();
    mSender->mDestinationData.emplace("d1", Sender::DestinationData(d1, 0));
    mSender->mPendingPings = 1;

    ASSERT_GT(mSender->sendCancelsAndPings(mClock.nowUs(), 100000), 0);
    auto commands = mReceiver.commands();
    ASSERT_EQ(commands.size(), 1u);
    // 16 bytes = 8-byte header + command byte + "d1\0" + "abc\0".
    EXPECT_EQ(commands[0].size, 16u);
    EXPECT_EQ(commands[0].command, kz::SimpleCommand_Cleanup);
    EXPECT_EQ(commands[0].texts, (std::vector<std::string>{"d1", "abc"}));
    // The CLEANUP packet uses up the owed ping, and mCleanupSent records that a CLEANUP round is
    // awaiting confirmation.
    EXPECT_EQ(mSender->mPendingPings, 0) << "the CLEANUP packet counts as the ping";
    EXPECT_TRUE(mSender->mCleanupSent);

    // A ping reply (25 bytes) does not confirm it: it goes again.
    deliver({commandResponse(kz::SimpleCommand_Ping)});
    mClock.advanceUs(500'000);
    ASSERT_GT(mSender->sendCancelsAndPings(mClock.nowUs(), 100000), 0);
    commands = mReceiver.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].texts, (std::vector<std::string>{"d1", "abc"}));

    // A CLEANUP response naming it does; an unknown destination id changes
    // nothing.
    deliver({commandResponse(kz::SimpleCommand_Cleanup, {"nope", "abc"})});
    // The wrong destination id leaves the count at 1. Only the matching destination id plus key
    // clears the entry.
    EXPECT_EQ(d1->pendingCancelsCount(kz::SimpleCommand_Cleanup), 1u);
    deliver({commandResponse(kz::SimpleCommand_Cleanup, {"d1", "abc"})});
    EXPECT_EQ(d1->pendingCancelsCount(kz::SimpleCommand_Cleanup), 0u);
    mClock.advanceUs(500'000);
    // With nothing pending and no ping owed, the round sends nothing and returns 0.
    EXPECT_EQ(mSender->sendCancelsAndPings(mClock.nowUs(), 100000), 0);
    EXPECT_TRUE(mReceiver.commands().empty());
}

TEST_F(SenderCommands, ABareResponseConfirmsOnlyTheCleanupsItsRoundCarried) {
    // Queues a CLEANUP under "tokA" on the fixture's destination, and the first round carries it.
    mDestination->cancelTransfer("tokA");
    ASSERT_GT(mSender->sendCancelsAndPings(mClock.nowUs(), 100000), 0);
    ASSERT_EQ(mReceiver.commands().size(), 1u);
    // Added after that round went out.
    mDestination->cancelTransfer("tokB");
    // A 24-byte bare response marks the last CLEANUP round as acknowledged. It does not touch
    // "tokB", which was added after that round went out.
    deliver({commandResponse(-1)});
    EXPECT_TRUE(mSender->mCleanupAcked);

    mClock.advanceUs(500'000);
    ASSERT_GT(mSender->sendCancelsAndPings(mClock.nowUs(), 100000), 0);
    // Only the keys the acknowledged round carried are dropped at the next round. The new packet
    // therefore names just the fixture's destination and "tokB".
    EXPECT_FALSE(pending("tokA", kz::SimpleCommand_Cleanup));
    EXPECT_TRUE(pending("tokB", kz::SimpleCommand_Cleanup));
    const auto commands = mReceiver.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].texts, (std::vector<std::string>{kDestinationId, "tokB"}));

    // A bare response with no CLEANUP sent since changes nothing.
    mSender->mCleanupSent = false;
    deliver({commandResponse(-1)});
    EXPECT_FALSE(mSender->mCleanupAcked);
}

TEST_F(SenderCommands, BudgetsAndSizeRuleOfTheCommandRound) {
    // The budget is counted in the same units as this per-packet overhead. Overhead + 255 leaves
    // room for the ping but not for the CLEANUP packet.
    const uint32_t overhead = mSender->mSocket.sendOverhead();
    mDestination->cancelTransfer("tok");
    mSender->mPendingPings = 1;
    // Too little for a command packet, enough for a ping.
    ASSERT_GT(mSender->sendCancelsAndPings(mClock.nowUs(), overhead + 255), 0);
    auto commands = mReceiver.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].ping);
    EXPECT_TRUE(pending("tok", kz::SimpleCommand_Cleanup));

    // Keys that would make the packet 256 bytes or more wait.
    for (int i = 0; i < 20; ++i) mDestination->cancelTransfer("token-" + std::string(20, char('a' + i)));
    mClock.advanceUs(500'000);
    ASSERT_GT(mSender->sendCancelsAndPings(mClock.nowUs(), 100000), 0);
    commands = mReceiver.commands();
    ASSERT_EQ(commands.size(), 1u);
    // The packet is cut before reaching 256 bytes. It still carries the destination id and at
    // least two keys, but fewer than all 21.
    EXPECT_LT(commands[0].size, 256u);
    EXPECT_GT(commands[0].texts.size(), 2u);
    EXPECT_LT(commands[0].texts.size(), 22u);
    // All 21 keys stay pending after sending. CLEANUP entries leave only once a response confirms
    // them, as in the cleanup test above.
    EXPECT_EQ(mDestination->pendingCancelsCount(kz::SimpleCommand_Cleanup), 21u);
}

// ---- Suspending ----

TEST_F(SenderCommands, SuspendingSendsSuspendOnceAndTheSuspendedStateIsStable) {
    auto record = startedTransfer();
    // Queued through the sender, so the unschedule request finds it in a lane and must go through
    // the request queue.
    queue(record);
    auto suspended = mSender->requestUnscheduleTransfer(kDestinationId, record->transferId());
    ASSERT_TRUE(suspended.success());
    runRequests();
    EXPECT_EQ(suspended.requestData()->getState(), kz::RequestDataBase::State_Complete);
    EXPECT_EQ(suspended.requestData()->value(), record->transferId());
    EXPECT_EQ(record->queueState(), kz::TransferNotQueued);
    EXPECT_EQ(record->progressState(), kz::TransferNotStarted);
    auto commands = mReceiver.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, kz::SimpleCommand_Suspend);
    EXPECT_EQ(commands[0].texts, (std::vector<std::string>{kDestinationId, record->transferId()}));
    // Unlike CLEANUP, SUSPEND is sent once and not kept pending for later rounds.
    EXPECT_EQ(mDestination->pendingCancels().size(), 0u) << "sent once, then dropped";

    // Again: already suspended, the id again, nothing sent.
    std::string out;
    // Called directly as the sender thread would. A record that is already not queued succeeds
    // again with its id and nothing goes out.
    EXPECT_TRUE(mSender->doUnscheduleTransfer(record, &out).success());
    EXPECT_EQ(out, record->transferId());
    EXPECT_TRUE(mReceiver.commands().empty());

    // Waiting to be queued: refused.
    record->setQueueState(kz::TransferQueueRequested);
    EXPECT_EQ(mSender->doUnscheduleTransfer(record, &out).message(), "Transfer is not eligible for unscheduling");
    // An unknown transfer id fails before anything is queued, with the destination's own lookup
    // message.
    EXPECT_EQ(mSender->requestUnscheduleTransfer(kDestinationId, "nope").message(),
              mDestination->getTransfer("nope").message());
}

TEST_F(SenderCommands, ACommandThatCannotGoOutStaysUntilTheNextOfItsKind) {
    // A destination whose key is not validated yet holds a SUSPEND.
    auto d2 = kz::SenderDestination::create("d2", -1, "key", {{"t1", kz::SimpleCommand_Suspend}}, mClock);
    mSender->mDestinationData.emplace("d2", Sender::DestinationData(d2, 0));
    EXPECT_EQ(mSender->sendPendingCommandTransfers(mClock.nowUs(), 1000, kz::SimpleCommand_Suspend), 0);
    EXPECT_TRUE(mReceiver.commands().empty());
    EXPECT_EQ(d2->pendingCancelsCount(kz::SimpleCommand_Suspend), 1u);

    d2->setDestinationPublicKeyValidated();
    d2->suspendTransfer("t2");
    // Below the overhead and a whole command packet: nothing yet.
    EXPECT_EQ(mSender->sendPendingCommandTransfers(mClock.nowUs(), 100, kz::SimpleCommand_Suspend), 0);
    EXPECT_EQ(d2->pendingCancelsCount(kz::SimpleCommand_Suspend), 2u);
    // Other kinds stay where they are.
    d2->cancelTransfer("tok");
    // Asked for SUSPEND only, the round packs "t1" and "t2" into one packet and clears them. The
    // CLEANUP for "tok" stays pending.
    EXPECT_GT(mSender->sendPendingCommandTransfers(mClock.nowUs(), 1000, kz::SimpleCommand_Suspend), 0);
    const auto commands = mReceiver.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, kz::SimpleCommand_Suspend);
    EXPECT_EQ(commands[0].texts, (std::vector<std::string>{"d2", "t1", "t2"}));
    EXPECT_EQ(d2->pendingCancelsCount(kz::SimpleCommand_Suspend), 0u);
    EXPECT_EQ(d2->pendingCancelsCount(kz::SimpleCommand_Cleanup), 1u);
}

// ---- Failing ----

TEST_F(SenderCommands, FailingTransfersByState) {
    // Suspended and never started: failed at once, nothing to the receiver.
    auto quiet = makeTransfer(1);
    auto failed = mSender->requestFailTransfer(kDestinationId, quiet->transferId(), "no reason");
    ASSERT_TRUE(failed.success()) << failed.message();
    ASSERT_TRUE(failed.requestData());
    EXPECT_EQ(failed.requestData()->getState(), kz::RequestDataBase::State_Complete);
    EXPECT_EQ(failed.requestData()->value(), quiet->transferId());
    EXPECT_EQ(quiet->progressState(), kz::TransferError);
    // The reason is prefixed with "Transfer failed: ", and an End time is recorded.
    EXPECT_EQ(quiet->connectionErrorMessage(), "Transfer failed: no reason");
    EXPECT_TRUE(quiet->times().validTimes & kz::TransferTimes::End);
    EXPECT_TRUE(mReceiver.commands().empty());
    EXPECT_TRUE(mDestination->pendingCancels().empty());
    // A failed record counts as completed, so failing it again is refused.
    EXPECT_EQ(mSender->requestFailTransfer(kDestinationId, quiet->transferId(), "again").message(),
              "Cannot fail a transfer that has completed.");

    // Suspended after it started: CANCEL at once, CLEANUP for the rounds.
    auto started = startedTransfer();
    // Not queued but known to the receiver: CANCEL goes out at once, and a CLEANUP under its
    // cancel token is queued for later rounds.
    ASSERT_TRUE(mSender->requestFailTransfer(kDestinationId, started->transferId(), "stop").success());
    auto commands = mReceiver.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, kz::SimpleCommand_Cancel);
    EXPECT_EQ(commands[0].texts, (std::vector<std::string>{kDestinationId, started->transferId()}));
    EXPECT_TRUE(pending(started->cancelToken(), kz::SimpleCommand_Cleanup));

    // Queued: the sender thread fails it, with CANCEL and CLEANUP.
    auto queued = startedTransfer();
    queue(queued);
    auto request = mSender->requestFailTransfer(kDestinationId, queued->transferId(), "later");
    // A queued record is failed by the sender thread, so the request stays in its initial state
    // until the queue runs.
    EXPECT_EQ(request.requestData()->getState(), kz::RequestDataBase::State_Init);
    runRequests();
    EXPECT_EQ(request.requestData()->getState(), kz::RequestDataBase::State_Complete);
    EXPECT_EQ(queued->progressState(), kz::TransferError);
    EXPECT_EQ(queued->connectionErrorMessage(), "Transfer failed: later");
    EXPECT_EQ(queued->queueState(), kz::TransferNotQueued);
    commands = mReceiver.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, kz::SimpleCommand_Cancel);
    EXPECT_TRUE(pending(queued->cancelToken(), kz::SimpleCommand_Cleanup));

    // Failing what is no longer queued on the sender thread.
    std::string out;
    // After the sender thread has taken it out of the queue, failing it there is refused.
    EXPECT_EQ(mSender->doFailTransfer(queued, "x", &out).message(),
              "Could not fail transfer: transfer no longer scheduled.");
}

// ---- Deleting ----

TEST_F(SenderCommands, DeletingByState) {
    // Queued: refused.
    auto queued = startedTransfer();
    queue(queued);
    // The arguments false, 0, 0 make this a plain delete rather than a garbage-collection pass. A
    // queued transfer is refused.
    EXPECT_EQ(mSender->deleteTransfer(kDestinationId, queued->transferId(), false, 0, 0).message(),
              "Transfer still in use.");

    // Completed: one DELETE naming it, at once; the record goes.
    auto complete = startedTransfer();
    complete->setProgressState(kz::TransferComplete);
    auto deleted = mSender->deleteTransfer(kDestinationId, complete->transferId(), false, 0, 0);
    ASSERT_TRUE(deleted.success()) << deleted.message();
    // The value true reports that the record was deleted. Its DELETE goes out at once, and the
    // record can no longer be looked up.
    EXPECT_TRUE(deleted.value());
    auto commands = mReceiver.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, kz::SimpleCommand_Delete);
    EXPECT_EQ(commands[0].texts, (std::vector<std::string>{kDestinationId, complete->transferId()}));
    EXPECT_FALSE(mDestination->getTransfer(complete->transferId()).success());
    // Deleting it again returns the same message as looking it up.
    EXPECT_EQ(mSender->deleteTransfer(kDestinationId, complete->transferId(), false, 0, 0).message(),
              mDestination->getTransfer(complete->transferId()).message());

    // Suspended after it started, not finished: CLEANUP and DELETE.
    auto suspended = startedTransfer();
    // A started but unfinished record is failed as cancelled by the user before it is deleted.
    // Both DELETE and a pending CLEANUP follow.
    ASSERT_TRUE(mSender->deleteTransfer(kDestinationId, suspended->transferId(), false, 0, 0).success());
    EXPECT_EQ(suspended->progressState(), kz::TransferError);
    EXPECT_EQ(suspended->connectionErrorMessage(), "Transfer failed: cancelled by user.");
    commands = mReceiver.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, kz::SimpleCommand_Delete);
    EXPECT_TRUE(pending(suspended->cancelToken(), kz::SimpleCommand_Cleanup));
    EXPECT_FALSE(mDestination->getTransfer(suspended->transferId()).success());
}

TEST_F(SenderCommands, GarbageCollectionHonoursTheGracePeriod) {
    // Every record ends 10 s before the garbage-collection call. Grace 20 s is longer, so that
    // record is kept. Grace 5 s or 0 is shorter, so those records are deleted. A record without an
    // End time or not finished is kept whatever the grace.
    const uint64_t endedAgoUs = 10'000'000;
    struct Case {
        const char* name;
        uint64_t grace;
        bool withEndTime;
        bool finished;
        bool deleted;
    };
    const Case cases[] = {
        {"ended less than the grace ago", 20'000'000, true, true, false},
        {"ended more than the grace ago", 5'000'000, true, true, true},
        {"grace 0", 0, true, true, true},
        {"no end time", 0, false, true, false},
        {"not finished", 0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = makeTransfer(1);
        if (c.finished) record->setProgressState(kz::TransferComplete);
        // The End time is set at the current fake-clock time. The 10 s advance that follows puts
        // it exactly endedAgoUs in the past.
        if (c.withEndTime) record->setTime(mClock.nowUs(), kz::TransferTimes::End);
        mClock.advanceUs(endedAgoUs);
        const kz::TransferTimes& t = record->times();
        // Maps the fake clock onto the record's time-of-day scale. It adds the time elapsed since
        // the request to the request's time of day, giving "now" on the same epoch as the record's
        // End time.
        const uint64_t nowSinceEpoch = t.requestTimeOfDay + (mClock.nowUs() - t.requestTime);
        auto result = mSender->deleteTransfer(kDestinationId, record->transferId(), true, nowSinceEpoch, c.grace);
        ASSERT_TRUE(result.success()) << result.message();
        // A pass that keeps a record still succeeds, with value false.
        EXPECT_EQ(result.value(), c.deleted);
        EXPECT_EQ(mDestination->getTransfer(record->transferId()).success(), !c.deleted);
    }
}

TEST_F(SenderCommands, DeletingADestinationDropsItAndRaisesItsTrigger) {
    // Collecting triggers lets the test read the queued destination trigger instead of running it.
    kz::TriggerManager::init();
    ASSERT_TRUE(kz::TriggerManager::get()->startCollecting());
    EXPECT_EQ(mSender->deleteDestination("nope").message(), "Destination nope not found.");
    // The user-side entry goes at once. The sender-thread data and the lanes are removed only when
    // the request queue runs.
    ASSERT_TRUE(mSender->deleteDestination(kDestinationId).success());
    EXPECT_EQ(mSender->mUserDestinations.count(kDestinationId), 0u);
    EXPECT_EQ(mSender->mDestinationData.count(kDestinationId), 1u) << "the sender thread's part waits";
    runRequests();
    EXPECT_EQ(mSender->mDestinationData.count(kDestinationId), 0u);
    EXPECT_TRUE(mSender->mLanes.empty());
    auto triggers = kz::TriggerManager::get()->takeQueuedTriggers();
    ASSERT_EQ(triggers.size(), 1u);
    EXPECT_EQ(triggers[0]->name(), "send.destinationDeleted");
    // The trigger carries the destination id, the destination address and the sender's own
    // address, in that order.
    EXPECT_EQ(triggers[0]->getArgs(),
              (std::vector<std::string>{kDestinationId, mSender->mDestinationAddress.toString(),
                                        mSender->mSenderAddress.toString()}));
    kz::TriggerManager::get()->stop();
    kz::TriggerManager::term();
}

// ---- Commands from the receiver ----

TEST_F(SenderCommands, ReceiverCommandsActOnlyInTheirOwnFormAndUnderTheirKey) {
    auto record = startedTransfer();
    queue(record);
    // The destination manager owns the sender while the receiver's DELETE
    // goes through it.
    kz::DestinationManager manager;
    // The manager now owns the sender. mSender is empty until it is taken back at the end.
    Sender* sender = manager.addConnection("conn-1", std::move(mSender));
    tw::test::adoptDestination(manager, "conn-1", kDestinationId);
    tw::test::adoptTransfer(manager, kDestinationId, record->transferId());
    // Sends over the real socket and reads at once. Effects that need the sender thread appear
    // only after runQueued.
    auto answer = [&](const Bytes& datagram) {
        mReceiver.sendTo(sender->mSocket.boundAddress(), datagram);
        sender->recvAcks(mClock.nowUs(), 50);
    };
    auto runQueued = [&] { (void)kz::processRequestQueue(sender->mRequestQueue, nullptr); };

    // Our own SUSPEND's acknowledgement names the destination first: no
    // request about a transfer.
    answer(commandResponse(kz::SimpleCommand_Suspend, {kDestinationId, record->transferId()}));
    runQueued();
    EXPECT_EQ(record->queueState(), kz::TransferQueued);
    // The receiver's own SUSPEND: the transfer is suspended at the next
    // pass (and the receiver hears SUSPEND back).
    answer(commandResponse(kz::SimpleCommand_Suspend, {record->transferId()}, true));
    EXPECT_EQ(record->queueState(), kz::TransferQueued);
    runQueued();
    EXPECT_EQ(record->queueState(), kz::TransferNotQueued);
    (void)mReceiver.drain();

    // RESUME queues it again.
    answer(commandResponse(kz::SimpleCommand_Resume, {record->transferId()}, true));
    runQueued();
    EXPECT_EQ(record->queueState(), kz::TransferQueued);

    // DELETE of a queued transfer is refused; once suspended it is deleted.
    answer(commandResponse(kz::SimpleCommand_Delete, {record->transferId()}, true));
    EXPECT_TRUE(mDestination->getTransfer(record->transferId()).success());
    answer(commandResponse(kz::SimpleCommand_Suspend, {record->transferId()}, true));
    runQueued();
    // The acknowledgement form of DELETE never deletes, even for a suspended record.
    answer(commandResponse(kz::SimpleCommand_Delete, {kDestinationId, record->transferId()}));
    EXPECT_TRUE(mDestination->getTransfer(record->transferId()).success()) << "acknowledgement form";
    answer(commandResponse(kz::SimpleCommand_Delete, {record->transferId()}, true));
    EXPECT_FALSE(mDestination->getTransfer(record->transferId()).success());

    // Takes the sender back so the fixture's TearDown destroys it, and checks that it is the same
    // object the manager held.
    mSender = kz::DestinationManagerTestPeer::takeSender(manager, "conn-1");
    EXPECT_EQ(mSender.get(), sender);
}

TEST_F(SenderCommands, ADestinationWithAKeyHearsOnlyThatKey) {
    // "keyed" accepts receiver commands only from a peer presenting "their-key".
    auto keyed = kz::SenderDestination::create("keyed", -1, "their-key", {}, mClock);
    keyed->setDestinationPublicKeyValidated();
    mSender->mDestinationData.emplace("keyed", Sender::DestinationData(keyed, 0));
    mSender->rebuildLanes();
    auto manifests = makeManifests({{"k/f", 300}});
    kz::TransferInfo info = makeInfo();
    info.transferId = "keyed-transfer";
    info.destinationId = "keyed";
    auto sets = manifests.sets;
    auto completion = manifests.completion;
    auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(sets), std::move(completion),
                                                                kz::TransferFlag_FileData);
    auto created = keyed->newTransfer(info, std::move(handler), 1, mUser, nullptr);
    ASSERT_TRUE(created.success()) << created.message();
    auto record = created.value();
    record->setQueueState(kz::TransferQueueRequested);
    std::string out;
    ASSERT_TRUE(mSender->doQueueTransfer(record, &out, false).success());

    // The direct handleReply path lets the test supply a peer key. A mismatched key leaves the
    // record queued even after the queue runs.
    deliver({commandResponse(kz::SimpleCommand_Suspend, {record->transferId()}, true)}, "someone-else");
    runRequests();
    EXPECT_EQ(record->queueState(), kz::TransferQueued);
    deliver({commandResponse(kz::SimpleCommand_Suspend, {record->transferId()}, true)}, "their-key");
    runRequests();
    EXPECT_EQ(record->queueState(), kz::TransferNotQueued);
}

// ---- Time-outs ----

TEST_F(SenderCommands, TransfersTimeOutOnlyOnceDisconnectedForTheirTimeOut) {
    const uint64_t tenSeconds = 10'000'000;
    // Two transfers with a 10 s time-out and one with time-out 0. timedTransfer advances the
    // clock, but queueing does not, so all three are queued at the same instant.
    auto early = timedTransfer(tenSeconds);
    auto twin = timedTransfer(tenSeconds);
    auto never = timedTransfer(0);
    // All three in the same microsecond.
    const uint64_t queuedAt = mClock.nowUs();
    queue(early);
    queue(twin);
    queue(never);
    auto sinceStart = [&] { return mClock.nowUs() - mSender->mStartTime; };

    // Queued for 4 s when the connection drops.
    mClock.setNowUs(queuedAt + 4'000'000);
    const uint64_t droppedAt = mClock.nowUs();
    auto disconnected = [&] { return mClock.nowUs() - droppedAt; };
    // Passes the time since the sender started and the time disconnected. The first pass, 4 s
    // after queueing, reports 0 disconnected.
    mSender->purgeTimedoutTransfers(sinceStart(), disconnected());
    mClock.setNowUs(droppedAt + 6'000'000);
    mSender->purgeTimedoutTransfers(sinceStart(), disconnected());
    EXPECT_EQ(early->queueState(), kz::TransferQueued) << "6 s after the drop";
    // One microsecond short of 10 s disconnected keeps the record. At exactly 10 s, both it and
    // its twin fail.
    mClock.setNowUs(droppedAt + tenSeconds - 1);
    mSender->purgeTimedoutTransfers(sinceStart(), disconnected());
    EXPECT_EQ(early->queueState(), kz::TransferQueued);
    mClock.setNowUs(droppedAt + tenSeconds);
    mSender->purgeTimedoutTransfers(sinceStart(), disconnected());
    for (const auto& record : {early, twin}) {
        EXPECT_EQ(record->progressState(), kz::TransferError);
        EXPECT_EQ(record->connectionErrorMessage(),
                  "Transfer failed: Transfer timed-out: destination was disconnected for too long.");
    }
    EXPECT_EQ(never->queueState(), kz::TransferQueued);
    mClock.advanceUs(1'000'000'000);
    mSender->purgeTimedoutTransfers(sinceStart(), disconnected());
    EXPECT_EQ(never->queueState(), kz::TransferQueued) << "time-out 0 never times out";
    // Both time-out indexes end empty even though the time-out 0 record is still queued, so such a
    // record is kept in neither.
    EXPECT_TRUE(mSender->QueuedTransfersByTimeout.empty());
    EXPECT_TRUE(mSender->QueuedTransfersByQueueTime.empty());

    // Queued for 20 s before the drop: still the full time-out after it.
    auto late = timedTransfer(tenSeconds);
    queue(late);
    mClock.advanceUs(20'000'000);
    const uint64_t secondDrop = mClock.nowUs();
    // Twenty seconds spent queued while connected count for nothing. Only the disconnected time,
    // measured from secondDrop, reaches the 10 s limit.
    mSender->purgeTimedoutTransfers(sinceStart(), 0);
    mClock.setNowUs(secondDrop + tenSeconds - 1);
    mSender->purgeTimedoutTransfers(sinceStart(), mClock.nowUs() - secondDrop);
    EXPECT_EQ(late->queueState(), kz::TransferQueued);
    mClock.setNowUs(secondDrop + tenSeconds);
    mSender->purgeTimedoutTransfers(sinceStart(), mClock.nowUs() - secondDrop);
    EXPECT_EQ(late->progressState(), kz::TransferError);
}

// ---- Requests a stopped sender never runs ----

TEST_F(SenderCommands, RequestsDroppedByStopFailAndReleaseTheirLatch) {
    auto record = makeTransfer(1);
    kz::CountdownLatch latch(1);
    q7::json::Writer writer;
    kz::TransferInfo info = makeInfo();
    info.transferId = record->transferId();
    // The serialize request holds the latch, and the ping request holds a request state. Neither
    // request is run before the drop.
    ASSERT_TRUE(mSender->requestSerializeTransfer(info, &writer, &latch).success());
    auto ping = mSender->requestSchedulePing(1);
    // Fails every request still queued, as a stopped sender would, without running any of them.
    mSender->failDroppedRequests();
    // The latch is released, so waiting with 0 returns 0 at once.
    EXPECT_EQ(latch.wait(0), 0u);
    // The dropped ping is marked failed with "Sender stopped." and the OperationFailed type.
    EXPECT_EQ(ping.requestData()->getState(), kz::RequestDataBase::State_Error);
    EXPECT_EQ(ping.requestData()->getError(), "Sender stopped.");
    EXPECT_EQ(ping.requestData()->getErrorType(), kz::OperationFailed);
}

} // namespace
