// A real receive server on 127.0.0.1 for end-to-end tests (ReceiverServer:
// wired as the server wires it, with a state directory), and the sending
// side as sub-transfer drivers: trees written under src/, manifests made
// for dst/, a single sub-transfer or a whole transfer sent to its end.
//
// The receiving account must exist (a private /etc: EtcSandboxTest.h) and
// is given by the test file through receivingAccount(). TW_TEST_DEBUG=1
// shows every log channel on stderr.
#pragma once

#include "server/manifest/manifestmaker.h"
#include "server/receiver/receiver.h"
#include "server/sender/sendertransfer.h"
#include "server/transfer/filemapper.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include "arch/CrashLog.h"
#include "arch/Debug.h"
#include "server/runtime/atrest.h"
#include "server/runtime/triggermanager.h"

#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"
#include "tests/support/transfer/ReceiverServer.h"
#include "tests/support/transfer/SubTransferDriver.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <rapidjson/document.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tw::test {

// The process set-up of a test file whose transfers are received as one
// sandbox account: the crash log (named crashLogName), the account, users,
// the trigger service and an at-rest secret; then `more`, which answers an
// empty text or why the tests cannot run (key pairs are made there, before
// any thread exists). Register it with ::testing::AddGlobalTestEnvironment.
inline ::testing::Environment* transferTestEnvironment(const char* crashLogName, const char* user,
                                                      const char* password, EtcSandbox::Account* account,
                                                      std::function<std::string()> more = {}) {
    return new EtcSandboxEnvironment([crashLogName] { q7::crashLog_initialize(crashLogName); },
                                     [user, password, account, more] {
                                         *account = EtcSandbox::addUser(user, password);
                                         kz::initUser("", {}, {});
                                         ::umask(022);
                                         kz::TriggerManager::init();
                                         if (!kz::setAtRestSecret(kz::generateAtRestSecret()))
                                             return std::string("no at-rest secret");
                                         return more ? more() : std::string();
                                     });
}

// The logins and key pairs of a test file that sends to a live receiver as
// several users: an owner, another account and a wrangler (registered as
// one), named prefix + "owner", "other" and "wrangler".
struct SendingAccounts {
    struct Login {
        std::string name;
        uint32_t uid = 0;
    };
    struct KeyPair {
        std::string privateKey;
        std::string publicKey;
    };
    Login owner, other, wrangler;
    KeyPair receiverKeys, senderKeys;
};

// transferTestEnvironment, then the accounts of SendingAccounts and both key
// pairs (made there, before any thread exists: making a key touches the
// crypto library's shared curve objects).
inline ::testing::Environment* sendingTestEnvironment(const char* crashLogName, const char* user,
                                                     const char* password, EtcSandbox::Account* account,
                                                     const std::string& prefix, SendingAccounts* accounts) {
    return transferTestEnvironment(crashLogName, user, password, account, [prefix, accounts] {
        auto add = [&prefix](const char* role) {
            const std::string name = prefix + role;
            const auto made = EtcSandbox::addUser(name, name + "-Pw-5");
            return SendingAccounts::Login{name, static_cast<uint32_t>(made.uid)};
        };
        accounts->owner = add("owner");
        accounts->other = add("other");
        accounts->wrangler = add("wrangler");
        if (!kz::addWranglerUser(accounts->wrangler.name).success()) return std::string("cannot add the wrangler");
        for (SendingAccounts::KeyPair* keys : {&accounts->receiverKeys, &accounts->senderKeys}) {
            if (!kz::SecureSocket::generatePersistentKeys(keys->privateKey, keys->publicKey))
                return std::string("no key pair");
        }
        return std::string();
    });
}

// An authenticated user of a login (no password is asked).
inline boost::intrusive_ptr<kz::User> authedUser(const SendingAccounts::Login& login) {
    boost::intrusive_ptr<kz::User> user = kz::User::createAsUserNoPassword(login.name, login.uid);
    EXPECT_TRUE(user->auth("")) << login.name;
    return user;
}

class ReceiverServerFixture : public ::testing::Test {
public:
    // One entry of a tree: a file of a size, or an empty directory.
    struct Entry {
        std::string name;
        uint64_t size = 0;
        bool dir = false;
    };

    struct Account {
        EtcSandbox::Account account;
        std::string password;
    };

protected:
    // The account that receives; the test file creates it in its
    // environment.
    virtual Account receivingAccount() const = 0;

    // Bytes that depend on the name, so a byte in the wrong file shows.
    static std::string contentOf(const std::string& name, uint64_t size) {
        std::string bytes(size, '\0');
        uint32_t x = 2166136261u;
        for (char c : name) x = (x ^ uint8_t(c)) * 16777619u;
        for (uint64_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            bytes[i] = char(x >> 24);
        }
        return bytes;
    }

    static std::string readFile(const boost::filesystem::path& path) {
        std::ifstream in(path.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static kz::NetAddress loopback(uint32_t host, uint16_t port = 0) {
        return kz::NetAddress(host, port, kz::NetAddress::kHostOrder);
    }

    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        if (std::getenv("TW_TEST_DEBUG")) {
            q7::Debug::Settings settings;
            q7::Debug::getConfiguration(&settings);
            settings.channelMask = 0x7F;
            settings.outputFile = stderr;
            q7::Debug::configure(settings);
        }
        kz::User::allowDowngrade();
        kz::User::upgradeThread();
        mSender = kz::User::createAsLocalNoPassword({});
        ASSERT_TRUE(mSender && mSender->auth(""));
        boost::filesystem::permissions(mDir.path(), boost::filesystem::perms(0755));
        boost::filesystem::create_directories(dst());
        const Account account = receivingAccount();
        ASSERT_EQ(0, ::chown(dst().c_str(), account.account.uid, account.account.gid));
        startReceiver();
    }

    void TearDown() override {
        mServer.stop();
        mReceiver = nullptr;
        kz::User::upgradeThread();
    }

    // Starts (or restarts, on the same state directory) the receiver.
    // maxPacketSize: the largest datagram the receiver sends (0: the
    // default).
    void startReceiver(const kz::Receiver::LocalAuthParams& localAuth = {},
                       const kz::Receiver::EncryptionParams& encryption = {}, uint32_t maxPacketSize = 0) {
        mReceiver = nullptr;
        ReceiverServer::Options options;
        options.stateDir = stateDir();
        options.instanceId = 0x0123456789ABCDEFull;
        options.localAuth = localAuth;
        options.encryption = encryption;
        options.maxPacketSize = maxPacketSize;
        ASSERT_TRUE(mServer.start(options));
        mReceiver = mServer.receiver();
        mPort = mServer.port();
        ASSERT_NE(0, mPort);
    }

    boost::filesystem::path src() const { return mDir.path() / "src"; }
    boost::filesystem::path dst() const { return mDir.path() / "dst"; }
    boost::filesystem::path stateDir() const { return mDir.path() / "state"; }

    // Writes the entries under src/ and makes the manifests of one transfer
    // into dst/ for the receiving account.
    // With a token the manifests carry it and its password instead of the
    // account's name and password. A set holds at most about splitSize
    // bytes.
    kz::ManifestMaker::TransferManifest makeTransfer(const std::vector<Entry>& entries, bool partFiles,
                                                     const std::string& transferId,
                                                     kz::Manifest::OverwriteMode mode = kz::Manifest::OverwriteAlways,
                                                     uint32_t flags = 4, const std::string& token = "",
                                                     const std::string& tokenPassword = "",
                                                     uint64_t splitSize = uint64_t(0xFFFFFFFF) * 256) {
        std::vector<kz::ManifestMaker::FileData> records;
        for (const Entry& e : entries) {
            const boost::filesystem::path source = src() / e.name;
            if (e.dir) {
                boost::filesystem::create_directories(source);
            } else {
                boost::filesystem::create_directories(source.parent_path());
                mDir.write("src/" + e.name, contentOf(e.name, e.size));
            }
            records.push_back({source.string(), e.name, e.size, 1700000000000000ull, e.dir, 0});
        }
        kz::ManifestMaker maker;
        std::string error;
        EXPECT_TRUE(maker.addFileData(records, mSender, &error)) << error;
        const Account account = receivingAccount();
        const bool byToken = !token.empty();
        auto generated = maker.generateManifests(dst().string(), byToken ? std::string() : account.account.name,
                                                 byToken ? tokenPassword : account.password, token, "", "", flags,
                                                 partFiles ? 1 : 0, mode, 0, transferId, {}, "", splitSize);
        EXPECT_TRUE(generated.success()) << generated.message();
        return generated.value();
    }

    // One sub-transfer through its own driver to its end (or failure); the
    // last one of a transfer leaves the receiver's completed record (a
    // record of the same transfer kept from an earlier set stays), which
    // the driver's repeated final packets make sure of.
    // fileErrors receives the sub-transfer's per-file error words.
    kz::SenderTransfer::State send(const kz::ManifestMaker::ManifestSet& set, const kz::NetAddress& to,
                                   uint16_t firstSession, bool last, std::string* error = nullptr,
                                   uint32_t transferFlags = kz::TransferFlag_FileData,
                                   std::vector<uint32_t>* fileErrors = nullptr) {
        kz::SenderTransfer transfer(&mMapper, nullptr, set, transferFlags, 1, kz::MinCipherAny, mSender);
        EXPECT_FALSE(transfer.hasError()) << transfer.lastErrorMessage();
        const std::string transferId = transfer.getWriteManifest().transferId();
        SubTransferDriver::Options options;
        options.firstSession = firstSession;
        SubTransferDriver driver(transfer, to, kz::Clock::real(), options);
        EXPECT_TRUE(driver.start());
        // The sub-transfer is the driver thread's until it finished or the
        // thread stopped. The limit only catches a stall: under the thread
        // sanitizer a tree of 2,000 files takes minutes to send.
        const bool finished = driver.waitFinished(300000);
        if (!finished) driver.stop();
        EXPECT_TRUE(finished) << "stalled in state " << transfer.getState();
        if (last && transfer.getState() == kz::SenderTransfer::State_Complete) {
            EXPECT_TRUE(waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 20000))
                << "the receiver recorded the completed transfer";
        }
        driver.stop();
        if (error) *error = transfer.lastErrorMessage();
        if (fileErrors) *fileErrors = transfer.fileErrorList();
        return transfer.getState();
    }

    // A whole transfer through one driver, as the send engine sends it: its
    // sets side by side, then its completion manifest when it has one, each
    // sub-transfer in sessions of its own counted from firstSession. True
    // when every sub-transfer completed; then the receiver's completed
    // record is awaited, while the driver still answers repeated
    // transfer-complete acknowledgements.
    bool sendAll(const kz::ManifestMaker::TransferManifest& manifests, const kz::NetAddress& to,
                 uint16_t firstSession, SubTransferDriver::Stats* stats = nullptr,
                 uint32_t transferFlags = kz::TransferFlag_FileData, const kz::Clock& clock = kz::Clock::real(),
                 SubTransferDriver::Options options = {}) {
        SubTransferDriver::Transfer transfer;
        transfer.fileMapper = &mMapper;
        transfer.manifests = manifests;
        transfer.flags = transferFlags;
        transfer.user = mSender;
        options.firstSession = firstSession;
        SubTransferDriver driver(std::move(transfer), to, clock, options);
        EXPECT_TRUE(driver.start());
        const bool finished = driver.waitFinished(300000);
        if (!finished) driver.stop();
        EXPECT_TRUE(finished) << "stalled in state " << driver.state();
        const bool complete = finished && driver.state() == kz::SenderTransfer::State_Complete;
        EXPECT_TRUE(complete) << driver.lastErrorMessage();
        if (complete) {
            const std::string transferId = driver.subTransfer(0).getWriteManifest().transferId();
            EXPECT_TRUE(waitFor([&] { return recordCount() > 0 && !record(transferId).empty(); }, 20000))
                << "the receiver recorded the completed transfer";
        }
        driver.stop();
        if (stats) *stats = driver.stats();
        return complete;
    }

    // Record files written by the receiver's serialization.
    size_t recordCount() {
        mReceiver->serializeTransfers();
        const boost::filesystem::path dir = stateDir() / "recvtransfers";
        if (!boost::filesystem::is_directory(dir)) return 0;
        size_t n = 0;
        for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) ++n;
        return n;
    }

    std::string record(const std::string& transferId) {
        return readFile(stateDir() / "recvtransfers" / (transferId + ".json"));
    }

    // The completed record of a transfer as written: 21 keys, an end time.
    // Returns its text.
    std::string expectCompletedRecord(const std::string& transferId) {
        const std::string text = record(transferId);
        rapidjson::Document document;
        document.Parse(text.c_str(), text.size());
        EXPECT_TRUE(!document.HasParseError() && document.IsObject()) << transferId << ": " << text;
        if (document.HasParseError() || !document.IsObject()) return text;
        EXPECT_EQ(21u, document.MemberCount()) << text;
        EXPECT_TRUE(document.HasMember("endTime") && document["endTime"].IsUint64() &&
                    document["endTime"].GetUint64() != 0)
            << text;
        return text;
    }

    // Every file byte-identical and the receiving account's, nothing left
    // in a part directory, no pending-file record of the transfer left in
    // the state directory.
    void expectReceived(const std::vector<Entry>& entries) {
        const Account account = receivingAccount();
        for (const Entry& e : entries) {
            const boost::filesystem::path path = dst() / e.name;
            struct stat st {};
            ASSERT_EQ(0, ::stat(path.c_str(), &st)) << e.name;
            EXPECT_EQ(account.account.uid, st.st_uid) << e.name << " belongs to the receiving user";
            if (e.dir) {
                EXPECT_TRUE(S_ISDIR(st.st_mode)) << e.name;
                continue;
            }
            ASSERT_TRUE(S_ISREG(st.st_mode)) << e.name;
            EXPECT_TRUE(readFile(path) == contentOf(e.name, e.size)) << e.name;
        }
        for (boost::filesystem::recursive_directory_iterator it(dst()), end; it != end; ++it)
            EXPECT_EQ(std::string::npos, it->path().filename().string().find(".qivpart_")) << it->path();
        EXPECT_TRUE(waitFor([&] { return pendingRecords().empty(); }, 5000))
            << "pending-file record left: " << pendingRecords();
    }

    // The pending-file records under the state directory's "incoming".
    std::string pendingRecords() const {
        std::string found;
        const boost::filesystem::path dir = stateDir() / "incoming";
        boost::system::error_code code;
        if (!boost::filesystem::is_directory(dir, code)) return found;
        for (boost::filesystem::recursive_directory_iterator it(dir, code), end; !code && it != end;
             it.increment(code)) {
            if (boost::filesystem::is_regular_file(it->path(), code)) found += it->path().string() + " ";
        }
        return found;
    }

    TempDir mDir;
    ReceiverServer mServer;
    kz::SharedTokenManager& mTokens = mServer.tokens();
    // The running receiver; null while stopped.
    kz::Receiver* mReceiver = nullptr;
    uint16_t mPort = 0;
    kz::FileMapper mMapper{kz::FileMapper::Read, 512};
    boost::intrusive_ptr<kz::User> mSender;
};

} // namespace tw::test
