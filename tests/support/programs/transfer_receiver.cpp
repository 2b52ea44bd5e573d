// A real receive server as a process of its own, for tests and benchmarks
// that kill it:
//   transfer_receiver <config file>
// The config is a private JSON file (mode 0600, owned by the caller), so
// that the key pair never shows on a command line or in a log. Members:
// "stateDir" (records and pending part files), "host" and "port" (0: any
// free one), "saveIntervalSeconds" (the records are written this often, as
// the server's periodic save does; default 1), and for an encrypting
// receiver "encrypt", "minCipher", "privateKey", "publicKey",
// "authorizedOnly" and "authorizedClients" (public keys). For benchmarks,
// "statsFile": once receiving it writes there the buffers the kernel
// granted to its socket, "buffers recv <bytes> send <bytes>".
//
// Wired as the server wires it: staging, a destination manager, shared
// tokens, a rate balancer taking the sender and receiver mutexes. Every
// start is a new instance. It prints "port <n>" once it receives, and runs
// until standard input closes (then it writes its records and stops) or it
// is killed. Accounts are the parent's: a child of a test in a private /etc
// sees the same ones.
#include "server/destinations/destinationmanager.h"
#include "server/receiver/receiver.h"
#include "server/receiver/receiverstaging.h"
#include "server/runtime/atrest.h"
#include "server/runtime/privatejsonfile.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/filemapper.h"
#include "server/transport/ratebalancer.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include "arch/CrashLog.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/Mutex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <config file>\n", argv[0]);
        return 2;
    }
    ::umask(022);
    q7::JsonReader reader(false);
    const auto status = kz::PrivateJsonFile::load(argv[1], reader, true);
    if (status != kz::PrivateJsonFile::Success) {
        std::fprintf(stderr, "config %s: %s\n", argv[1], kz::PrivateJsonFile::errorToString(status));
        return 2;
    }
    const q7::JsonNode& config = reader.document();
    std::string stateDir, host = "127.0.0.1";
    uint32_t port = 0, saveIntervalSeconds = 1;
    config.value("stateDir", stateDir);
    config.value("host", host);
    config.value("port", port);
    config.value("saveIntervalSeconds", saveIntervalSeconds);
    std::string statsFile;
    config.value("statsFile", statsFile);
    kz::Receiver::EncryptionParams encryption;
    config.value("encrypt", encryption.encrypted);
    uint32_t minCipher = uint32_t(encryption.minCipher);
    config.value("minCipher", minCipher);
    encryption.minCipher = kz::SecureSocket::MinCipher(minCipher);
    config.value("privateKey", encryption.privateKey);
    config.value("publicKey", encryption.publicKey);
    config.value("authorizedOnly", encryption.onlyAuthorizedClientsAllowed);
    if (const q7::JsonNode* clients = config.find("authorizedClients"))
        for (const q7::JsonNode* key : clients->elements()) encryption.authorizedClients.insert(key->text());
    in_addr address{};
    if (stateDir.empty() || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &address) != 1) {
        std::fprintf(stderr, "config %s: stateDir and a valid host and port are required\n", argv[1]);
        return 2;
    }

    q7::crashLog_initialize("transfer_receiver");
    kz::FileMapper::initMmapHandler();
    kz::initUser("", {}, {});
    kz::TriggerManager::init();
    kz::setAtRestSecret(kz::generateAtRestSecret());

    kz::ReceiverStaging staging;
    kz::DestinationManager destinations;
    kz::SharedTokenManager tokens;
    kz::Mutex senderMutex, receiversMutex;
    auto receiver = std::make_unique<kz::Receiver>(&staging, &destinations);
    auto balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{receiver.get()});
    balancer->setSenderMutex(&senderMutex);
    balancer->setReceiverMutex(&receiversMutex);
    receiver->setRateBalancer(balancer);
    std::array<uint8_t, 12> uid{};
    for (size_t i = 0; i < uid.size(); ++i) uid[i] = uint8_t(i + 1);
    std::random_device random;
    const uint64_t instanceId = (uint64_t(random()) << 32 | random()) | 1;
    const kz::NetAddress bind(ntohl(address.s_addr), uint16_t(port), kz::NetAddress::kHostOrder);
    if (!receiver->start(stateDir, uid, instanceId, true, bind, false, false, encryption, kz::NetAddress(), {},
                         false, 4, 16u << 20, nullptr, &staging, nullptr, &tokens, false)) {
        receiver->stop();
        std::fprintf(stderr, "receiver did not start on port %u\n", port);
        return 2;
    }
    if (!statsFile.empty()) {
        FILE* stats = std::fopen(statsFile.c_str(), "we");
        for (int fd = 0; stats && fd < 1024; ++fd) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
            int type = 0;
            socklen_t typeLength = sizeof type;
            if (local.sin_family != AF_INET || ntohs(local.sin_port) != receiver->boundPort() ||
                ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM)
                continue;
            int recvBuffer = 0, sendBuffer = 0;
            length = sizeof recvBuffer;
            ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, &length);
            length = sizeof sendBuffer;
            ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length);
            std::fprintf(stats, "buffers recv %d send %d\n", recvBuffer, sendBuffer);
            break;
        }
        if (stats) std::fclose(stats);
    }
    std::printf("port %u\n", receiver->boundPort());
    std::fflush(stdout);
    // The reader of the port may stop reading: later log lines must not
    // block or kill the receiver.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);

    uint64_t lastSave = kz::Clock::real().nowUs();
    for (;;) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (::poll(&fd, 1, 100) > 0) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
        const uint64_t now = kz::Clock::real().nowUs();
        if (now - lastSave >= uint64_t(saveIntervalSeconds) * 1'000'000u) {
            lastSave = now;
            receiver->serializeTransfers();
        }
    }
    receiver->serializeTransfers();
    receiver->stop();
    receiver.reset();
    return 0;
}
