// Transfers between real processes: two transfer_server programs over
// loopback, A sending and B receiving, through a forwarder that may lose,
// duplicate and reorder datagrams, with kill -9 of either server or both
// while the transfer runs. A restarted A knows its destination and transfer
// only from what it saved. Every row must end with the trees
// byte-identical, no part file or pending-file record left, the receiver's
// completed record (unless the receiver was killed after the transfer
// ended) and the sender's record complete. After a restart no block of the
// checkpoint in force is sent again, and some block is sent when that
// checkpoint does not hold them all: the forwarder reads the block numbers
// of every file packet (plaintext) and checks them against the flushed set
// of the record the restarted side resumes from.
//
// Sizes: CI runs a 24 MiB file and 1,000 small files; TW_E2E_LARGE_MIB and
// TW_E2E_SMALL_FILES give the full acceptance sizes (2048 and 10000).
#include "server/runtime/atrest.h"
#include "server/transfer/block.h"
#include "server/transfer/transferstate.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TransferServerProcess.h"
#include "tests/support/UdpMangler.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::test::EtcSandbox;
using tw::test::UdpMangler;

constexpr const char* kPassword = "Proc-Xfer-Pw-7";
EtcSandbox::Account sAccount;

struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};
// Made before any thread exists: making a key touches the crypto library's
// shared curve objects.
KeyPair sReceiverKeys;
KeyPair sSenderKeys;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    sAccount = EtcSandbox::addUser("twxproc", kPassword);
    for (KeyPair* keys : {&sReceiverKeys, &sSenderKeys})
        if (!kz::SecureSocket::generatePersistentKeys(keys->privateKey, keys->publicKey))
            return std::string("no key pair");
    return std::string();
}));

uint64_t envOr(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// A transfer_server as a child, started with its port as the answer (0
// when it did not start).
class ServerProcess : public tw::test::TransferServerProcess {
public:
    uint16_t start(const std::string& config, const fs::path& log) {
        return TransferServerProcess::start(config, log) ? port : 0;
    }
};

// A transfer as the sending server reports it ("state" command).
struct SentState {
    bool known = false;
    unsigned progress = 0;
    unsigned long long acked = 0, blocks = 0;
    std::string lastError;
};

SentState parseState(const std::string& answer) {
    SentState out;
    std::istringstream in(answer);
    std::string ok, manifestId;
    unsigned queue = 0;
    if (!(in >> ok >> out.progress >> queue >> out.acked >> out.blocks >> manifestId) || ok != "ok") return out;
    out.known = true;
    std::getline(in, out.lastError);
    if (!out.lastError.empty() && out.lastError[0] == ' ') out.lastError.erase(0, 1);
    return out;
}

// Writes a private JSON config: the programs refuse any other.
std::string writeConfig(const fs::path& path, const rapidjson::Document& document) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return path.string();
    EXPECT_EQ(ssize_t(buffer.GetSize()), ::write(fd, buffer.GetString(), buffer.GetSize()));
    ::close(fd);
    return path.string();
}

void setString(rapidjson::Document& d, const char* key, const std::string& value) {
    d.AddMember(rapidjson::Value(key, d.GetAllocator()), rapidjson::Value(value.c_str(), d.GetAllocator()),
                d.GetAllocator());
}

template <typename T>
void setValue(rapidjson::Document& d, const char* key, T value) {
    d.AddMember(rapidjson::Value(key, d.GetAllocator()), rapidjson::Value(value), d.GetAllocator());
}

// Bytes that depend on the name and the seed, so that a block in the wrong
// place or the wrong file shows.
void writeContent(const fs::path& path, uint64_t size, uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary);
    std::mt19937_64 random(seed ^ std::hash<std::string>()(path.filename().string()));
    std::vector<uint64_t> chunk(8192);
    for (uint64_t written = 0; written < size;) {
        for (uint64_t& word : chunk) word = random();
        const uint64_t n = std::min<uint64_t>(size - written, chunk.size() * 8);
        out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n));
        written += n;
    }
}

// ---- Trees ----------------------------------------------------------------

// One large file.
void largeTree(const fs::path& root, uint64_t bytes) {
    writeContent(root / "large.bin", bytes, 1);
}

// count files of 0-32 KiB in 50 directories, from a fixed seed.
void smallTree(const fs::path& root, uint64_t count) {
    std::mt19937_64 random(20261214);
    for (uint64_t i = 0; i < count; ++i) {
        const fs::path path = root / "small" / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i));
        writeContent(path, random() % (32 * 1024 + 1), i);
    }
}

// An empty file, empty directories and names that quoting, format strings,
// option parsing, line splitting, Unicode normalisation or length limits
// would break.
void oddTree(const fs::path& root) {
    const std::string nfc = "caf\xC3\xA9";
    const std::string nfd = "cafe\xCC\x81";
    const std::vector<std::string> names = {
        "with space",      "single'quote", "double\"quote", "%n%s%x",     "back\\slash",
        "-leading-dash",   "new\nline",    nfc,             nfd,          std::string(255, 'n'),
        "tab\there",       "*star?",       ".hidden",       "trailing. ", "\xE6\x97\xA5\xE6\x9C\xAC"};
    for (size_t i = 0; i < names.size(); ++i) writeContent(root / "odd" / names[i], 1000 + 97 * i, i);
    fs::path deep = root / "deep";
    for (int level = 1; level <= 40; ++level) deep /= "l" + std::to_string(level);
    writeContent(deep / "bottom", 4096, 40);
    writeContent(root / "empty-file", 0, 0);
    fs::create_directories(root / "empty-dir");
    fs::create_directories(root / "nested" / "empty" / "dir");
    fs::create_directories(root / "odd" / "empty dir with space");
}

// Every entry under root: a file's bytes, "<dir>" for a directory.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        out[relative] = fs::is_directory(it->path()) ? std::string("<dir>") : tw::test::readFile(it->path());
    }
    return out;
}

// ---- Block numbers at the forwarder ----------------------------------------

// Counts the file blocks sent towards the receiver while armed, and those
// among them that a given flushed set already holds. File packets carry
// one or more entries of a u32 block number and the block's bytes; the
// stream size gives each entry's length.
class BlockWatch {
public:
    explicit BlockWatch(uint64_t streamSize) : mStreamSize(streamSize) {}

    void arm(const kz::BlockRangeList& flushed) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFlushed = flushed;
        mArmed = true;
        mSent = 0;
        mResent = 0;
        mFirstResent = -1;
        mSawBlockZero = false;
        mSawNotResumable = false;
    }

    // The receiver answered "cannot be resumed" after the restart: it had
    // already moved the part files of a set the sender's record did not yet
    // hold complete, and the set is sent again from block 0.
    bool sawNotResumable() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSawNotResumable;
    }

    void observe(UdpMangler::Direction direction, const std::vector<uint8_t>& datagram) {
        if (direction == UdpMangler::Direction::ToClient && datagram.size() >= 2 &&
            (datagram[1] & kz::AckFlag_TypeMask) == kz::AckPacket_Error) {
            kz::ErrorReply reply;
            if (kz::decodeErrorReply(datagram.data(), datagram.size(), &reply) == kz::Decode_Ok &&
                reply.code == kz::AckError_NotResumable) {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mArmed) mSawNotResumable = true;
            }
            return;
        }
        if (direction != UdpMangler::Direction::ToServer || datagram.size() < kz::FilePacket_EntriesOffset) return;
        // Version 5 or 6 in clear; sealed datagrams are not read.
        if (datagram[0] != 5 && datagram[0] != 6) return;
        if ((datagram[1] & 0x07) != kz::SendPacket_Files) return;
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mArmed) return;
        size_t at = kz::FilePacket_EntriesOffset;
        while (at + kz::BlockEntry_HeaderSize <= datagram.size()) {
            const uint32_t block = uint32_t(datagram[at]) | uint32_t(datagram[at + 1]) << 8 |
                                   uint32_t(datagram[at + 2]) << 16 | uint32_t(datagram[at + 3]) << 24;
            const uint32_t length = kz::blockEntryDataLength(block, mStreamSize, 256);
            if (length == 0) return;
            ++mSent;
            if (block == 0) mSawBlockZero = true;
            if (mFlushed.hasBlock(block)) {
                if (mResent++ == 0) mFirstResent = int64_t(block);
            }
            at += kz::BlockEntry_HeaderSize + length;
        }
    }

    uint64_t sent() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }
    uint64_t resent() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mResent;
    }
    int64_t firstResent() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFirstResent;
    }
    bool sawBlockZero() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSawBlockZero;
    }

private:
    const uint64_t mStreamSize;
    mutable std::mutex mMutex;
    kz::BlockRangeList mFlushed;
    bool mArmed = false;
    uint64_t mSent = 0;
    uint64_t mResent = 0;
    int64_t mFirstResent = -1;
    bool mSawBlockZero = false;
    bool mSawNotResumable = false;
};

// ---- The fixture -------------------------------------------------------------

enum class Kill { None, Sender, Receiver, Both };
// Where the kill falls: between 10 % and 90 % acknowledged once a
// checkpoint is saved; as soon as the sender first saved the transfer
// (before that a killed server has nothing to restore); late in the tail.
enum class KillPoint { Middle, FirstSave, Tail };

struct Row {
    const char* name;
    bool lossy;
    Kill kill;
    bool partFiles;
    // The transfer's minimum cipher on an encrypting pair; -1: both sides
    // in clear.
    int minCipher = -1;
    KillPoint killPoint = KillPoint::Middle;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class TransferProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        fs::permissions(mDir.path(), fs::perms(0755));
        for (const char* dir : {"src", "dst", "sstate", "rstate"}) fs::create_directories(mDir.path() / dir);
        ASSERT_EQ(0, ::chown(dst().c_str(), sAccount.uid, sAccount.gid));
    }

    fs::path src() const { return mDir.path() / "src"; }
    fs::path dst() const { return mDir.path() / "dst"; }
    fs::path senderState() const { return mDir.path() / "sstate"; }
    fs::path receiverState() const { return mDir.path() / "rstate"; }

    uint64_t streamSize() const {
        uint64_t total = 0;
        for (fs::recursive_directory_iterator it(src()), end; it != end; ++it)
            if (fs::is_regular_file(fs::symlink_status(it->path()))) total += fs::file_size(it->path());
        return total;
    }

    // Writes the key files of both servers once.
    void writeKeys() {
        if (fs::exists(mDir.path() / "a.private.key")) return;
        auto write = [&](const char* name, const std::string& text) {
            const fs::path path = mDir.path() / name;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << path;
            ASSERT_EQ(ssize_t(text.size()), ::write(fd, text.data(), text.size()));
            ::close(fd);
        };
        write("a.private.key", sSenderKeys.privateKey);
        write("a.public.key", sSenderKeys.publicKey);
        write("b.private.key", sReceiverKeys.privateKey);
        write("b.public.key", sReceiverKeys.publicKey);
    }

    // A server's config: its own state directory and at-rest secret (kept
    // across its restarts), encrypting with its own key pair unless the
    // row runs in clear.
    rapidjson::Document serverConfig(const fs::path& stateDir, const std::string& keys, std::string* secret,
                                     uint16_t port) {
        writeKeys();
        rapidjson::Document config(rapidjson::kObjectType);
        setString(config, "stateDir", stateDir.string());
        setValue(config, "port", unsigned(port));
        if (secret->empty()) *secret = kz::generateAtRestSecret();
        setString(config, "atRestSecret", *secret);
        setString(config, "user", sAccount.name);
        setString(config, "password", kPassword);
        setValue(config, "encrypt", mMinCipher >= 0);
        if (mMinCipher >= 0) {
            setString(config, "privateKeyFile", (mDir.path() / (keys + ".private.key")).string());
            setString(config, "publicKeyFile", (mDir.path() / (keys + ".public.key")).string());
        }
        return config;
    }

    // Starts the receiving server B on port (0: any); its bound port.
    uint16_t startReceiver(uint16_t port) {
        rapidjson::Document config = serverConfig(receiverState(), "b", &mReceiverSecret, port);
        if (mMinCipher >= 0) {
            // Encrypting, any cipher its clients offer, clients by key.
            setValue(config, "minCipher", 0u);
            setValue(config, "authorizedOnly", true);
            rapidjson::Value clients(rapidjson::kArrayType);
            clients.PushBack(rapidjson::Value(sSenderKeys.publicKey.c_str(), config.GetAllocator()),
                             config.GetAllocator());
            config.AddMember("authorizedClients", clients, config.GetAllocator());
        }
        const std::string path = writeConfig(mDir.path() / "receiver.json", config);
        mReceiver = std::make_unique<ServerProcess>();
        const uint16_t bound = mReceiver->start(path, mDir.path() / "receiver.log");
        EXPECT_NE(0, bound) << "the receiver did not start\n" << mReceiver->tail();
        return bound;
    }

    // Starts the sending server A. The first start defines the destination
    // (sendRateMax bytes/s; 0: no maximum, the rate controller's own
    // limits) and creates the transfer; a restart restores both from A's
    // state directory and must know the transfer.
    void startSender(uint16_t port, bool partFiles, uint64_t sendRateMax,
                     uint32_t overwriteMode = 3 /* always */) {
        rapidjson::Document config = serverConfig(senderState(), "a", &mAtRestSecret, 0);
        // The transfer's settings; a restart keeps what its record holds.
        setValue(config, "partFiles", partFiles);
        setValue(config, "overwriteMode", unsigned(overwriteMode));
        if (mMinCipher >= 0) {
            setValue(config, "transferMinCipher", mMinCipher);
            setString(config, "destinationPublicKeyFile", (mDir.path() / "b.public.key").string());
        }
        const std::string path = writeConfig(mDir.path() / "sender.json", config);
        mSender = std::make_unique<ServerProcess>();
        ASSERT_NE(0, mSender->start(path, mDir.path() / "sender.log")) << "the sender did not start\n"
                                                                        << mSender->tail();
        if (!mTransferId.empty()) {
            ASSERT_TRUE(state().known) << "the restarted sender did not restore " << mTransferId << "\n"
                                       << mSender->tail();
            return;
        }
        const std::string destinationId =
            mSender->ask("destination 127.0.0.1 " + std::to_string(port) + " " +
                         (sendRateMax == 0 ? std::string("-1") : std::to_string(sendRateMax * 8 / 1000)));
        ASSERT_EQ(0u, destinationId.rfind("ok ", 0)) << destinationId << "\n" << mSender->tail();
        mDestinationId = destinationId.substr(3);
        const std::string created =
            mSender->ask("create " + destinationId.substr(3) + " " + src().string() + " " + dst().string());
        ASSERT_EQ(0u, created.rfind("ok ", 0)) << created << "\n" << mSender->tail();
        mTransferId = created.substr(3);
    }

    SentState state() { return parseState(mSender->ask("state " + mTransferId)); }

    fs::path senderRecord() const { return senderState() / "transfers" / (mTransferId + ".json"); }

    // The flushed set of the first sub-transfer in the sender's saved record
    // (empty when there is none yet); blockCount, when given, receives the
    // number of blocks of that sub-transfer (0 when unknown).
    kz::BlockRangeList savedFlushed(uint32_t* blockCount = nullptr) const {
        kz::BlockRangeList flushed;
        if (blockCount) *blockCount = 0;
        if (!fs::exists(senderRecord())) return flushed;
        q7::JsonReader reader(false);
        if (!reader.loadString(tw::test::readFile(senderRecord()), q7::JsonReader::Report)) return flushed;
        const q7::JsonNode& state = reader.document()["transfers"][0ul]["fileStream"]["blockState"];
        if (const q7::JsonNode* node = state.find("blocksFlushed")) flushed.deserialize(*node);
        if (const q7::JsonNode* node = state.find("blockCount"); node && blockCount)
            *blockCount = uint32_t(node->uintValue());
        return flushed;
    }

    // Watches the sender's saves until one, written after the transfer
    // stood between 10 % and 90 % acknowledged, holds a flushed checkpoint;
    // false when the transfer got past 90 % first, or ended before a save in
    // the tail. At the first save: as soon as the sender's record exists,
    // whatever it holds. In the tail: once 85 % is acknowledged the sender is
    // slowed to a crawl, so that a save comes before the end however slowly
    // a loaded machine gets to it (the restarted sender, which forgets the
    // connection's rate, goes on at the transfer's own).
    bool waitKillPoint(KillPoint point = KillPoint::Middle) {
        if (point == KillPoint::FirstSave) return tw::test::waitFor([&] { return fs::exists(senderRecord()); }, 60000);
        if (point == KillPoint::Tail) {
            bool ended = false;
            const bool inTail = tw::test::waitFor(
                [&] {
                    const SentState now = state();
                    ended = !now.known || now.progress == kz::TransferComplete || now.progress == kz::TransferError;
                    return ended || (now.blocks != 0 && double(now.acked) >= 0.85 * double(now.blocks));
                },
                120000);
            if (!inTail || ended) return false;
            const std::string slowed = mSender->ask("fixrate " + mDestinationId + " 100");
            if (slowed != "ok") {
                ADD_FAILURE() << "the sender was not slowed: " << slowed;
                return false;
            }
        }
        for (;;) {
            // The figures first: the next save holds at least this.
            const SentState before = state();
            if (!before.known || before.progress == kz::TransferComplete || before.progress == kz::TransferError)
                return false;
            const std::string record = fs::exists(senderRecord()) ? tw::test::readFile(senderRecord()) : "";
            if (!tw::test::waitFor(
                    [&] { return fs::exists(senderRecord()) && tw::test::readFile(senderRecord()) != record; },
                    120000))
                return false;
            if (before.blocks == 0) continue;
            const double fraction = double(before.acked) / double(before.blocks);
            if (point == KillPoint::Tail) {
                if (fraction >= 0.85 && !savedFlushed().empty()) return true;
                continue;
            }
            if (fraction > 0.9) return false;
            if (fraction >= 0.1 && !savedFlushed().empty()) return true;
        }
    }

    // The transfer's end as the sender reports it, "ended progress <state>
    // error <last error>"; by default four minutes plus a second for every
    // 2 MiB, so the full-size trees (a setting) get time in proportion.
    std::string waitEnded(int timeoutMs = 0) {
        if (timeoutMs == 0) timeoutMs = int(240000 + streamSize() / 2097);
        SentState now;
        const bool ended = tw::test::waitFor(
            [&] {
                now = state();
                return now.known && (now.progress == kz::TransferComplete || now.progress == kz::TransferError);
            },
            timeoutMs);
        if (!ended) return "(no end) after:\n" + mSender->tail() + mReceiver->tail();
        return "ended progress " + std::to_string(now.progress) + " error " + now.lastError;
    }

    fs::path receiverRecord() const {
        return receiverState() / "receiver" / "recvtransfers" / (mTransferId + ".json");
    }

    // The receiver's record of the transfer with an end time.
    bool receiverCompleted() const {
        if (!fs::exists(receiverRecord())) return false;
        rapidjson::Document document;
        const std::string text = tw::test::readFile(receiverRecord());
        document.Parse(text.c_str(), text.size());
        return !document.HasParseError() && document.IsObject() && document.HasMember("endTime") &&
               document["endTime"].IsUint64() && document["endTime"].GetUint64() != 0 &&
               document["endTime"].GetUint64() != ~uint64_t(0);
    }

    // Both trees hold the same entries, byte for byte, nothing left in a
    // part file, no pending-file record.
    void expectSameTrees() {
        const auto source = snapshot(src());
        const auto destination = snapshot(dst());
        ASSERT_FALSE(source.empty());
        for (const auto& [name, bytes] : destination)
            EXPECT_TRUE(source.count(name)) << "left over: " << name;
        size_t mismatched = 0;
        for (const auto& [name, bytes] : source) {
            auto found = destination.find(name);
            if (found == destination.end()) {
                ADD_FAILURE() << "missing: " << name;
                if (++mismatched > 10) break;
            } else if (found->second != bytes) {
                ADD_FAILURE() << name << ": " << found->second.size() << " bytes differ, expected " << bytes.size();
                if (++mismatched > 10) break;
            }
        }
        std::string pending;
        const fs::path incoming = receiverState() / "receiver" / "incoming";
        if (fs::exists(incoming))
            for (fs::recursive_directory_iterator it(incoming), end; it != end; ++it)
                if (fs::is_regular_file(it->path())) pending += it->path().string() + " ";
        EXPECT_TRUE(pending.empty()) << "pending-file records left: " << pending;
    }

    // Runs one row on the tree already under src/.
    void runRow(const Row& row, uint64_t sendRateMax) {
        mMinCipher = row.minCipher;
        const uint64_t size = streamSize();
        bool blocksOwed = true;
        bool endedBeforeKill = false;
        uint16_t port = startReceiver(0);
        ASSERT_NE(0, port);
        UdpMangler mangler(0x7F000001u, port);
        auto watch = std::make_shared<BlockWatch>(size);
        UdpMangler::Rule faults;
        if (row.lossy) {
            const UdpMangler::Faults rates{0.02, 0.01, 0.02};
            faults = UdpMangler::randomRule(UdpMangler::chooseSeed(), rates, rates);
        }
        mangler.setRule([watch, faults](UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
            const UdpMangler::Action action = faults ? faults(direction, datagram) : UdpMangler::Action::Forward;
            if (action != UdpMangler::Action::Drop) watch->observe(direction, datagram);
            return action;
        });
        const uint16_t front = mangler.frontPort();
        startSender(front, row.partFiles, row.kill == Kill::None ? 0 : sendRateMax);

        if (row.kill != Kill::None) {
            ASSERT_TRUE(waitKillPoint(row.killPoint))
                << "no kill point: the tree is too small or the rate too high";
            if (row.kill == Kill::Sender || row.kill == Kill::Both) mSender->kill();
            if (row.kill == Kill::Receiver || row.kill == Kill::Both) mReceiver->kill();
            // What the restarted side resumes from: after a sender restart
            // the saved record; after a receiver restart the sender's last
            // confirmed checkpoint, which holds at least the saved one.
            uint32_t blockCount = 0;
            const kz::BlockRangeList checkpoint = savedFlushed(&blockCount);
            watch->arm(checkpoint);
            // A kill in the tail can land at the save that holds every block
            // flushed, while the transfer is still finishing: the restarted
            // side then owes no block, and any block it sends is a resent one.
            blocksOwed = blockCount == 0 || checkpoint.calculateBlockCount() < blockCount;
            // The record as the restarted sender finds it: when it already
            // says the transfer ended, the receiver had finished too.
            endedBeforeKill = tw::test::readFile(senderRecord()).find("\"progressState\": 2") != std::string::npos;
            if (row.kill == Kill::Receiver || row.kill == Kill::Both) {
                ASSERT_EQ(port, startReceiver(port));
            }
            if (row.kill == Kill::Sender || row.kill == Kill::Both) startSender(front, row.partFiles, sendRateMax);
        }
        const std::string ended = waitEnded();
        ASSERT_EQ("ended progress 2 error ", ended);
        // The receiver writes its completed transfers on its save schedule
        // only: killed after it finished a transfer and before its next save,
        // it loses that record, and the restarted sender, whose record says
        // the transfer ended, has nothing more to tell it.
        if (!endedBeforeKill || row.kill == Kill::Sender) {
            EXPECT_TRUE(tw::test::waitFor([&] { return receiverCompleted(); }, 60000))
                << "the receiver has no completed record";
        }
        EXPECT_TRUE(mSender->finish(30000));
        EXPECT_TRUE(mReceiver->finish(30000));
        // Sealed datagrams do not show their block numbers.
        if (row.kill != Kill::None && row.minCipher < 0) {
            if (blocksOwed) {
                EXPECT_GT(watch->sent(), 0u) << "nothing was sent after the restart";
            }
            if (watch->sawNotResumable()) {
                // A kill in the tail can land after the receiver finished the
                // set and before the sender's record says so: the set is sent
                // again whole and must still end intact.
                EXPECT_EQ(KillPoint::Tail, row.killPoint) << "error 16 away from the tail";
                EXPECT_TRUE(watch->sawBlockZero()) << "error 16 without a restart from block 0";
            } else {
                EXPECT_EQ(0u, watch->resent()) << "first resent block " << watch->firstResent() << " of "
                                               << watch->sent() << " sent after the restart";
            }
        }
        expectSameTrees();
        // The sender's record says complete.
        const std::string record = tw::test::readFile(senderRecord());
        EXPECT_NE(std::string::npos, record.find("\"progressState\": 2")) << record.substr(0, 400);
        if (HasFailure()) {
            if (auto seed = mangler.seed()) ADD_FAILURE() << "mangler seed " << *seed;
        }
    }

    tw::test::TempDir mDir;
    std::unique_ptr<ServerProcess> mReceiver;
    std::unique_ptr<ServerProcess> mSender;
    // Given by the sender at creation; a restarted sender restores it.
    std::string mDestinationId;
    std::string mTransferId;
    std::string mAtRestSecret;
    std::string mReceiverSecret;
    int mMinCipher = -1;
};

// ---- The acceptance trees, clean and lossy, without kills ---------------------

class AcceptanceTrees : public TransferProcesses, public ::testing::WithParamInterface<Row> {};

TEST_P(AcceptanceTrees, ArriveByteIdentical) {
    largeTree(src(), envOr("TW_E2E_LARGE_MIB", 24) << 20);
    smallTree(src(), envOr("TW_E2E_SMALL_FILES", 1000));
    oddTree(src());
    runRow(GetParam(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, AcceptanceTrees,
                         ::testing::Values(Row{"clean", false, Kill::None, true},
                                           Row{"lossy", true, Kill::None, false},
                                           Row{"encryptedClean", false, Kill::None, true, 2},
                                           Row{"encryptedLossy", true, Kill::None, false, 2}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Kill -9 between 10 % and 90 % acknowledged ---------------------------------

class KilledMidTransfer : public TransferProcesses, public ::testing::WithParamInterface<Row> {};

// A smaller tree, paced so that several checkpoints are saved before the
// kill window closes: one file for most of the bytes and small files
// around it.
TEST_P(KilledMidTransfer, ResumesWithoutResendingItsCheckpoint) {
    largeTree(src(), 12u << 20);
    smallTree(src(), 100);
    oddTree(src());
    // The last 15 % of the bytes must last more than one save interval,
    // even on a loaded machine, for a kill in the tail.
    runRow(GetParam(), GetParam().killPoint == KillPoint::Tail ? 1u << 20 : 2u << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KilledMidTransfer,
    ::testing::Values(Row{"sender", false, Kill::Sender, true}, Row{"receiver", false, Kill::Receiver, true},
                      Row{"both", false, Kill::Both, false}, Row{"senderLossy", true, Kill::Sender, false},
                      Row{"receiverLossy", true, Kill::Receiver, false}, Row{"bothLossy", true, Kill::Both, true},
                      Row{"encryptedSender", false, Kill::Sender, true, 2},
                      Row{"encryptedReceiverLossy", true, Kill::Receiver, false, 2},
                      Row{"encryptedBothLossy", true, Kill::Both, true, 2},
                      Row{"senderAtItsFirstSave", true, Kill::Sender, true, -1, KillPoint::FirstSave},
                      Row{"bothInTheTail", true, Kill::Both, true, -1, KillPoint::Tail},
                      Row{"senderInTheTail", false, Kill::Sender, false, -1, KillPoint::Tail}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- The other minimum ciphers, on a smaller tree ---------------------------------

class OtherMinimumCiphers : public TransferProcesses, public ::testing::WithParamInterface<Row> {};

TEST_P(OtherMinimumCiphers, ArriveByteIdentical) {
    smallTree(src(), 200);
    oddTree(src());
    // The killed row sends at 256 KiB/s, so the small tree takes over ten
    // seconds: time for a checkpoint to be confirmed and saved between 10 %
    // and 90 % even on a loaded machine (at 1 MiB/s it sometimes was not).
    runRow(GetParam(), 256u << 10);
}

INSTANTIATE_TEST_SUITE_P(Rows, OtherMinimumCiphers,
                         ::testing::Values(Row{"any", true, Kill::None, true, 0},
                                           Row{"authenticated", true, Kill::None, false, 1},
                                           Row{"aes256", true, Kill::Both, true, 3}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Part files: final names only by rename ----------------------------------

// Every directory of the tree exists (as the receiving account's) before
// the transfer, so that inotify watches all of them from the start: a
// non-empty file may get its final name only whole, by IN_MOVED_TO (a
// rename) or a bare IN_CREATE (a hard link of the finished part file, as
// the modes that never replace a file in one step do), never by writes
// under that name.
class InotifyWatch {
public:
    explicit InotifyWatch(const fs::path& root) {
        mFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(mFd, 0);
        add(root);
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
            if (fs::is_directory(it->path())) add(it->path());
    }
    ~InotifyWatch() {
        if (mFd >= 0) ::close(mFd);
    }

    // Reads what is queued: the paths that were created or written under a
    // final name.
    void drain() {
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(mFd, buffer, sizeof buffer);
            if (n <= 0) return;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
                const std::string name(event->name);
                if (name.find(".qivpart_") != std::string::npos) continue;
                const fs::path path = mDirs[event->wd] / name;
                if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE)) mWritten.insert(path.string());
                if (event->mask & IN_CREATE) mCreated.insert(path.string());
                if (event->mask & IN_MOVED_TO) mMoved.insert(path.string());
            }
        }
    }

    // Final names written in place that end non-empty.
    std::vector<std::string> writtenInPlace() const {
        std::vector<std::string> out;
        for (const std::string& path : mWritten) {
            boost::system::error_code code;
            if (fs::is_regular_file(path, code) && fs::file_size(path, code) > 0) out.push_back(path);
        }
        return out;
    }
    // Final names that appeared whole, by rename or link.
    size_t placed() const { return mMoved.size() + mCreated.size(); }

private:
    void add(const fs::path& dir) {
        const int wd = ::inotify_add_watch(mFd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
        EXPECT_GE(wd, 0) << dir;
        mDirs[wd] = dir;
    }

    int mFd = -1;
    std::map<int, fs::path> mDirs;
    std::set<std::string> mWritten;
    std::set<std::string> mMoved;
    std::set<std::string> mCreated;
};

TEST_F(TransferProcesses, PartFilesGetTheirFinalNamesOnlyByRename) {
    struct Mode {
        const char* name;
        uint32_t overwrite;
    };
    // Overwriting, and keeping the user's file as a backup (the destination
    // holds an older copy of every small file).
    for (const Mode mode : {Mode{"backup", 2}, Mode{"always", 3}}) {
        SCOPED_TRACE(mode.name);
        for (const char* dir : {"src", "dst", "sstate", "rstate"}) fs::remove_all(mDir.path() / dir);
        mTransferId.clear();
        for (const char* dir : {"src", "sstate", "rstate"}) fs::create_directories(mDir.path() / dir);
        largeTree(src(), 2u << 20);
        smallTree(src(), 60);
        oddTree(src());
        // The tree's directories, the receiving account's, before the transfer.
        fs::create_directories(dst());
        std::vector<fs::path> dirs = {dst()};
        for (fs::recursive_directory_iterator it(src()), end; it != end; ++it)
            if (fs::is_directory(it->path())) dirs.push_back(dst() / it->path().lexically_relative(src()));
        for (const fs::path& dir : dirs) {
            fs::create_directories(dir);
            ASSERT_EQ(0, ::chown(dir.c_str(), sAccount.uid, sAccount.gid)) << dir;
        }
        if (mode.overwrite == 2) {
            writeContent(dst() / "small" / "d0" / "f0", 777, 99);
            ASSERT_EQ(0, ::chown((dst() / "small" / "d0" / "f0").c_str(), sAccount.uid, sAccount.gid));
        }
        InotifyWatch watch(dst());
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop) {
                pollfd none{};
                ::poll(&none, 0, 5);
                watch.drain();
            }
        });
        const uint16_t port = startReceiver(0);
        ASSERT_NE(0, port);
        startSender(port, true, 0, mode.overwrite);
        EXPECT_EQ("ended progress 2 error ", waitEnded());
        EXPECT_TRUE(tw::test::waitFor([&] { return receiverCompleted(); }, 60000));
        EXPECT_TRUE(mSender->finish(30000));
        EXPECT_TRUE(mReceiver->finish(30000));
        stop = true;
        reader.join();
        watch.drain();
        const auto inPlace = watch.writtenInPlace();
        EXPECT_TRUE(inPlace.empty()) << inPlace.size() << " final names written in place, first " << inPlace[0];
        EXPECT_GT(watch.placed(), 60u);
        // The backup keeps the user's file beside the new one.
        if (mode.overwrite == 2) {
            size_t backups = 0;
            for (fs::directory_iterator it(dst() / "small" / "d0"), end; it != end; ++it)
                if (tw::test::readFile(it->path()).size() == 777) ++backups;
            EXPECT_EQ(1u, backups) << "the user's older copy is kept";
        }
        // No part file and no part directory remains in either mode.
        for (fs::recursive_directory_iterator it(dst()), end; it != end; ++it)
            EXPECT_EQ(it->path().filename().string().find(".qivpart_"), std::string::npos) << it->path();
        if (mode.overwrite == 3) expectSameTrees();
    }
}

// ---- Killed after the receiver moved its part files ---------------------------

// The sender asks the receiver to complete, the receiver moves its part
// files into place, and the sender dies before it hears so: its record
// still holds a checkpoint. The restarted sender resumes from it, the
// receiver can no longer reopen the moved part files and answers error 16
// (seen at the forwarder), and the sender starts again from block 0: the
// files end intact.
TEST_F(TransferProcesses, SenderKilledAfterThePartFilesMovedRestartsFromBlockZero) {
    largeTree(src(), 6u << 20);
    smallTree(src(), 20);
    const uint16_t port = startReceiver(0);
    ASSERT_NE(0, port);
    UdpMangler mangler(0x7F000001u, port);
    auto watch = std::make_shared<BlockWatch>(streamSize());
    auto cut = std::make_shared<std::atomic<bool>>(false);
    auto cutting = std::make_shared<std::atomic<bool>>(true);
    // Error codes of the plaintext error replies that reach the restarted
    // sender.
    struct Errors {
        std::mutex mutex;
        std::set<int> codes;
    };
    auto errors = std::make_shared<Errors>();
    mangler.setRule([watch, cut, cutting, errors](UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
        if (direction == UdpMangler::Direction::ToClient && !cutting->load() && datagram.size() >= 2 &&
            (datagram[1] & kz::AckFlag_TypeMask) == kz::AckPacket_Error) {
            kz::ErrorReply reply;
            if (kz::decodeErrorReply(datagram.data(), datagram.size(), &reply) == kz::Decode_Ok) {
                std::lock_guard<std::mutex> lock(errors->mutex);
                errors->codes.insert(reply.code);
            }
        }
        watch->observe(direction, datagram);
        if (direction == UdpMangler::Direction::ToServer && datagram.size() >= 2 &&
            (datagram[1] & 0x07) == kz::SendPacket_FilesComplete && cutting->load())
            *cut = true;
        // Once the sender asked to complete, it hears nothing more.
        if (direction == UdpMangler::Direction::ToClient && cut->load() && cutting->load())
            return UdpMangler::Action::Drop;
        return UdpMangler::Action::Forward;
    });
    startSender(mangler.frontPort(), true, 1u << 20);
    // The part files move into place only in the transfer's completion
    // stage, which starts once the sender heard its set complete: a record
    // saved after that has nothing left to resume, and the restart would
    // resend only the completion stage. So the record is frozen at a
    // checkpoint of the set, as if the sender were killed before its next
    // save: with a non-empty directory in place of the record's temporary
    // file, no later save succeeds.
    ASSERT_TRUE(waitKillPoint()) << "no checkpoint saved between 10 % and 90 %";
    const fs::path blocker = senderRecord().string() + ".tmp";
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            boost::system::error_code code;
            fs::create_directory(blocker, code);
            return fs::is_directory(blocker, code);
        },
        10000));
    writeContent(blocker / "keep", 1, 0);
    // Every final name in place, no part file left: the receiver moved them.
    auto moved = [&] {
        size_t files = 0;
        for (fs::recursive_directory_iterator it(dst()), end; it != end; ++it) {
            if (it->path().filename().string().find(".qivpart_") != std::string::npos) return false;
            if (fs::is_regular_file(it->path())) ++files;
        }
        return files == 21;
    };
    ASSERT_TRUE(tw::test::waitFor(moved, 120000)) << "the receiver never moved its part files";
    ASSERT_TRUE(cut->load());
    mSender->kill();
    const std::string record = tw::test::readFile(senderRecord());
    ASSERT_EQ(std::string::npos, record.find("\"progressState\": 2")) << "the record says complete already";
    ASSERT_FALSE(savedFlushed().empty()) << "no checkpoint to resume from";
    // Nor does its set.
    {
        q7::JsonReader reader(false);
        ASSERT_TRUE(reader.loadString(record, q7::JsonReader::Report));
        std::string state;
        ASSERT_TRUE(reader.document()["transfers"][0ul].value("state", state));
        ASSERT_NE("complete", state) << "the record was saved after the set completed";
    }
    fs::remove_all(blocker);
    *cutting = false;
    watch->arm(kz::BlockRangeList());
    startSender(mangler.frontPort(), true, 0);
    EXPECT_EQ("ended progress 2 error ", waitEnded());
    EXPECT_TRUE(tw::test::waitFor([&] { return receiverCompleted(); }, 60000));
    EXPECT_TRUE(mSender->finish(30000));
    EXPECT_TRUE(mReceiver->finish(30000));
    EXPECT_TRUE(watch->sawBlockZero()) << "the restarted sender did not start again from block 0";
    EXPECT_GE(watch->sent(), (streamSize() + 255) / 256) << "the set was not sent again whole";
    {
        std::lock_guard<std::mutex> lock(errors->mutex);
        std::string seen;
        for (int code : errors->codes) seen += " " + std::to_string(code);
        EXPECT_EQ(1u, errors->codes.count(kz::AckError_NotResumable))
            << "the restarted sender got no error 16; error replies it got:" << seen;
    }
    expectSameTrees();
}

// ---- A CLEANUP after a receiver restart -------------------------------------------

// The receiver is killed -9 while it writes part files; the sender then
// fails the transfer and sends its CLEANUP until it is answered. Only the
// restarted receiver answers: it finds the part files in the pending-file
// record its killed run left in "incoming" and removes them. Nothing gets a
// final name.
TEST_F(TransferProcesses, ACleanupReachesAReceiverRestartedAfterAKill) {
    largeTree(src(), 12u << 20);
    for (int i = 0; i < 3; ++i) writeContent(src() / "more" / ("f" + std::to_string(i)), 5000 + i, i);
    auto pendingRecords = [&] {
        size_t n = 0;
        boost::system::error_code code;
        const fs::path dir = receiverState() / "receiver" / "incoming";
        for (fs::recursive_directory_iterator it(dir, code), end; !code && it != end; it.increment(code))
            if (fs::is_regular_file(it->path(), code)) ++n;
        return n;
    };
    // Part files and part directories; regular files under a final name.
    auto entries = [&](size_t* parts, size_t* finals) {
        *parts = *finals = 0;
        boost::system::error_code code;
        for (fs::recursive_directory_iterator it(dst(), code), end; !code && it != end; it.increment(code)) {
            if (it->path().string().find(".qivpart_") != std::string::npos)
                ++*parts;
            else if (fs::is_regular_file(it->path(), code))
                ++*finals;
        }
    };
    const uint16_t port = startReceiver(0);
    ASSERT_NE(0, port);
    startSender(port, true, 2u << 20);
    ASSERT_TRUE(waitKillPoint()) << "no kill point: the tree is too small or the rate too high";
    mReceiver->kill();
    size_t parts = 0, finals = 0;
    entries(&parts, &finals);
    ASSERT_GT(parts, 0u);
    ASSERT_EQ(0u, finals);
    ASSERT_GT(pendingRecords(), 0u) << "the killed receiver left no pending-file record";

    ASSERT_EQ("ok", mSender->ask("fail " + mTransferId + " asked"));
    const std::string ended = waitEnded();
    ASSERT_EQ(0u, ended.rfind("ended progress 3 ", 0)) << ended;
    ASSERT_EQ(port, startReceiver(port));
    EXPECT_TRUE(tw::test::waitFor(
        [&] {
            entries(&parts, &finals);
            return parts == 0 && pendingRecords() == 0;
        },
        60000))
        << parts << " part entries and " << pendingRecords() << " pending-file records left";
    EXPECT_EQ(0u, finals) << "a file got its final name";
    EXPECT_TRUE(mSender->finish(30000));
    EXPECT_TRUE(mReceiver->finish(30000));
}

} // namespace
