// The receive server end to end: a real kz::Receiver on 127.0.0.1, fed by
// the sub-transfer driver through a lossy loopback path, writing as a real
// PAM user; and the dispatch's answers to malformed datagrams from a raw
// socket on 127.0.0.2.
#include "server/receiver/receiver.h"

#include "server/runtime/atrest.h"
#include "server/runtime/triggermanager.h"
#include "server/transport/protocol.h"

#include "arch/CrashLog.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/UdpMangler.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace kz;
using tw::test::EtcSandbox;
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
