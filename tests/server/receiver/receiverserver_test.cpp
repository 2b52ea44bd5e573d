// The receive server end to end: a real kz::Receiver on 127.0.0.1, fed by
// the sub-transfer driver through a lossy loopback path, writing as a real
// PAM user; and the dispatch's answers to malformed datagrams from a raw
// socket on 127.0.0.2 while a transfer goes on.
#include "server/receiver/receiver.h"

#include "server/destinations/destinationmanager.h"
#include "server/manifest/manifestmaker.h"
#include "server/receiver/receiverstaging.h"
#include "server/runtime/atrest.h"
#include "server/runtime/triggermanager.h"
#include "server/sender/sendertransfer.h"
#include "server/transfer/filemapper.h"
#include "server/transport/protocol.h"
#include "server/transport/ratebalancer.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include "arch/CrashLog.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/SubTransferDriver.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace kz;
using tw::test::EtcSandbox;
using tw::test::SubTransferDriver;
using tw::test::TempDir;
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

NetAddress loopback(uint32_t host, uint16_t port = 0) { return NetAddress(host, port, NetAddress::kHostOrder); }

std::string contentOf(const std::string& name, uint64_t size) {
    std::string bytes(size, '\0');
    uint32_t x = 2166136261u;
    for (char c : name) x = (x ^ uint8_t(c)) * 16777619u;
    for (uint64_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Entry {
    std::string name;
    uint64_t size;
};

class ReceiverServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        if (std::getenv("TW_TEST_DEBUG")) {
            q7::Debug::Settings settings;
            q7::Debug::getConfiguration(&settings);
            settings.channelMask = 0x7F;
            settings.outputFile = stderr;
            q7::Debug::configure(settings);
        }
        User::allowDowngrade();
        User::upgradeThread();
        mSender = User::createAsLocalNoPassword({});
        ASSERT_TRUE(mSender && mSender->auth(""));
        fs::permissions(mDir.path(), fs::perms(0755));
        fs::create_directories(mDir.path() / "dst");
        ASSERT_EQ(0, ::chown((mDir.path() / "dst").c_str(), sAccount.uid, sAccount.gid));

        mReceiver = std::make_unique<Receiver>(&mStaging, &mDestinations);
        mBalancer = std::make_shared<RateBalancer>(std::vector<Receiver*>{mReceiver.get()});
        // As the server wires it: the balancer's calls take these.
        mBalancer->setSenderMutex(&mSenderMutex);
        mBalancer->setReceiverMutex(&mReceiversMutex);
        mReceiver->setRateBalancer(mBalancer);
        std::array<uint8_t, 12> uid{};
        for (size_t i = 0; i < uid.size(); ++i) uid[i] = uint8_t(i + 1);
        ASSERT_TRUE(mReceiver->start(mDir.path() / "state", uid, 0x0123456789ABCDEFull, true,
                                     loopback(0x7F000001u), false, false, Receiver::EncryptionParams(), NetAddress(),
                                     Receiver::LocalAuthParams(), false, 4, 16u << 20, nullptr, &mStaging, nullptr,
                                     &mTokens, false));
        mPort = mReceiver->boundPort();
        ASSERT_NE(0, mPort);
    }

    void TearDown() override {
        if (mReceiver) mReceiver->stop();
        User::upgradeThread();
    }

    ManifestMaker::TransferManifest makeTransfer(const std::vector<Entry>& entries, bool partFiles,
                                                 const std::string& transferId) {
        std::vector<ManifestMaker::FileData> records;
        for (const Entry& e : entries) {
            const fs::path source = mDir.path() / "src" / e.name;
            fs::create_directories(source.parent_path());
            mDir.write("src/" + e.name, contentOf(e.name, e.size));
            records.push_back({source.string(), e.name, e.size, 1700000000000000ull, false, 0});
        }
        ManifestMaker maker;
        std::string error;
        EXPECT_TRUE(maker.addFileData(records, mSender, &error)) << error;
        auto generated = maker.generateManifests((mDir.path() / "dst").string(), sAccount.name, kPassword, "", "",
                                                 "", 4, partFiles ? 1 : 0, Manifest::OverwriteAlways, 0,
                                                 transferId, {}, "",
                                                 uint64_t(0xFFFFFFFF) * 256);
        EXPECT_TRUE(generated.success()) << generated.message();
        return generated.value();
    }

    // One sub-transfer through its own driver to its end; the last one of
    // a transfer leaves the receiver's completed record.
    void send(const ManifestMaker::ManifestSet& set, const NetAddress& to, uint16_t firstSession, bool last) {
        SenderTransfer transfer(&mMapper, nullptr, set, TransferFlag_FileData, 1, MinCipherAny, mSender);
        ASSERT_FALSE(transfer.hasError()) << transfer.lastErrorMessage();
        SubTransferDriver::Options options;
        options.firstSession = firstSession;
        SubTransferDriver driver(transfer, to, Clock::real(), options);
        ASSERT_TRUE(driver.start());
        ASSERT_TRUE(driver.waitFinished(60000)) << "stalled in state " << transfer.getState();
        EXPECT_EQ(SenderTransfer::State_Complete, transfer.getState()) << transfer.lastErrorMessage();
        // The driver answers repeated final acknowledgements until the
        // receiver has its record.
        if (last) {
            EXPECT_TRUE(tw::test::waitFor([&] { return recordCount() > mRecordsBefore; }, 20000))
                << "the receiver recorded the completed transfer";
        }
        driver.stop();
    }

    size_t recordCount() {
        mReceiver->serializeTransfers();
        const fs::path dir = mDir.path() / "state" / "recvtransfers";
        if (!fs::is_directory(dir)) return 0;
        size_t n = 0;
        for (fs::directory_iterator it(dir), end; it != end; ++it) ++n;
        return n;
    }

    void expectReceived(const std::vector<Entry>& entries) {
        for (const Entry& e : entries) {
            const fs::path path = mDir.path() / "dst" / e.name;
            ASSERT_TRUE(fs::is_regular_file(path)) << e.name;
            EXPECT_TRUE(readFile(path) == contentOf(e.name, e.size)) << e.name;
            struct stat st {};
            ASSERT_EQ(0, ::stat(path.c_str(), &st));
            EXPECT_EQ(sAccount.uid, st.st_uid) << e.name << " belongs to the receiving user";
        }
        for (fs::recursive_directory_iterator it(mDir.path() / "dst"), end; it != end; ++it)
            EXPECT_EQ(std::string::npos, it->path().filename().string().find(".qivpart_")) << it->path();
    }

    TempDir mDir;
    ReceiverStaging mStaging;
    DestinationManager mDestinations;
    SharedTokenManager mTokens;
    Mutex mSenderMutex;
    Mutex mReceiversMutex;
    std::shared_ptr<RateBalancer> mBalancer;
    std::unique_ptr<Receiver> mReceiver;
    uint16_t mPort = 0;
    size_t mRecordsBefore = 0;
    FileMapper mMapper{FileMapper::Read, 64};
    boost::intrusive_ptr<User> mSender;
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
        fs::remove_all(mDir.path() / "src");
        for (fs::directory_iterator it(mDir.path() / "dst"), end; it != end; ++it) fs::remove_all(it->path());
        UdpMangler mangler(0x7F000001u, mPort);
        const NetAddress front = loopback(mangler.frontIp(), mangler.frontPort());
        const UdpMangler::Faults faults{0.03, 0.02, 0.03};
        mangler.setRandomFaults(UdpMangler::chooseSeed(), faults, faults);

        const std::string transferId = row.partFiles ? "0123456789abcdef0123456789abcd01"
                                                     : "0123456789abcdef0123456789abcd02";
        const auto manifests = makeTransfer(entries, row.partFiles, transferId);
        ASSERT_EQ(1u, manifests.sets.size());
        mRecordsBefore = recordCount();
        send(manifests.sets[0], front, row.partFiles ? 100 : 200, !row.partFiles);
        if (row.partFiles) {
            ASSERT_FALSE(manifests.completion.writeManifest.empty());
            send(manifests.completion, front, 150, true);
        }
        expectReceived(entries);
        // The record keeps the end time and every file.
        const std::string record =
            readFile(mDir.path() / "state" / "recvtransfers" / (transferId + ".json"));
        EXPECT_NE(std::string::npos, record.find("\"endTime\"")) << record;
        EXPECT_NE(std::string::npos, record.find("c/e65537")) << record;
    }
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
