// Receiving transfers driven on a test clock: packets are made with the
// sending side's encoders (the manifest stream compressed as a sender
// compresses it), replies are read from a loopback socket, files land in
// temporary directories through the real write cache and file-creation
// task, and the manifest is parsed and authenticated on a real "recv proc"
// worker.
#include "server/receiver/receivertransfer.h"

#include "server/receiver/createfilestask.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/receiver/receiverlifetimemanager.h"
#include "server/receiver/receiverrpc.h"
#include "server/receiver/receiversource.h"
#include "server/receiver/receiverstaging.h"
#include "server/runtime/requestprocessor.h"
#include "server/runtime/triggermanager.h"
#include "server/s3/s3manager.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/sandboxmapping.h"
#include "server/users/user.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/ManifestText.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MotoServer.h"
#include "tests/support/TestSupport.h"

#include "arch/Base64.h"
#include "arch/Event.h"
#include "arch/CrashLog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kz {

// Each accessor reads one of the transfer's own members; state and mode come back by reference, so
// a test can force them directly instead of driving the transfer there with packets.
struct ReceiverTransferTestAccess {
    static ReceiverTransfer::State& state(ReceiverTransfer& t) { return t.mState; }
    static ReceiverTransfer::Mode& mode(ReceiverTransfer& t) { return t.mMode; }
    static bool manifestBusy(const ReceiverTransfer& t) {
        // Busy means a manifest request was queued and its state is not ready yet. With no request
        // at all it reads as not busy, so waiting on it returns at once before any queueing.
        return t.mManifestRequest && !RequestDataBase::isReady(t.mManifestRequest->getState());
    }
    static ReceiverTransfer::PacketResult handleWriteErrors(ReceiverTransfer& t, const DataStream::RetVal& r) {
        return t.handleWriteErrors(r);
    }
    // The acknowledged ranges kept in LRU order; the resume test reads the first entry to see
    // which range a restart restored.
    static const LRUBlockRangeList& acked(const ReceiverTransfer& t) { return t.mAckedRanges; }
    static uint32_t blocksReceived(const ReceiverTransfer& t) { return t.mBlocksReceived; }
    static uint64_t repeated(const ReceiverTransfer& t) { return t.mRepeatedBlocks; }
    static uint64_t ignored(const ReceiverTransfer& t) { return t.mIgnoredBlocks; }
    static uint64_t lastPacketTime(const ReceiverTransfer& t) { return t.mLastPacketTime; }
    static bool resumeNotSupported(const ReceiverTransfer& t) { return t.mResumeNotSupported; }
    static std::string errorMessage(const ReceiverTransfer& t) { return t.mErrorMessage; }
    static AckError errorCode(const ReceiverTransfer& t) { return t.mErrorCode; }
    // The checkpoint tests poll this after each write-cache cycle until the flushed checkpoint is
    // confirmed; the read holds the transfer's checkpoint mutex.
    static uint32_t confirmations(ReceiverTransfer& t) {
        std::lock_guard<Mutex> lock(t.mCheckpointMutex);
        return t.mCheckpointConfirmations;
    }
};

namespace {

namespace fs = boost::filesystem;
using Access = ReceiverTransferTestAccess;
using R = ReceiverTransfer;
using tw::test::DebugCapture;
using tw::test::EtcSandbox;
using tw::test::FakeClock;
using tw::test::TempDir;
using tw::test::waitFor;
using Bytes = std::vector<uint8_t>;

// Filled by the environment's set-up before any test runs; the bucket row and the real-account
// test log in as this account.
EtcSandbox::Account sReceiver;

// Everything runs in a private /etc: the users' set-up may write its PAM
// service file there, and one account receives as a real PAM user.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment(
    [] { q7::crashLog_initialize("receivingtransfer_test"); },
    [] {
        // Creates a real account with password Recv-Pw-1. Tests that turn local authentication off
        // put this password into the manifest text in place of "secret".
        sReceiver = EtcSandbox::addUser("twrecv", "Recv-Pw-1");
        initUser("", {}, {});
        ::umask(022);
        TriggerManager::init();
        // The receive thread takes the server's identity back after a
        // manifest was parsed under a user's: the test thread plays it.
        User::allowDowngrade();
        return std::string();
    }));

// Session id written into every header the tests build and into the transfer id the rig makes. The
// record of an accepted manifest is expected to report it back.
constexpr uint16_t kSession = 7;
// Receiver instance id given to every transfer. Acknowledgements are expected to carry it, and
// resume plans name it as the instance whose block ranges they hold.
constexpr uint64_t kInstance = 0x1122334455667788ull;
// Block size for cutting manifest and file streams. Block b starts at b * 256, so 1,000 bytes make
// blocks 0 to 3, and 2,560 bytes exactly ten blocks.
constexpr uint32_t kBlock = 256;

NetAddress loopback(uint16_t port = 0) {
    return NetAddress(0x7F000001u, port, NetAddress::kHostOrder);
}

// ---- Manifest texts and streams -------------------------------------------

using tw::test::blockList;
using tw::test::quoted;

// Everything manifestText writes for one transfer. files and sizes are parallel lists. The
// defaults give one sub-transfer (index 0 of a set of 1), authenticated by name and the password
// the rig accepts.
struct Plan {
    fs::path root;
    std::vector<std::string> files; // relative to root
    std::vector<uint64_t> sizes;
    std::vector<std::string> emptyFiles;
    std::vector<std::string> emptyDirs;
    uint32_t flags = 0;
    uint32_t overwrite = 3;
    bool partFiles = false;
    uint32_t setIndex = 0;
    uint32_t setSize = 1;
    std::string id = "xfer-1";
    std::string cancelToken = "CT-secret";
    std::string user = "someone";
    std::string token;              // "k": token authentication
    std::vector<uint32_t> resumed;  // initial ranges of kInstance, as first/last words
    // The resume keys are written only when this is set. resumed holds first/last pairs, so {0, 3}
    // names blocks 0 through 3 of kInstance.
    bool hasResume = false;
    std::string userData = "{\"a\":\"1\"}";
};

// Builds the manifest JSON by hand. "s" is the sum of the file sizes, so sizes {5, 5} give 10. "p"
// is always "secret"; tests that need another password replace the 8 characters "secret" with its
// quotes.
std::string manifestText(const Plan& plan) {
    auto list = [&](const std::vector<std::string>& names) {
        std::string out = "[";
        for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + quoted(names[i]);
        return out + "]";
    };
    std::string sizes = "[";
    uint64_t total = 0;
    for (size_t i = 0; i < plan.sizes.size(); ++i) {
        sizes += (i ? "," : "") + std::to_string(plan.sizes[i]);
        total += plan.sizes[i];
    }
    sizes += "]";
    std::string text = "{\"v\":3,\"g\":" + std::to_string(plan.flags) + ",\"id\":" + quoted(plan.id) +
                       ",\"u\":" + quoted(plan.user) + ",\"p\":\"secret\",\"i\":" + std::to_string(plan.setIndex) +
                       ",\"ss\":" + std::to_string(plan.setSize) + ",\"s\":" + std::to_string(total) +
                       ",\"o\":0,\"r\":" + quoted(plan.root.string()) + ",\"fp\":" + list(plan.files) +
                       ",\"fs\":" + sizes + ",\"ow\":" + std::to_string(plan.overwrite) +
                       ",\"pf\":" + (plan.partFiles ? "1" : "0") + ",\"su\":\"alice\",\"sk\":\"SK\",\"sm\":1234";
    // Optional keys are left out when empty, not written as empty strings or lists.
    if (!plan.token.empty()) text += ",\"k\":" + quoted(plan.token);
    if (!plan.emptyFiles.empty()) text += ",\"ef\":" + list(plan.emptyFiles);
    if (!plan.emptyDirs.empty()) text += ",\"ed\":" + list(plan.emptyDirs);
    text += ",\"ct\":" + quoted(plan.cancelToken) + ",\"ud\":" + plan.userData;
    // The resume keys: "bi" is kInstance, "by" the ranges this receiver holds, and "bn" is always
    // an empty block list.
    if (plan.hasResume)
        text += ",\"bi\":" + std::to_string(kInstance) + ",\"by\":" + blockList(plan.resumed) +
                ",\"bn\":" + blockList({});
    return text + "}";
}

// The stream a sender makes of a manifest text: u32 length, zlib output.
Bytes compressedStream(const std::string& text, uint32_t claimedLength) {
    // compressBound is zlib's worst-case output size, so compress never runs out of room; it
    // reports the real length, and the blob is trimmed to that.
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    Bytes blob(length + 4);
    // Writes claimedLength little-endian into the first four bytes, so 0x01020304 is stored as 04
    // 03 02 01. The claim may differ from the text's size, which lets the refusal tests announce
    // lengths the stream does not hold.
    for (size_t i = 0; i < 4; ++i) blob[i] = uint8_t(claimedLength >> (8 * i));
    EXPECT_EQ(Z_OK, compress(blob.data() + 4, &length, reinterpret_cast<const Bytef*>(text.data()),
                             static_cast<uLong>(text.size())));
    blob.resize(length + 4);
    return blob;
}

// The ordinary stream: the prefix claims exactly the text's length.
Bytes compressedStream(const std::string& text) {
    return compressedStream(text, static_cast<uint32_t>(text.size()));
}

// ---- Packets ------------------------------------------------------------

SendHeader header(SendPacketType type, uint32_t timestamp = 1, uint8_t extraFlags = 0) {
    // Every packet the tests build starts here. It uses the current protocol version unless a test
    // sets another, session kSession, and timestamp 1 by default. extraFlags carries bits such as
    // SendFlag_CheckpointRequest.
    SendHeader h;
    h.setVersion(ProtocolVersion_Current);
    h.setFlags(extraFlags);
    h.setPacketType(type);
    h.setSessionId(kSession);
    h.setTimestamp(timestamp);
    return h;
}

// A header-only packet fits in 8 bytes, the same length feed strips off as the header before
// passing the payload to processPacket.
Bytes headerOnly(SendPacketType type, uint32_t timestamp = 1) {
    Bytes packet(8);
    packet.resize(encodeHeaderOnlyPacket(packet.data(), packet.size(), header(type, timestamp)));
    return packet;
}

// Length cap passed to every appendBlockEntry call. It sits below the 1500-byte buffers, so no
// built packet grows past the buffer.
constexpr size_t kLimit = 1200;

// Cuts a compressed manifest stream into packets the way a sender does. Each packet opens with a
// manifest start that announces the whole stream size. Blocks are appended in order until one
// would pass kLimit.
std::vector<Bytes> manifestPackets(const Bytes& stream) {
    std::vector<Bytes> packets;
    // Block count rounded up. A 600-byte stream makes 3 blocks, the last holding 88 bytes.
    const uint32_t blocks = uint32_t((stream.size() + kBlock - 1) / kBlock);
    Bytes packet(1500);
    size_t length = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        // length 0 means no packet is open, so one is started before the first block.
        if (length == 0)
            length = encodeManifestPacketStart(packet.data(), packet.size(), header(SendPacket_Manifest),
                                               uint32_t(stream.size()));
        const uint32_t dataLength = blockEntryDataLength(b, stream.size(), kBlock);
        size_t next = appendBlockEntry(packet.data(), packet.size(), kLimit, length, b, stream.data() + b * kBlock,
                                       dataLength);
        // appendBlockEntry answers 0 when the entry would pass kLimit. The filled packet is kept,
        // and the same block goes first into a fresh one, so no block is skipped.
        if (next == 0) {
            packets.emplace_back(packet.begin(), packet.begin() + length);
            length = encodeManifestPacketStart(packet.data(), packet.size(), header(SendPacket_Manifest),
                                               uint32_t(stream.size()));
            next = appendBlockEntry(packet.data(), packet.size(), kLimit, length, b, stream.data() + b * kBlock,
                                    dataLength);
        }
        length = next;
    }
    // Emits the last, partly filled packet. A stream of zero blocks yields no packets.
    if (length) packets.emplace_back(packet.begin(), packet.begin() + length);
    return packets;
}

// A file packet carrying the given blocks of the file stream `data`.
Bytes filePacket(const std::string& data, const std::vector<uint32_t>& blocks, uint8_t extraFlags = 0,
                 uint32_t timestamp = 1) {
    // Starts from a header-only Files packet and adds one entry per listed block, in the order
    // given. Tests use this to send halves, repeats and resumed tails.
    Bytes packet(1500);
    size_t length = encodeHeaderOnlyPacket(packet.data(), packet.size(), header(SendPacket_Files, timestamp, extraFlags));
    for (uint32_t b : blocks) {
        length = appendBlockEntry(packet.data(), packet.size(), kLimit, length, b,
                                  reinterpret_cast<const uint8_t*>(data.data()) + uint64_t(b) * kBlock,
                                  blockEntryDataLength(b, data.size(), kBlock));
        // A zero length means the entries passed kLimit. The tests send at most four 256-byte
        // blocks per packet.
        EXPECT_NE(0u, length);
    }
    packet.resize(length);
    return packet;
}

// A read-error report for file index `index`, with the 4-byte text "gone".
Bytes readErrorPacket(uint32_t code, uint64_t index) {
    Bytes packet(1500);
    const char* text = "gone";
    packet.resize(encodeReadErrorPacket(packet.data(), packet.size(), kLimit, header(SendPacket_ReadError), code, index,
                                        text, 4));
    return packet;
}

// Acknowledges write errors for the given file indexes. taken receives how many indexes were
// encoded, and it is not checked.
Bytes writeErrorAckPacket(const std::vector<uint64_t>& indexes) {
    Bytes packet(1500);
    size_t taken = 0;
    packet.resize(encodeWriteErrorAckPacket(packet.data(), packet.size(), kLimit, header(SendPacket_WriteErrorAck),
                                            indexes.data(), indexes.size(), &taken));
    return packet;
}

// Deterministic bytes from a linear congruential sequence seeded by `seed`; each char keeps bits
// 16 to 23 of the state. Tests pass their own seeds, so contents differ between tests but can be
// rebuilt for comparison.
std::string pattern(size_t size, unsigned seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return out;
}

// ---- The receive side ---------------------------------------------------

class DummyDestinations {};

struct Reply {
    Bytes bytes;
    // The reply type sits in the second byte under AckFlag_TypeMask. A reply shorter than two
    // bytes reads as 0xFF, which matches no type.
    uint8_t type() const { return bytes.size() > 1 ? bytes[1] & AckFlag_TypeMask : 0xFF; }
};

// One receive side per test. mRx answers as the receiver, and mPeer plays the sender and collects
// replies. It holds the write cache with its writer threads, one "recv proc" worker, and a fake
// clock that moves only when the test moves it.
class Rig {
public:
    Rig() {
        // A non-empty skip reason from the /etc sandbox shows up as a failure in every rig built.
        const std::string& reason = tw::test::EtcSandboxEnvironment::skipReason();
        EXPECT_TRUE(reason.empty()) << reason;
        EXPECT_TRUE(mRx.bind(loopback()));
        EXPECT_TRUE(mPeer.bind(loopback()));
        // The source is keyed on the peer's bound address, so it can only be made after the bind.
        mSource = std::make_unique<ReceiverSource>(mPeer.boundAddress(), clock);
        // The write cache gets its settings (16ul << 20 is 16 MiB) and is started before any
        // transfer is made.
        writer.init(4, 16ul << 20);
        EXPECT_EQ(DataStream::Success, writer.start().code);
        EXPECT_TRUE(processor.start(1, "recv proc"));
    }
    // Stops the worker first. The members are then destroyed in reverse order of declaration:
    // source and sockets before the cache and the clock.
    ~Rig() { processor.stop(); }

    // Local authentication accepts every name with the password "secret".
    std::unique_ptr<R> make(uint32_t manifestSize, R::AuthToken authToken = {}) {
        // The id pairs the peer's address with the receive socket's port and kSession, the session
        // every header from header() carries.
        ReceiverTransferId id(mPeer.boundAddress(), mRx.boundAddress().port(), kSession);
        // The authentication callback reads localAuth each time it is called, so a test can turn
        // local authentication off after building the rig and before accepting.
        auto t = std::make_unique<R>(
            id, &writer, &sync, &processor, &lifetime, s3, mSource.get(), &staging, &rpc, kInstance, true,
            [this](const std::string&, const std::string& password) { return localAuth && password == "secret"; },
            std::move(authToken), clock);
        // init takes the announced manifest size. A packet announcing another size meets the size
        // check in validateTransfer.
        EXPECT_TRUE(t->init(manifestSize));
        return t;
    }

    // Decodes the 8-byte header as the receive loop would, then passes the rest as payload,
    // stamped with the fake clock's current time and empty cipher data.
    R::PacketResult feed(R& t, const Bytes& packet) {
        SendHeader h;
        EXPECT_TRUE(SendHeader::decode(packet.data(), packet.size(), &h));
        return t.processPacket(clock.nowUs(), h, packet.data() + 8, packet.size() - 8, mRx,
                               SecureSocket::CipherData());
    }

    // A transfer whose manifest stream is complete and whose processing is
    // queued and finished; the next packet of another kind accepts it.
    std::unique_ptr<R> queued(const std::string& text, R::AuthToken authToken = {}) {
        return queuedStream(compressedStream(text), std::move(authToken));
    }
    std::unique_ptr<R> queuedStream(const Bytes& stream, R::AuthToken authToken = {}) {
        auto t = make(uint32_t(stream.size()), std::move(authToken));
        for (const Bytes& p : manifestPackets(stream)) EXPECT_EQ(R::Packet_Done, feed(*t, p));
        const R::PacketResult queuedResult = feed(*t, headerOnly(SendPacket_CheckProgress));
        if (queuedResult == R::Packet_Ignore) {
            EXPECT_TRUE(waitFor([&] { return !Access::manifestBusy(*t); }));
        }
        return t;
    }

    // Every reply that arrives.
    std::vector<Reply> replies() {
        // Drains mPeer while its poll reports data. Each call clears earlier replies, so tests
        // call it before the step they check and count only that step's replies.
        std::vector<Reply> out;
        while (mPeer.pollRecv(30) & 1) {
            Bytes buffer(1500);
            NetAddress from;
            uint32_t length = 0;
            const int64_t n = mPeer.recv(buffer.data(), &from, &length);
            // A failed or empty receive ends the drain instead of looping.
            if (n <= 0) break;
            buffer.resize(size_t(n));
            out.push_back({buffer});
        }
        return out;
    }

    // Waits until the file-creation task made every data file.
    void waitForFiles(R& t) {
        // A negative completed count also ends the wait. Otherwise every data file of the creation
        // task must be counted done.
        EXPECT_TRUE(waitFor([&] {
            const auto* task = t.fileManager().createFilesTask();
            return task->completedCount() < 0 || uint64_t(task->completedCount()) >= task->dataFileCount();
        }));
    }

    // Feeds the packet until the cache takes it (creation pending answers 2).
    R::PacketResult feedUntilTaken(R& t, const Bytes& packet) {
        // Retries the same packet until the answer is not Packet_Ignore or waitFor gives up. The
        // last answer is returned either way, Ignore included.
        R::PacketResult result = R::Packet_Ignore;
        waitFor([&] {
            result = feed(t, packet);
            return result != R::Packet_Ignore;
        });
        return result;
    }

    // The receive loop's part of the write cache: hands the touched lines
    // to the writers and takes back finished writes and checkpoints.
    void cycle() {
        // The two receive-loop steps of the cache, in order: hand queued lines to the writers,
        // then collect finished writes and checkpoints.
        writer.processQueuedWrites();
        writer.finalizeWrites();
    }

    // The receive loop: the write cache, then the transfer's timed
    // replies, until the mode is reached.
    bool runUntilMode(R& t, R::Mode mode) {
        // Each pass moves the fake clock 600 ms, so a reply due once a second comes due at least
        // every other pass.
        return waitFor([&] {
            cycle();
            clock.advanceMs(600);
            t.sendReplies(mRx);
            return t.mode() == mode;
        });
    }

    ReceiverSource& source() { return *mSource; }
    SecureSocket& socket() { return mRx; }

    // Off: names are authenticated as the system's accounts.
    bool localAuth = true;
    // The object store of transfers into a bucket; none by default.
    S3Manager* s3 = nullptr;
    // Declared before writer and lifetime, which take it in their initialisers. So it is built
    // before them and destroyed after them.
    FakeClock clock;
    ReceiverFileWriter writer{clock};
    CreateFilesSyncManager sync;
    ReceiverLifetimeManager lifetime{clock};
    RequestProcessor processor{RequestProcessor::kDowngrade};
    ReceiverStaging staging;
    DummyDestinations destinations;
    ReceiverRPC rpc{&staging, reinterpret_cast<DestinationManager*>(&destinations)};

private:
    // Replies go out on mRx and arrive at mPeer, whose bound address is the sender's address in
    // every transfer id.
    SecureSocket mRx;
    QivSocket mPeer;
    std::unique_ptr<ReceiverSource> mSource;
};

// A plan with the single file a.bin of `size` bytes under the directory. flags go unchanged into
// the manifest's "g".
Plan oneFile(const TempDir& dir, uint64_t size, uint32_t flags = 0) {
    Plan plan;
    plan.root = dir.path();
    plan.files = {"a.bin"};
    plan.sizes = {size};
    plan.flags = flags;
    return plan;
}

// Every block index of a `size`-byte stream. 1,000 and 1,024 both give 0 to 3, 700 gives 0 to 2,
// and 0 gives none.
std::vector<uint32_t> allBlocks(uint64_t size) {
    std::vector<uint32_t> out;
    for (uint32_t b = 0; uint64_t(b) * kBlock < size; ++b) out.push_back(b);
    return out;
}

// Substring search over every captured debug line, so a test can give just part of a line.
bool logged(const DebugCapture& capture, const std::string& text) {
    for (const std::string& line : capture.texts())
        if (line.find(text) != std::string::npos) return true;
    return false;
}


// ---- Acceptance and the whole road of one sub-transfer ------------------

struct Accepted {
    std::unique_ptr<R> transfer;
    R::PacketResult result = R::Packet_Bad;
};

// Feeds the manifest, then check-progress packets until the manifest
// processing has answered; the last answer is the acceptance's result.
Accepted accept(Rig& rig, const Bytes& stream, R::AuthToken authToken = {}) {
    // Acceptance may take two check-progress packets. The first queues the manifest work and
    // answers Ignore while the worker runs. Once the worker is done, the second gets the real
    // answer, Done or SendError.
    Accepted out;
    out.transfer = rig.make(uint32_t(stream.size()), std::move(authToken));
    for (const Bytes& p : manifestPackets(stream)) EXPECT_EQ(R::Packet_Done, rig.feed(*out.transfer, p));
    out.result = rig.feed(*out.transfer, headerOnly(SendPacket_CheckProgress));
    // Only when the worker had not finished during the first packet does the helper wait and ask
    // again.
    if (out.result == R::Packet_Ignore) {
        EXPECT_TRUE(waitFor([&] { return !Access::manifestBusy(*out.transfer); }));
        out.result = rig.feed(*out.transfer, headerOnly(SendPacket_CheckProgress));
    }
    return out;
}

// A 1,000-byte file whose completion waits for its file operations
// (manifest flag 8) instead of finishing them at once: accepted, its file
// made and every block fed.
void acceptAndFeedAll(Rig& rig, const TempDir& dir, const std::string& data, Accepted& out) {
    // Uses manifest flag 8. Once the file exists, all four blocks of the 1,000-byte data go in one
    // packet, and WaitsForWrites expects the transfer to be waiting for its file operations right
    // after.
    out = accept(rig, compressedStream(manifestText(oneFile(dir, 1000, 0x8))));
    ASSERT_EQ(R::Packet_Done, out.result);
    rig.waitForFiles(*out.transfer);
    EXPECT_EQ(R::Packet_Done, rig.feedUntilTaken(*out.transfer, filePacket(data, allBlocks(1000))));
}

// Holds every line the rig's writer is about to write until it opens. The
// writer threads wait on it, so it must outlive them and be open before
// they are joined: declare it before the rig, and keep the opener that
// hold() gives after the rig.
class WriteGate {
public:
    // When a failed ASSERT returns from a test, this destructor still opens the gate, so the
    // writer threads are released before the rig joins them.
    struct Opener {
        WriteGate& gate;
        ~Opener() { gate.open(); }
    };

    // The gate starts closed: the thread that builds it holds the mutex until open().
    WriteGate() { mGate.lock(); }
    ~WriteGate() { open(); }
    WriteGate(const WriteGate&) = delete;
    WriteGate& operator=(const WriteGate&) = delete;

    [[nodiscard]] Opener hold(Rig& rig) {
        // Each line first counts itself, then blocks on the mutex. Once it is unlocked, each held
        // writer takes and drops the lock in turn, so every line goes on.
        rig.writer.setLineWriteHook([this](uint64_t, uint64_t, uint64_t) {
            ++mHeld;
            std::lock_guard<std::mutex> wait(mGate);
        });
        return Opener{*this};
    }
    // Lines that have reached the gate.
    int held() const { return mHeld.load(); }
    void open() {
        // open runs from the Opener, from tests and from the destructor. The flag makes every call
        // after the first do nothing, because unlocking the std::mutex twice is undefined. The
        // unlock must happen on the thread that built the gate, which owns the lock.
        if (!mClosed) return;
        mClosed = false;
        mGate.unlock();
    }

private:
    std::mutex mGate;
    bool mClosed = true;
    // Atomic because writer threads increment it while the test thread polls held().
    std::atomic<int> mHeld{0};
};

// Follows one sub-transfer from its first manifest packet to the sender's final confirmation. It
// checks the state after each step, the acknowledgement contents, the completion checksums and the
// bytes on disk.
TEST(ReceivingTransfer, ReceivesAFileAcknowledgesAndCompletesWithChecksums) {
    TempDir dir;
    Rig rig;
    // 1,000 bytes: blocks of 256, 256, 256 and 232 bytes.
    const std::string data = pattern(1000, 1);
    const Bytes stream = compressedStream(manifestText(oneFile(dir, 1000, 0x4)));
    auto t = rig.make(uint32_t(stream.size()));
    EXPECT_EQ(R::State_Inactive, t->state());

    // The packet that completes the manifest stream is acknowledged at once,
    // with the receiver's instance id.
    for (const Bytes& p : manifestPackets(stream)) EXPECT_EQ(R::Packet_Done, rig.feed(*t, p));
    // Fed manifest data, the transfer moves from Inactive to Active.
    EXPECT_EQ(R::State_Active, t->state());
    auto replies = rig.replies();
    ASSERT_EQ(1u, replies.size());
    BlockAck ack;
    ASSERT_EQ(Decode_Ok, decodeBlockAck(replies[0].bytes.data(), replies[0].bytes.size(), &ack));
    EXPECT_EQ(AckPacket_ManifestBlocks, ack.header.ackType());
    EXPECT_EQ(kInstance, ack.instanceId);
    ASSERT_EQ(1u, ack.rangeCount);
    // The single range ends at the stream's last block index: the block count rounded up, minus
    // one.
    EXPECT_EQ(uint32_t((stream.size() + 255) / 256 - 1), ack.range(0).last);

    // The first file packet has the manifest accepted and answers "merge";
    // handed over again it is written.
    const Bytes blocks = filePacket(data, allBlocks(1000));
    // The first file packet only queues the manifest work, so it answers Ignore. The same packet
    // after the worker answers Merge while accepting the manifest. A third hand-over, once the
    // file exists, writes the blocks.
    EXPECT_EQ(R::Packet_Ignore, rig.feed(*t, blocks));
    ASSERT_TRUE(waitFor([&] { return !Access::manifestBusy(*t); }));
    EXPECT_EQ(R::Packet_Merge, rig.feed(*t, blocks));
    EXPECT_EQ(R::FileMode, t->mode());
    EXPECT_EQ("xfer-1", t->transferId());
    EXPECT_NE(std::string::npos, t->idString().find("[xfer: xfer-1]"));
    rig.waitForFiles(*t);
    EXPECT_EQ(R::Packet_Done, rig.feedUntilTaken(*t, blocks));
    ASSERT_TRUE(rig.runUntilMode(*t, R::CompleteMode));

    // The transfer-complete acknowledgement carries one checksum per block.
    rig.replies();
    rig.clock.advanceMs(1000);
    ASSERT_TRUE(t->sendReplies(rig.socket()));
    replies = rig.replies();
    ASSERT_EQ(1u, replies.size());
    TransferCompleteAck complete;
    ASSERT_EQ(Decode_Ok, decodeTransferCompleteAck(replies[0].bytes.data(), replies[0].bytes.size(), &complete));
    EXPECT_EQ(0x83, complete.header.flags() & 0xCF);
    ASSERT_TRUE(complete.hasChecksums);
    ASSERT_EQ(4u, complete.digests.size());
    // Each digest is recomputed from its block's own bytes and length; the fourth block is only
    // 232 bytes long.
    for (uint32_t b = 0; b < 4; ++b) {
        BlockStreamHash hash;
        hash.update(b, reinterpret_cast<const uint8_t*>(data.data()) + b * kBlock, blockEntryDataLength(b, 1000, kBlock));
        EXPECT_EQ(hash.digest(), complete.digests[b]) << b;
    }

    // The sender's final confirmation completes the whole transfer.
    EXPECT_EQ(R::Packet_TransferComplete, rig.feed(*t, headerOnly(SendPacket_TransferComplete)));
    EXPECT_EQ(R::State_Complete, t->state());
    // The end time is the fake clock's wall time at completion, so it can be compared exactly.
    EXPECT_EQ(rig.clock.wallUs(), t->getTransferInfo().endTime);
    EXPECT_EQ(data, tw::test::readFile(dir / "a.bin"));
}

// A sender sends slowly until it first hears from the receiver: the first
// manifest packet of a session is acknowledged at once, the packets after it
// only once the stream is complete (and otherwise about once a second).
TEST(ReceivingTransfer, TheFirstManifestPacketIsAcknowledgedAtOnce) {
    TempDir dir;
    Rig rig;
    Plan plan = oneFile(dir, 1000);
    // Names that do not compress, so that the stream takes several packets.
    std::mt19937_64 random(7);
    for (int i = 0; i < 300; ++i) plan.emptyFiles.push_back("e" + std::to_string(random()));
    const Bytes stream = compressedStream(manifestText(plan));
    const std::vector<Bytes> packets = manifestPackets(stream);
    ASSERT_GE(packets.size(), 3u);
    auto t = rig.make(uint32_t(stream.size()));
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(R::Packet_Done, rig.feed(*t, packets[i]));
        const auto replies = rig.replies();
        // Replies are expected after the first packet and after the packet that completes the
        // stream. None come in between, because the fake clock never moves here.
        const bool answered = i == 0 || i + 1 == packets.size();
        ASSERT_EQ(answered ? 1u : 0u, replies.size());
        if (!answered) continue;
        BlockAck ack;
        ASSERT_EQ(Decode_Ok, decodeBlockAck(replies[0].bytes.data(), replies[0].bytes.size(), &ack));
        EXPECT_EQ(AckPacket_ManifestBlocks, ack.header.ackType());
        ASSERT_EQ(1u, ack.rangeCount);
        EXPECT_EQ(0u, ack.range(0).first);
    }
}

// Checks the record of an accepted manifest field by field. Local authentication makes the
// receiving user the process's own account, and the sender's "su", "sk" and "sm" come through. The
// empty file and directory follow the data file in the path list, each with size 0.
TEST(ReceivingTransfer, AcceptedManifestFillsTheRecordAndTheLiveState) {
    TempDir dir;
    Rig rig;
    Plan plan = oneFile(dir, 300);
    plan.emptyFiles = {"e.txt"};
    plan.emptyDirs = {"sub"};
    auto accepted = accept(rig, compressedStream(manifestText(plan)));
    ASSERT_EQ(R::Packet_Done, accepted.result);
    R& t = *accepted.transfer;
    const R::TransferInfo& info = t.getTransferInfo();
    EXPECT_EQ("xfer-1", info.transferId);
    EXPECT_EQ("127.0.0.1", info.sourceAddr);
    EXPECT_EQ(t.id().senderAddress.port(), info.sourcePort);
    EXPECT_EQ(kSession, info.sessionId);
    EXPECT_FALSE(info.tokenUser);
    EXPECT_EQ(processUserName(), info.user);
    EXPECT_EQ(std::to_string(processUserId()), info.userId);
    EXPECT_EQ(info.userId, info.receivingUser);
    EXPECT_EQ("", info.token);
    EXPECT_EQ("alice", info.senderUser);
    EXPECT_EQ("SK", info.senderToken);
    EXPECT_EQ(1234u, info.startTime);
    // A transfer that has not completed keeps the unset end time.
    EXPECT_EQ(R::kTimeUnset, info.endTime);
    EXPECT_EQ(1u, info.subtransferCount);
    EXPECT_EQ(300u, info.size);
    ASSERT_EQ(3u, info.filePaths.size());
    EXPECT_NE(std::string::npos, info.filePaths[0].find("a.bin"));
    EXPECT_NE(std::string::npos, info.filePaths[1].find("e.txt"));
    EXPECT_NE(std::string::npos, info.filePaths[2].find("sub"));
    EXPECT_EQ((std::vector<uint64_t>{300, 0, 0}), info.fileSizes);
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}}), info.userData);

    R::TransferState state;
    t.getTransferState(&state, true);
    EXPECT_EQ(1u, state.status);
    ASSERT_TRUE(state.info);
    EXPECT_EQ(300u, state.totalSize);
    EXPECT_TRUE(state.includeInfo);

    // Still collecting its manifest, a transfer shows no record.
    auto fresh = rig.make(1000);
    fresh->getTransferState(&state, true);
    EXPECT_EQ(0u, state.status);
    EXPECT_FALSE(state.info);
    EXPECT_EQ(0u, state.totalSize);
}

// Progress is the share of the file data that has arrived. Blocks are
// counted whole, so the short last block must not carry it past 1. A
// session with nothing to receive has it all once it has completed, and
// nothing before that or when it fails. Into a bucket, data has arrived
// once the bucket took it: blocks held for the upload are still on their
// way, and an upload the bucket refuses brings nothing.
TEST(ReceivingTransfer, ProgressIsTheShareOfTheDataAndNeverPassesTheWhole) {
    TW_REQUIRE_ETC_SANDBOX();
    enum class Into { Directory, DirectoryOverAFile, MissingBucket };
    enum class End { NotYet, Completes, Fails };
    struct Row {
        const char* name;
        Into into;
        uint64_t size;
        std::vector<uint32_t> blocks;
        End end;
        double progress;
    };
    // Expected shares count whole blocks over the file size. Blocks 0 and 1 of 1,000 bytes give
    // 512 / 1000 = 0.512. One block of 1,024 gives 0.25. All four of 1,000 bytes would give 1024 /
    // 1000 but are held at 1.
    const Row rows[] = {
        {"half, short last block", Into::Directory, 1000, {0, 1}, End::NotYet, 0.512},
        {"all, short last block", Into::Directory, 1000, {0, 1, 2, 3}, End::NotYet, 1.0},
        {"one of four whole blocks", Into::Directory, 1024, {0}, End::NotYet, 0.25},
        {"all whole blocks", Into::Directory, 1024, {0, 1, 2, 3}, End::NotYet, 1.0},
        {"no file data", Into::Directory, 0, {}, End::Completes, 1.0},
        {"no file data, its directory cannot be made", Into::DirectoryOverAFile, 0, {}, End::Fails, 0.0},
        {"every block in, the bucket does not exist", Into::MissingBucket, 1000, {0, 1, 2, 3}, End::Fails, 0.0},
    };
    // An S3 server on loopback without the bucket the account maps. No
    // alarm thread runs here: the object store's client-cache cleaning is
    // not armed.
    std::optional<tw::test::MotoServer> moto;
    S3Manager::AlarmHooks hooks;
    // The hooks schedule nothing: set returns id 1 and cancel reports success.
    hooks.set = [](unsigned, const std::function<void()>&) { return uint32_t{1}; };
    hooks.cancel = [](uint32_t) { return true; };
    S3Manager::setAlarmHooksForTest(hooks);
    // Runs however the test leaves: it removes the mapping the bucket row added and resets the
    // hooks.
    struct Restore {
        ~Restore() {
            deleteSandboxMapping(sReceiver.name);
            S3Manager::setAlarmHooksForTest({});
        }
    } restore;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // Outlives the rig and the transfer, whose stream uploads through it.
        std::optional<S3Manager> store;
        Rig rig;
        Plan plan = oneFile(dir, row.size);
        // A zero-size row carries no data file at all.
        if (row.size == 0) {
            plan.files.clear();
            plan.sizes.clear();
        }
        // The row expected to complete gets an empty file, so its manifest still has something to
        // make.
        if (row.into == Into::Directory && row.size == 0) plan.emptyFiles = {"e.txt"};
        if (row.into == Into::DirectoryOverAFile) {
            // A plain file named d where the manifest wants directory d, so making that directory
            // fails.
            std::ofstream((dir / "d").string()) << "x";
            plan.emptyDirs = {"d"};
        }
        std::string text = manifestText(plan);
        if (row.into == Into::MissingBucket) {
            if (!moto) moto.emplace();
            ASSERT_TRUE(moto->ok()) << "moto server did not start";
            // One attempt: the bucket's answer is final.
            store.emplace();
            ASSERT_TRUE(store->init("", 12 * 5242880ull, 2 * 5242880ull, 8 * 5242880ull, 2, 1).success());
            rig.s3 = &*store;
            SandboxMapping mapping;
            mapping.userName = sReceiver.name;
            SandboxMapping::Path bucket;
            bucket.type = SandboxMapping::Path::S3;
            bucket.path = "/";
            bucket.s3Bucket.bucketName = "tw-absent";
            bucket.s3Bucket.scheme = "http";
            bucket.s3Bucket.region = tw::test::MotoServer::kRegion;
            bucket.s3Bucket.endpointOverride = moto->hostPort();
            bucket.s3Bucket.useVirtualAdressing = false;
            bucket.s3Bucket.accessKeyId = tw::test::MotoServer::kAccessKey;
            bucket.s3Bucket.secretKey = tw::test::MotoServer::kSecretKey;
            mapping.sandboxRoots["s3"] = bucket;
            std::string error;
            ASSERT_TRUE(setSandboxMapping(mapping, &error)) << error;
            rig.localAuth = false;
            // Root, user and password are changed after the mapping exists, so the manifest names
            // the bucket mapped for this account and logs in as it for real.
            plan.root = "s3:/landing";
            plan.user = sReceiver.name;
            text = manifestText(plan);
            text.replace(text.find("\"secret\""), 8, "\"Recv-Pw-1\"");
        }
        auto accepted = accept(rig, compressedStream(text));
        ASSERT_EQ(R::Packet_Done, accepted.result) << Access::errorMessage(*accepted.transfer);
        R& t = *accepted.transfer;
        R::TransferState state;
        if (!row.blocks.empty()) {
            t.getTransferState(&state, false);
            // Checked before any block arrives, so a non-zero starting share would show.
            EXPECT_EQ(0.0, state.progress) << "nothing received yet";
            rig.waitForFiles(t);
            const std::string data = pattern(row.size, 3);
            const R::PacketResult fed = rig.feedUntilTaken(t, filePacket(data, row.blocks));
            // A failing bucket row may refuse the blocks at once with SendError instead of Done.
            EXPECT_TRUE(fed == R::Packet_Done || (row.end == End::Fails && fed == R::Packet_SendError)) << fed;
        }
        rig.clock.advanceMs(100);
        t.update(rig.clock.nowUs());
        if (row.end != End::NotYet) {
            t.getTransferState(&state, false);
            EXPECT_EQ(0.0, state.progress) << "nothing has arrived before the end";
            ASSERT_TRUE(waitFor([&] {
                rig.cycle();
                rig.clock.advanceMs(600);
                t.sendReplies(rig.socket());
                // The receive loop on the fake clock until the session completes or fails.
                return t.mode() == R::CompleteMode || t.state() == R::State_Error;
            }));
            EXPECT_EQ(row.end == End::Fails, t.state() == R::State_Error) << Access::errorMessage(t);
            if (row.into == Into::MissingBucket) {
                EXPECT_NE(std::string::npos, Access::errorMessage(t).find("NoSuchBucket")) << Access::errorMessage(t);
            }
        }
        t.getTransferState(&state, false);
        // EXPECT_DOUBLE_EQ allows rounding in shares such as 512 / 1000.
        EXPECT_DOUBLE_EQ(row.progress, state.progress);
    }
}

// While its manifest is received and processed, a transfer is active but
// reports no progress, rate or record: the manifest blocks it counts are
// not file data, and its size is not known yet.
TEST(ReceivingTransfer, WhileItsManifestIsProcessedATransferReportsNoProgress) {
    TempDir dir;
    Rig rig;
    Plan plan = oneFile(dir, 300);
    plan.files.clear();
    plan.sizes.clear();
    // Names that do not compress, so that the manifest takes several packets.
    for (int i = 0; i < 80; ++i) {
        std::string name;
        // Each name is 48 hex digits from 24 pattern bytes. 80 files of 1,000 bytes give the
        // 80,000 total expected at the end.
        for (char c : pattern(24, unsigned(i))) {
            static const char kHex[] = "0123456789abcdef";
            name += kHex[uint8_t(c) >> 4];
            name += kHex[uint8_t(c) & 15];
        }
        plan.files.push_back(name);
        plan.sizes.push_back(1000);
    }
    const Bytes stream = compressedStream(manifestText(plan));
    const std::vector<Bytes> packets = manifestPackets(stream);
    ASSERT_GT(packets.size(), 2u);
    auto t = rig.make(uint32_t(stream.size()));
    R::TransferState state;
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        rig.clock.advanceMs(100);
        ASSERT_EQ(R::Packet_Done, rig.feed(*t, packets[i]));
        EXPECT_GE(t->update(rig.clock.nowUs()), 0);
        t->getTransferState(&state, true);
        EXPECT_EQ(1u, state.status);
        EXPECT_EQ(0.0, state.progress);
        EXPECT_EQ(0.0, state.rate);
        EXPECT_EQ(0u, state.totalSize);
        EXPECT_FALSE(state.info);
        // The last receive time follows each packet exactly, because the fake clock moved 100 ms
        // just before it.
        EXPECT_EQ(rig.clock.nowUs(), state.lastRecvTime);
    }
    // Ignore while the worker runs. The size and the record appear only after the next
    // check-progress accepts the manifest.
    ASSERT_EQ(R::Packet_Ignore, rig.feed(*t, headerOnly(SendPacket_CheckProgress)));
    ASSERT_TRUE(waitFor([&] { return !Access::manifestBusy(*t); }));
    t->getTransferState(&state, true);
    EXPECT_EQ(0.0, state.progress);
    EXPECT_FALSE(state.info);

    // This second check-progress accepts the manifest and answers Done, moving the transfer into
    // its file phase.
    ASSERT_EQ(R::Packet_Done, rig.feed(*t, headerOnly(SendPacket_CheckProgress)));
    t->update(rig.clock.nowUs());
    t->getTransferState(&state, true);
    EXPECT_EQ(80'000u, state.totalSize);
    ASSERT_TRUE(state.info);
    EXPECT_EQ(0.0, state.progress) << "no file block has arrived";
}

TEST(ReceivingTransfer, ManifestWorkingReplyWhileTheWorkerIsBusy) {
    TempDir dir;
    Rig rig;
    // Hold the one "recv proc" thread so that the manifest work waits.
    std::mutex gate;
    // The blocker holds the single "recv proc" thread on this locked mutex, so the queued manifest
    // work cannot start until unlock.
    gate.lock();
    auto blocker = RequestData<void>::create();
    ASSERT_TRUE(rig.processor.pushRequest(Request(
        [&] {
            std::lock_guard<std::mutex> wait(gate);
            return RequestHandlerResult::succeed();
        },
        blocker)));
    const Bytes stream = compressedStream(manifestText(oneFile(dir, 10)));
    auto t = rig.make(uint32_t(stream.size()));
    for (const Bytes& p : manifestPackets(stream)) rig.feed(*t, p);
    rig.replies();
    // Each second of fake time brings exactly one working reply, with reason 0 and denominator 0,
    // while the work waits. The transfer stays active throughout.
    for (int i = 0; i < 3; ++i) {
        rig.clock.advanceMs(1000);
        EXPECT_EQ(R::Packet_Ignore, rig.feed(*t, headerOnly(SendPacket_CheckProgress)));
        EXPECT_EQ(R::State_Active, t->state());
        EXPECT_TRUE(t->sendReplies(rig.socket()));
        auto replies = rig.replies();
        ASSERT_EQ(1u, replies.size());
        WorkingReply working;
        ASSERT_EQ(Decode_Ok, decodeWorkingReply(replies[0].bytes.data(), replies[0].bytes.size(), &working));
        EXPECT_EQ(0, working.reason);
        EXPECT_EQ(0, working.denominator);
    }
    // Releases the blocker, so the worker takes up the manifest work next.
    gate.unlock();
    ASSERT_TRUE(waitFor([&] { return !Access::manifestBusy(*t); }));
    EXPECT_EQ(R::Packet_Done, rig.feed(*t, headerOnly(SendPacket_CheckProgress)));
    EXPECT_EQ(R::FileMode, t->mode());
}

// ---- Manifest acceptance failures ----------------------------------------

TEST(ReceivingTransfer, ManifestRefusals) {
    TempDir dir;
    const std::string good = manifestText(oneFile(dir, 10));
    Plan unknownUser = oneFile(dir, 10);
    unknownUser.user = "no-such-user-xyz";
    std::string wrongPassword = manifestText(unknownUser);
    wrongPassword.replace(wrongPassword.find("\"secret\""), 8, "\"wrong!\"");
    // A length prefix claiming 100 bytes, followed by 40 bytes that are not zlib data.
    Bytes garbage = {100, 0, 0, 0};
    for (int i = 0; i < 40; ++i) garbage.push_back(uint8_t(0xA5 ^ i));
    // A remote-command manifest ("t":1 with "c") naming a command the receiver does not know.
    const std::string rpc =
        "{\"v\":3,\"t\":1,\"g\":0,\"id\":\"r1\",\"u\":\"someone\",\"p\":\"secret\",\"c\":\"doThing\",\"cp\":{}}";
    std::string badVersion = good;
    // Replaces the first six characters, {"v":3, to announce version 4.
    badVersion.replace(0, 6, "{\"v\":4");

    struct Row {
        const char* name;
        Bytes stream;
        AckError code;
        std::string message;
        std::string log; // empty: none expected
    } rows[] = {
        {"zlib garbage", garbage, AckError_Session, "", "Session error: Manifest failed to decompress: -3."},
        // Beyond what zlib can produce from these bytes: refused before
        // anything is allocated.
        {"length beyond inflation", compressedStream(good, 0xFFFFFFF0u), AckError_Session, "",
         "Session error: Manifest failed to decompress: 0."},
        {"length above the text", compressedStream(good, uint32_t(good.size() + 10)), AckError_Session, "",
         "Session error: Manifest failed to decompress: 0."},
        {"empty text", compressedStream(""), AckError_Session, "", ""},
        {"three bytes", Bytes{1, 2, 3}, AckError_Session, "", "Session error: Manifest has an invalid size."},
        {"version", compressedStream(badVersion), AckError_UnsupportedManifestVersion, "Unknown manifest version.",
         ""},
        {"malformed", compressedStream("{\"v\":3}"), AckError_InvalidManifest, "Failed to retrieve flags.", ""},
        {"authentication", compressedStream(wrongPassword), AckError_InvalidCredentials, "",
         "Auth error: Failed to authenticate user: "},
        {"remote command", compressedStream(rpc), AckError_RemoteCommandFailed, "Unknown RPC command: doThing",
         "Failed to run RPC command: Unknown RPC command: doThing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh rig and capture per row, so errors and logs do not carry over between rows.
        Rig rig;
        DebugCapture capture;
        auto accepted = accept(rig, row.stream);
        EXPECT_EQ(R::Packet_SendError, accepted.result);
        EXPECT_EQ(R::State_Error, accepted.transfer->state());
        R::Error error;
        ASSERT_TRUE(accepted.transfer->getLastError(&error));
        EXPECT_EQ(row.code, error.code);
        EXPECT_EQ(row.message, error.message);
        // Every refusal names the whole transfer, not one file.
        EXPECT_EQ(AckFileIndex_WholeTransfer, error.fileIndex);
        if (!row.log.empty()) {
            EXPECT_TRUE(logged(capture, row.log)) << row.log;
        }
        // No refused manifest gets as far as being logged complete.
        EXPECT_FALSE(logged(capture, "Manifest (regular) complete"));
    }
}

TEST(ReceivingTransfer, TokenUsersNeedTheReceivePermission) {
    TempDir dir;
    for (bool mayReceive : {false, true}) {
        SCOPED_TRACE(mayReceive);
        Rig rig;
        Plan plan = oneFile(dir, 10);
        plan.token = "TOKEN-TEXT";
        // Clears only the receive bit from the default permissions.
        const uint64_t permissions = mayReceive ? kDefaultUserPermissions : (kDefaultUserPermissions & ~User::PermReceive);
        R::AuthToken authToken = [&](const std::string& token, const std::string&, Manifest::TokenData* data) {
            // The callback accepts only TOKEN-TEXT and makes a token user of the process's account
            // with the chosen permissions.
            if (token != "TOKEN-TEXT") return false;
            data->user = User::createAsUserWithToken(processUserName(), processUserId(),
                                                     SharedTokenSessionId("TOKEN-TEXT", "session-1"),
                                                     User::SandboxOverride(), permissions);
            return true;
        };
        DebugCapture capture;
        auto accepted = accept(rig, compressedStream(manifestText(plan)), authToken);
        R& t = *accepted.transfer;
        if (!mayReceive) {
            EXPECT_EQ(R::Packet_SendError, accepted.result);
            R::Error error;
            ASSERT_TRUE(t.getLastError(&error));
            EXPECT_EQ(AckError_InvalidCredentials, error.code);
            EXPECT_EQ("user does not have permissions to receive files", error.message);
            EXPECT_TRUE(logged(capture, "does not have permission to receive files."));
            continue;
        }
        ASSERT_EQ(R::Packet_Done, accepted.result) << Access::errorMessage(t);
        EXPECT_TRUE(t.getTransferInfo().tokenUser);
        EXPECT_EQ("TOKEN-TEXT", t.getTransferInfo().token);
        // For a token user, the record shows the token as the user name and leaves the user id
        // empty.
        EXPECT_EQ("TOKEN-TEXT", t.getTransferInfo().user);
        EXPECT_EQ("", t.getTransferInfo().userId);
    }
}

// ---- Validation of a session's packets -----------------------------------

TEST(ReceivingTransfer, ValidationByStateModeAndPacket) {
    // Each row forces state, mode and cancel flag on a transfer made for 1000 manifest bytes.
    // manifestSize is what the packet announces, so 999 is a mismatch: a SendError while active, a
    // replacement while inactive.
    struct Row {
        R::State state;
        R::Mode mode;
        SendPacketType type;
        uint32_t manifestSize;
        SimpleCommand flag;
        R::Validation expected;
    } rows[] = {
        {R::State_Error, R::ManifestMode, SendPacket_Files, 0, SimpleCommand_Ping, R::Validate_SendError},
        {R::State_Complete, R::CompleteMode, SendPacket_Files, 0, SimpleCommand_Ping, R::Validate_Ignore},
        {R::State_Preempted, R::FileMode, SendPacket_Manifest, 1000, SimpleCommand_Ping, R::Validate_Ignore},
        {R::State_Active, R::FileMode, SendPacket_Files, 0, SimpleCommand_Ping, R::Validate_Process},
        {R::State_Active, R::ManifestMode, SendPacket_Manifest, 1000, SimpleCommand_Ping, R::Validate_Process},
        {R::State_Active, R::ManifestMode, SendPacket_Manifest, 999, SimpleCommand_Ping, R::Validate_SendError},
        {R::State_Active, R::FileMode, SendPacket_Manifest, 1000, SimpleCommand_Ping, R::Validate_Ignore},
        {R::State_Inactive, R::ManifestMode, SendPacket_Manifest, 1000, SimpleCommand_Ping, R::Validate_Process},
        {R::State_Inactive, R::ManifestMode, SendPacket_Manifest, 999, SimpleCommand_Ping, R::Validate_Replace},
        {R::State_Inactive, R::FileMode, SendPacket_Manifest, 1000, SimpleCommand_Ping, R::Validate_Replace},
        {R::State_Inactive, R::ManifestMode, SendPacket_Manifest, 1000, SimpleCommand_Delete, R::Validate_Replace},
        {R::State_Suspended, R::ManifestMode, SendPacket_Manifest, 1000, SimpleCommand_Ping, R::Validate_Process},
    };
    Rig rig;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(R::StateToStr(row.state)) + " mode " + std::to_string(row.mode) + " type " +
                     std::to_string(row.type));
        auto t = rig.make(1000);
        Access::state(*t) = row.state;
        // The source counts transfers by state, so every forced change is reported to it and
        // undone at the end of the row.
        rig.source().transferStateChanged(R::State_Inactive, row.state);
        Access::mode(*t) = row.mode;
        t->setCancelFlag(row.flag);
        // A transfer in error re-arms its reply only a second after the last.
        rig.clock.advanceUs(1'000'001);
        // Validation alone, without processing, decides Process, Ignore, Replace or SendError.
        EXPECT_EQ(row.expected, t->validateTransfer(header(row.type), row.manifestSize));
        // An error is queued for sending only when validation answers SendError.
        EXPECT_EQ(row.expected == R::Validate_SendError, t->getLastError(nullptr));
        // Back to the state the source counted at creation.
        rig.source().transferStateChanged(t->state(), R::State_Inactive);
        Access::state(*t) = R::State_Inactive;
    }
}

TEST(ReceivingTransfer, AnErrorIsRepeatedAtMostOnceASecond) {
    Rig rig;
    auto t = rig.make(1000);
    // A transfer-complete packet before any manifest is a session error.
    EXPECT_EQ(R::Packet_SendError, rig.feed(*t, headerOnly(SendPacket_TransferComplete)));
    ASSERT_TRUE(t->getLastError(nullptr));
    EXPECT_EQ(R::Validate_SendError, t->validateTransfer(header(SendPacket_Files), 0));
    // Asked again within the same second, validation still answers SendError but queues no reply.
    EXPECT_FALSE(t->getLastError(nullptr));
    // 1,000,001 µs is just past one second, so the next validation queues the error again.
    rig.clock.advanceUs(1'000'001);
    EXPECT_EQ(R::Validate_SendError, t->validateTransfer(header(SendPacket_Files), 0));
    R::Error error;
    ASSERT_TRUE(t->getLastError(&error));
    EXPECT_EQ(AckError_Session, error.code);
}

// ---- Blocks -------------------------------------------------------------

TEST(ReceivingTransfer, MalformedBlockEntries) {
    // Bytes for a block past the stream's end too.
    const std::string data = pattern(1280, 3);
    // Writes a 4-byte little-endian block number, then `bytes` bytes of that block, so malformed
    // entries can be built by hand.
    auto entry = [&](Bytes& packet, uint32_t block, size_t bytes) {
        for (int i = 0; i < 4; ++i) packet.push_back(uint8_t(block >> (8 * i)));
        packet.insert(packet.end(), data.begin() + block * kBlock, data.begin() + block * kBlock + bytes);
    };
    // Each malformed packet opens as a manifest start announcing a 1,000-byte stream, whose last
    // valid block is 3.
    auto start = [&] {
        Bytes packet(12);
        packet.resize(encodeManifestPacketStart(packet.data(), packet.size(), header(SendPacket_Manifest), 1000));
        return packet;
    };
    struct Row {
        const char* name;
        std::function<Bytes()> make;
        uint32_t blocksTaken;
        std::string log;
    } rows[] = {
        {"three trailing bytes",
         [&] {
             Bytes p = start();
             entry(p, 0, 256);
             p.insert(p.end(), {1, 2, 3});
             return p;
         },
         1, "Badly formatted file block packet."},
        {"short last block",
         [&] {
             Bytes p = start();
             entry(p, 3, 200);
             return p;
         },
         0, "Bad packet size; block needs 232 bytes, only 200 transferred."},
        {"block past the end",
         [&] {
             Bytes p = start();
             entry(p, 4, 256);
             return p;
         },
         0, "Invalid block number 4."},
        {"two bytes", [&] { Bytes p = start(); p.insert(p.end(), {9, 9}); return p; }, 0,
         "Badly formatted file block packet."},
    };
    // In the first row the whole block 0 before the three stray bytes is still taken, so one block
    // counts. Every other row takes none.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        auto t = rig.make(1000);
        DebugCapture capture;
        EXPECT_EQ(R::Packet_Bad, rig.feed(*t, row.make()));
        EXPECT_TRUE(logged(capture, row.log));
        EXPECT_EQ(row.blocksTaken, Access::blocksReceived(*t));
        // A bad packet gets no reply at all.
        EXPECT_TRUE(rig.replies().empty());
    }
}

TEST(ReceivingTransfer, RepeatedBlocksAreCountedNotWrittenAgain) {
    Rig rig;
    auto t = rig.make(1000);
    const std::string data = pattern(1000, 4);
    auto manifestBlock = [&](uint32_t b) {
        Bytes p(1500);
        size_t length = encodeManifestPacketStart(p.data(), p.size(), header(SendPacket_Manifest), 1000);
        length = appendBlockEntry(p.data(), p.size(), kLimit, length, b,
                                  reinterpret_cast<const uint8_t*>(data.data()) + b * kBlock,
                                  blockEntryDataLength(b, 1000, kBlock));
        p.resize(length);
        return p;
    };
    // The first copy is received. The second, still unacknowledged, is counted as repeated.
    EXPECT_EQ(R::Packet_Done, rig.feed(*t, manifestBlock(1)));
    EXPECT_EQ(R::Packet_Done, rig.feed(*t, manifestBlock(1)));
    // Merged into the acknowledged list, still recognised.
    t->sendAckPacket(rig.socket());
    EXPECT_EQ(R::Packet_Done, rig.feed(*t, manifestBlock(1)));
    // Three copies of the same block: one received and two repeats.
    EXPECT_EQ(1u, Access::blocksReceived(*t));
    EXPECT_EQ(2u, Access::repeated(*t));
}

// Each write status goes straight to handleWriteErrors. Success and the two wait states send
// nothing, and the wait states count one ignored block. Every other status becomes an error with
// its own code and message and the status's file index, such as 3 for the FileChanged row.
TEST(ReceivingTransfer, WriteResults) {
    using RetVal = DataStream::RetVal;
    struct Row {
        RetVal status;
        R::PacketResult result;
        AckError code;
        std::string message;
    } rows[] = {
        {RetVal(), R::Packet_Done, AckError_Session, ""},
        {RetVal(DataStream::FileCreationPending), R::Packet_Ignore, AckError_Session, ""},
        {RetVal(DataStream::CacheFileFull), R::Packet_Ignore, AckError_Session, ""},
        {RetVal(DataStream::NoUserPermissions), R::Packet_SendError, AckError_Impersonation,
         "Could not acquire user permissions"},
        {RetVal(DataStream::FileChanged, "File has unexpected size.", 3), R::Packet_SendError,
         AckError_IncompatibleDestination, "File has unexpected size."},
        {RetVal(DataStream::FileIOError, "Failed to write to file: disk", 1), R::Packet_SendError,
         AckError_DestinationIO, "Failed to write to file: disk"},
        {RetVal(DataStream::NoResources), R::Packet_SendError, AckError_Resources,
         "Failed to allocate sufficient resources"},
        {RetVal(DataStream::OffsetOutOfRange), R::Packet_SendError, AckError_Internal, "File offset out of range"},
        {RetVal(DataStream::SandboxError), R::Packet_SendError, AckError_Internal, "Sandbox error"},
    };
    Rig rig;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status.code);
        auto t = rig.make(1000);
        EXPECT_EQ(row.result, Access::handleWriteErrors(*t, row.status));
        // Only the wait states count an ignored block.
        EXPECT_EQ(row.result == R::Packet_Ignore ? 1u : 0u, Access::ignored(*t));
        R::Error error;
        ASSERT_EQ(row.result == R::Packet_SendError, t->getLastError(&error));
        if (row.result != R::Packet_SendError) continue;
        EXPECT_EQ(row.code, error.code);
        EXPECT_EQ(row.message, error.message);
        // The error's file index comes from the status: 3 for FileChanged, 1 for FileIOError, and
        // the default for the rest.
        EXPECT_EQ(row.status.fileIndex, error.fileIndex);
    }
}

// ---- Checkpoints ---------------------------------------------------------

TEST(ReceivingTransfer, CheckpointFlushedOnceAndConfirmedInTheNextFiveAcknowledgements) {
    // Run with flags 0 and 0x2. With 0x2 the test expects neither a flush nor a confirmation.
    for (uint32_t flags : {0u, 0x2u}) {
        SCOPED_TRACE(flags);
        TempDir dir;
        Rig rig;
        const std::string data = pattern(2560, 5);
        auto accepted = accept(rig, compressedStream(manifestText(oneFile(dir, 2560, flags))));
        ASSERT_EQ(R::Packet_Done, accepted.result);
        R& t = *accepted.transfer;
        rig.waitForFiles(t);
        DebugCapture capture;
        // All three packets ask for checkpoint 77 (timestamp 77), yet only one flush is expected.
        for (std::vector<uint32_t> blocks : {std::vector<uint32_t>{0, 1}, {2, 3}, {4, 5}})
            EXPECT_EQ(R::Packet_Done, rig.feedUntilTaken(t, filePacket(data, blocks, SendFlag_CheckpointRequest, 77)));
        size_t flushes = 0;
        for (const std::string& line : capture.texts()) flushes += line.find("Flushing checkpoint data.") != std::string::npos;
        // Counted from the debug log: one flush line for flags 0, none for 0x2.
        EXPECT_EQ(flags ? 0u : 1u, flushes);
        if (flags == 0) {
            // The confirmation comes back through the write cache, so cycles run until it is
            // counted.
            ASSERT_TRUE(waitFor([&] {
                rig.cycle();
                return Access::confirmations(t) > 0;
            }));
        } else {
            for (int i = 0; i < 20; ++i) rig.cycle();
        }
        rig.replies();
        // Six acknowledgements: with flags 0, the first five carry checkpoint 77 and the sixth
        // none.
        for (int burst = 0; burst < 6; ++burst) {
            ASSERT_NE(0u, t.sendAckPacket(rig.socket()));
            auto replies = rig.replies();
            ASSERT_EQ(1u, replies.size());
            BlockAck ack;
            ASSERT_EQ(Decode_Ok, decodeBlockAck(replies[0].bytes.data(), replies[0].bytes.size(), &ack));
            const bool confirms = flags == 0 && burst < 5;
            EXPECT_EQ(confirms, ack.hasCheckpoint) << burst;
            if (confirms) {
                EXPECT_EQ(77u, ack.checkpointId);
            }
        }
    }
}

// The sender puts its request on the first packet of a pass, which on a
// lossy path is usually a packet of resent blocks; when all of them had
// arrived after all, the request must still be flushed and confirmed, or a
// long lossy transfer never gets a restart point.
TEST(ReceivingTransfer, CheckpointRequestOnAPacketOfRepeatedBlocksIsStillConfirmed) {
    TempDir dir;
    Rig rig;
    const std::string data = pattern(2560, 5);
    auto accepted = accept(rig, compressedStream(manifestText(oneFile(dir, 2560, 0))));
    ASSERT_EQ(R::Packet_Done, accepted.result);
    R& t = *accepted.transfer;
    rig.waitForFiles(t);
    // Blocks 0 to 2 arrive first without a request.
    EXPECT_EQ(R::Packet_Done, rig.feedUntilTaken(t, filePacket(data, {0, 1, 2}, 0, 70)));
    DebugCapture capture;
    // The request with id 78 rides on a packet whose two blocks, 1 and 2, are both repeats.
    EXPECT_EQ(R::Packet_Done, rig.feedUntilTaken(t, filePacket(data, {1, 2}, SendFlag_CheckpointRequest, 78)));
    EXPECT_EQ(2u, Access::repeated(t));
    size_t flushes = 0;
    for (const std::string& line : capture.texts()) flushes += line.find("Flushing checkpoint data.") != std::string::npos;
    // Exactly one flush line appears for the repeat-only packet.
    EXPECT_EQ(1u, flushes);
    ASSERT_TRUE(waitFor([&] {
        rig.cycle();
        return Access::confirmations(t) > 0;
    }));
    rig.replies();
    ASSERT_NE(0u, t.sendAckPacket(rig.socket()));
    auto replies = rig.replies();
    ASSERT_EQ(1u, replies.size());
    BlockAck ack;
    ASSERT_EQ(Decode_Ok, decodeBlockAck(replies[0].bytes.data(), replies[0].bytes.size(), &ack));
    EXPECT_TRUE(ack.hasCheckpoint);
    EXPECT_EQ(78u, ack.checkpointId);
}

// ---- Timer --------------------------------------------------------------

TEST(ReceivingTransfer, SilenceStopsAnActiveTransferAtSixtySeconds) {
    // The cancel flag decides the state reached at the silence bound: Ping gives Inactive, Cancel
    // gives Cancelled, Delete gives Deleted.
    struct Row {
        SimpleCommand flag;
        R::State after;
    } rows[] = {
        {SimpleCommand_Ping, R::State_Inactive},
        {SimpleCommand_Cancel, R::State_Cancelled},
        {SimpleCommand_Delete, R::State_Deleted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flag);
        Rig rig;
        auto t = rig.make(1000);
        const std::string data = pattern(1000, 6);
        rig.feed(*t, [&] {
            Bytes p(1500);
            size_t n = encodeManifestPacketStart(p.data(), p.size(), header(SendPacket_Manifest), 1000);
            n = appendBlockEntry(p.data(), p.size(), kLimit, n, 0, reinterpret_cast<const uint8_t*>(data.data()), 256);
            p.resize(n);
            return p;
        }());
        ASSERT_EQ(R::State_Active, t->state());
        t->setCancelFlag(row.flag);
        const uint64_t last = Access::lastPacketTime(*t);
        // One microsecond short of sixty seconds, update keeps the transfer active.
        EXPECT_GE(t->update(last + 59'999'999), 0);
        EXPECT_EQ(R::State_Active, t->state());
        // At exactly 60,000,000 µs after the last packet, update returns -1 and the state changes.
        EXPECT_EQ(-1, t->update(last + 60'000'000));
        EXPECT_EQ(row.after, t->state());
    }
}

TEST(ReceivingTransfer, SuspendFlagSuspendsAtTheNextPass) {
    Rig rig;
    auto t = rig.make(1000);
    // Forced active, so the suspend flag has an active transfer to act on.
    Access::state(*t) = R::State_Active;
    t->setCancelFlag(SimpleCommand_Suspend);
    const uint64_t now = rig.clock.nowUs();
    // Counted as active by the source from here on.
    rig.source().transferStateChanged(R::State_Inactive, R::State_Active);
    t->update(now);
    EXPECT_EQ(R::State_Suspended, t->state());
    R::TransferState state;
    t->getTransferState(&state, false);
    // The snapshot reports a suspended transfer as status 5.
    EXPECT_EQ(5u, state.status);
}

TEST(ReceivingTransfer, FinishedTransfersExpireAfterFiveMinutesOfSilence) {
    Rig rig;
    auto t = rig.make(1000);
    EXPECT_EQ(R::Packet_SendError, rig.feed(*t, headerOnly(SendPacket_TransferComplete)));
    ASSERT_EQ(R::State_Error, t->state());
    const uint64_t last = Access::lastPacketTime(*t);
    // After an error the transfer is kept for five minutes of silence. update returns 1 with 1,000
    // µs left, 0 with 1 µs left, and -2 at exactly 300,000,000 µs.
    EXPECT_EQ(1, t->update(last + 299'999'000));
    EXPECT_EQ(0, t->update(last + 299'999'999));
    EXPECT_EQ(-2, t->update(last + 300'000'000));
}

TEST(ReceivingTransfer, ReplyIntervalFromTheTimer) {
    Rig rig;
    auto t = rig.make(1000);
    const std::string data = pattern(1000, 7);
    Bytes p(1500);
    size_t n = encodeManifestPacketStart(p.data(), p.size(), header(SendPacket_Manifest), 1000);
    n = appendBlockEntry(p.data(), p.size(), kLimit, n, 0, reinterpret_cast<const uint8_t*>(data.data()), 256);
    p.resize(n);
    rig.feed(*t, p);
    const uint64_t now = rig.clock.nowUs();
    // Right after a manifest packet, update returns 1000, the time until the next reply. With 999
    // µs left it returns 1, and at one second 0.
    EXPECT_EQ(1000, t->update(now));
    EXPECT_EQ(1, t->update(now + 999'001));
    EXPECT_EQ(0, t->update(now + 1'000'000));
}

// ---- Resume, take-over ---------------------------------------------------

TEST(ReceivingTransfer, ResumeStartsFromTheRangesThisReceiverHolds) {
    TempDir dir;
    Rig rig;
    const std::string data = pattern(2560, 8);
    // The file as the interrupted session left it: full size, blocks 0-3 in.
    std::string partial = data.substr(0, 1024) + std::string(2560 - 1024, '\0');
    dir.write("a.bin", partial);
    Plan plan = oneFile(dir, 2560);
    plan.hasResume = true;
    // One range, blocks 0 to 3: the 1,024 bytes written into the partial file.
    plan.resumed = {0, 3};
    auto accepted = accept(rig, compressedStream(manifestText(plan)));
    ASSERT_EQ(R::Packet_Done, accepted.result) << Access::errorMessage(*accepted.transfer);
    R& t = *accepted.transfer;
    EXPECT_FALSE(Access::resumeNotSupported(t));
    EXPECT_TRUE(t.handleCheckpointRestart());
    EXPECT_EQ(4u, Access::blocksReceived(t));
    auto it = Access::acked(t).LRUBegin();
    ASSERT_NE(Access::acked(t).LRUEnd(), it);
    // The restored range 0-3 is the first entry in LRU order.
    EXPECT_EQ(2u, it.level());
    EXPECT_EQ(0u, it->startBlock);
    EXPECT_EQ(3u, it->endBlock);

    rig.waitForFiles(t);
    // Only blocks 4 to 9 are sent; together with the resumed four they make all ten blocks of
    // 2,560 bytes.
    EXPECT_EQ(R::Packet_Done, rig.feedUntilTaken(t, filePacket(data, {4, 5, 6, 7})));
    EXPECT_EQ(R::Packet_Done, rig.feedUntilTaken(t, filePacket(data, {8, 9})));
    ASSERT_TRUE(rig.runUntilMode(t, R::CompleteMode));
    EXPECT_EQ(data, tw::test::readFile(dir / "a.bin"));
}

TEST(ReceivingTransfer, ResumeCoveringEverythingCompletesAtOnce) {
    TempDir dir;
    Rig rig;
    const std::string data = pattern(2560, 9);
    dir.write("a.bin", data);
    Plan plan = oneFile(dir, 2560);
    plan.hasResume = true;
    // Range 0 to 9 covers all ten blocks, so right after acceptance the transfer is completing or
    // waiting for its files.
    plan.resumed = {0, 9};
    auto accepted = accept(rig, compressedStream(manifestText(plan)));
    ASSERT_EQ(R::Packet_Done, accepted.result) << Access::errorMessage(*accepted.transfer);
    R& t = *accepted.transfer;
    EXPECT_TRUE(t.mode() == R::CompleteMode || t.mode() == R::WaitFilesMode);
    ASSERT_TRUE(rig.runUntilMode(t, R::CompleteMode));
    EXPECT_EQ(data, tw::test::readFile(dir / "a.bin"));
}

TEST(ReceivingTransfer, ResumeThatCannotReopenItsFileFailsAtTheMerge) {
    struct Row {
        const char* name;
        std::function<void(const TempDir&)> prepare;
    } rows[] = {
        {"file removed", [](const TempDir&) {}},
        {"file of another size", [](const TempDir& dir) { dir.write("a.bin", "short"); }},
        {"a directory", [](const TempDir& dir) { fs::create_directory(dir / "a.bin"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        row.prepare(dir);
        Rig rig;
        Plan plan = oneFile(dir, 2560);
        plan.hasResume = true;
        plan.resumed = {0, 3};
        auto accepted = accept(rig, compressedStream(manifestText(plan)));
        R& t = *accepted.transfer;
        ASSERT_EQ(R::Packet_Done, accepted.result) << Access::errorMessage(t);
        // The file is gone, resized or a directory. Acceptance still succeeds, but resume is
        // flagged unsupported, no block counts, and the restart is refused with NotResumable.
        EXPECT_TRUE(Access::resumeNotSupported(t));
        EXPECT_EQ(0u, Access::blocksReceived(t));
        EXPECT_FALSE(t.handleCheckpointRestart());
        R::Error error;
        ASSERT_TRUE(t.getLastError(&error));
        EXPECT_EQ(AckError_NotResumable, error.code);
        EXPECT_EQ(R::kNotResumable, error.message);
    }
}

TEST(ReceivingTransfer, OnlyASessionWithTheSameCancelTokenTakesOver) {
    // Take-over needs the same id and the same cancel token. An inactive match is not pre-empted
    // and the call answers false. A different token or id leaves the other session active.
    struct Row {
        const char* name;
        std::string otherToken;
        std::string otherId;
        bool otherActive;
        bool keep;
        R::State otherAfter;
    } rows[] = {
        {"same token, active", "CT-secret", "xfer-1", true, true, R::State_Preempted},
        {"same token, inactive", "CT-secret", "xfer-1", false, false, R::State_Inactive},
        {"guessed id, other token", "CT-other", "xfer-1", true, true, R::State_Active},
        {"other transfer", "CT-secret", "xfer-2", true, true, R::State_Active},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dirA;
        TempDir dirB;
        Rig rig;
        auto a = accept(rig, compressedStream(manifestText(oneFile(dirA, 10))));
        Plan other = oneFile(dirB, 10);
        other.cancelToken = row.otherToken;
        other.id = row.otherId;
        auto b = accept(rig, compressedStream(manifestText(other)));
        ASSERT_EQ(R::Packet_Done, a.result);
        ASSERT_EQ(R::Packet_Done, b.result);
        ASSERT_EQ(R::State_Active, b.transfer->state());
        if (!row.otherActive) {
            b.transfer->setCancelFlag(SimpleCommand_Ping);
            // Crosses the sixty-second silence bound with the Ping flag, making b inactive.
            b.transfer->update(Access::lastPacketTime(*b.transfer) + 60'000'000);
            ASSERT_EQ(R::State_Inactive, b.transfer->state());
        }
        // a asks to take over b; the answer is the row's keep value.
        EXPECT_EQ(row.keep, a.transfer->preemptMatchingTransfer(*b.transfer));
        EXPECT_EQ(row.otherAfter, b.transfer->state());
        if (row.otherAfter != R::State_Preempted) continue;
        // A pre-empted session answers nothing more and turns into a session
        // error a minute after its last packet.
        EXPECT_EQ(R::Validate_Ignore, b.transfer->validateTransfer(header(SendPacket_Files), 0));
        const uint64_t last = Access::lastPacketTime(*b.transfer);
        EXPECT_EQ(0, b.transfer->update(last + 59'999'999));
        EXPECT_EQ(R::State_Preempted, b.transfer->state());
        // At sixty seconds the pre-empted session turns into an error, and update returns a wait
        // of more than an hour.
        EXPECT_GT(b.transfer->update(last + 60'000'000), 3'600'000);
        EXPECT_EQ(R::State_Error, b.transfer->state());
        EXPECT_TRUE(b.transfer->getLastError(nullptr));
    }
}

// A CLEANUP can reach the receiver while a session of its transfer is still
// reading its manifest: nothing matches its token then and the cleanup runs
// before any part file exists. When that manifest is accepted afterwards
// it must not create files that no later CLEANUP would remove.
TEST(ReceivingTransfer, AManifestWhoseTransferWasCleanedUpMeanwhileIsRefused) {
    struct Row {
        const char* name;
        std::string cleanedToken;
        uint64_t cleanedAgoUs;
        bool refused;
    } rows[] = {
        {"its token cleaned up", "CT-secret", 0, true},
        {"its token cleaned up four minutes ago", "CT-secret", 240'000'000, true},
        {"another transfer's token", "CT-other", 0, false},
        {"its token, forgotten after five minutes", "CT-secret", 300'000'001, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        Rig rig;
        Plan plan = oneFile(dir, 1000);
        plan.partFiles = true;
        const Bytes stream = compressedStream(manifestText(plan));
        auto t = rig.make(uint32_t(stream.size()));
        for (const Bytes& p : manifestPackets(stream)) ASSERT_EQ(R::Packet_Done, rig.feed(*t, p));
        ASSERT_EQ(R::Packet_Ignore, rig.feed(*t, headerOnly(SendPacket_CheckProgress)));
        ASSERT_TRUE(waitFor([&] { return !Access::manifestBusy(*t); }));

        // The command payload built by hand: the command byte, then "dest" and the token, each
        // ending in a zero byte.
        Bytes cleanup = {uint8_t(SimpleCommand_Cleanup)};
        for (const std::string& text : {std::string("dest"), row.cleanedToken}) {
            cleanup.insert(cleanup.end(), text.begin(), text.end());
            cleanup.push_back(0);
        }
        rig.source().setCommandReceived(cleanup.data(), cleanup.size(), nullptr);
        // Moves time on after the cleanup. A cleanup 240 s old still refuses, and one 300,000,001
        // µs old no longer does.
        rig.clock.advanceUs(row.cleanedAgoUs);

        // This check-progress is where the finished manifest work would be accepted.
        const R::PacketResult result = rig.feed(*t, headerOnly(SendPacket_CheckProgress));
        if (row.refused) {
            EXPECT_EQ(R::Packet_SendError, result);
            EXPECT_EQ(R::State_Error, t->state());
            // Not a session error, which would only make the sender start
            // the session again: the transfer fails.
            EXPECT_EQ(AckError_Internal, Access::errorCode(*t));
            EXPECT_EQ("transfer cancelled by the sender", Access::errorMessage(*t));
            EXPECT_EQ(R::ManifestMode, t->mode());
            EXPECT_FALSE(t->fileManager().createFilesTask()->running());
            EXPECT_TRUE(fs::is_empty(dir.path())) << "files made for a transfer already cleaned up";
        } else {
            EXPECT_EQ(R::Packet_Done, result) << Access::errorMessage(*t);
            rig.waitForFiles(*t);
            EXPECT_FALSE(fs::is_empty(dir.path()));
        }
    }
}

// A later session of the same transfer at this receiver instance resumes
// from every block the older one acknowledged, while the older one's write
// lines are still held: it must not complete (and move files into place)
// until those lines are written.
TEST(ReceivingTransfer, TakeOverCompletesOnlyOnceTheOlderSessionsLinesAreWritten) {
    TempDir dir;
    WriteGate gate;
    Rig rig;
    const auto opener = gate.hold(rig);
    const std::string data = pattern(1000, 12);
    Accepted older;
    ASSERT_NO_FATAL_FAILURE(acceptAndFeedAll(rig, dir, data, older));
    // One cycle hands the older session's lines to the writers, where the gate stops them.
    rig.cycle();
    ASSERT_TRUE(waitFor([&] { return gate.held() > 0; }));

    Plan plan = oneFile(dir, 1000, 0x8);
    plan.hasResume = true;
    plan.resumed = {0, 3};
    auto newer = accept(rig, compressedStream(manifestText(plan)));
    ASSERT_EQ(R::Packet_Done, newer.result) << Access::errorMessage(*newer.transfer);
    R& t = *newer.transfer;
    EXPECT_EQ(4u, Access::blocksReceived(t));
    // The newer session, with the same id and token, pre-empts the older active one.
    EXPECT_TRUE(t.preemptMatchingTransfer(*older.transfer));
    EXPECT_EQ(R::State_Preempted, older.transfer->state());
    // Its own file operations done, it would complete at its next attempt
    // but for the held lines; a second of attempts shows it waits.
    rig.waitForFiles(t);
    EXPECT_FALSE(waitFor(
        [&] {
            rig.cycle();
            rig.clock.advanceMs(600);
            EXPECT_TRUE(t.sendReplies(rig.socket()));
            return t.mode() != R::WaitFilesMode;
        },
        1000))
        << "completed while the older session's lines were held";
    gate.open();
    ASSERT_TRUE(rig.runUntilMode(t, R::CompleteMode));
    // The hook is cleared before the rig goes, so no later write reaches the gate.
    rig.writer.setLineWriteHook({});
    EXPECT_EQ(data, tw::test::readFile(dir / "a.bin"));
}

// The same take-over, but the older session's held line cannot be written
// (its file was replaced by a directory once the newer session had
// reopened it): the newer session must not complete over the lost blocks
// it counted as received, and fails with error 9 instead.
TEST(ReceivingTransfer, AnOlderSessionsWriteFailureFailsTheTakeOverWithError9) {
    TempDir dir;
    WriteGate gate;
    Rig rig;
    const auto opener = gate.hold(rig);
    const std::string data = pattern(1000, 13);
    Accepted older;
    ASSERT_NO_FATAL_FAILURE(acceptAndFeedAll(rig, dir, data, older));
    rig.cycle();
    ASSERT_TRUE(waitFor([&] { return gate.held() > 0; }));

    Plan plan = oneFile(dir, 1000, 0x8);
    plan.hasResume = true;
    plan.resumed = {0, 3};
    auto newer = accept(rig, compressedStream(manifestText(plan)));
    ASSERT_EQ(R::Packet_Done, newer.result) << Access::errorMessage(*newer.transfer);
    R& t = *newer.transfer;
    EXPECT_TRUE(t.preemptMatchingTransfer(*older.transfer));
    rig.waitForFiles(t);
    // The file becomes a directory while the older session's line is still held, so that write
    // fails once the gate opens.
    fs::remove(dir.path() / "a.bin");
    fs::create_directory(dir.path() / "a.bin");
    gate.open();
    ASSERT_TRUE(waitFor([&] {
        rig.cycle();
        rig.clock.advanceMs(600);
        t.sendReplies(rig.socket());
        return t.state() == R::State_Error;
    })) << "state " << t.state() << ", mode " << t.mode();
    rig.writer.setLineWriteHook({});
    // The newer session must end in error, not complete over the lost blocks.
    EXPECT_NE(R::CompleteMode, t.mode());
    R::Error error;
    ASSERT_TRUE(t.getLastError(&error));
    EXPECT_EQ(AckError_DestinationIO, error.code) << error.message;
}

// ---- Waiting for the file operations --------------------------------------

TEST(ReceivingTransfer, WaitsForWritesWithWorkingRepliesThenCompletes) {
    TempDir dir;
    WriteGate gate;
    Rig rig;
    const auto opener = gate.hold(rig);
    const std::string data = pattern(1000, 10);
    Accepted accepted;
    ASSERT_NO_FATAL_FAILURE(acceptAndFeedAll(rig, dir, data, accepted));
    R& t = *accepted.transfer;
    EXPECT_EQ(R::WaitFilesMode, t.mode());
    rig.replies();
    // Two seconds of fake time, each bringing one working reply whose numerator is below its
    // denominator.
    for (int i = 0; i < 2; ++i) {
        rig.clock.advanceMs(1000);
        EXPECT_TRUE(t.sendReplies(rig.socket()));
        auto replies = rig.replies();
        ASSERT_EQ(1u, replies.size());
        WorkingReply working;
        ASSERT_EQ(Decode_Ok, decodeWorkingReply(replies[0].bytes.data(), replies[0].bytes.size(), &working));
        EXPECT_NE(0, working.denominator);
        EXPECT_LT(working.numerator, working.denominator);
        EXPECT_EQ(R::WaitFilesMode, t.mode());
    }
    // Between replies the wait asks again twice a second, and the receive
    // loop sleeps until the next ask instead of spinning through the rest
    // of the second.
    rig.clock.advanceMs(600);
    EXPECT_TRUE(t.sendReplies(rig.socket()));
    EXPECT_TRUE(rig.replies().empty());
    // 600 ms after the last working reply, 1000 - 600 = 400 ms remain in that second.
    EXPECT_EQ(400, t.update(rig.clock.nowUs()));
    gate.open();
    ASSERT_TRUE(rig.runUntilMode(t, R::CompleteMode));
    rig.writer.setLineWriteHook({});
    EXPECT_EQ(data, tw::test::readFile(dir / "a.bin"));
}

// The file operations are looked at no more often than every 20 ms; a pass
// of the receive loop that comes sooner (a flush or the file task's end
// wakes it) owes a look, and the loop's next wait ends when the 20 ms have
// passed instead of at the wait's next ask up to half a second later. Once
// looked at, nothing is owed and the wait is the long one again.
TEST(ReceivingTransfer, APassTooSoonAfterALookAtTheFilesBringsTheLookWhenDue) {
    TempDir dir;
    WriteGate gate;
    Rig rig;
    const auto opener = gate.hold(rig);
    const std::string data = pattern(1000, 12);
    Accepted accepted;
    ASSERT_NO_FATAL_FAILURE(acceptAndFeedAll(rig, dir, data, accepted));
    R& t = *accepted.transfer;
    ASSERT_EQ(R::WaitFilesMode, t.mode());

    rig.clock.advanceMs(1000);
    EXPECT_TRUE(t.sendReplies(rig.socket()));
    // A look has just happened, so nothing is owed and the long wait comes back.
    EXPECT_GE(t.update(rig.clock.nowUs()), 400) << "nothing owed after a look";
    rig.clock.advanceMs(5);
    EXPECT_TRUE(t.sendReplies(rig.socket()));
    // A pass 5 ms after the look is too soon; 20 - 5 = 15 ms remain until the owed look.
    EXPECT_EQ(15, t.update(rig.clock.nowUs())) << "the owed look waits for the next ask";
    rig.clock.advanceMs(15);
    EXPECT_TRUE(t.sendReplies(rig.socket()));
    EXPECT_EQ(R::WaitFilesMode, t.mode());
    // After the owed look, the long wait returns.
    EXPECT_GE(t.update(rig.clock.nowUs()), 400) << "still owed after the look";
    rig.replies();
    rig.writer.setLineWriteHook({});
}

// Once the writes are on disk and the file operations have ended, the
// transfer completes and tells the sender at the receive loop's next pass,
// not at the wait's next ask half a second later: the test clock moves a
// little each pass but never reaches that ask.
TEST(ReceivingTransfer, CompletesAsSoonAsItsFileOperationsEnd) {
    TempDir dir;
    Rig rig;
    const std::string data = pattern(1000, 11);
    Accepted accepted;
    ASSERT_NO_FATAL_FAILURE(acceptAndFeedAll(rig, dir, data, accepted));
    R& t = *accepted.transfer;
    ASSERT_EQ(R::WaitFilesMode, t.mode());
    rig.replies();
    uint64_t advancedMs = 0;
    ASSERT_TRUE(waitFor([&] {
        rig.cycle();
        // The clock moves at most 400 ms in total, in 5 ms steps, so completion must come from the
        // passes themselves.
        if (advancedMs < 400) {
            rig.clock.advanceMs(5);
            advancedMs += 5;
        }
        t.sendReplies(rig.socket());
        return t.mode() == R::CompleteMode;
    })) << "still waiting after " << advancedMs << " ms of the test clock";
    const auto replies = rig.replies();
    ASSERT_FALSE(replies.empty());
    ASSERT_GE(replies.back().bytes.size(), 2u);
    // The last reply is the transfer-complete acknowledgement.
    EXPECT_EQ(int(AckPacket_TransferComplete), replies.back().bytes[1] & AckFlag_TypeMask);
    EXPECT_EQ(data, tw::test::readFile(dir / "a.bin"));
}

// A transfer waiting for its upload into a bucket takes the upload's end
// up in the pass that the end wakes the receiver thread for (through the
// writer's wake), not at its next look, up to half a second later.
TEST(ReceivingTransfer, AnEndedUploadIsTakenUpAtOnce) {
    TempDir dir;
    // The wake outlives the rig, whose writer threads use it.
    Event wake;
    WriteGate gate;
    Rig rig;
    ASSERT_TRUE(wake.construct());
    // The writer sets this event when it hands work back, waking the receive thread.
    rig.writer.setHandBackWake(&wake);
    const auto opener = gate.hold(rig);
    const std::string data = pattern(1000, 21);
    Accepted accepted;
    ASSERT_NO_FATAL_FAILURE(acceptAndFeedAll(rig, dir, data, accepted));
    R& t = *accepted.transfer;
    ASSERT_EQ(R::WaitFilesMode, t.mode());
    rig.clock.advanceMs(1000);
    EXPECT_TRUE(t.sendReplies(rig.socket()));
    EXPECT_EQ(R::WaitFilesMode, t.mode());
    gate.open();
    // Waits until the writes of this transfer's writer instance are all finished.
    ASSERT_TRUE(waitFor([&] {
        rig.cycle();
        return rig.writer.areWritesFinished(t.fileManager().writerInstance());
    }));
    // Everything is done, but no look is due yet.
    EXPECT_TRUE(t.sendReplies(rig.socket()));
    EXPECT_EQ(R::WaitFilesMode, t.mode());

    // Cleared, so the check below sees only the wake caused by uploadEnded.
    wake.clear();
    t.fileManager().uploadEnded();
    // wait(0) does not block, so it succeeds only if the wake is already set.
    EXPECT_TRUE(wake.wait(0));
    EXPECT_TRUE(t.sendReplies(rig.socket()));
    EXPECT_EQ(R::CompleteMode, t.mode());
    rig.writer.setLineWriteHook({});
    EXPECT_EQ(data, tw::test::readFile(dir / "a.bin"));
}

// A transfer waiting for its file operations while its sender has gone
// quiet (it ended the transfer, or vanished): the receiver's own retries
// of the completion are no sign of the sender, so the transfer stops after
// the silence bound like any other instead of showing as receiving for
// ever; a progress check of a sender that is still there keeps it going.
TEST(ReceivingTransfer, WaitingForFilesStopsWhenTheSenderFallsSilent) {
    TempDir dir;
    WriteGate gate;
    Rig rig;
    const auto opener = gate.hold(rig);
    const std::string data = pattern(1000, 14);
    Accepted accepted;
    ASSERT_NO_FATAL_FAILURE(acceptAndFeedAll(rig, dir, data, accepted));
    R& t = *accepted.transfer;
    ASSERT_EQ(R::WaitFilesMode, t.mode());
    rig.cycle();
    ASSERT_TRUE(waitFor([&] { return gate.held() > 0; }));

    // The receive loop on the test clock: retries every 600 ms.
    auto runFor = [&](uint64_t ms) {
        // Each step moves 600 ms, runs the cache, sends due replies and updates the timer, like
        // one pass of the receive loop.
        for (uint64_t done = 0; done < ms; done += 600) {
            rig.clock.advanceMs(600);
            rig.cycle();
            t.sendReplies(rig.socket());
            t.update(rig.clock.nowUs());
        }
    };
    runFor(30'000);
    ASSERT_EQ(R::State_Active, t.state());
    // The check-progress at 30 s restarts the silence count. 55 s later, 85 s in, the transfer is
    // still active; 6 s more crosses sixty seconds after that packet.
    EXPECT_EQ(R::Packet_Done, rig.feed(t, headerOnly(SendPacket_CheckProgress)));
    runFor(55'000);
    EXPECT_EQ(R::State_Active, t.state()) << "stopped while the sender still checked";
    runFor(6'000);
    // An inactive transfer is shown as "stalled".
    EXPECT_EQ(R::State_Inactive, t.state()) << "still receiving a minute after the sender's last packet";
    R::TransferState snapshot;
    t.getTransferState(&snapshot, false);
    EXPECT_STREQ("stalled", R::statusToString(snapshot.status));
}

// ---- Read errors and write-error acknowledgements --------------------------

TEST(ReceivingTransfer, ReadErrorsMarkTheirFileAndIndexesPastTheEndAreIgnored) {
    TempDir dir;
    // With flag 0x100, index 1 (b.bin) is marked unreadable and queued for acknowledgement.
    // Without it, nothing is marked. Index 2 and ~0 lie past the two files and leave no trace
    // either way.
    for (uint32_t flags : {0u, 0x100u}) {
        SCOPED_TRACE(flags);
        Rig rig;
        Plan plan = oneFile(dir, 10, flags);
        plan.files = {"a.bin", "b.bin"};
        plan.sizes = {5, 5};
        auto accepted = accept(rig, compressedStream(manifestText(plan)));
        ASSERT_EQ(R::Packet_Done, accepted.result);
        R& t = *accepted.transfer;
        EXPECT_EQ(R::Packet_Ignore, rig.feed(t, readErrorPacket(DataStream::FileIOError, 1)));
        EXPECT_EQ(R::Packet_Ignore, rig.feed(t, readErrorPacket(DataStream::FileChanged, 2)));
        EXPECT_EQ(R::Packet_Ignore, rig.feed(t, readErrorPacket(DataStream::FileChanged, ~uint64_t(0))));
        // The file manager's lists are read while holding its mutex.
        std::lock_guard<Mutex> lock(t.fileManager().mutex());
        const auto& errors = t.fileManager().fileErrorList();
        ASSERT_EQ(2u, errors.size());
        EXPECT_EQ(0, errors[0] & FileManager::FileErrorMask);
        EXPECT_EQ(flags ? FileManager::FileUnreadable : 0, errors[1] & FileManager::FileErrorMask);
        // Only file 1 waits for an acknowledgement, and only with the flag set.
        EXPECT_EQ(flags ? std::set<uint64_t>{1} : std::set<uint64_t>{}, t.fileManager().peerErrorsToAck());
    }
}

TEST(ReceivingTransfer, AcknowledgedWriteErrorsAreDropped) {
    TempDir dir;
    Rig rig;
    Plan plan = oneFile(dir, 10, 0x100);
    plan.files = {"a.bin", "b.bin"};
    plan.sizes = {5, 5};
    auto accepted = accept(rig, compressedStream(manifestText(plan)));
    ASSERT_EQ(R::Packet_Done, accepted.result);
    R& t = *accepted.transfer;
    t.fileManager().recordWriteError(0, FileManager::FileUnwritable, DataStream::RetVal(DataStream::FileIOError));
    t.fileManager().recordWriteError(1, FileManager::FileUnwritable, DataStream::RetVal(DataStream::FileIOError));
    // Both files have write errors; the sender acknowledges index 1, so only file 0's error
    // remains.
    EXPECT_EQ(R::Packet_Ignore, rig.feed(t, writeErrorAckPacket({1})));
    std::lock_guard<Mutex> lock(t.fileManager().mutex());
    EXPECT_EQ(1u, t.fileManager().writeErrors().size());
    EXPECT_EQ(1u, t.fileManager().writeErrors().count(0));
}

// ---- Unexpected packets ---------------------------------------------------

TEST(ReceivingTransfer, UnexpectedPacketsBySessionError) {
    struct Row {
        const char* name;
        R::Mode mode;
        SendPacketType type;
        std::string log;
    } rows[] = {
        {"manifest in file mode", R::FileMode, SendPacket_Manifest, "Session error: Unexpected manifest packet."},
        {"file block in RPC mode", R::RPCMode, SendPacket_Files, "Session error: Unexpected file block packet."},
        {"files complete in RPC mode", R::RPCMode, SendPacket_FilesComplete,
         "Session error: Files complete message received unexpectedly."},
        {"transfer complete in file mode", R::FileMode, SendPacket_TransferComplete,
         "Session error: Transfer complete message received unexpectedly."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        auto t = rig.make(1000);
        Access::mode(*t) = row.mode;
        DebugCapture capture;
        Bytes packet = headerOnly(row.type);
        // Grown to a manifest start announcing 1000 bytes, the size the transfer was made with, so
        // it reaches the mode check.
        if (row.type == SendPacket_Manifest) {
            packet.resize(12);
            encodeManifestPacketStart(packet.data(), packet.size(), header(SendPacket_Manifest), 1000);
        }
        EXPECT_EQ(R::Packet_SendError, rig.feed(*t, packet));
        EXPECT_TRUE(logged(capture, row.log));
        R::Error error;
        ASSERT_TRUE(t->getLastError(&error));
        EXPECT_EQ(AckError_Session, error.code);
    }
    // A command packet belongs to the source.
    Rig rig;
    auto t = rig.make(1000);
    // A command packet is left to the source; the transfer answers Ignore.
    EXPECT_EQ(R::Packet_Ignore, rig.feed(*t, headerOnly(SendPacket_Command)));
}


// ---- The manifest stream ---------------------------------------------------

uint64_t residentBytes() {
    // /proc/self/statm lists sizes in pages; the second field is the resident size.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    uint64_t resident = 0;
    // Resident pages times the page size gives bytes.
    statm >> pages >> resident;
    return resident * uint64_t(::sysconf(_SC_PAGESIZE));
}

TEST(ReceivingTransfer, ALargeAnnouncedManifestCostsNoMemoryUntilItArrives) {
#ifdef TW_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' allocators account memory their own way";
#else
    Rig rig;
    const uint64_t before = residentBytes();
    // The largest size one datagram can announce.
    auto t = rig.make(0xFFFFFFFFu);
    const std::string data = pattern(256, 11);
    Bytes p(1500);
    // Block 1000 of a stream announced at 0xFFFFFFFF bytes lands 256,000 bytes in.
    size_t n = encodeManifestPacketStart(p.data(), p.size(), header(SendPacket_Manifest), 0xFFFFFFFFu);
    n = appendBlockEntry(p.data(), p.size(), kLimit, n, 1000, reinterpret_cast<const uint8_t*>(data.data()), 256);
    p.resize(n);
    // Growth must stay under 64 MiB against roughly 4 GiB announced; std::min keeps the
    // subtraction from wrapping if resident memory shrank meanwhile.
    EXPECT_EQ(R::Packet_Done, rig.feed(*t, p));
    // Only the block bitmap (2 MiB) and the page written are resident.
    EXPECT_LT(residentBytes() - std::min(before, residentBytes()), uint64_t(64) << 20);
#endif
}


TEST(ReceivingTransfer, FilesCompleteThatAcceptsTheManifestIsMergedLikeAFilePacket) {
    TempDir dir;
    Rig rig;
    const Bytes stream = compressedStream(manifestText(oneFile(dir, 600)));
    auto t = rig.make(uint32_t(stream.size()));
    for (const Bytes& p : manifestPackets(stream)) rig.feed(*t, p);
    const Bytes filesComplete = headerOnly(SendPacket_FilesComplete);
    // 600 bytes are three blocks. FilesComplete takes the same three hand-overs as a file packet:
    // Ignore while the worker runs, Merge as it accepts the manifest, Done once the file exists.
    EXPECT_EQ(R::Packet_Ignore, rig.feed(*t, filesComplete));
    ASSERT_TRUE(waitFor([&] { return !Access::manifestBusy(*t); }));
    EXPECT_EQ(R::Packet_Merge, rig.feed(*t, filesComplete));
    ASSERT_EQ(R::FileMode, t->mode());
    // Handed over again, it marks every block received: only a peer that
    // sends it early gets its own files unwritten.
    rig.waitForFiles(*t);
    EXPECT_EQ(R::Packet_Done, rig.feed(*t, filesComplete));
    // FilesComplete counts all three blocks as received though none were sent.
    EXPECT_EQ(3u, Access::blocksReceived(*t));
    ASSERT_TRUE(rig.runUntilMode(*t, R::CompleteMode));
}


TEST(ReceivingTransfer, ARealAccountReceivesIntoItsOwnFiles) {
    TW_REQUIRE_ETC_SANDBOX();
    TempDir dir;
    // Mode 0755 and the account's ownership let that account create a.bin in the directory.
    fs::permissions(dir.path(), fs::perms(0755));
    ASSERT_EQ(0, ::chown(dir.path().c_str(), sReceiver.uid, sReceiver.gid));
    Rig rig;
    rig.localAuth = false;
    const std::string data = pattern(700, 12);
    Plan plan = oneFile(dir, 700);
    plan.user = "twrecv";
    std::string text = manifestText(plan);
    text.replace(text.find("\"secret\""), 8, "\"Recv-Pw-1\"");
    auto accepted = accept(rig, compressedStream(text));
    ASSERT_EQ(R::Packet_Done, accepted.result) << Access::errorMessage(*accepted.transfer);
    R& t = *accepted.transfer;
    EXPECT_EQ("twrecv", t.getTransferInfo().user);
    EXPECT_EQ(std::to_string(sReceiver.uid), t.getTransferInfo().userId);
    rig.waitForFiles(t);
    EXPECT_EQ(R::Packet_Done, rig.feedUntilTaken(t, filePacket(data, allBlocks(700))));
    ASSERT_TRUE(rig.runUntilMode(t, R::CompleteMode));
    EXPECT_EQ(data, tw::test::readFile(dir / "a.bin"));
    struct stat st {};
    ASSERT_EQ(0, ::stat((dir / "a.bin").c_str(), &st));
    // The written file belongs to the receiving account, not to the process.
    EXPECT_EQ(sReceiver.uid, st.st_uid);

    // A wrong password is refused with error 5 and no message.
    Rig other;
    // A fresh rig with local authentication off, for the wrong password.
    other.localAuth = false;
    std::string wrong = manifestText(plan);
    wrong.replace(wrong.find("\"secret\""), 8, "\"Wrong-Pw\"");
    auto refused = accept(other, compressedStream(wrong));
    EXPECT_EQ(R::Packet_SendError, refused.result);
    R::Error error;
    ASSERT_TRUE(refused.transfer->getLastError(&error));
    EXPECT_EQ(AckError_InvalidCredentials, error.code);
    EXPECT_EQ("", error.message);
}


// ---- Acknowledgement fields -------------------------------------------------

TEST(ReceivingTransfer, AcknowledgementFixedPartByVersionAndCap) {
    struct Row {
        uint8_t version;
        float cap;
        size_t length; // a manifest acknowledgement without ranges
        bool hasCap;
    } rows[] = {
        {6, -1.0f, 20, false},
        {6, 0.0f, 24, true}, // 0 is a cap
        {5, 0.0f, 20, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.version) + " cap " + std::to_string(row.cap));
        Rig rig;
        // The source's bandwidth cap goes into the acknowledgement only for some versions, as the
        // rows show.
        rig.source().setBandwidthCap(row.cap);
        auto t = rig.make(1000);
        // The transfer answers in the version of the sender's last packet.
        Bytes p(12);
        SendHeader h = header(SendPacket_Manifest);
        // The header version is set per row, and the acknowledgement is expected to echo it in its
        // first byte.
        h.setVersion(row.version);
        p.resize(encodeManifestPacketStart(p.data(), p.size(), h, 1000));
        EXPECT_EQ(R::Packet_Done, rig.feed(*t, p));
        ASSERT_NE(0u, t->sendAckPacket(rig.socket()));
        auto replies = rig.replies();
        ASSERT_EQ(1u, replies.size());
        // A manifest acknowledgement without ranges is 20 bytes. Version 6 with a cap of 0 adds 4,
        // while -1 adds nothing and version 5 never adds them.
        EXPECT_EQ(row.length, replies[0].bytes.size());
        EXPECT_EQ(row.version, replies[0].bytes[0]);
        BlockAck ack;
        ASSERT_EQ(Decode_Ok, decodeBlockAck(replies[0].bytes.data(), replies[0].bytes.size(), &ack));
        EXPECT_EQ(row.hasCap, ack.hasCap);
        EXPECT_EQ(kInstance, ack.instanceId);
        // Every acknowledgement here carries the resources-available flag.
        EXPECT_TRUE(ack.header.hasFlag(AckFlag_ResourcesAvailable));
    }
}

TEST(ReceivingTransfer, AcknowledgementDelaySinceTheLastData) {
    Rig rig;
    auto t = rig.make(1000);
    Bytes p(12);
    p.resize(encodeManifestPacketStart(p.data(), p.size(), header(SendPacket_Manifest), 1000));
    rig.feed(*t, p);
    const uint64_t start = rig.clock.nowUs();
    // Each pair is microseconds since the last data and the delay expected: 399 gives 0, 500 gives
    // 1, and 2,045,499 gives 2045. One microsecond more gives 2047, which ten seconds still gives.
    for (auto [elapsed, delay] : std::vector<std::pair<uint64_t, uint32_t>>{
             {399, 0}, {500, 1}, {2'045'499, 2045}, {2'045'500, 2047}, {10'000'000, 2047}}) {
        // setNowUs puts the clock at an exact offset from the packet, rather than stepping it.
        rig.clock.setNowUs(start + elapsed);
        EXPECT_EQ(delay, t->getAckDelay()) << elapsed;
    }
}

} // namespace
} // namespace kz
