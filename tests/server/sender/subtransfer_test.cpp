// A sending sub-transfer over real files: real manifests made by the maker
// from a temporary tree, the real sending file stream reading them, and a
// plaintext datagram socket on loopback that the test reads back. Time is a
// fake clock moved by hand; acknowledgements are built with the receiver's
// own encoders.
#include "server/sender/sendertransfer.h"

#include "server/manifest/manifest.h"
#include "server/manifest/manifestmaker.h"
#include "server/s3/filemanager.h"
#include "server/transfer/block.h"
#include "server/transfer/filemapper.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"
#include "server/users/user.h"

#include "arch/File.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kz {

// Reaches the sub-transfer's private state where a case needs a state that
// only a long exchange would reach.
struct SenderTransferTestAccess {
    // Writes the state field directly, so none of the sub-transfer's own transition code runs. The
    // reply table uses this to put a freshly built sub-transfer into every state in turn without
    // playing the exchange that would lead there.
    static void setState(SenderTransfer& t, SenderTransfer::State state) { t.mState = state; }
    // Makes the file stream the current one, as it is once the manifest has been taken. Without
    // this, a state set by hand past the manifest would still find the manifest stream current.
    static void useFileStream(SenderTransfer& t) { t.mCurrentStream = &t.mFileStreamData; }
    static SenderTransfer::StreamData& fileStream(SenderTransfer& t) { return t.mFileStreamData; }
    static int writeManifestState(const SenderTransfer& t) { return t.mWriteManifestState; }
    // Gives the stream that the session sends: the write manifest, compressed. inflateManifest
    // reads it back so that tests can compare it with manifest text.
    static const MemoryStream& manifestStream(const SenderTransfer& t) { return t.mManifestStream; }
};

namespace {

namespace fs = boost::filesystem;
using tw::test::FakeClock;
using tw::test::TempDir;
using Access = SenderTransferTestAccess;
using ST = SenderTransfer;
using Bytes = std::vector<uint8_t>;

// Port 0 lets each bind pick a free port. The kHostOrder tag says that the integer is the loopback
// address in host byte order.
const NetAddress kLoopback(0x7F000001, 0, NetAddress::kHostOrder);
// A fixed 32-character hex transfer id that makeSet hands to the manifest maker. It is also the id
// that the expected resumed manifest is built against.
const std::string kTransferId = "0123456789abcdef0123456789abcdef";

// Deterministic pseudo-random bytes keyed by a name. The same name gives the same bytes within one
// run, so a test can rebuild expected content from the name alone. A different key, such as
// "newer", gives a second version of the same size.
std::string contentOf(const std::string& name, size_t size) {
    // The hash of the name is cut to 32 bits and used as the seed. The generator's sequence is
    // fixed by the standard, so the bytes depend only on that seed.
    std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>()(name)));
    std::string bytes(size, '\0');
    // Only the low byte of each 32-bit draw is kept.
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

// Overwrites a file's bytes in place (same inode, same size) and moves its
// modification time 5 s on, as an editor saving over a file being sent.
bool rewriteInPlace(const fs::path& path, const std::string& bytes) {
    // The old time is read first so that the new one can be set relative to it.
    uint64_t mtime = 0;
    // Fails rather than guessing a time when the file cannot be examined.
    if (!File::getModifiedTimeUsec(path, &mtime)) return false;
    // Opened without O_TRUNC: the inode stays the same and the size is unchanged as long as the
    // new bytes are as long as the old.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // pwrite at offset 0 overwrites from the start. A short write counts as failure, so a
    // half-rewritten file is never passed off as a rewrite.
    const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    ::close(fd);
    // A rewrite can land within the same timestamp tick as the original write, which would leave
    // the time unchanged. Moving the time 5 s on makes the change visible whatever the tick size.
    return written && File::setModifiedTimeUsec(path, mtime + 5'000'000);
}

// The stream holds a 4-byte little-endian uncompressed length followed by zlib data. This helper
// undoes that framing.
std::string inflateManifest(const MemoryStream& stream) {
    const std::vector<uint8_t>& data = stream.data();
    // A stream too short to hold the length word gives an empty string, which differs from any
    // real manifest.
    if (data.size() < 4) return {};
    // Byte 3 is widened before its shift of 24. As a plain int, a byte of 0x80 or more would reach
    // the sign bit. The lower three bytes fit in an int unwidened.
    const uLongf expected = data[0] | (data[1] << 8) | (data[2] << 16) | (uLongf(data[3]) << 24);
    // The buffer is sized to the declared length. If the data inflates to more than that,
    // uncompress fails instead of writing past the buffer.
    std::string text(expected, '\0');
    uLongf length = expected;
    // A failure returns a marker that can never equal a manifest, so an equality check reports the
    // mismatch instead of passing on an empty string.
    if (uncompress(reinterpret_cast<Bytef*>(text.data()), &length, data.data() + 4, data.size() - 4) != Z_OK)
        return "<corrupt>";
    // Shrinks the text if it inflated to less than the declared length.
    text.resize(length);
    return text;
}

// The suite sets the user layer up as root: in the private /etc.
const auto* const sPrivateEtc = tw::test::addPrivateEtcEnvironment();

// The tree, the sockets and the sub-transfer under test.
class SubTransferTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any fixture exists.
    static void SetUpTestSuite() {
        // Set up before any FileMapper of the suite reads a file.
        FileMapper::initMmapHandler();
        // Sets up the user layer once, inside the private /etc that the global environment
        // provides.
        initUser("", {}, {});
    }

    // Runs before each case. The sockets are bound afresh each time, so every case gets its own
    // ports.
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        // Downgrading is allowed first, then the thread is upgraded. TearDown upgrades again, so
        // each case leaves the thread in the state that SetUp gave it.
        User::allowDowngrade();
        User::upgradeThread();
        // A local user with no password. The auth with an empty password must succeed before the
        // maker can add files as this user.
        mUser = User::createAsLocalNoPassword({});
        ASSERT_TRUE(mUser->auth(""));
        // The receiver is bound first because its bound address, with the port it was given, is
        // what the sender is restricted to.
        ASSERT_TRUE(mReceiver.bind(kLoopback));
        // The sender may then only send to the receiver, so every datagram it sends lands where
        // collect reads.
        mSender.restrictDestination(mReceiver.boundAddress());
        ASSERT_TRUE(mSender.bind(kLoopback));
    }
    // Restores the thread after each case, including one that failed part-way.
    void TearDown() override { User::upgradeThread(); }

    // Files of the given sizes under src/, made into one set (whatever the
    // split) by the maker.
    ManifestMaker::ManifestSet makeSet(const std::vector<std::pair<std::string, size_t>>& files,
                                       unsigned manifestFlags = 0) {
        // One record per file. The files are written before the maker runs, so it sees real files
        // of the stated sizes.
        std::vector<ManifestMaker::FileData> records;
        for (const auto& [name, size] : files) {
            const std::string content = contentOf(name, size);
            // The exact bytes are kept under the file's name, so later checks can compare what
            // arrived with what was written.
            mContents[name] = content;
            // Names such as "x/a" or "z0/a" need their directories made first.
            fs::create_directories((mDir / ("src/" + name)).parent_path());
            mDir.write("src/" + name, content);
            // The destination is the name under "dst/", which is the path that error messages
            // quote. The other fields are fixed values used for every file.
            records.push_back({(mDir / ("src/" + name)).string(), "dst/" + name, size, 1700000000000000ull, false, 0});
        }
        ManifestMaker maker;
        std::string error;
        // The files are added as the test user. A refusal is reported with the maker's own error
        // text.
        EXPECT_TRUE(maker.addFileData(records, mUser, &error)) << error;
        auto generated = maker.generateManifests((mDir / "recv").string(), "bob", "pw", "", "", "", manifestFlags, 0,
                                                 Manifest::OverwriteAlways, 0, kTransferId, {}, "",
                                                 uint64_t(0xFFFFFFFF) * 256);
        // A generation failure is reported with its message. The following checks would then throw
        // on the empty value.
        EXPECT_TRUE(generated.success()) << generated.message();
        // A split into several sets shows up as a failure here. The at(0) on the next line throws
        // if there is none.
        EXPECT_EQ(generated.value().sets.size(), 1u);
        return generated.value().sets.at(0);
    }

    // The sub-transfer runs on the fake clock. checkpointSeconds is the checkpoint interval; the
    // cases that need no checkpoint pass 0.
    std::unique_ptr<ST> build(const ManifestMaker::ManifestSet& set, uint32_t flags = TransferFlag_FileData,
                              uint32_t checkpointSeconds = 0) {
        // Both sockets are left to the caller, so a case can still change them, for example
        // setting the sender's maximum packet size after build.
        auto t = std::make_unique<ST>(&mMapper, nullptr, set, flags, checkpointSeconds, MinCipherAny, mUser, mClock);
        // A constructor failure is reported but the object is still returned, so the case can go
        // on to inspect it.
        EXPECT_FALSE(t->hasError()) << t->lastErrorMessage();
        return t;
    }

    // Every datagram waiting, and at least `bytes` (what the sender said it
    // sent). Loopback delivers before send returns, so the packets that the
    // sender does not count (read-error and write-error acknowledgements)
    // are there too.
    std::vector<Bytes> collect(uint64_t bytes) {
        // Collects datagrams in arrival order. Their byte total is compared with the sender's own
        // count, so both sides measure whole datagram sizes.
        std::vector<Bytes> out;
        uint64_t got = 0;
        // The drain reads until recv yields nothing more. It reports whether the running total has
        // reached the expected byte count.
        auto drain = [&] {
            uint8_t buffer[1500];
            for (int64_t n; (n = mReceiver.recv(buffer)) > 0;) {
                out.emplace_back(buffer, buffer + n);
                // Packets that the sender leaves out of its count still raise the total. That can
                // only make the target easier to reach, never harder.
                got += uint64_t(n);
            }
            return got >= bytes;
        };
        // Usually everything is already there. Otherwise the lambda waits for the socket, 20 ms at
        // a time, until the bytes arrive or waitFor gives up.
        if (!drain()) {
            // On timeout the failure records how many bytes came out of how many were expected.
            EXPECT_TRUE(tw::test::waitFor([&] {
                mReceiver.pollRecv(20);
                return drain();
            })) << got << " of " << bytes;
        }
        // Whatever arrived is returned even after a timeout, so the caller's own checks still run
        // on it.
        return out;
    }

    // The session id is always kSession, which is also the id that every reply built here carries.
    ST::SendResult send(ST& t, uint32_t budget, std::vector<Bytes>* packets = nullptr) {
        const ST::SendResult r = t.sendData(mSender, "", kSession, 0, budget, 10.0, false);
        // The socket is always drained, even when the caller does not want the packets. Otherwise
        // leftover datagrams would appear in the next call's result and break its counts.
        std::vector<Bytes> got = collect(r.bytesSent);
        if (packets) *packets = std::move(got);
        return r;
    }

    // Builds an acknowledgement with the receiver's encoders. The defaults match passManifest:
    // instance 7, resources available and version 6. Version 6 is the one this sub-transfer
    // speaks: a version 6 error reply is ignored, while version 5 makes it switch.
    Bytes blockAck(uint8_t type, const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint64_t instanceId = 7,
                   bool resources = true, bool confirm = false, uint32_t checkpointId = 0, uint8_t version = 6) {
        AckFields f;
        f.version = version;
        f.type = AckPacketType(type);
        f.sessionId = kSession;
        f.resourcesAvailable = resources;
        f.instanceId = instanceId;
        f.confirmCheckpoint = confirm;
        f.checkpointId = checkpointId;
        Bytes b(1500);
        // The fixed part comes first, and a length of 0 means the encoder refused.
        size_t n = encodeAckFixedPart(b.data(), b.size(), f);
        EXPECT_GT(n, 0u);
        // Each range is appended after the previous one. The returned length is passed back in, so
        // the ranges come out in the order given.
        for (const auto& [first, last] : ranges) n = appendAckRange(b.data(), b.size(), n, first, last);
        // Cut to the encoded length, so the datagram carries no trailing bytes; a single extra
        // byte makes it malformed.
        b.resize(n);
        return b;
    }

    // Without digests the packet asks for no integrity check. With them, the flag and the list are
    // both set from the one pointer, so they cannot disagree.
    Bytes completeAck(const std::vector<uint32_t>* digests = nullptr) {
        AckFields f;
        f.sessionId = kSession;
        Bytes b(1500);
        // The digest count is the vector's size, so a case can drop one digest to send a list of
        // the wrong length.
        const size_t n = encodeTransferCompleteAck(b.data(), b.size(), f, digests != nullptr,
                                                   digests ? digests->data() : nullptr, digests ? digests->size() : 0);
        b.resize(n);
        return b;
    }

    // A working reply for kSession at the version used throughout.
    static Bytes workingReply() {
        Bytes b(64);
        b.resize(encodeWorkingReply(b.data(), b.size(), 6, kSession, 1, 1, 2));
        return b;
    }

    // An error reply naming a file index, or the whole transfer. The text is sent with its exact
    // length, so an empty text and a cut packet can both be built from it.
    static Bytes errorReply(uint8_t code, uint8_t errorFlags, uint64_t fileIndex, const std::string& text,
                            uint8_t version = 6) {
        Bytes b(1500);
        b.resize(encodeErrorReply(b.data(), b.size(), 1500, version, kSession, code, errorFlags, text.data(),
                                  text.size(), fileIndex, 7));
        // A reply without text comes out as 24 bytes, the length that the write-error case passes
        // to setErrorFromPacket.
        return b;
    }

    // Hands raw bytes to the sub-transfer exactly as they would come off the wire.
    static ST::AckResult ack(ST& t, const Bytes& b) { return t.processAck(b.data(), b.size()); }

    // Starts the session and has the receiver take the whole manifest.
    void passManifest(ST& t, uint64_t instanceId = 7) {
        // Starting the session makes the manifest stream; until then there is nothing to send.
        t.startTransfer();
        // Read after the start, because the block count follows from the stream that was just
        // made.
        const uint32_t n = t.manifestStreamData().blockState().totalBlocks();
        // A 1 MiB budget is far more than the manifest needs, so one call sends all of its blocks.
        send(t, 1 << 20);
        // Acknowledging blocks 0 to n-1 with an instance id records that id as the receiver's
        // instance, as the restart table checks. The sub-transfer then moves on to sending files.
        ASSERT_EQ(ack(t, blockAck(AckPacket_ManifestBlocks, {{0, n - 1}}, instanceId)).outcome,
                  ST::AckOutcome_Processed);
    }

    // Block number → entry bytes of file packets.
    static std::map<uint32_t, std::string> entriesOf(const std::vector<Bytes>& packets, uint64_t streamSize) {
        // Maps block number to entry bytes. A block that appears more than once keeps the copy
        // from the last packet read; the checksum case builds its own map to keep the first copy
        // instead.
        std::map<uint32_t, std::string> out;
        for (const Bytes& p : packets) {
            // The packet type sits in the low bits of byte 1. Manifest, keep-alive and error
            // packets are skipped.
            if ((p[1] & SendFlag_TypeMask) != SendPacket_Files) continue;
            // The reader needs the total stream size and the 256-byte block size to give the short
            // last block its true length.
            BlockEntryReader reader(p.data(), p.size(), FilePacket_EntriesOffset, streamSize, 256);
            uint32_t block = 0, length = 0;
            const uint8_t* data = nullptr;
            while (reader.next(&block, &data, &length) == BlockEntryReader::Entry)
                out[block] = std::string(reinterpret_cast<const char*>(data), length);
        }
        return out;
    }

    // Builds and checkpoints a sub-transfer of the given set. It returns its JSON, or an empty
    // string after reporting a failure.
    std::string checkpointWithFlushedBlocks(const ManifestMaker::ManifestSet& set);

    // All replies are built for this one session id.
    static constexpr uint16_t kSession = 0x1234;
    TempDir mDir;
    FakeClock mClock;
    // Opened for reading only; every file is read through this one mapper.
    FileMapper mMapper{FileMapper::Read, 16};
    SecureSocket mSender;
    SecureSocket mReceiver;
    boost::intrusive_ptr<User> mUser;
    // What makeSet wrote, keyed by file name. The looping cases clear it at the start of each
    // pass.
    std::map<std::string, std::string> mContents;
};

// ---------------------------------------------------------------------------
// The manifest stream and the block passes

TEST_F(SubTransferTest, ManifestStreamIsLengthThenZlibAndTravelsInManifestPackets) {
    // A 3000-byte file and a 10-byte file make a manifest big enough to span several blocks.
    auto t = build(makeSet({{"a", 3000}, {"b", 10}}));
    // The stream is made when the first session starts.
    t->startTransfer();
    const MemoryStream& stream = Access::manifestStream(*t);
    // The inflated stream is the write manifest, not the read manifest that the sender reads from.
    EXPECT_EQ(inflateManifest(stream), t->originalManifest().writeManifest);

    std::vector<Bytes> packets;
    send(*t, 1 << 20, &packets);
    ASSERT_FALSE(packets.empty());
    // Starts all zeros, so a block that no packet carried leaves zeros and spoils the comparison.
    std::vector<uint8_t> rebuilt(stream.size(), 0);
    for (const Bytes& p : packets) {
        EXPECT_EQ(p[1] & SendFlag_TypeMask, SendPacket_Manifest);
        // Manifest packets never ask for a checkpoint.
        EXPECT_EQ(p[1] & SendFlag_CheckpointRequest, 0);
        uint32_t size = 0;
        // Every manifest packet repeats the total stream size, and the reader needs it to find the
        // short last block.
        ASSERT_EQ(decodeManifestPacketSize(p.data(), p.size(), &size), Decode_Ok);
        EXPECT_EQ(size, stream.size());
        BlockEntryReader reader(p.data(), p.size(), ManifestPacket_EntriesOffset, size, 256);
        uint32_t block = 0, length = 0;
        const uint8_t* data = nullptr;
        while (reader.next(&block, &data, &length) == BlockEntryReader::Entry)
            std::memcpy(rebuilt.data() + block * 256, data, length);
    }
    EXPECT_EQ(rebuilt, stream.data());
}

// P = 1200: four 256-byte entries fill a file packet to 1048 bytes, and a
// packet starts only while a whole P still fits what is left of the budget.
TEST_F(SubTransferTest, FilePacketsHoldFourEntriesAndNeverOverrunTheBudget) {
    // 64 × 256 + 17 bytes makes 65 blocks, the last one holding 17 bytes.
    auto t = build(makeSet({{"big", 64 * 256 + 17}}));
    passManifest(*t);
    ASSERT_EQ(t->getState(), ST::State_SendingFiles);
    // Until an acknowledgement of file blocks arrives, new blocks are refused. An empty one is
    // enough to allow them.
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
    ASSERT_TRUE(t->newBlocksAllowed());

    struct Case {
        uint32_t budget;
        size_t packets;
    };
    // A second packet needs 1200 + 1048 bytes of budget, a third 1200 + 2096.
    for (const Case& c : {Case{1199, 0}, Case{1200, 1}, Case{2247, 1}, Case{2248, 2}, Case{3295, 2}, Case{3296, 3}}) {
        SCOPED_TRACE(c.budget);
        std::vector<Bytes> packets;
        const ST::SendResult r = send(*t, c.budget, &packets);
        EXPECT_EQ(packets.size(), c.packets);
        EXPECT_LE(r.bytesSent, c.budget);
        // 1048 is 1024 data bytes plus 24 bytes of header and entry framing. Every packet here is
        // full.
        for (const Bytes& p : packets) EXPECT_EQ(p.size(), 1048u);
        // Only entry data counts here; headers do not.
        EXPECT_EQ(r.dataBytesSent, c.packets * 4 * 256);
    }
    // The rest: 65 blocks, 9 × 4 sent above; the short last block fits
    // beside four whole ones.
    std::vector<Bytes> rest;
    // 65 − 36 = 29 blocks are left. Six packets of four take 24, and the seventh carries four
    // whole blocks and the short one.
    const ST::SendResult r = send(*t, 1 << 20, &rest);
    ASSERT_EQ(rest.size(), 7u);
    // The fifth entry adds its 17 data bytes plus 4 more to a full packet.
    EXPECT_EQ(rest.back().size(), 1048u + 4 + 17);
    // 28 whole blocks (24 in the first six packets and 4 in the last) plus the 17-byte block.
    EXPECT_EQ(r.dataBytesSent, 28u * 256 + 17);
    EXPECT_TRUE(t->fileStreamData().blockState().allBlocksSent());
}

TEST_F(SubTransferTest, EveryBlockCarriesTheFilesBytes) {
    // Sizes of 1, 255, 256, 257 and 2000 put file edges on, just before and just after block
    // edges. Blocks run over the joined stream, not per file.
    auto t = build(makeSet({{"a", 1}, {"b", 255}, {"c", 256}, {"d", 257}, {"e", 2000}}));
    passManifest(*t);
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
    std::vector<Bytes> packets;
    send(*t, 1 << 20, &packets);
    // The read manifest's size is the total stream size: 1 + 255 + 256 + 257 + 2000 = 2769 bytes.
    const uint64_t size = t->getReadManifest().size();
    const auto entries = entriesOf(packets, size);
    std::string stream;
    for (const auto& [block, data] : entries) stream += data;
    // 2769 bytes round up to 11 blocks, and every block must appear.
    ASSERT_EQ(entries.size(), (size + 255) / 256);
    // The maker orders the files by destination name.
    EXPECT_EQ(stream, mContents["a"] + mContents["b"] + mContents["c"] + mContents["d"] + mContents["e"]);
}

// Without file data nothing is read; the entries must be zeros, not the
// bytes an earlier packet left in the buffer.
TEST_F(SubTransferTest, UnreadEntriesAreZeros) {
    // Flags of 0 leave out file data, so the sender builds entries without reading the file.
    auto t = build(makeSet({{"a", 4000}}), 0);
    passManifest(*t);
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
    std::vector<Bytes> packets;
    const ST::SendResult r = send(*t, 1 << 20, &packets);
    // No time was spent reading, so nothing was read.
    EXPECT_EQ(r.readMicroseconds, 0u);
    const auto entries = entriesOf(packets, 4000);
    // 4000 bytes make 15 whole blocks and one of 160 bytes.
    ASSERT_EQ(entries.size(), 16u);
    // The short last block is checked too, at its own length.
    for (const auto& [block, data] : entries) EXPECT_EQ(data, std::string(data.size(), '\0')) << block;
}

// While the receiver refuses new blocks only replays go out, and an empty
// file packet keeps it answering at most every 5 s.
TEST_F(SubTransferTest, KeepAliveAtMostEveryFiveSeconds) {
    // After passManifest new blocks are still refused, so only keep-alives can go out.
    auto t = build(makeSet({{"a", 3000}}));
    passManifest(*t);
    EXPECT_FALSE(t->newBlocksAllowed());
    std::vector<Bytes> packets;
    send(*t, 1 << 20, &packets);
    EXPECT_TRUE(packets.empty()) << "exactly 5 s since the manifest was taken is not more than 5 s";
    // One microsecond later the gap is more than 5 s, and a keep-alive goes.
    mClock.advanceUs(1);
    send(*t, 1 << 20, &packets);
    ASSERT_EQ(packets.size(), 1u);
    // 8 bytes is a file packet header with no entries.
    EXPECT_EQ(packets[0].size(), 8u);
    EXPECT_EQ(packets[0][1] & SendFlag_TypeMask, SendPacket_Files);
    // Exactly 5 s after the last keep-alive: nothing yet.
    mClock.advanceUs(5'000'000);
    send(*t, 1 << 20, &packets);
    EXPECT_TRUE(packets.empty());
    mClock.advanceUs(1);
    send(*t, 1 << 20, &packets);
    EXPECT_EQ(packets.size(), 1u);

    // New blocks allowed: data flows; refused again: replays only, once
    // their copies are presumed lost.
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
    // A budget of 1200 allows one packet, that is blocks 0 to 3.
    send(*t, 1200, &packets);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(entriesOf(packets, 3000).size(), 4u);
    // Instance 0 and resources false: blocks 0 and 1 are taken, and new blocks are refused again.
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {{0, 1}}, 0, false)).outcome, ST::AckOutcome_Processed);
    // Copies are presumed lost 5 s plus one and a half round trips after
    // their send while new blocks remain.
    mClock.advanceUs(5'000'000);
    // At 5 s the round-trip allowance has not run out yet, so nothing is replayed.
    send(*t, 1 << 20, &packets);
    EXPECT_TRUE(entriesOf(packets, 3000).empty());
    mClock.advanceUs(100'000);
    send(*t, 1 << 20, &packets);
    const auto entries = entriesOf(packets, 3000);
    std::vector<uint32_t> blocks;
    for (const auto& e : entries) blocks.push_back(e.first);
    // Only 2 and 3 are replayed, because 0 and 1 were acknowledged.
    EXPECT_EQ(blocks, (std::vector<uint32_t>{2, 3}));
}

TEST_F(SubTransferTest, CheckProgressAtMostOnceASecond) {
    auto t = build(makeSet({{"a", 3000}}));
    passManifest(*t);
    // A working reply moves the sub-transfer to waiting, where only check-progress packets go out.
    ASSERT_EQ(ack(*t, workingReply()).outcome, ST::AckOutcome_Working);
    EXPECT_EQ(t->getState(), ST::State_WaitSendingFiles);
    std::vector<Bytes> packets;
    size_t sent = 0;
    // The sends fall at 0, 0.25, … 6.0 s. The clock moves only after each send, so the first gap
    // over a second ends at 1.25 s.
    for (int i = 0; i < 25; ++i) {
        send(*t, 1 << 20, &packets);
        for (const Bytes& p : packets) {
            EXPECT_EQ(p[1] & SendFlag_TypeMask, SendPacket_CheckProgress);
            EXPECT_EQ(p.size(), 8u);
        }
        sent += packets.size();
        mClock.advanceUs(250'000);
    }
    // 6 s at 250 ms steps, a packet once more than a second has passed:
    // at 1.25, 2.5, 3.75 and 5 s.
    EXPECT_EQ(sent, 4u);
    // A check-progress packet is 8 bytes, so a budget of 7 sends nothing even though one is due.
    EXPECT_EQ(send(*t, 7).bytesSent, 0u) << "budget of 7 is too small";
    // Any accepted acknowledgement goes back to sending.
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
    EXPECT_EQ(t->getState(), ST::State_SendingFiles);
}

TEST_F(SubTransferTest, CheckpointRequestOnTheFirstPacketWithEntriesOfADueCall) {
    // The checkpoint interval is 60 s.
    auto t = build(makeSet({{"a", 30 * 256}}), TransferFlag_FileData, 60);
    t->startTransfer();
    // 120 s pass before anything is sent, so a checkpoint is already due on the first call.
    mClock.advanceUs(120'000'000);
    std::vector<Bytes> packets;
    send(*t, 1 << 20, &packets);
    // The request is held back through the manifest packets, even though one was due.
    for (const Bytes& p : packets) EXPECT_EQ(p[1] & SendFlag_CheckpointRequest, 0) << "never on manifest packets";
    const uint32_t n = t->manifestStreamData().blockState().totalBlocks();
    ASSERT_EQ(ack(*t, blockAck(AckPacket_ManifestBlocks, {{0, n - 1}})).outcome, ST::AckOutcome_Processed);
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);

    // 2400 allows two packets: 1200 for the first and 1048 for the second, with 152 left.
    send(*t, 2400, &packets);
    ASSERT_EQ(packets.size(), 2u);
    // Only the first packet with entries carries the request; the second in the same call does
    // not.
    EXPECT_NE(packets[0][1] & SendFlag_CheckpointRequest, 0);
    EXPECT_EQ(packets[1][1] & SendFlag_CheckpointRequest, 0);
    SendHeader first;
    ASSERT_TRUE(SendHeader::decode(packets[0].data(), packets[0].size(), &first));
    const auto& blocks = t->fileStreamData().blockState();
    EXPECT_TRUE(blocks.pendingFlush());
    // The header's timestamp is the checkpoint id that the receiver must echo, and the
    // sub-transfer keeps the same value for the pending flush.
    EXPECT_EQ(blocks.pendingFlushTimestamp(), first.timestamp());

    // Not due again for another 60 s.
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {{0, 7}})).outcome, ST::AckOutcome_Processed);
    // 59 s after the request: not due yet.
    mClock.advanceUs(59'000'000);
    send(*t, 1200, &packets);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0][1] & SendFlag_CheckpointRequest, 0);

    // A confirmation of another id changes nothing; the echoed id confirms
    // what was acknowledged when the request went out (nothing then).
    auto r = ack(*t, blockAck(AckPacket_FileBlocks, {}, 0, true, true, first.timestamp() + 1));
    EXPECT_FALSE(r.checkpointConfirmed);
    r = ack(*t, blockAck(AckPacket_FileBlocks, {}, 0, true, true, first.timestamp()));
    EXPECT_TRUE(r.checkpointConfirmed);
    // Nothing was acknowledged when the first request left, so its confirmation flushes no blocks.
    EXPECT_TRUE(blocks.flushedBlocks().empty());

    // The next due request carries blocks 0-7, confirmed when echoed.
    mClock.advanceUs(1'000'000);
    send(*t, 1200, &packets);
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_NE(packets[0][1] & SendFlag_CheckpointRequest, 0);
    SendHeader second;
    ASSERT_TRUE(SendHeader::decode(packets[0].data(), packets[0].size(), &second));
    r = ack(*t, blockAck(AckPacket_FileBlocks, {}, 0, true, true, second.timestamp()));
    EXPECT_TRUE(r.checkpointConfirmed);
    // This request covered blocks 0 to 7, which were acknowledged before it was sent. Confirming
    // it flushes exactly those 8 blocks.
    EXPECT_EQ(blocks.flushedBlocks().calculateBlockCount(), 8u);
}

TEST_F(SubTransferTest, ManifestFlagOneNeverRequestsCheckpoints) {
    // Manifest flag 1 with a 1 s interval and 10 s elapsed: any request that could be made would
    // be due.
    auto t = build(makeSet({{"a", 30 * 256}}, 1), TransferFlag_FileData, 1);
    passManifest(*t);
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
    mClock.advanceUs(10'000'000);
    std::vector<Bytes> packets;
    send(*t, 1 << 20, &packets);
    ASSERT_FALSE(packets.empty());
    for (const Bytes& p : packets) EXPECT_EQ(p[1] & SendFlag_CheckpointRequest, 0);
}

// ---------------------------------------------------------------------------
// Finalisation and the integrity check

TEST_F(SubTransferTest, FilesCompleteGoesOutOnCallsOneFourNineEighteen) {
    // 100 bytes make a single block, so acknowledging block 0 ends the file data.
    auto t = build(makeSet({{"a", 100}}));
    passManifest(*t);
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
    send(*t, 1 << 20);
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {{0, 0}})).outcome, ST::AckOutcome_Processed);
    ASSERT_EQ(t->getState(), ST::State_Finalizing);

    std::vector<int> calls;
    // The clock never moves in this loop, so the spacing is counted in calls. The gaps are 3, 5,
    // 9, 17, 33, 65 and then 101.
    for (int call = 1; call <= 240; ++call) {
        const ST::SendResult r = t->sendFinalizing(mSender, "", kSession, 0, 8);
        // A call that sends nothing is skipped and not recorded.
        if (r.bytesSent == 0) continue;
        calls.push_back(call);
        const auto packets = collect(r.bytesSent);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0][1] & SendFlag_TypeMask, SendPacket_FilesComplete);
    }
    EXPECT_EQ(calls, (std::vector<int>{1, 4, 9, 18, 35, 68, 133, 234}));

    // The receiver's answer: the next call sends transfer-complete and the
    // sub-transfer is complete.
    const auto r = ack(*t, completeAck());
    EXPECT_EQ(r.outcome, ST::AckOutcome_Processed);
    // The transfer-complete packet does not fit in 7 bytes, so nothing goes and the state is not
    // yet complete.
    EXPECT_EQ(t->sendFinalizing(mSender, "", kSession, 0, 7).bytesSent, 0u);
    // With 8 bytes it goes out, and only then is the sub-transfer complete.
    const ST::SendResult last = t->sendFinalizing(mSender, "", kSession, 0, 8);
    EXPECT_EQ(collect(last.bytesSent).at(0)[1] & SendFlag_TypeMask, SendPacket_TransferComplete);
    EXPECT_EQ(t->getState(), ST::State_Complete);
    EXPECT_TRUE(t->isFinished());
}

// The receiver's checksums over the block groups are compared with the
// sender's own over what it sent.
TEST_F(SubTransferTest, IntegrityCheck) {
    const size_t size = 200 * 256 + 5; // 201 blocks: 128 groups of 2 blocks, the last one short
    struct Case {
        const char* name;
        // The digest of this group gets its low bit flipped.
        int corrupt;     // group to spoil, -1 none
        bool wrongCount; // one checksum too few
        ST::AckOutcome outcome;
        ST::State state;
    };
    for (const Case& c : {Case{"match", -1, false, ST::AckOutcome_Processed, ST::State_Finalizing},
                          Case{"one group wrong", 100, false, ST::AckOutcome_Failed, ST::State_Error},
                          Case{"count differs", -1, true, ST::AckOutcome_Processed, ST::State_Finalizing}}) {
        SCOPED_TRACE(c.name);
        mContents.clear();
        // Manifest flag 4 is the one used wherever digests are checked.
        auto t = build(makeSet({{"f", size}}, 4));
        passManifest(*t);
        ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
        // 4 MiB covers all 201 blocks in one call.
        send(*t, 1 << 22);
        ASSERT_TRUE(t->fileStreamData().blockState().allBlocksSent());

        const uint32_t n = 201;
        // The number of checksum groups follows from the block count; for 201 blocks it is the 128
        // noted above.
        std::vector<BlockStreamHash> hashes(ackTransferCompleteChecksumCount(n));
        const std::string& content = mContents["f"];
        for (uint32_t b = 0; b < n; ++b) {
            // 256 bytes for each block except the last, which holds 5.
            const uint32_t length = blockEntryDataLength(b, size, 256);
            // Each block goes into its group's hash along with its block number.
            hashes[ackTransferCompleteChecksumIndex(b, n)].update(
                b, reinterpret_cast<const uint8_t*>(content.data()) + b * 256, length);
        }
        std::vector<uint32_t> digests;
        for (const auto& h : hashes) digests.push_back(h.digest());
        // Flipping one bit of group 100 is enough to fail the comparison.
        if (c.corrupt >= 0) digests[c.corrupt] ^= 1;
        // A list one short is accepted as a match, and the blocks are acknowledged.
        if (c.wrongCount) digests.pop_back();
        // Receiver initiated: everything was sent, nothing acknowledged.
        const auto r = ack(*t, completeAck(&digests));
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(t->getState(), c.state);
        if (c.outcome == ST::AckOutcome_Failed) {
            EXPECT_EQ(t->lastErrorMessage(), "Transfer data was corrupted.");
        } else {
            // Blocks were sent but none acknowledged before this. A matching complete acknowledges
            // all 201.
            EXPECT_EQ(r.blocksAcked, n);
        }
    }
}

TEST_F(SubTransferTest, EarlyTransferCompleteRestartsTheSession) {
    // A file of 3000 bytes, none of it sent yet.
    auto t = build(makeSet({{"a", 3000}}));
    passManifest(*t);
    // Complete before every file block was sent asks for a new session. The state stays at sending
    // files.
    EXPECT_EQ(ack(*t, completeAck()).outcome, ST::AckOutcome_Restart);
    EXPECT_EQ(t->getState(), ST::State_SendingFiles);
}

// ---------------------------------------------------------------------------
// Replies: type × state, error replies, protocol version

TEST_F(SubTransferTest, ReplyTypeByStateTable) {
    // One set serves every cell; each cell builds its own sub-transfer from it.
    const auto set = makeSet({{"a", 3000}});
    const ST::AckOutcome W = ST::AckOutcome_Working, P = ST::AckOutcome_Processed, I = ST::AckOutcome_Ignored,
                         F = ST::AckOutcome_Failed, R = ST::AckOutcome_Restart;
    // Columns: reply types 1 (manifest), 2 (files), 3 (complete), 4, 5
    // (working), 6, 7. Complete in the sending states comes before the
    // blocks were all sent: a restart.
    struct Row {
        ST::State state;
        ST::AckOutcome outcome[7];
        ST::State after[7];
    };
    // Short names for the states, so that each table row fits on one line.
    const ST::State S1 = ST::State_SendingManifest, S2 = ST::State_WaitSendingManifest, S3 = ST::State_SendingFiles,
                    S4 = ST::State_WaitSendingFiles, S5 = ST::State_WaitRPC, S6 = ST::State_Finalizing,
                    S7 = ST::State_WaitFinalizing, E = ST::State_Error;
    // Each row gives, for reply types 1 to 7, the outcome and the state afterwards. Init, Complete
    // and Error fail every type, and types 4, 6 and 7 fail in every state.
    const Row rows[] = {
        {ST::State_Init, {F, F, F, F, F, F, F}, {E, E, E, E, E, E, E}},
        {S1, {P, R, R, F, W, F, F}, {S1, S1, S1, E, S2, E, E}},
        {S2, {P, R, R, F, W, F, F}, {S1, S2, S2, E, S2, E, E}},
        {S3, {I, P, R, F, W, F, F}, {S3, S3, S3, E, S4, E, E}},
        {S4, {I, P, R, F, W, F, F}, {S4, S3, S3, E, S4, E, E}},
        {S5, {I, R, R, F, W, F, F}, {S5, S5, S5, E, S5, E, E}},
        {S6, {I, I, P, F, W, F, F}, {S6, S6, S6, E, S7, E, E}},
        {S7, {I, I, P, F, W, F, F}, {S7, S7, S6, E, S7, E, E}},
        {ST::State_Complete, {F, F, F, F, F, F, F}, {E, E, E, E, E, E, E}},
        {E, {F, F, F, F, F, F, F}, {E, E, E, E, E, E, E}},
    };
    for (const Row& row : rows) {
        for (uint8_t type = 1; type <= 7; ++type) {
            SCOPED_TRACE("state " + std::to_string(row.state) + " type " + std::to_string(type));
            // A fresh sub-transfer for each cell, so no cell's outcome carries into the next.
            auto t = build(set);
            t->startTransfer();
            // The file stream is made current before the state is forced, as it would be after the
            // manifest.
            Access::useFileStream(*t);
            Access::setState(*t, row.state);
            Bytes packet;
            if (type == 1 || type == 2) packet = blockAck(type, {});
            else if (type == 3) packet = completeAck();
            else if (type == 5) packet = workingReply();
            else packet = blockAck(2, {}), packet[1] = uint8_t((packet[1] & ~7) | type);
            const auto r = ack(*t, packet);
            EXPECT_EQ(r.outcome, row.outcome[type - 1]);
            EXPECT_EQ(t->getState(), row.after[type - 1]);
            // An unknown type gives this message even in the invalid states.
            if (type == 4 || type >= 6) {
                EXPECT_EQ(t->lastErrorMessage(), "Unexpected packet type.");
            } else if (row.state == ST::State_Init || row.state >= ST::State_Complete) {
                EXPECT_EQ(t->lastErrorMessage(), "Internal error: processAck called from an invalid state.");
            }
        }
    }
}

TEST_F(SubTransferTest, MalformedAcknowledgementsAreDropped) {
    auto t = build(makeSet({{"a", 3000}}));
    passManifest(*t);
    // 3000 bytes make 12 file blocks.
    const uint32_t n = t->fileStreamData().blockState().totalBlocks();
    Bytes shortAck = blockAck(AckPacket_FileBlocks, {});
    // 11 bytes is shorter than the acknowledgement's fixed part.
    shortAck.resize(11);
    EXPECT_EQ(ack(*t, shortAck).outcome, ST::AckOutcome_Ignored);
    Bytes ragged = blockAck(AckPacket_FileBlocks, {{0, 1}});
    // One byte past the last range cannot be read as a range.
    ragged.push_back(0);
    EXPECT_EQ(ack(*t, ragged).outcome, ST::AckOutcome_Ignored);
    Bytes noCheckpoint = blockAck(AckPacket_FileBlocks, {});
    // The confirm flag is set on a packet that was encoded without it, and such a packet is
    // dropped.
    noCheckpoint[1] |= AckFlag_CheckpointConfirm;
    EXPECT_EQ(ack(*t, noCheckpoint).outcome, ST::AckOutcome_Ignored);
    // No dropped packet applied any of its ranges.
    EXPECT_EQ(t->fileStreamData().blockState().ackedBlockCount(), 0u);

    // Bad ranges are skipped, the good ones of the same packet apply.
    mClock.advanceUs(1);
    send(*t, 1 << 20);
    // Allows new blocks, so the next call sends all 12.
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
    send(*t, 1 << 20);
    // 5..3 runs backwards, and 0..n and n..n reach past the last block, so they are skipped. 2..4
    // gives 3 blocks and 9..9 gives 1, for 4 in total.
    const auto r = ack(*t, blockAck(AckPacket_FileBlocks, {{5, 3}, {0, n}, {n, n}, {2, 4}, {9, 9}}));
    EXPECT_EQ(r.outcome, ST::AckOutcome_Processed);
    EXPECT_EQ(r.blocksAcked, 4u);
    EXPECT_EQ(t->fileStreamData().blockState().ackedBlockCount(), 4u);
}

TEST_F(SubTransferTest, OlderReceiverVersionRestartsAndLaterPacketsCarryIt) {
    auto t = build(makeSet({{"a", 3000}}));
    t->startTransfer();
    // A manifest acknowledgement at version 5 asks for a restart, and the sub-transfer adopts
    // version 5.
    EXPECT_EQ(ack(*t, blockAck(AckPacket_ManifestBlocks, {{0, 0}}, 7, true, false, 0, 5)).outcome,
              ST::AckOutcome_Restart);
    EXPECT_EQ(t->protocolVersion(), 5);
    // The new session is built afresh at the adopted version.
    t->reinitTransfer();
    t->startTransfer();
    std::vector<Bytes> packets;
    send(*t, 1 << 20, &packets);
    ASSERT_FALSE(packets.empty());
    // Byte 0 of every packet is the version.
    for (const Bytes& p : packets) EXPECT_EQ(p[0], 5);
    // Version 4 is not one this side speaks: no switch.
    EXPECT_NE(ack(*t, blockAck(AckPacket_ManifestBlocks, {}, 7, true, false, 0, 4)).outcome,
              ST::AckOutcome_Restart);
    EXPECT_EQ(t->protocolVersion(), 5);
}

TEST_F(SubTransferTest, ErrorReplies) {
    const auto set = makeSet({{"one", 300}, {"two", 300}});
    // The file index that names no file but the whole transfer.
    const uint64_t kAll = AckFileIndex_WholeTransfer;
    struct Case {
        const char* name;
        uint32_t flags;
        Bytes packet;
        ST::AckOutcome outcome;
        std::string message; // expected error text, "" = no error
        std::vector<uint32_t> words;
        std::vector<uint64_t> toAck;
    };
    // An error reply without text is 24 bytes, so 23 is one byte short.
    Bytes tooShort = errorReply(2, 0, kAll, "");
    tooShort.resize(23);
    // Dropping the last text byte makes the packet disagree with the text length it declares.
    Bytes sizeMismatch = errorReply(2, 0, kAll, "abc");
    sizeMismatch.pop_back();
    // S skips file errors and D does not; both carry file data.
    const uint32_t S = TransferFlag_SkipFileErrors | TransferFlag_FileData;
    const uint32_t D = TransferFlag_FileData;
    // The path as the write manifest names it.
    const std::string destTwo = "dst/two";
    // Error flag 2 marks a per-file write error that skipping may pass over. With flag 0, or
    // without skipping, the same file error fails the sub-transfer. An index past the two files
    // records nothing when skipping and fails without naming a file otherwise.
    const std::vector<Case> cases = {
        {"too short", D, tooShort, ST::AckOutcome_Ignored, "", {0, 0}, {}},
        {"session error", D, errorReply(AckError_Session, 0, kAll, "x"), ST::AckOutcome_Restart, "", {0, 0}, {}},
        {"version error at our version", D, errorReply(0, 0, kAll, ""), ST::AckOutcome_Ignored, "", {0, 0}, {}},
        {"version error at another", D, errorReply(0, 0, kAll, "", 4), ST::AckOutcome_Failed,
         ackErrorToString(0), {0, 0}, {}},
        {"length disagrees", D, sizeMismatch, ST::AckOutcome_Ignored, "", {0, 0}, {}},
        {"whole transfer", D, errorReply(AckError_Resources, 0, kAll, "disk full"), ST::AckOutcome_Failed,
         std::string(ackErrorToString(AckError_Resources)) + ": disk full", {0, 0}, {}},
        {"whole transfer, no text", S, errorReply(AckError_Internal, 2, kAll, ""), ST::AckOutcome_Failed,
         ackErrorToString(AckError_Internal), {0, 0}, {}},
        {"file write error, skipping", S, errorReply(AckError_DestinationIO, 2, 1, "EIO"), ST::AckOutcome_Ignored, "",
         {0, 0x40}, {1}},
        {"file incompatible, skipping", S, errorReply(AckError_IncompatibleDestination, 2, 0, ""),
         ST::AckOutcome_Ignored, "", {0x80, 0}, {0}},
        {"file write error, not skipping", D, errorReply(AckError_DestinationIO, 2, 1, "EIO"), ST::AckOutcome_Failed,
         "Destination IO error: EIO (file: " + destTwo + ")", {0, 0}, {}},
        {"file error without write flag", S, errorReply(AckError_DestinationIO, 0, 1, ""), ST::AckOutcome_Failed,
         "Destination IO error (file: " + destTwo + ")", {0, 0}, {}},
        {"index past the files, skipping", S, errorReply(AckError_DestinationIO, 2, 2, ""), ST::AckOutcome_Ignored, "",
         {0, 0}, {}},
        {"huge index, skipping", S, errorReply(AckError_DestinationIO, 2, 1ull << 40, ""), ST::AckOutcome_Ignored, "",
         {0, 0}, {}},
        {"index past the files, failing", D, errorReply(AckError_DestinationIO, 2, 9, ""), ST::AckOutcome_Failed,
         "Destination IO error", {0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sub-transfer for each case, so words and indexes to acknowledge do not pile up.
        auto t = build(set, c.flags);
        passManifest(*t);
        const auto r = ack(*t, c.packet);
        EXPECT_EQ(r.outcome, c.outcome);
        // hasError must agree with whether a message was expected.
        EXPECT_EQ(t->hasError(), !c.message.empty());
        EXPECT_EQ(t->lastErrorMessage(), c.message);
        std::vector<uint32_t> words = t->fileErrorList();
        // Fitted to the two files, so every case compares two words.
        words.resize(2);
        EXPECT_EQ(words, c.words);
        // The set keeps the indexes in order, and the comparison relies on that.
        std::set<uint64_t>& toAck = t->fileManager()->peerErrorsToAck();
        EXPECT_EQ(std::vector<uint64_t>(toAck.begin(), toAck.end()), c.toAck);
    }

    // The prefix flag of the reply marks a path relative to the receiver's
    // prefix.
    auto t = build(set, D);
    passManifest(*t);
    Bytes prefixed = errorReply(AckError_Path, 0, 0, "");
    // Bit 0x08 of byte 1 is the prefix flag; it is set after encoding.
    prefixed[1] |= 0x08;
    EXPECT_EQ(ack(*t, prefixed).outcome, ST::AckOutcome_Failed);
    EXPECT_EQ(t->lastErrorMessage(),
              std::string(ackErrorToString(AckError_Path)) + " (file: <prefix>dst/one)");
}

TEST_F(SubTransferTest, ReadErrorAcknowledgementEmptiesTheRecord) {
    auto t = build(makeSet({{"one", 300}, {"two", 300}}), TransferFlag_SkipFileErrors | TransferFlag_FileData);
    passManifest(*t);
    {
        // The read-error record is changed under the file manager's own mutex.
        std::lock_guard<Mutex> lock(t->fileManager()->mutex());
        // File 0 failed with an I/O error and file 1 changed while being read.
        t->fileManager()->readErrors()[0].status = DataStream::RetVal(DataStream::FileIOError, "", 0);
        t->fileManager()->readErrors()[1].status = DataStream::RetVal(DataStream::FileChanged, "", 1);
    }
    // Both reported now, then again only after a second.
    ASSERT_EQ(ack(*t, workingReply()).outcome, ST::AckOutcome_Working);
    std::vector<Bytes> packets;
    send(*t, 1 << 20, &packets);
    size_t readErrors = 0;
    // One read-error packet for each of the two files.
    for (const Bytes& p : packets) readErrors += (p[1] & SendFlag_TypeMask) == SendPacket_ReadError;
    EXPECT_EQ(readErrors, 2u);
    // At the same time, neither is sent again.
    send(*t, 1 << 20, &packets);
    EXPECT_TRUE(packets.empty());

    Bytes b(1500);
    size_t taken = 0;
    const uint64_t index = 1;
    // Acknowledges file 1 only.
    b.resize(encodeReadErrorAck(b.data(), b.size(), 1500, 6, kSession, 7, &index, 1, &taken));
    // The acknowledgement is reported as ignored, yet it still takes file 1 off the record.
    EXPECT_EQ(ack(*t, b).outcome, ST::AckOutcome_Ignored);
    std::lock_guard<Mutex> lock(t->fileManager()->mutex());
    // File 0 was not acknowledged, so it stays.
    EXPECT_EQ(t->fileManager()->readErrors().size(), 1u);
    EXPECT_EQ(t->fileManager()->readErrors().count(0), 1u);
}

// 300 per-file write errors are acknowledged in packets of
// (1182 - 12) / 8 = 146 indexes: the limit of P = 1200 less 18 bytes of
// encryption overhead, here as the plaintext socket's own maximum.
TEST_F(SubTransferTest, ThreeHundredWriteErrorAcksGoOutAs146And146And8) {
    std::vector<std::pair<std::string, size_t>> files;
    // 300 one-byte files named f1000 to f1299 keep the names the same length.
    for (int i = 0; i < 300; ++i) files.emplace_back("f" + std::to_string(1000 + i), 1);
    auto t = build(makeSet(files), TransferFlag_SkipFileErrors | TransferFlag_FileData);
    // Set after build and before any packet goes out, so every write-error acknowledgement is cut
    // to this limit.
    mSender.setMaxPacketSize(1182);
    passManifest(*t);
    // 24 is the length of a reply without text. Each one is ignored because skipping passes over
    // write errors.
    for (uint64_t i = 0; i < 300; ++i)
        ASSERT_EQ(t->setErrorFromPacket(errorReply(AckError_DestinationIO, 2, i, "").data(), 24),
                  ST::AckOutcome_Ignored);
    // A second passes, so the first batch is due.
    mClock.advanceUs(1'000'000);
    std::vector<Bytes> packets;
    // A budget of 0 still lets the acknowledgements go. The sender leaves them out of its count,
    // and collect gathers them anyway.
    send(*t, 0, &packets);
    std::vector<size_t> counts;
    std::set<uint64_t> all;
    for (const Bytes& p : packets) {
        ASSERT_EQ(p[1] & SendFlag_TypeMask, SendPacket_WriteErrorAck);
        uint32_t length = 0;
        std::vector<uint64_t> indexes;
        ASSERT_EQ(decodeWriteErrorAckPacket(p.data(), p.size(), &length, &indexes), Decode_Ok);
        counts.push_back(indexes.size());
        all.insert(indexes.begin(), indexes.end());
    }
    // 146 + 146 + 8 = 300, each in a packet filled to the limit except the last.
    EXPECT_EQ(counts, (std::vector<size_t>{146, 146, 8}));
    EXPECT_EQ(all.size(), 300u);
    // Every file's word carries the 0x40 write-error bit.
    for (uint32_t word : t->fileErrorList()) EXPECT_EQ(word & 0x40, 0x40u);

    // A new one waits for the next second.
    ASSERT_EQ(t->setErrorFromPacket(errorReply(AckError_DestinationIO, 2, 5, "").data(), 24), ST::AckOutcome_Ignored);
    send(*t, 0, &packets);
    EXPECT_TRUE(packets.empty());
    // One microsecond short of a second: still nothing.
    mClock.advanceUs(999'999);
    send(*t, 0, &packets);
    EXPECT_TRUE(packets.empty());
    mClock.advanceUs(1);
    send(*t, 0, &packets);
    EXPECT_EQ(packets.size(), 1u);
}

// ---------------------------------------------------------------------------
// Restarts and resuming

TEST_F(SubTransferTest, ReceiverRestartTable) {
    // One file of 40 blocks.
    const auto set = makeSet({{"a", 40 * 256}});
    struct Case {
        const char* name;
        bool resumed;       // the session is a resumed one
        bool flushed;       // blocks 0-9 were confirmed flushed before
        uint64_t instance;  // the new manifest acknowledgement's (first was 7)
        ST::AckOutcome outcome;
        uint32_t acked;     // acknowledged file blocks afterwards
        uint64_t resumes;
    };
    const Case cases[] = {
        {"same receiver", false, false, 7, ST::AckOutcome_Processed, 20, 0},
        {"new receiver mid-session", false, false, 8, ST::AckOutcome_Restart, 20, 0},
        {"resumed, same receiver", true, false, 7, ST::AckOutcome_Processed, 20, 1},
        {"resumed, new receiver, flushed", true, true, 8, ST::AckOutcome_Processed, 10, 1},
        {"resumed, new receiver, nothing flushed", true, false, 8, ST::AckOutcome_Processed, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A checkpoint interval of 1 s is used only where blocks must be flushed, and 0 elsewhere.
        auto t = build(set, TransferFlag_FileData, c.flushed ? 1 : 0);
        passManifest(*t, 7);
        EXPECT_EQ(t->recvInstanceId(), 7u);
        EXPECT_EQ(t->writeManifestState(), ST::WriteManifest_Acknowledged);
        ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
        std::vector<Bytes> packets;
        // 3600 allows three packets: 1200, then 1048 twice, leaving 456.
        send(*t, 3600, &packets); // blocks 0-11
        ASSERT_EQ(packets.size(), 3u);
        // 0 to 9 are acknowledged, leaving 10 and 11 sent but unacknowledged.
        ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {{0, 9}})).outcome, ST::AckOutcome_Processed);
        if (c.flushed) {
            // A request carrying 0-9, confirmed.
            mClock.advanceUs(1'000'000);
            send(*t, 1200, &packets);
            ASSERT_EQ(packets.size(), 1u);
            SendHeader request;
            ASSERT_TRUE(SendHeader::decode(packets[0].data(), packets[0].size(), &request));
            ASSERT_TRUE(request.hasFlag(SendFlag_CheckpointRequest));
            ASSERT_TRUE(ack(*t, blockAck(AckPacket_FileBlocks, {}, 0, true, true, request.timestamp()))
                            .checkpointConfirmed);
        }
        // 20 blocks are now acknowledged. In the flushed case, only 0 to 9 of them are flushed.
        ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {{10, 19}})).outcome, ST::AckOutcome_Processed);
        if (c.resumed) {
            // A resumed session after acknowledged blocks sends the resumed manifest.
            t->reinitTransfer();
            EXPECT_EQ(t->writeManifestState(), ST::WriteManifest_Resumed);
            t->startTransfer();
        } else {
            // Otherwise the manifest stage is re-entered by hand, as a new receiver turning up
            // mid-session would cause.
            Access::setState(*t, ST::State_SendingManifest);
        }
        // No ranges are given; only the instance id differs from the first acknowledgement, 7 for
        // the same receiver and 8 for a new one. A new receiver mid-session restarts. A resumed
        // one keeps only the 10 flushed blocks, or none if nothing was flushed. resumeCount rises
        // only where the resumed state was kept.
        const auto r = ack(*t, blockAck(AckPacket_ManifestBlocks, {}, c.instance));
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(t->fileStreamData().blockState().ackedBlockCount(), c.acked);
        EXPECT_EQ(t->fileStreamData().resumeCount, c.resumes);
        if (c.outcome == ST::AckOutcome_Processed) {
            EXPECT_EQ(t->recvInstanceId(), c.instance);
        }
    }
}

// A resumed session tells the receiver which blocks it holds; a session with
// nothing acknowledged sends the write manifest as made.
TEST_F(SubTransferTest, ReinitTransferChoosesTheWriteManifest) {
    // Forty blocks, so a handful of acknowledged blocks leaves most of the file still to send.
    const auto set = makeSet({{"a", 40 * 256}});
    auto t = build(set);
    passManifest(*t, 7);
    // No file block was acknowledged yet, so the new session sends the manifest as made.
    t->reinitTransfer();
    EXPECT_EQ(t->getState(), ST::State_Init);
    EXPECT_EQ(t->writeManifestState(), ST::WriteManifest_Initial);
    EXPECT_EQ(inflateManifest(Access::manifestStream(*t)), set.writeManifest);

    t->startTransfer();
    const uint32_t n = t->manifestStreamData().blockState().totalBlocks();
    ASSERT_EQ(ack(*t, blockAck(AckPacket_ManifestBlocks, {{0, n - 1}}, 7)).outcome, ST::AckOutcome_Processed);
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
    send(*t, 1 << 20);
    // Blocks 0 to 4 acknowledged by instance 7.
    ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {{0, 4}})).outcome, ST::AckOutcome_Processed);
    t->reinitTransfer();
    EXPECT_EQ(t->writeManifestState(), ST::WriteManifest_Resumed);
    std::string expected;
    BlockRangeList acked;
    acked.addRange(0, 4);
    // The expected text is the write manifest with blocks 0 to 4 marked as held for instance 7,
    // built the same way with the maker's own function.
    ASSERT_TRUE(ManifestMaker::addInitialBlockRanges(&expected, set.writeManifest, 7, acked, BlockRangeList()));
    EXPECT_EQ(inflateManifest(Access::manifestStream(*t)), expected);
    EXPECT_EQ(t->fileStreamData().blockState().ackedBlockCount(), 5u);
    EXPECT_TRUE(t->lastErrorMessage().empty());

    // Resuming refused: everything from block 0 with the original manifest.
    t->startTransfer();
    // A receiver that refuses to resume asks for a restart.
    EXPECT_EQ(ack(*t, errorReply(AckError_NotResumable, 0, AckFileIndex_WholeTransfer, "")).outcome,
              ST::AckOutcome_Restart);
    // After the refusal nothing is kept: acknowledgements and the read position both go back to 0.
    t->reinitTransfer();
    EXPECT_EQ(t->writeManifestState(), ST::WriteManifest_Initial);
    EXPECT_EQ(inflateManifest(Access::manifestStream(*t)), set.writeManifest);
    EXPECT_EQ(t->fileStreamData().blockState().ackedBlockCount(), 0u);
    EXPECT_EQ(t->fileStreamData().blockState().currBlock(), 0u);

    // Nothing once finished.
    t->setError("gone");
    // A failed sub-transfer is left as it is, state and message both.
    t->reinitTransfer();
    EXPECT_EQ(t->getState(), ST::State_Error);
    EXPECT_EQ(t->lastErrorMessage(), "gone");
}

// The checkpoint of a sub-transfer of set (one file of 40 blocks) whose
// receiver flushed blocks 0-14.
std::string SubTransferTest::checkpointWithFlushedBlocks(const ManifestMaker::ManifestSet& set) {
    // The checkpoint interval is 1 s, so a request is due after one second.
    auto t = build(set, TransferFlag_FileData, 1);
    passManifest(*t, 7);
    EXPECT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
    std::vector<Bytes> packets;
    // 4400 allows four packets: after three, 1256 bytes are left, enough for a fourth, and then
    // only 208.
    send(*t, 4400, &packets); // blocks 0-15
    EXPECT_EQ(packets.size(), 4u);
    // 0 to 14 acknowledged; block 15 was sent but not acknowledged.
    EXPECT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {{0, 14}})).outcome, ST::AckOutcome_Processed);
    // A second later the next packet with entries carries the request.
    mClock.advanceUs(1'000'000);
    send(*t, 1200, &packets);
    SendHeader request;
    // Without exactly one decodable packet there is nothing to confirm, and the empty return tells
    // the caller.
    if (packets.size() != 1u || !SendHeader::decode(packets[0].data(), packets[0].size(), &request)) {
        ADD_FAILURE() << "no checkpoint request";
        return {};
    }
    EXPECT_TRUE(request.hasFlag(SendFlag_CheckpointRequest));
    EXPECT_TRUE(ack(*t, blockAck(AckPacket_FileBlocks, {}, 0, true, true, request.timestamp())).checkpointConfirmed);
    // The checkpoint is the sub-transfer's JSON form.
    q7::json::Writer writer;
    writer << *t;
    return writer.string();
}

// A sub-transfer rebuilt from its checkpoint holds flushed blocks it will not
// send again: its next session must tell the receiver so, even though no
// manifest of this instance was ever acknowledged.
TEST_F(SubTransferTest, RestoredSubTransferSendsItsBlocksInTheWriteManifest) {
    const auto set = makeSet({{"a", 40 * 256}});
    const std::string checkpoint = checkpointWithFlushedBlocks(set);
    ASSERT_FALSE(checkpoint.empty());
    auto restored = build(set, TransferFlag_FileData, 1);
    q7::JsonReader reader(checkpoint, false);
    // Restoring brings back the 15 flushed blocks, but the manifest state stays initial.
    reader.document() >> *restored;
    EXPECT_EQ(restored->fileStreamData().blockState().ackedBlockCount(), 15u);
    EXPECT_EQ(restored->writeManifestState(), ST::WriteManifest_Initial);

    // Reinitialising turns the held blocks into a resumed manifest.
    restored->reinitTransfer();
    EXPECT_EQ(restored->writeManifestState(), ST::WriteManifest_Resumed);
    const std::string text = inflateManifest(Access::manifestStream(*restored));
    EXPECT_NE(text, set.writeManifest);
    Manifest sent;
    // A return of 0 means the text parsed as a manifest.
    ASSERT_EQ(sent.initNoChecks(text, nullptr), 0u) << sent.lastErrorMessage();
    ASSERT_TRUE(sent.hasInitialBlockRanges());
    // A new receiver instance (the id was not kept) takes the flushed ones.
    EXPECT_EQ(sent.initialBlockRanges(1).calculateBlockCount(), 15u);
}

// Started straight from its checkpoint, without the reinitialisation that
// writes the held blocks into its manifest, a restored sub-transfer would
// send the manifest as first made and skip its flushed blocks: a receiver
// that starts the file afresh keeps zeros there, and the integrity check
// only covers what this session sent. It is refused at once instead, and
// later calls send nothing.
TEST_F(SubTransferTest, RestoredSubTransferStartedWithoutReinitialisationFails) {
    const auto set = makeSet({{"a", 40 * 256}});
    const std::string checkpoint = checkpointWithFlushedBlocks(set);
    ASSERT_FALSE(checkpoint.empty());
    auto restored = build(set, TransferFlag_FileData, 1);
    q7::JsonReader reader(checkpoint, false);
    reader.document() >> *restored;
    ASSERT_EQ(restored->getState(), ST::State_Init);
    ASSERT_EQ(restored->fileStreamData().blockState().ackedBlockCount(), 15u);

    // Started at once, skipping the reinitialisation.
    restored->startTransfer();
    // Plays a well-behaved receiver with a new instance, 9. Each round moves 100 ms on, and the
    // loop stops once the sub-transfer has finished.
    for (int round = 0; round < 100 && !restored->isFinished(); ++round) {
        mClock.advanceUs(100'000);
        std::vector<Bytes> packets;
        send(*restored, 6000, &packets);
        for (const Bytes& p : packets) {
            const uint8_t type = p[1] & SendFlag_TypeMask;
            if (type == SendPacket_Manifest) {
                const uint32_t n = restored->manifestStreamData().blockState().totalBlocks();
                ack(*restored, blockAck(AckPacket_ManifestBlocks, {{0, n - 1}}, 9));
            } else if (type == SendPacket_Files) {
                std::vector<std::pair<uint32_t, uint32_t>> ranges;
                for (const auto& entry : entriesOf({p}, restored->getReadManifest().size()))
                    ranges.emplace_back(entry.first, entry.first);
                ack(*restored, blockAck(AckPacket_FileBlocks, ranges));
            } else if (type == SendPacket_FilesComplete) {
                ack(*restored, completeAck());
            }
        }
    }
    EXPECT_EQ(restored->getState(), ST::State_Error);
    EXPECT_EQ(restored->lastErrorMessage(),
              "Internal error: a restored transfer was started without being reinitialised.");
    std::vector<Bytes> packets;
    // Once failed, nothing more goes out.
    EXPECT_EQ(send(*restored, 6000, &packets).bytesSent, 0u);
    EXPECT_TRUE(packets.empty());

    // Reinitialised first, the same checkpoint starts normally.
    auto queued = build(set, TransferFlag_FileData, 1);
    q7::JsonReader again(checkpoint, false);
    again.document() >> *queued;
    queued->reinitTransfer();
    queued->startTransfer();
    EXPECT_EQ(queued->getState(), ST::State_SendingManifest);
}

// The whole exchange with a well-behaved receiver: every byte arrives once
// acknowledged, and the sub-transfer ends complete.
TEST_F(SubTransferTest, FullExchangeEndsComplete) {
    // The empty file gives no blocks. The sizes 1, 65537 and 511 make the stream end mid-block.
    auto t = build(makeSet({{"x/a", 0}, {"x/b", 1}, {"x/c", 65537}, {"x/d", 511}}, 4));
    t->startTransfer();
    std::map<uint32_t, std::string> received;
    uint64_t instance = 42;
    // Each round moves 100 ms on, with a budget of 6000 per call.
    for (int round = 0; round < 200 && !t->isFinished(); ++round) {
        mClock.advanceUs(100'000);
        std::vector<Bytes> packets;
        send(*t, 6000, &packets);
        for (const Bytes& p : packets) {
            const uint8_t type = p[1] & SendFlag_TypeMask;
            if (type == SendPacket_Manifest) {
                uint32_t size = 0;
                ASSERT_EQ(decodeManifestPacketSize(p.data(), p.size(), &size), Decode_Ok);
                std::vector<std::pair<uint32_t, uint32_t>> ranges;
                BlockEntryReader reader(p.data(), p.size(), ManifestPacket_EntriesOffset, size, 256);
                uint32_t block = 0, length = 0;
                const uint8_t* data = nullptr;
                while (reader.next(&block, &data, &length) == BlockEntryReader::Entry) ranges.emplace_back(block, block);
                // Acknowledges exactly the manifest blocks this packet carried.
                ack(*t, blockAck(AckPacket_ManifestBlocks, ranges, instance));
            } else if (type == SendPacket_Files) {
                std::vector<std::pair<uint32_t, uint32_t>> ranges;
                for (const auto& [block, data] : entriesOf({p}, t->getReadManifest().size())) {
                    received[block] = data;
                    ranges.emplace_back(block, block);
                }
                // Each file packet is acknowledged block by block, as the blocks arrive.
                ack(*t, blockAck(AckPacket_FileBlocks, ranges));
            } else if (type == SendPacket_FilesComplete) {
                // The complete carries no digests, even though manifest flag 4 is set.
                ack(*t, completeAck());
            }
        }
    }
    EXPECT_EQ(t->getState(), ST::State_Complete) << t->lastErrorMessage();
    std::string stream;
    for (const auto& [block, data] : received) stream += data;
    // The empty file adds nothing, so the stream is b, c and d in name order.
    EXPECT_EQ(stream, mContents["x/b"] + mContents["x/c"] + mContents["x/d"]);
    TransferStats stats;
    t->getStats(&stats, ST::StatsStream_Files);
    // 1 + 65537 + 511 bytes.
    EXPECT_EQ(stats.totalBytes, 1u + 65537 + 511);
    EXPECT_EQ(stats.blocksAcked, stats.totalBlocks);
    EXPECT_EQ(stats.blocksSent, stats.totalBlocks);
}

// A source rewritten in place at its size while its sub-transfer is held
// after its first 16 blocks: the rest goes out from the new version, so
// the receiver would hold a mix. Its end finds the change: without
// skipping the sub-transfer fails; with skipping the file is reported to
// the receiver as a failed read (changed, code 7), the other file goes on,
// and the sub-transfer completes only after the receiver took the report.
// Never complete with the mix.
TEST_F(SubTransferTest, SourceRewrittenWhileSentIsNeverComplete) {
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skipping" : "not skipping");
        mContents.clear();
        // Different directories for the two passes, so the second pass does not reuse the first
        // pass's files.
        const auto set = makeSet({{skip ? "s/a" : "n/a", 40 * 256}, {skip ? "s/b" : "n/b", 1000}});
        const fs::path a = mDir / (skip ? "src/s/a" : "src/n/a");
        const std::string b = mContents[skip ? "s/b" : "n/b"];
        auto t = build(set, TransferFlag_FileData | (skip ? uint32_t(TransferFlag_SkipFileErrors) : 0u));
        passManifest(*t);
        ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
        std::vector<Bytes> packets;
        // 4400 sends blocks 0 to 15 of the first file, all of which are acknowledged.
        send(*t, 4400, &packets);
        std::map<uint32_t, std::string> received = entriesOf(packets, t->getReadManifest().size());
        ASSERT_EQ(received.size(), 16u);
        ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {{0, 15}})).outcome, ST::AckOutcome_Processed);

        // Same size, new bytes, and a later time.
        ASSERT_TRUE(rewriteInPlace(a, contentOf("newer", 40 * 256)));

        std::vector<std::string> readErrors;
        bool completeBeforeReport = false;
        for (int round = 0; round < 200 && !t->isFinished(); ++round) {
            mClock.advanceUs(100'000);
            send(*t, 6000, &packets);
            for (const Bytes& p : packets) {
                const uint8_t type = p[1] & SendFlag_TypeMask;
                if (type == SendPacket_Files) {
                    std::vector<std::pair<uint32_t, uint32_t>> ranges;
                    for (const auto& [block, data] : entriesOf({p}, t->getReadManifest().size())) {
                        received[block] = data;
                        ranges.emplace_back(block, block);
                    }
                    ack(*t, blockAck(AckPacket_FileBlocks, ranges));
                } else if (type == SendPacket_ReadError) {
                    ReadErrorPacket error;
                    ASSERT_EQ(decodeReadErrorPacket(p.data(), p.size(), &error), Decode_Ok);
                    // Recorded as "code index message", for comparison below.
                    readErrors.push_back(std::to_string(error.errorCode) + " " + std::to_string(error.fileIndex) +
                                         " " + std::string(reinterpret_cast<const char*>(error.message),
                                                           error.messageLength));
                    Bytes reply(1500);
                    size_t taken = 0;
                    reply.resize(encodeReadErrorAck(reply.data(), reply.size(), 1500, 6, kSession, 7,
                                                    &error.fileIndex, 1, &taken));
                    // Each read error is acknowledged as soon as it arrives.
                    ack(*t, reply);
                } else if (type == SendPacket_FilesComplete) {
                    // Marks a files-complete seen before any read error.
                    if (readErrors.empty()) completeBeforeReport = true;
                    ack(*t, completeAck());
                }
            }
            // A receiver acknowledges now and then even with nothing new.
            if (t->getState() == ST::State_SendingFiles) ack(*t, blockAck(AckPacket_FileBlocks, {}));
        }
        const std::string message = "File changed while it was sent (file: " + a.string() + ")";
        if (!skip) {
            EXPECT_EQ(t->getState(), ST::State_Error);
            EXPECT_EQ(t->lastErrorMessage(), message);
            continue;
        }
        EXPECT_EQ(t->getState(), ST::State_Complete) << t->lastErrorMessage();
        EXPECT_FALSE(completeBeforeReport);
        ASSERT_FALSE(readErrors.empty());
        // Code 7 for file 0, with the message that the non-skipping pass fails with.
        EXPECT_EQ(readErrors.front(), "7 0 " + message);
        std::string stream;
        for (const auto& [block, data] : received) stream += data;
        // Every block of both files arrived in some version.
        ASSERT_EQ(stream.size(), 40u * 256 + 1000);
        EXPECT_EQ(stream.substr(40 * 256), b) << "the other file goes on";
        // The first 16 blocks are the old version, sent before the rewrite.
        EXPECT_EQ(stream.substr(0, 16 * 256), mContents[skip ? "s/a" : "n/a"].substr(0, 16 * 256));
        std::lock_guard<Mutex> lock(t->fileManager()->mutex());
        EXPECT_EQ(t->fileManager()->fileErrorList()[0] & FileManager::FileErrorMask, FileManager::FileChangedWhileRead);
    }
}

// With skipping and block checksums: blocks of a file that were lost on
// their first send and go again only after the file was found changed
// travel the second time as zeros, while the checksum holds their first
// bytes. A receiver that kept the zeros holds nothing wrong (the file is
// never delivered), so the sub-transfer completes; a wrong digest for a
// block that went once, or for the other file, still fails it.
TEST_F(SubTransferTest, ChecksumsExcuseOnlyResentBlocksOfAFileFoundChanged) {
    struct Case {
        const char* name;
        int spoiled; // group whose digest the receiver gets wrong, -1 none
        ST::State state;
    };
    int index = 0;
    for (const Case& c : {Case{"the lost blocks kept as zeros", -1, ST::State_Complete},
                          Case{"a block of the changed file sent once", 3, ST::State_Error},
                          Case{"a block of the other file", 41, ST::State_Error}}) {
        SCOPED_TRACE(c.name);
        mContents.clear();
        // A new directory for each case, so each case writes its own files.
        const std::string dir = "z" + std::to_string(index++) + "/";
        // 40 + 4 blocks: one block per checksum group.
        const auto set = makeSet({{dir + "a", 40 * 256}, {dir + "b", 1000}}, 4);
        const fs::path a = mDir / ("src/" + dir + "a");
        auto t = build(set, TransferFlag_FileData | TransferFlag_SkipFileErrors);
        passManifest(*t);
        ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {})).outcome, ST::AckOutcome_Processed);
        std::vector<Bytes> packets;
        send(*t, 4400, &packets);
        std::map<uint32_t, std::string> received = entriesOf(packets, t->getReadManifest().size());
        ASSERT_EQ(received.size(), 16u);
        // Blocks 12 to 15 are lost.
        for (uint32_t block = 12; block < 16; ++block) received.erase(block);
        // Only 0 to 11 are acknowledged, so 12 to 15 must go again after the rewrite.
        ASSERT_EQ(ack(*t, blockAck(AckPacket_FileBlocks, {{0, 11}})).outcome, ST::AckOutcome_Processed);

        ASSERT_TRUE(rewriteInPlace(a, contentOf("newer", 40 * 256)));

        for (int round = 0; round < 200 && !t->isFinished(); ++round) {
            mClock.advanceUs(100'000);
            send(*t, 6000, &packets);
            for (const Bytes& p : packets) {
                const uint8_t type = p[1] & SendFlag_TypeMask;
                if (type == SendPacket_Files) {
                    std::vector<std::pair<uint32_t, uint32_t>> ranges;
                    // The receiver keeps the first copy of a block.
                    for (const auto& [block, data] : entriesOf({p}, t->getReadManifest().size())) {
                        // emplace keeps the first copy of each block, unlike entriesOf.
                        received.emplace(block, data);
                        ranges.emplace_back(block, block);
                    }
                    ack(*t, blockAck(AckPacket_FileBlocks, ranges));
                } else if (type == SendPacket_ReadError) {
                    ReadErrorPacket error;
                    ASSERT_EQ(decodeReadErrorPacket(p.data(), p.size(), &error), Decode_Ok);
                    Bytes reply(1500);
                    size_t taken = 0;
                    reply.resize(encodeReadErrorAck(reply.data(), reply.size(), 1500, 6, kSession, 7,
                                                    &error.fileIndex, 1, &taken));
                    ack(*t, reply);
                } else if (type == SendPacket_FilesComplete) {
                    // 40 blocks of a plus 4 of b (1000 bytes).
                    const uint32_t n = 44;
                    ASSERT_EQ(received.size(), n);
                    std::vector<BlockStreamHash> hashes(ackTransferCompleteChecksumCount(n));
                    for (const auto& [block, data] : received)
                        hashes[ackTransferCompleteChecksumIndex(block, n)].update(
                            block, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()));
                    std::vector<uint32_t> digests;
                    for (const BlockStreamHash& hash : hashes) digests.push_back(hash.digest());
                    // Group 3 is a block of the changed file that went only once. Group 41 is a
                    // block of b.
                    if (c.spoiled >= 0) digests[c.spoiled] ^= 1;
                    ack(*t, completeAck(&digests));
                }
            }
            if (t->getState() == ST::State_SendingFiles) ack(*t, blockAck(AckPacket_FileBlocks, {}));
        }
        // The copy of block 12 that was kept is the resend, all zeros.
        EXPECT_EQ(received.at(12), std::string(256, '\0')) << "the lost block went again as zeros";
        EXPECT_EQ(t->getState(), c.state) << t->lastErrorMessage();
        if (c.state == ST::State_Error) {
            EXPECT_EQ(t->lastErrorMessage(), "Transfer data was corrupted.");
        }
    }
}

TEST_F(SubTransferTest, BrokenManifestsLeaveTheSubTransferFailed) {
    // The read manifest is not valid JSON, so construction records an error.
    ManifestMaker::ManifestSet bad{"{not json", "{}"};
    ST t(&mMapper, nullptr, bad, TransferFlag_FileData, 0, MinCipherAny, mUser, mClock);
    EXPECT_TRUE(t.hasError());
    EXPECT_FALSE(t.lastErrorMessage().empty());
    auto good = makeSet({{"a", 10}});
    // A good read manifest with a write manifest of "[]" fails too.
    ST t2(&mMapper, nullptr, {good.readManifest, "[]"}, TransferFlag_FileData, 0, MinCipherAny, mUser, mClock);
    EXPECT_TRUE(t2.hasError());
}

// An unexpected transition is reported but made all the same.
TEST_F(SubTransferTest, SetStateTransitions) {
    auto t = build(makeSet({{"a", 10}}));
    // Straight from a fresh sub-transfer to complete: the transition is reported, yet it is still
    // made.
    t->setState(ST::State_Complete);
    EXPECT_EQ(t->getState(), ST::State_Complete);
    t->setState(ST::State_Init);
    EXPECT_EQ(t->getState(), ST::State_Init);
    // setFinalizing works from Init as well.
    t->setFinalizing();
    EXPECT_EQ(t->getState(), ST::State_Finalizing);
    // Setting the error state by hand also makes hasError true.
    t->setState(ST::State_Error);
    EXPECT_TRUE(t->hasError());
}

} // namespace
} // namespace kz
