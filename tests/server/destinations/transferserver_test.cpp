// Two test servers on loopback as processes of their own: A sends trees to
// B (and B to A); A is killed after a save and restarted on the same state
// directory, or stopped with SIGTERM and restarted. What a restarted server
// remembers comes only from what it saved. The control commands (suspend,
// fail, delete, collect) are checked against the sender's records, their
// files and the manifest store's reference counts.
#include "server/transfer/transferstate.h"
#include "server/transport/qivsocketsecure.h"
#include "server/runtime/atrest.h"
#include "server/transport/protocol.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TransferServerProcess.h"
#include "tests/support/UdpMangler.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using tw::test::EtcSandbox;

constexpr const char* kPassword = "Srv-Xfer-Pw-3";
EtcSandbox::Account sAccount;
std::string sPrivateKey, sPublicKey;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    sAccount = EtcSandbox::addUser("twxsrv", kPassword);
    if (!kz::SecureSocket::generatePersistentKeys(sPrivateKey, sPublicKey)) return std::string("no key pair");
    return std::string();
}));

using Server = tw::test::TransferServerProcess;

using tw::test::Listed;
using tw::test::parseList;

void writeContent(const fs::path& path, size_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    std::ofstream(path.string(), std::ios::binary) << bytes;
}

// A transfer as its sending server reports it ("state" command).
struct State {
    bool known = false;
    unsigned progress = 0, queue = 0;
    unsigned long long acked = 0, blocks = 0;
    std::string manifestId, lastError;
};

State parseState(const std::string& answer) {
    State out;
    std::istringstream in(answer);
    std::string ok;
    if (!(in >> ok >> out.progress >> out.queue >> out.acked >> out.blocks >> out.manifestId) || ok != "ok")
        return out;
    out.known = true;
    std::getline(in, out.lastError);
    if (!out.lastError.empty() && out.lastError[0] == ' ') out.lastError.erase(0, 1);
    return out;
}

bool finished(const State& state) {
    return state.progress == unsigned(kz::TransferComplete) || state.progress == unsigned(kz::TransferError);
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::ifstream x(a.string(), std::ios::binary), y(b.string(), std::ios::binary);
    std::stringstream sx, sy;
    sx << x.rdbuf();
    sy << y.rdbuf();
    return x && y && sx.str() == sy.str();
}

class TransferServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        mSecret = kz::generateAtRestSecret();
        // The receiving account walks down to its target directory.
        ASSERT_EQ(0, ::chmod(mDir.path().c_str(), 0755));
        mDir.write("private.key", sPrivateKey, 0600);
        mDir.write("public.key", sPublicKey, 0600);
    }

    // extra: more members of the config object, each with its leading comma.
    fs::path config(const std::string& name, const std::string& extra = "") {
        std::string text = "{\"stateDir\":\"" + (mDir / name).string() + "\",\"atRestSecret\":\"" + mSecret +
                           "\",\"privateKeyFile\":\"" + (mDir / "private.key").string() +
                           "\",\"publicKeyFile\":\"" + (mDir / "public.key").string() + "\",\"user\":\"" +
                           sAccount.name + "\",\"password\":\"" + kPassword + "\",\"saveIntervalSeconds\":1" + extra + "}";
        return mDir.write(name + ".json", text, 0600);
    }

    bool start(Server& server, const std::string& name, const std::string& extra = "") {
        return server.start(config(name, extra), mDir / (name + ".log"));
    }

    // The end of a server's log, for the report of a failure.
    std::string logTail(const std::string& name) {
        std::ifstream in((mDir / (name + ".log")).string());
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        return name + ".log:\n" + all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
    }

    // A tree with one file large enough to take a while at a few Mbit/s.
    void makeTree(const fs::path& root, size_t bigBytes, unsigned seed) {
        writeContent(root / "big.bin", bigBytes, seed);
        writeContent(root / "a" / "small.txt", 1000, seed + 1);
        writeContent(root / "a" / "b" / "tiny", 1, seed + 2);
        writeContent(root / "empty", 0, seed + 3);
    }

    // A target directory the receiving account may write into.
    fs::path target(const std::string& name) {
        const fs::path dir = mDir / name;
        fs::create_directories(dir);
        EXPECT_EQ(0, ::chown(dir.c_str(), sAccount.uid, sAccount.gid));
        return dir;
    }

    void expectSameTrees(const fs::path& src, const fs::path& dst) {
        size_t files = 0;
        for (fs::recursive_directory_iterator it(src), end; it != end; ++it) {
            if (!fs::is_regular_file(it->path())) continue;
            ++files;
            const fs::path relative = it->path().lexically_relative(src);
            EXPECT_TRUE(sameFile(it->path(), dst / relative)) << relative;
        }
        EXPECT_GT(files, 0u);
    }

    // "ok <destination id>" of a destination to the other server's port.
    std::string destinationTo(Server& from, const Server& to, const std::string& rate = "") {
        const std::string answer =
            from.ask("destination 127.0.0.1 " + std::to_string(to.port) + (rate.empty() ? "" : " " + rate));
        EXPECT_EQ(0u, answer.rfind("ok ", 0)) << answer;
        return answer.size() > 3 ? answer.substr(3) : std::string();
    }

    std::string createTransfer(Server& from, const std::string& destinationId, const fs::path& src,
                               const fs::path& dst) {
        const std::string answer = from.ask("create " + destinationId + " " + src.string() + " " + dst.string());
        EXPECT_EQ(0u, answer.rfind("ok ", 0)) << answer;
        return answer.size() > 3 ? answer.substr(3) : std::string();
    }

    State stateOf(Server& server, const std::string& transferId) {
        return parseState(server.ask("state " + transferId));
    }

    // Waits until the transfer finished; its last state.
    State waitFinished(Server& server, const std::string& transferId, int timeoutMs = 120000) {
        State state;
        tw::test::waitFor(
            [&] {
                state = stateOf(server, transferId);
                return finished(state);
            },
            timeoutMs);
        return state;
    }

    fs::path recordOf(const std::string& server, const std::string& transferId) {
        return mDir / server / "transfers" / (transferId + ".json");
    }

    tw::test::TempDir mDir;
    std::string mSecret;
};

TEST_F(TransferServerTest, ATransferSurvivesAKillAndASigtermOfItsSender) {
    const fs::path src = mDir / "src";
    const fs::path dst = mDir / "dst";
    writeContent(src / "big.bin", 3u << 20, 1);
    writeContent(src / "a" / "small.txt", 1000, 2);
    writeContent(src / "a" / "b" / "tiny", 1, 3);
    fs::create_directories(dst);
    ASSERT_EQ(0, ::chown(dst.c_str(), sAccount.uid, sAccount.gid));

    Server b, a;
    ASSERT_TRUE(start(b, "b"));
    ASSERT_TRUE(start(a, "a"));
    // Slow enough (4 Mbit/s) that the kill falls in the middle of the send.
    const std::string destination = a.ask("destination 127.0.0.1 " + std::to_string(b.port) + " 4000");
    ASSERT_EQ(0u, destination.rfind("ok ", 0)) << destination;
    const std::string destinationId = destination.substr(3);
    const std::string created = a.ask("create " + destinationId + " " + src.string() + " " + dst.string());
    ASSERT_EQ(0u, created.rfind("ok ", 0)) << created;
    const std::string transferId = created.substr(3);

    // Some blocks acknowledged, then a save after them, then kill -9.
    std::string last;
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            last = a.ask("list");
            const auto listed = parseList(last);
            return listed.size() == 1 && listed[0].acked > 0;
        },
        60000))
        << last << "\n" << logTail("a") << logTail("b");
    const fs::path record = mDir / "a" / "transfers" / (transferId + ".json");
    ASSERT_TRUE(tw::test::waitFor([&] { return fs::exists(record); }, 30000));
    const auto before = fs::last_write_time(record);
    ASSERT_TRUE(tw::test::waitFor([&] { return fs::last_write_time(record) != before; }, 30000));
    const auto beforeKill = parseList(a.ask("list"));
    ASSERT_EQ(1u, beforeKill.size());
    ASSERT_NE(unsigned(kz::TransferComplete), beforeKill[0].progress) << "the transfer ended before the kill";
    a.kill();

    ASSERT_TRUE(start(a, "a"));
    auto listed = parseList(a.ask("list"));
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ(destinationId, listed[0].destinationId);
    EXPECT_EQ(transferId, listed[0].transferId);
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            listed = parseList(a.ask("list"));
            return listed.size() == 1 && (listed[0].progress == unsigned(kz::TransferComplete) ||
                                          listed[0].progress == unsigned(kz::TransferError));
        },
        120000));
    ASSERT_EQ(unsigned(kz::TransferComplete), listed[0].progress);
    for (const char* name : {"big.bin", "a/small.txt", "a/b/tiny"})
        EXPECT_TRUE(sameFile(src / name, dst / name)) << name;

    // SIGTERM saves what is left; the next start restores it as it was.
    ASSERT_TRUE(a.terminate());
    ASSERT_TRUE(start(a, "a"));
    listed = parseList(a.ask("list"));
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ(transferId, listed[0].transferId);
    EXPECT_EQ(unsigned(kz::TransferComplete), listed[0].progress);
    const std::string again = a.ask("destination 127.0.0.1 " + std::to_string(b.port) + " 4000");
    EXPECT_EQ("ok " + destinationId, again) << "the restored destination is reused";
    EXPECT_TRUE(a.terminate());
    EXPECT_TRUE(b.terminate());
}

// Both servers send and receive at once, each through its own receiver and
// its own connection to the other.
TEST_F(TransferServerTest, TwoServersSendTreesToEachOtherAtOnce) {
    makeTree(mDir / "srcA", 2u << 20, 10);
    makeTree(mDir / "srcB", 3u << 20, 20);
    const fs::path toB = target("dstB"), toA = target("dstA");
    Server a, b;
    ASSERT_TRUE(start(a, "a"));
    ASSERT_TRUE(start(b, "b", ",\"partFiles\":true"));
    // 8 Mbit/s each way, so that the two sends overlap for seconds.
    const std::string aToB = createTransfer(a, destinationTo(a, b, "8000"), mDir / "srcA", toB);
    const std::string bToA = createTransfer(b, destinationTo(b, a, "8000"), mDir / "srcB", toA);
    ASSERT_FALSE(aToB.empty());
    ASSERT_FALSE(bToA.empty());
    const State fromA = waitFinished(a, aToB);
    const State fromB = waitFinished(b, bToA);
    EXPECT_EQ(unsigned(kz::TransferComplete), fromA.progress) << fromA.lastError << "\n" << logTail("a");
    EXPECT_EQ(unsigned(kz::TransferComplete), fromB.progress) << fromB.lastError << "\n" << logTail("b");
    expectSameTrees(mDir / "srcA", toB);
    expectSameTrees(mDir / "srcB", toA);
    EXPECT_TRUE(a.terminate());
    EXPECT_TRUE(b.terminate());
}

// A transfer suspended by its user when the server dies is queued again by
// the restore, without a resume: the saved record holds the progress, not
// the queue state.
TEST_F(TransferServerTest, ASuspendedTransferIsSentAgainAfterAKill) {
    const fs::path src = mDir / "src";
    makeTree(src, 3u << 20, 30);
    const fs::path dst = target("dst");
    Server a, b;
    ASSERT_TRUE(start(b, "b"));
    ASSERT_TRUE(start(a, "a"));
    const std::string transferId = createTransfer(a, destinationTo(a, b, "4000"), src, dst);
    ASSERT_FALSE(transferId.empty());
    ASSERT_TRUE(tw::test::waitFor([&] { return stateOf(a, transferId).acked > 0; }, 60000)) << logTail("a");
    ASSERT_EQ("ok", a.ask("suspend " + transferId));
    State suspended;
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            suspended = stateOf(a, transferId);
            return suspended.queue == unsigned(kz::TransferNotQueued);
        },
        30000))
        << "queue state " << suspended.queue;
    ASSERT_FALSE(finished(suspended)) << "the transfer ended before the kill";
    // The record holds no queue state: any save with progress will do.
    ASSERT_TRUE(tw::test::waitFor([&] { return fs::exists(recordOf("a", transferId)); }, 30000));
    a.kill();

    ASSERT_TRUE(start(a, "a"));
    const State done = waitFinished(a, transferId);
    EXPECT_EQ(unsigned(kz::TransferComplete), done.progress) << done.lastError << "\n" << logTail("a");
    expectSameTrees(src, dst);
    EXPECT_TRUE(a.terminate());
    EXPECT_TRUE(b.terminate());
}

// Delete refuses a transfer still queued; a suspended unfinished one is
// failed, cancelled at the receiver (its part files go) and removed with
// its file, and its manifest reference is given back once. A failed
// transfer goes with a collection at age 0, an unfinished one stays.
TEST_F(TransferServerTest, DeleteFailAndCollect) {
    const fs::path src = mDir / "src";
    makeTree(src, 4u << 20, 40);
    const fs::path dst = target("dst"), dst2 = target("dst2"), dst3 = target("dst3");
    Server a, b;
    ASSERT_TRUE(start(b, "b"));
    ASSERT_TRUE(start(a, "a", ",\"partFiles\":true"));
    const std::string destinationId = destinationTo(a, b, "2000");
    const std::string deleted = createTransfer(a, destinationId, src, dst);
    ASSERT_FALSE(deleted.empty());
    const State first = stateOf(a, deleted);
    ASSERT_TRUE(first.known);
    EXPECT_EQ("ok 1", a.ask("references " + first.manifestId));
    ASSERT_TRUE(tw::test::waitFor([&] { return stateOf(a, deleted).acked > 0; }, 60000)) << logTail("a");
    const fs::path record = recordOf("a", deleted);
    ASSERT_TRUE(tw::test::waitFor([&] { return fs::exists(record); }, 30000));

    auto partFiles = [&] {
        size_t n = 0;
        for (fs::recursive_directory_iterator it(dst), end; it != end; ++it)
            if (it->path().filename().string().find(".qivpart_") != std::string::npos) ++n;
        return n;
    };
    ASSERT_TRUE(tw::test::waitFor([&] { return partFiles() > 0; }, 30000)) << "the receiver wrote no part file";

    EXPECT_EQ("error Transfer still in use.", a.ask("delete " + deleted));
    EXPECT_TRUE(stateOf(a, deleted).known) << "a refused delete keeps the record";
    EXPECT_EQ("ok 1", a.ask("references " + first.manifestId));

    ASSERT_EQ("ok", a.ask("suspend " + deleted));
    ASSERT_TRUE(tw::test::waitFor([&] { return stateOf(a, deleted).queue == unsigned(kz::TransferNotQueued); },
                                  30000));
    EXPECT_EQ("ok", a.ask("delete " + deleted));
    EXPECT_FALSE(stateOf(a, deleted).known);
    EXPECT_EQ("ok 0", a.ask("references " + first.manifestId));
    EXPECT_EQ("error Could not access transfer '" + deleted + "': Transfer not found.", a.ask("delete " + deleted));
    EXPECT_EQ("ok 0", a.ask("references " + first.manifestId)) << "the reference was given back twice";
    EXPECT_TRUE(tw::test::waitFor([&] { return !fs::exists(record); }, 30000)) << "the record's file stays";
    // Failed, the transfer was cleaned up at the receiver: no part file is
    // left and nothing with content got a final name (an empty file needs
    // no data and may be there already).
    auto entries = [&] {
        std::string names;
        for (fs::recursive_directory_iterator it(dst), end; it != end; ++it) {
            const bool part = it->path().filename().string().find(".qivpart_") != std::string::npos;
            if (part || (fs::is_regular_file(it->path()) && fs::file_size(it->path()) > 0))
                names += it->path().lexically_relative(dst).string() + " ";
        }
        return names;
    };
    EXPECT_TRUE(tw::test::waitFor([&] { return entries().empty(); }, 60000))
        << "left at the receiver: " << entries() << "\n" << logTail("b");

    // One failed by its user, one still sending: collection takes only the
    // finished one.
    const std::string failed = createTransfer(a, destinationId, src, dst2);
    const std::string running = createTransfer(a, destinationId, src, dst3);
    ASSERT_FALSE(failed.empty());
    ASSERT_FALSE(running.empty());
    const std::string failedManifest = stateOf(a, failed).manifestId;
    ASSERT_EQ("ok", a.ask("fail " + failed + " stopped by the test"));
    const State failedState = waitFinished(a, failed, 60000);
    EXPECT_EQ(unsigned(kz::TransferError), failedState.progress);
    EXPECT_EQ("Transfer failed: stopped by the test", failedState.lastError);
    EXPECT_EQ("error Transfer not suspended.", a.ask("resume " + running));
    ASSERT_FALSE(finished(stateOf(a, running)));
    EXPECT_EQ("ok 1 0", a.ask("collect 0"));
    EXPECT_FALSE(stateOf(a, failed).known);
    EXPECT_TRUE(stateOf(a, running).known);
    EXPECT_EQ("ok 0", a.ask("references " + failedManifest));
    EXPECT_TRUE(tw::test::waitFor([&] { return !fs::exists(recordOf("a", failed)); }, 30000));
    EXPECT_EQ("ok 0 0", a.ask("collect 0"));
    EXPECT_TRUE(a.terminate());
    EXPECT_TRUE(b.terminate());
}

// A first start has no transfers directory: nothing to restore, and the
// server says nothing about it.
TEST_F(TransferServerTest, AFirstStartReportsNoRestoreFailure) {
    Server a;
    ASSERT_TRUE(start(a, "a"));
    EXPECT_EQ("ok", a.ask("list"));
    EXPECT_TRUE(a.terminate());
    EXPECT_EQ(std::string::npos, logTail("a").find("restore:")) << logTail("a");
}

// The receiver asks for the deletion of a transfer that its sender holds
// suspended: the sender's record, its file and its manifest reference go.
// The receiving side has no request of its own for it yet, so the
// receiver's command is written at a forwarder in front of B, in place of
// B's answer to a ping, in clear and signed with B's own uid and instance.
TEST_F(TransferServerTest, AReceiverStartedDeleteRemovesTheRecordAndItsFile) {
    const fs::path src = mDir / "src";
    makeTree(src, 3u << 20, 50);
    const fs::path dst = target("dst");
    Server a, b;
    ASSERT_TRUE(start(b, "b", ",\"encrypt\":false"));
    ASSERT_TRUE(start(a, "a", ",\"encrypt\":false"));
    const std::string instance = b.ask("instance");
    ASSERT_EQ(0u, instance.rfind("ok ", 0)) << instance;
    tw::test::UdpMangler mangler(0x7F000001u, b.port);
    struct Forgery {
        std::atomic<bool> armed{false};
        std::atomic<bool> done{false};
        std::vector<uint8_t> datagram;
    };
    auto forgery = std::make_shared<Forgery>();
    mangler.setRule([forgery](tw::test::UdpMangler::Direction direction, std::vector<uint8_t>& datagram) {
        if (direction == tw::test::UdpMangler::Direction::ToClient && forgery->armed && !forgery->done.exchange(true))
            datagram = forgery->datagram;
        return tw::test::UdpMangler::Action::Forward;
    });
    Server front;
    front.port = mangler.frontPort();
    const std::string destinationId = destinationTo(a, front, "4000");
    const std::string transferId = createTransfer(a, destinationId, src, dst);
    ASSERT_FALSE(transferId.empty());
    const std::string manifestId = stateOf(a, transferId).manifestId;
    ASSERT_TRUE(tw::test::waitFor([&] { return stateOf(a, transferId).acked > 0; }, 60000)) << logTail("a");
    const fs::path record = recordOf("a", transferId);
    ASSERT_TRUE(tw::test::waitFor([&] { return fs::exists(record); }, 30000));
    ASSERT_EQ("ok", a.ask("suspend " + transferId));
    ASSERT_TRUE(tw::test::waitFor([&] { return stateOf(a, transferId).queue == unsigned(kz::TransferNotQueued); },
                                  30000));
    ASSERT_FALSE(finished(stateOf(a, transferId)));

    std::array<uint8_t, 12> uid{};
    for (size_t i = 0; i < uid.size(); ++i) uid[i] = uint8_t(i + 1);
    uint8_t buffer[1500];
    const size_t length = kz::encodeReceiverCommand(buffer, sizeof buffer, uid.data(),
                                                    std::stoull(instance.substr(3)), kz::SimpleCommand_Delete,
                                                    transferId);
    ASSERT_GT(length, 0u);
    forgery->datagram.assign(buffer, buffer + length);
    forgery->armed = true;
    // B answers the ping; its answer reaches A as the deletion.
    ASSERT_TRUE(tw::test::waitFor(
        [&] {
            if (!forgery->done) {
                EXPECT_EQ("ok", a.ask("ping " + destinationId));
            }
            return !stateOf(a, transferId).known;
        },
        30000))
        << "the record stays; forged: " << forgery->done << "\n" << logTail("a");
    EXPECT_EQ("ok 0", a.ask("references " + manifestId));
    EXPECT_TRUE(tw::test::waitFor([&] { return !fs::exists(record); }, 30000)) << "the record's file stays";
    // A restart has nothing left to restore.
    EXPECT_TRUE(a.terminate());
    ASSERT_TRUE(start(a, "a", ",\"encrypt\":false"));
    EXPECT_EQ("ok", a.ask("list"));
    EXPECT_TRUE(a.terminate());
    EXPECT_TRUE(b.terminate());
}

} // namespace
