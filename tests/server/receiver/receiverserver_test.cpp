// The receive server end to end: a real kz::Receiver on 127.0.0.1, fed by
// the sub-transfer driver through a lossy loopback path, writing as a real
// PAM user (or as the owner of an API token); the rows that must fail or
// skip a file; a resume the receiver cannot honour; and the dispatch's
// answers to malformed datagrams from a raw socket on 127.0.0.2.
#include "server/receiver/receiver.h"

#include "server/runtime/atrest.h"
#include "server/runtime/triggermanager.h"
#include "server/s3/filemanager.h"
#include "server/transport/protocol.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include "arch/CrashLog.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <rapidjson/document.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace kz;
using tw::test::EtcSandbox;
using tw::test::SubTransferDriver;
using tw::test::UdpMangler;

namespace {

constexpr const char* kPassword = "Recv-Srv-Pw-1";
EtcSandbox::Account sAccount;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment(
    [] { q7::crashLog_initialize("receiverserver_test"); },
    [] {
        sAccount = EtcSandbox::addUser("twrsrv", kPassword);
        initUser("", {}, {});
        ::umask(022);
        TriggerManager::init();
        if (!setAtRestSecret(generateAtRestSecret())) return std::string("no at-rest secret");
        return std::string();
    }));

class ReceiverServerTest : public tw::test::ReceiverServerFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }
};

TEST_F(ReceiverServerTest, TreesArriveByteIdenticalThroughLoss) {
    struct Row {
        const char* name;
        bool partFiles;
    };
    const std::vector<Entry> entries = {{"empty", 0},        {"one", 1},           {"a/b255", 255},
                                        {"a/b256", 256},     {"a/b257", 257},      {"c/e65535", 65535},
                                        {"c/e65536", 65536}, {"c/e65537", 65537},  {"big", (1u << 20) + 1}};
    for (const Row& row : {Row{"no part files", false}, Row{"part files", true}}) {
        SCOPED_TRACE(row.name);
        fs::remove_all(src());
        for (fs::directory_iterator it(dst()), end; it != end; ++it) fs::remove_all(it->path());
        UdpMangler mangler(0x7F000001u, mPort);
        const NetAddress front = loopback(mangler.frontIp(), mangler.frontPort());
        const UdpMangler::Faults faults{0.03, 0.02, 0.03};
        mangler.setRandomFaults(UdpMangler::chooseSeed(), faults, faults);

        const std::string transferId = row.partFiles ? "0123456789abcdef0123456789abcd01"
                                                     : "0123456789abcdef0123456789abcd02";
        const auto manifests = makeTransfer(entries, row.partFiles, transferId);
        ASSERT_EQ(1u, manifests.sets.size());
        EXPECT_EQ(SenderTransfer::State_Complete,
                  send(manifests.sets[0], front, row.partFiles ? 100 : 200, !row.partFiles));
        if (row.partFiles) {
            ASSERT_FALSE(manifests.completion.writeManifest.empty());
            EXPECT_EQ(SenderTransfer::State_Complete, send(manifests.completion, front, 150, true));
        }
        expectReceived(entries);
        // The record keeps the end time and every file.
        const std::string text = record(transferId);
        EXPECT_NE(std::string::npos, text.find("\"endTime\"")) << text;
        EXPECT_NE(std::string::npos, text.find("c/e65537")) << text;
    }
}

// On a path whose datagrams are as small as a socket allows, both ends
// sending at most 500 bytes, a transfer with block checksums still
// completes: its transfer-complete acknowledgement (up to 529 bytes whole)
// comes in parts, and the sender checks every part. The last part lost
// once on the way shows that the parts come again.
TEST_F(ReceiverServerTest, TransferCompletesAtTheSmallestPacketSize) {
    for (const bool loseAPart : {false, true}) {
        SCOPED_TRACE(loseAPart ? "a part lost" : "no loss");
        mServer.stop();
        startReceiver({}, {}, QivSocket::kMinPacketSize);
        fs::remove_all(src());
        for (fs::directory_iterator it(dst()), end; it != end; ++it) fs::remove_all(it->path());
        UdpMangler mangler(0x7F000001u, mPort);
        const NetAddress front = loopback(mangler.frontIp(), mangler.frontPort());
        auto parts = std::make_shared<std::atomic<size_t>>(0);
        auto lost = std::make_shared<bool>(false);
        mangler.setRule([parts, lost, loseAPart](UdpMangler::Direction d, std::vector<uint8_t>& datagram) {
            if (d != UdpMangler::Direction::ToClient || datagram.size() < 2 ||
                (datagram[1] & 0x07) != AckPacket_TransferComplete)
                return UdpMangler::Action::Forward;
            EXPECT_LE(datagram.size(), QivSocket::kMinPacketSize);
            ++*parts;
            if (loseAPart && !*lost && datagram.size() < 300) {
                *lost = true;
                return UdpMangler::Action::Drop;
            }
            return UdpMangler::Action::Forward;
        });
        // More than 128 blocks: all 128 checksum groups are sent.
        const std::vector<Entry> entries = {{"a", 100000}, {"b/c", 77777}};
        const std::string transferId =
            loseAPart ? "0123456789abcdef0123456789abcd42" : "0123456789abcdef0123456789abcd41";
        const auto manifests = makeTransfer(entries, false, transferId);
        SubTransferDriver::Options options;
        options.maxPacketSize = QivSocket::kMinPacketSize;
        EXPECT_TRUE(sendAll(manifests, front, loseAPart ? 700 : 600, nullptr, TransferFlag_FileData,
                            Clock::real(), options));
        EXPECT_GE(parts->load(), 2u);
        expectReceived(entries);
    }
}

// A rule that drops the first datagram of one direction whose type bits
// match, and passes everything else.
UdpMangler::Rule dropFirst(UdpMangler::Direction direction, uint8_t type) {
    auto dropped = std::make_shared<bool>(false);
    return [=](UdpMangler::Direction d, std::vector<uint8_t>& datagram) {
        if (d != direction || *dropped || datagram.size() < 2 || (datagram[1] & 0x07) != type)
            return UdpMangler::Action::Forward;
        *dropped = true;
        return UdpMangler::Action::Drop;
    };
}

// The same record, written twice: the user and token texts are sealed
// afresh at every write, so only their presence is compared.
void expectSameRecord(const std::string& before, const std::string& after) {
    rapidjson::Document a;
    rapidjson::Document b;
    a.Parse(before.c_str(), before.size());
    b.Parse(after.c_str(), after.size());
    ASSERT_TRUE(a.IsObject() && b.IsObject()) << before << "\n" << after;
    ASSERT_EQ(a.MemberCount(), b.MemberCount()) << after;
    for (auto it = a.MemberBegin(); it != a.MemberEnd(); ++it) {
        const std::string key = it->name.GetString();
        ASSERT_TRUE(b.HasMember(key.c_str())) << key;
        const rapidjson::Value& value = b[key.c_str()];
        if (key == "user" || key == "token") {
            EXPECT_EQ(it->value.IsString() && it->value.GetStringLength() > 0,
                      value.IsString() && value.GetStringLength() > 0)
                << key;
        } else {
            EXPECT_TRUE(it->value == value) << key << " in " << after;
        }
    }
}

uint64_t mtimeUs(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return uint64_t(st.st_mtim.tv_sec) * 1000000u + uint64_t(st.st_mtim.tv_nsec) / 1000u;
}

// Whole transfers that must complete, each through its own path; then the
// receiver restarts on the same state directory and keeps every completed
// record.
TEST_F(ReceiverServerTest, TransfersCompleteAndTheirRecordsSurviveARestart) {
    std::vector<Entry> smallFiles;
    for (int i = 0; i < 2000; ++i) {
        smallFiles.push_back({"t/d" + std::to_string(i % 7) + "/e" + std::to_string(i % 13) + "/f" +
                                  std::to_string(i),
                              uint64_t((i * 37) % 1500)});
    }
    const std::vector<Entry> emptyOnes = {{"x/empty1", 0},
                                          {"x/y/empty2", 0},
                                          {"x/emptydir", 0, true},
                                          {"x/y/z/emptydir2", 0, true},
                                          {"x/data", 3000}};
    const std::vector<Entry> mixed = {{"m/one", 1}, {"m/b257", 257}, {"m/c", 70001}};
    const std::vector<Entry> replaced = {{"r/old", 700}, {"r/new", 100}};

    enum class Path { Clean, RandomLoss, DropFirstManifestAck, DropFinalTypeThree };
    struct Row {
        const char* name;
        const std::vector<Entry>* entries;
        bool partFiles;
        uint32_t flags;
        Manifest::OverwriteMode mode;
        Path path;
        bool byToken;
        // Files there before the transfer, with their old bytes.
        std::map<std::string, std::string> existing;
    };
    const std::vector<Row> rows = {
        {"2000 small files through loss", &smallFiles, false, 4, Manifest::OverwriteAlways, Path::RandomLoss, false,
         {}},
        {"empty files and directories, times kept", &emptyOnes, true, 4 | 0x40, Manifest::OverwriteAlways,
         Path::Clean, false, {}},
        {"first manifest acknowledgement lost", &mixed, false, 4, Manifest::OverwriteAlways,
         Path::DropFirstManifestAck, false, {}},
        {"mode 3 over an existing file, final type-3 packet lost", &replaced, false, 4, Manifest::OverwriteAlways,
         Path::DropFinalTypeThree, false, {{"r/old", std::string(5000, 'o')}}},
        {"by API token", &mixed, true, 4, Manifest::OverwriteAlways, Path::Clean, true, {}},
    };

    // The token belongs to the receiving account; its user writes as it.
    const std::string token = "rsrv-api-token-0001";
    const std::string tokenPassword = "Tok-Pw-2";
    SharedTokenManager::TokenInfo info;
    info.type = SharedTokenManager::API;
    info.token = token;
    info.owner = sAccount.name;
    info.ownerUserId = sAccount.uid;
    info.permissions = kDefaultUserPermissions;
    ASSERT_TRUE(mTokens.addToken(info, tokenPassword).success());

    std::map<std::string, std::string> records;
    uint16_t session = 100;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(src());
        for (fs::directory_iterator it(dst()), end; it != end; ++it) fs::remove_all(it->path());
        for (const auto& [name, bytes] : row.existing) {
            fs::create_directories((dst() / name).parent_path());
            mDir.write("dst/" + name, bytes);
            ASSERT_EQ(0, ::chown((dst() / name).c_str(), sAccount.uid, sAccount.gid));
            ASSERT_EQ(0, ::chown((dst() / name).parent_path().c_str(), sAccount.uid, sAccount.gid));
        }
        UdpMangler mangler(0x7F000001u, mPort);
        const NetAddress front = loopback(mangler.frontIp(), mangler.frontPort());
        switch (row.path) {
        case Path::Clean:
            break;
        case Path::RandomLoss: {
            const UdpMangler::Faults faults{0.03, 0.02, 0.03};
            mangler.setRandomFaults(UdpMangler::chooseSeed(), faults, faults);
            break;
        }
        case Path::DropFirstManifestAck:
            mangler.setRule(dropFirst(UdpMangler::Direction::ToClient, AckPacket_ManifestBlocks));
            break;
        case Path::DropFinalTypeThree:
            mangler.setRule(dropFirst(UdpMangler::Direction::ToServer, SendPacket_TransferComplete));
            break;
        }

        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%04x", unsigned(++n & 0xFFFF));
        const std::string id = std::string("00112233445566778899aabbccdd") + suffix;
        const auto manifests = makeTransfer(*row.entries, row.partFiles, id, row.mode, row.flags,
                                            row.byToken ? token : "", row.byToken ? tokenPassword : "");
        ASSERT_FALSE(manifests.sets.empty());
        EXPECT_TRUE(sendAll(manifests, front, session));
        session = uint16_t(session + 100);
        if (row.path == Path::DropFirstManifestAck) {
            EXPECT_EQ(1u, mangler.dropped(UdpMangler::Direction::ToClient)) << "the rule met its acknowledgement";
        }
        if (row.path == Path::DropFinalTypeThree) {
            EXPECT_EQ(1u, mangler.dropped(UdpMangler::Direction::ToServer)) << "the rule met its packet";
        }

        expectReceived(*row.entries);
        if (row.flags & 0x40) {
            for (const Entry& e : *row.entries) {
                if (!e.dir) {
                    EXPECT_EQ(1700000000000000ull, mtimeUs(dst() / e.name)) << e.name;
                }
            }
        }
        records[id] = expectCompletedRecord(id);
    }

    // A restarted receiver loads every record: once one is deleted, the
    // whole set is written again, each other record as it was.
    startReceiver();
    fs::remove_all(stateDir() / "recvtransfers");
    const std::string deleted = records.begin()->first;
    EXPECT_TRUE(mReceiver->deletePersistenTransfer(deleted));
    records.erase(deleted);
    EXPECT_EQ(records.size(), recordCount());
    for (const auto& [id, text] : records) expectSameRecord(text, record(id));
}

// One transfer split into several sets plus its completion manifest, sent
// by one driver as the send engine sends it: one completed record, the
// tree byte-identical. In the second row the completion sub-transfer's
// final transfer-complete packet is lost; the receiver asks again and the
// driver, which already counts the sub-transfer complete, answers.
TEST_F(ReceiverServerTest, SetsAndTheirCompletionManifestMakeOneRecord) {
    std::vector<Entry> entries;
    for (int i = 0; i < 40; ++i)
        entries.push_back({"s/d" + std::to_string(i % 3) + "/f" + std::to_string(i), uint64_t(i * 7919 % 70001)});
    entries.push_back({"s/big", (1u << 20) + 1});
    entries.push_back({"s/emptydir", 0, true});
    struct Row {
        const char* name;
        bool dropFinalPacket;
    };
    int n = 0;
    for (const Row& row : {Row{"clean path", false}, Row{"final type-3 packet lost", true}}) {
        SCOPED_TRACE(row.name);
        fs::remove_all(src());
        for (fs::directory_iterator it(dst()), end; it != end; ++it) fs::remove_all(it->path());
        const std::string id = "0123456789abcdef0123456789abcd4" + std::to_string(n++);
        const auto manifests =
            makeTransfer(entries, true, id, Manifest::OverwriteAlways, 4, "", "", 256 * 1024);
        ASSERT_GT(manifests.sets.size(), 2u);
        ASSERT_FALSE(manifests.completion.writeManifest.empty());
        UdpMangler mangler(0x7F000001u, mPort);
        std::atomic<size_t> finalPackets{0};
        if (row.dropFinalPacket) {
            // Every set's final packet passes; the completion sub-transfer's
            // first one is dropped. The completion sub-transfer opens the
            // last session: the sets take the ones below it.
            const uint16_t completionSession = uint16_t(1000 + manifests.sets.size());
            auto dropped = std::make_shared<bool>(false);
            mangler.setRule([=, &finalPackets](UdpMangler::Direction d, std::vector<uint8_t>& datagram) {
                if (d != UdpMangler::Direction::ToServer || datagram.size() < 4 ||
                    (datagram[1] & 0x07) != SendPacket_TransferComplete ||
                    uint16_t(datagram[2] | (datagram[3] << 8)) != completionSession)
                    return UdpMangler::Action::Forward;
                ++finalPackets;
                if (*dropped) return UdpMangler::Action::Forward;
                *dropped = true;
                return UdpMangler::Action::Drop;
            });
        }
        SubTransferDriver::Stats stats;
        EXPECT_TRUE(sendAll(manifests, loopback(mangler.frontIp(), mangler.frontPort()), 1000, &stats));
        EXPECT_EQ(manifests.sets.size() + 1, stats.sessions) << "one session per sub-transfer, no restart";
        if (row.dropFinalPacket) {
            EXPECT_EQ(1u, mangler.dropped(UdpMangler::Direction::ToServer)) << "the rule met its packet";
            EXPECT_GE(finalPackets.load(), 2u);
            EXPECT_GE(stats.completeResent, 1u) << "the driver answered the repeated acknowledgement";
        }
        expectReceived(entries);
        expectCompletedRecord(id);
        size_t records = 0;
        for (fs::directory_iterator it(stateDir() / "recvtransfers"), end; it != end; ++it)
            records += it->path().filename().string().rfind(id, 0) == 0;
        EXPECT_EQ(1u, records) << "one record for the whole transfer";

        // Listed once, as complete, with the size of the whole transfer:
        // the sets' sessions, kept a while to ignore the sender's late
        // packets, are no second entry.
        uint64_t total = 0;
        for (const Entry& entry : entries) total += entry.size;
        const auto listing = mReceiver->requestTransfers(
            User::createAsUserNoPassword(sAccount.name, sAccount.uid), false);
        ASSERT_TRUE(listing.success());
        ASSERT_TRUE(tw::test::waitFor([&] { return RequestDataBase::isReady(listing.requestData()->getState()); }));
        size_t listed = 0;
        for (const auto& state : listing.requestData()->value()) {
            EXPECT_LE(state.progress, 1.0);
            if (!state.info || state.info->transferId != id) continue;
            ++listed;
            EXPECT_EQ(2u, state.status);
            EXPECT_EQ(1.0, state.progress);
            EXPECT_EQ(total, state.info->size);
        }
        EXPECT_EQ(1u, listed) << "one entry for the whole transfer";
    }
}

// A file larger than the set size travels as shares in several sets of one
// transfer, sent side by side. Whichever set comes first creates it; the
// others write their share into it in place, under every overwrite mode the
// manifest accepts for it. Two pairings are refused by design: a backup
// needs part files for a split file, and same-size overwrite cannot work
// through part files.
TEST_F(ReceiverServerTest, AFileSplitOverSetsArrivesInEveryOverwriteMode) {
    struct Row {
        Manifest::OverwriteMode mode;
        bool partFiles;
        const char* refusal;
    };
    const Row rows[] = {
        {Manifest::OverwriteNever, false, nullptr},
        {Manifest::OverwriteSameSize, false, nullptr},
        {Manifest::OverwriteBackup, false, "File backup is not supported with large files unless part files are used."},
        {Manifest::OverwriteAlways, false, nullptr},
        {Manifest::OverwriteNever, true, nullptr},
        {Manifest::OverwriteSameSize, true, "cannot use overwrite same size with part files"},
        {Manifest::OverwriteBackup, true, nullptr},
        {Manifest::OverwriteAlways, true, nullptr},
    };
    uint16_t session = 2000;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(row.mode) + (row.partFiles ? ", part files" : ""));
        // A directory of its own per row: the receiver may still hold the
        // previous row's file open while that transfer's records live.
        const std::string dir = "split" + std::to_string(n) + "/";
        const std::vector<Entry> entries = {{dir + "big", 13288}, {dir + "small", 100}};
        const std::string id = "0123456789abcdef0123456789abcd6" + std::to_string(n++);
        const auto manifests = makeTransfer(entries, row.partFiles, id, row.mode, 4, "", "", 4096);
        ASSERT_EQ(4u, manifests.sets.size());
        ASSERT_FALSE(manifests.completion.writeManifest.empty());
        if (row.mode == Manifest::OverwriteAlways) {
            // An older version of another size is replaced.
            fs::create_directories(dst() / dir);
            ASSERT_EQ(0, ::chown((dst() / dir).c_str(), sAccount.uid, sAccount.gid));
            mDir.write("dst/" + dir + "big", std::string(20000, 'o'));
            ASSERT_EQ(0, ::chown((dst() / dir / "big").c_str(), sAccount.uid, sAccount.gid));
        }
        if (row.refusal) {
            // The sending side reads the same manifest and refuses it.
            SenderTransfer refused(&mMapper, nullptr, manifests.sets[0], TransferFlag_FileData, 1, MinCipherAny,
                                   mSender);
            EXPECT_TRUE(refused.hasError());
            EXPECT_NE(std::string::npos, refused.lastErrorMessage().find(row.refusal)) << refused.lastErrorMessage();
        } else {
            EXPECT_TRUE(sendAll(manifests, loopback(0x7F000001u, mPort), session));
            expectReceived(entries);
            expectCompletedRecord(id);
        }
        session = uint16_t(session + 10);
    }
}

// With part files the data set ends while its files still wait under their
// part names; only the completion sub-transfer puts them in place. The
// transfer is recorded complete then, not when the data set ends.
TEST_F(ReceiverServerTest, ATransferIsRecordedCompleteOnlyOnceItsFilesAreInPlace) {
    const std::vector<Entry> entries = {{"wait/a", 3000}, {"wait/b", 20}};
    const std::string id = "0123456789abcdef0123456789abcd51";
    const auto manifests = makeTransfer(entries, true, id);
    ASSERT_EQ(1u, manifests.sets.size());
    ASSERT_FALSE(manifests.completion.writeManifest.empty());
    tw::test::DebugCapture capture;
    auto receiverSawTheEnd = [&capture] {
        for (const std::string& text : capture.texts())
            if (text.find("Transfer complete.") != std::string::npos) return true;
        return false;
    };
    EXPECT_EQ(SenderTransfer::State_Complete, send(manifests.sets[0], loopback(0x7F000001u, mPort), 900, false));
    ASSERT_TRUE(tw::test::waitFor(receiverSawTheEnd, 20000)) << "the receiver saw the data set end";
    EXPECT_FALSE(fs::exists(dst() / "wait/a")) << "still under its part name";
    recordCount();
    EXPECT_TRUE(record(id).empty()) << "recorded complete before its files are in place: " << record(id);
    EXPECT_EQ(SenderTransfer::State_Complete, send(manifests.completion, loopback(0x7F000001u, mPort), 950, true));
    expectReceived(entries);
    expectCompletedRecord(id);
}

// Mode 0 against a file that is there: the sender fails with the
// receiver's text and the old file keeps its bytes.
TEST_F(ReceiverServerTest, ModeNeverRefusesAnExistingFile) {
    const std::vector<Entry> entries = {{"keep/file", 4000}};
    const std::string old(1234, 'k');
    fs::create_directories(dst() / "keep");
    ASSERT_EQ(0, ::chown((dst() / "keep").c_str(), sAccount.uid, sAccount.gid));
    mDir.write("dst/keep/file", old);
    ASSERT_EQ(0, ::chown((dst() / "keep/file").c_str(), sAccount.uid, sAccount.gid));
    for (bool partFiles : {false, true}) {
        SCOPED_TRACE(partFiles ? "part files" : "no part files");
        fs::remove_all(src());
        const auto manifests =
            makeTransfer(entries, partFiles, partFiles ? "0123456789abcdef0123456789abcd11"
                                                       : "0123456789abcdef0123456789abcd12",
                         Manifest::OverwriteNever);
        ASSERT_EQ(1u, manifests.sets.size());
        // Without part files the file is refused when it is created; with
        // them, when the completion manifest moves the part file over it.
        std::string error;
        auto state = send(manifests.sets[0], loopback(0x7F000001u, mPort), partFiles ? 300 : 400, false, &error);
        if (partFiles && state == SenderTransfer::State_Complete)
            state = send(manifests.completion, loopback(0x7F000001u, mPort), 350, false, &error);
        EXPECT_EQ(SenderTransfer::State_Error, state);
        EXPECT_NE(std::string::npos, error.find("xists")) << error;
        EXPECT_TRUE(readFile(dst() / "keep/file") == old);
    }
}

// Continue-on-error: one destination the receiving user cannot write is
// reported for that file alone and every other file completes.
TEST_F(ReceiverServerTest, ContinueOnErrorSkipsOnlyTheUnwritableFile) {
    const std::vector<Entry> good = {{"ok/a", 300}, {"ok/b", 70000}, {"c", 1}};
    std::vector<Entry> entries = good;
    entries.insert(entries.begin() + 1, Entry{"locked/x", 5000});
    // Root's directory, closed to the receiving user.
    fs::create_directories(dst() / "locked");
    fs::permissions(dst() / "locked", fs::perms(0755));
    const auto manifests = makeTransfer(entries, false, "0123456789abcdef0123456789abcd21",
                                        Manifest::OverwriteAlways, 4 | 0x100);
    ASSERT_EQ(1u, manifests.sets.size());
    std::vector<uint32_t> fileErrors;
    std::string error;
    const auto state = send(manifests.sets[0], loopback(0x7F000001u, mPort), 500, true, &error,
                            TransferFlag_FileData | TransferFlag_SkipFileErrors, &fileErrors);
    EXPECT_EQ(SenderTransfer::State_Complete, state) << error;
    // One word per file: the locked one unwritable, the others clean.
    ASSERT_EQ(entries.size(), fileErrors.size());
    size_t unwritable = 0;
    for (uint32_t word : fileErrors) {
        if (word & FileManager::FileUnwritable) ++unwritable;
        else EXPECT_EQ(0u, word);
    }
    EXPECT_EQ(1u, unwritable);
    EXPECT_FALSE(fs::exists(dst() / "locked/x"));
    expectReceived(good);
}

// The sending side is rebuilt from a saved checkpoint after the receiver
// lost the part file it wrote: the receiver cannot continue in place and
// answers error 16, the sender restarts from block 0, and the file ends
// byte-identical.
TEST_F(ReceiverServerTest, ResumeWithoutItsPartFileRestartsFromBlockZero) {
    const std::vector<Entry> entries = {{"res/big", 8u << 20}, {"res/small", 999}};
    const auto manifests = makeTransfer(entries, true, "0123456789abcdef0123456789abcd31");
    ASSERT_EQ(1u, manifests.sets.size());
    const auto& set = manifests.sets[0];
    const Clock& clock = Clock::real();
    const NetAddress to = loopback(0x7F000001u, mPort);
    SubTransferDriver::Options options;
    options.budget = 16 * 1024;
    options.firstSession = 600;
    std::string checkpoint;
    {
        SenderTransfer first(&mMapper, nullptr, set, TransferFlag_FileData, 1, MinCipherAny, mSender, clock);
        ASSERT_FALSE(first.hasError()) << first.lastErrorMessage();
        SubTransferDriver driver(first, to, clock, options);
        ASSERT_TRUE(driver.start());
        ASSERT_TRUE(driver.waitCheckpoints(2, 30000));
        driver.stop();
        ASSERT_FALSE(driver.finished()) << "the file is too small to be stopped mid-transfer";
        checkpoint = driver.checkpoint();
    }
    // The part files go.
    std::vector<fs::path> parts;
    for (fs::recursive_directory_iterator it(dst()), end; it != end; ++it) {
        if (it->path().parent_path().filename().string().find(".qivpart_") != std::string::npos &&
            fs::is_regular_file(it->path()))
            parts.push_back(it->path());
    }
    ASSERT_FALSE(parts.empty()) << "the receiver wrote part files";
    for (const fs::path& part : parts) fs::remove(part);

    auto restored = SubTransferDriver::restore(&mMapper, set, TransferFlag_FileData, 1, mSender, clock, checkpoint);
    ASSERT_TRUE(restored);
    ASSERT_GT(restored->fileStreamData().blockState().ackedBlockCount(), 0u) << "the checkpoint held blocks";
    // The receiver's refusals, seen on their way back.
    UdpMangler mangler(0x7F000001u, mPort);
    auto notResumable = std::make_shared<std::atomic<int>>(0);
    mangler.setRule([notResumable](UdpMangler::Direction d, std::vector<uint8_t>& datagram) {
        if (d == UdpMangler::Direction::ToClient && datagram.size() >= ErrorReply_TextOffset &&
            (datagram[1] & 0x07) == AckPacket_Error && datagram[4] == AckError_NotResumable)
            ++*notResumable;
        return UdpMangler::Action::Forward;
    });
    options.firstSession = 700;
    options.budget = SubTransferDriver::Options().budget;
    SubTransferDriver driver(*restored, loopback(mangler.frontIp(), mangler.frontPort()), clock, options);
    ASSERT_TRUE(driver.start());
    ASSERT_TRUE(driver.waitFinished(60000)) << "stalled in state " << restored->getState();
    driver.stop();
    EXPECT_EQ(SenderTransfer::State_Complete, restored->getState()) << restored->lastErrorMessage();
    EXPECT_GE(notResumable->load(), 1) << "the receiver refused the resume";
    EXPECT_GE(driver.stats().restarts, 1u) << "the sender started again";
    EXPECT_EQ(SenderTransfer::State_Complete, send(manifests.completion, to, 800, true));
    expectReceived(entries);
    expectCompletedRecord("0123456789abcdef0123456789abcd31");
}

// Datagrams that must be refused, from a second address while nothing else
// runs: each gets its reply (or none) and the receiver goes on.
TEST_F(ReceiverServerTest, MalformedDatagramsGetTheirReplies) {
    const int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(raw, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000002u);
    ASSERT_EQ(0, ::bind(raw, reinterpret_cast<sockaddr*>(&local), sizeof local));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001u);
    to.sin_port = htons(mPort);

    auto exchange = [&](const std::vector<uint8_t>& datagram) {
        ::sendto(raw, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::vector<uint8_t> reply(1500);
        pollfd fd{raw, POLLIN, 0};
        if (::poll(&fd, 1, 400) != 1) return std::vector<uint8_t>();
        const ssize_t n = ::recv(raw, reply.data(), reply.size(), 0);
        reply.resize(n > 0 ? size_t(n) : 0);
        return reply;
    };
    auto header = [](uint8_t version, uint8_t type, uint16_t session) {
        return std::vector<uint8_t>{version, type, uint8_t(session), uint8_t(session >> 8), 1, 0, 0, 0};
    };

    // Too short to be a packet: nothing comes back.
    EXPECT_TRUE(exchange({6, 1, 0, 0, 0, 0, 0}).empty());
    // A file packet of a session the receiver never saw: Session error.
    std::vector<uint8_t> reply = exchange(header(6, SendPacket_Files, 77));
    ASSERT_GE(reply.size(), 4u);
    ErrorReply error;
    ASSERT_EQ(Decode_Ok, decodeErrorReply(reply.data(), reply.size(), &error));
    EXPECT_EQ(AckError_Session, error.code);
    EXPECT_EQ(77, error.sessionId);
    // Version 7: Version error with version 6 and session 0.
    reply = exchange(header(7, SendPacket_Files, 9));
    ASSERT_EQ(Decode_Ok, decodeErrorReply(reply.data(), reply.size(), &error));
    EXPECT_EQ(AckError_UnsupportedVersion, error.code);
    EXPECT_EQ(0, error.sessionId);
    // Within the second, a second version error from the same address is not
    // answered.
    EXPECT_TRUE(exchange(header(0x81, 0, 0)).empty());
    // A manifest packet announcing size 0 is refused without a reply.
    std::vector<uint8_t> manifest = header(6, SendPacket_Manifest, 5);
    manifest.insert(manifest.end(), {0, 0, 0, 0});
    EXPECT_TRUE(exchange(manifest).empty());
    // A command packet of an unknown session is taken: the ping reply comes
    // at most a second later.
    std::vector<uint8_t> ping = header(6, SendPacket_Command, 3);
    ping.push_back(SimpleCommand_Ping);
    ::sendto(raw, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd fd{raw, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&fd, 1, 3000));
    std::vector<uint8_t> pong(1500);
    const ssize_t n = ::recv(raw, pong.data(), pong.size(), 0);
    ASSERT_EQ(25, n);
    EXPECT_EQ(6, pong[0]);
    EXPECT_EQ(0x84, pong[1]);
    ::close(raw);
}

} // namespace
