// A sending and receiving server as a process of its own, for tests that
// kill and restart it:
//   transfer_server <config file>
// The config is a private JSON file (mode 0600, owned by the caller):
// "stateDir" (destinations, transfers, manifests and the receiver's
// records), "host" and "port" of the receiver (0: any free port),
// "atRestSecret" (a restart must reuse it: saved records are sealed with
// it), "privateKeyFile" and "publicKeyFile" (the server's key pair, each in a
// 0600 file of its own), "saveIntervalSeconds" (default 1), and "user" and
// "password": the receiving account that the manifests of new transfers
// name. Optional: "recvRelayHost" and "recvRelayPort", a TCP relay the
// receiver listens through (its "port" is then bound on the relay's host and
// must not be 0), and "recvRelayMultiplex" (default true), whether that
// relay lets a sender share the receive port.
//
// Object storage (optional): "s3Buckets" (bucket names; each becomes a
// sandbox root of that name over the whole bucket, for the process's user
// and the receiving account, beside an unnamed File root at "/"),
// "s3Endpoint" (host:port of the S3 server), "s3Scheme" (default "http"),
// "s3Region" (default "us-east-1"), "s3PathStyle" (default true) and
// "s3CredentialsFile" (a 0600 file: the access key id on its first line,
// the secret key on its second). The object-storage manager always runs,
// with the server's default cache sizes.
//
// Wired as a server: one receiver, a destination manager sharing the rate
// balancer and started on the state directory (restoring what was saved),
// and a manifest store whose references the manager takes and releases.
// Destinations, transfers and manifests are saved every save interval.
//
// "writeCacheBytes" (default 16 MiB): the receiver's file-write cache; the
// server's own default is 4 GiB, which benchmarks give it.
//
// "logWarnings" (default false): warnings and errors join the log, which
// otherwise carries the default audit and info lines only.
//
// Optional settings: "encrypt" (default true; false: the receiver and every
// sender work in clear, and the key files may be left out); the receiver's
// "minCipher", "authorizedOnly" and "authorizedClients" (public key texts);
// "destinationPublicKeyFile" (every new destination must prove it holds
// that key's pair); for every new transfer "partFiles" (bool),
// "overwriteMode" and "transferMinCipher". For benchmarks: "maxPacketSize"
// (the largest datagram of a new destination's connection; 0 keeps the
// socket's default) and "statsFile", to which it writes, one line each:
//   receiverBuffers recv <bytes> send <bytes>     (its receiver's socket)
// and, for the transfer last created, once its connection sends:
//   ceiling maxPacketSize <P> overhead <O> entries <n> dataBytes <d> rateMax <bytes/s>
//   buffers recv <bytes> send <bytes>             (the connection's socket)
// then a sample every "statsIntervalMs" (default 100) until it ends:
//   sample <us since creation> <acked> <blocks> <sent> <retransmitted> <bytes> <rate bytes/s> <rtt ms> <state>
// and, for every transfer its receiver gets file blocks of (the "user"'s),
// once, looked at every "statsIntervalMs":
//   firstData <transferId> <monotonic us when first seen>
// (the sender's counts above change only once a second).
//
// It prints "port <n>" once it receives (log lines go to standard error), then answers each line of its
// standard input with one line ("ok ..." or "error <text>"):
//   destination <host> <port> [<rate kbit/s> [<sender port> [<relay host>:<relay port>]]]
//                                               -> ok <destinationId>
//     (rate -1: unlimited; sender port -1: automatic, default 0: any)
//   create <destinationId> <source dir> <target dir> -> ok <transferId>
//     (a source "s3://<bucket>/<prefix>" is the prefix's objects, listed
//     through the bucket's sandbox root, as the manifest maker scans it;
//     a last word "skip" makes the transfer skip files with errors)
//   suspend|resume|delete <transferId>         -> ok
//   fail <transferId> <text>                   -> ok
//   list    -> ok <destinationId>/<transferId>/<progress>/<acked>/<blocks> ...
//   state <transferId>
//       -> ok <progress> <queue state> <acked> <blocks> <manifestId> <last error>
//   references <manifestId>                    -> ok <references held>
//   ping <destinationId>                       -> ok (one ping queued)
//   fixrate <destinationId> <rate kbit/s>      -> ok (its connection sends at
//                  that rate, the rate controller off: for benchmarks, and
//                  tests that hold a transfer back; not kept over a restart)
//   instance    -> ok <instance id, decimal> (its receiver signs with it and
//                  the server uid, the bytes 1 to 12)
//   collect <max age seconds>                  -> ok <transfers> <destinations>
// On SIGTERM (or the end of standard input) it shuts down in the server's
// order: receivers stop, sends stop, everything is saved, the senders stop,
// the destinations go; then it exits 0.
#include "server/destinations/destinationmanager.h"
#include "server/manifest/manifestmaker.h"
#include "server/manifest/manifestmanager.h"
#include "server/receiver/receiver.h"
#include "server/receiver/receiverstaging.h"
#include "server/runtime/atrest.h"
#include "server/runtime/id.h"
#include "server/runtime/privatejsonfile.h"
#include "server/runtime/triggermanager.h"
#include "server/s3/s3manager.h"
#include "server/transfer/eventlog.h"
#include "server/transfer/filemapper.h"
#include "server/transport/protocol.h"
#include "server/transport/ratebalancer.h"
#include "server/users/sandbox.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include "arch/Alarm.h"
#include "arch/CrashLog.h"
#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/Mutex.h"

#include "tests/server/destinations/destinationmanager_testpeer.h"

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// A key file must be a private regular file: the key never lies readable by
// others.
bool readPrivateFile(const std::string& path, std::string* out) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 077) != 0) {
        std::fprintf(stderr, "key file %s: missing or not mode 0600\n", path.c_str());
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    *out = text.str();
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
    return bool(in) || !out->empty();
}

// Every file and every empty directory under root, in name order.
std::vector<kz::ManifestMaker::FileData> walk(const fs::path& root) {
    std::vector<kz::ManifestMaker::FileData> records;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const fs::path& path = it->path();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        kz::ManifestMaker::FileData record;
        record.src = path.string();
        record.dest = path.lexically_relative(root).string();
        record.mtime = uint64_t(st.st_mtim.tv_sec) * 1'000'000u + uint64_t(st.st_mtim.tv_nsec) / 1000u;
        if (S_ISDIR(st.st_mode)) {
            if (!fs::is_empty(path)) continue;
            record.emptyDir = true;
        } else if (S_ISREG(st.st_mode)) {
            record.size = uint64_t(st.st_size);
        } else {
            continue;
        }
        records.push_back(record);
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.dest < b.dest; });
    return records;
}

// The sandbox roots of the configured buckets, for the process's user and
// the receiving account: every bucket is a root of its own name, and local
// paths stay reachable through the unnamed root at "/". Must run before the
// users are made (a user takes its roots when it is created).
bool setupS3Sandbox(const q7::JsonNode& config, const std::vector<std::string>& userNames) {
    std::vector<std::string> buckets;
    config.value("s3Buckets", buckets);
    if (buckets.empty()) return true;
    kz::SandboxMapping::Path::S3Bucket settings;
    settings.scheme = "http";
    settings.region = "us-east-1";
    bool pathStyle = true;
    std::string credentialsFile, credentials;
    config.value("s3Scheme", settings.scheme);
    config.value("s3Region", settings.region);
    config.value("s3Endpoint", settings.endpointOverride);
    config.value("s3PathStyle", pathStyle);
    config.value("s3CredentialsFile", credentialsFile);
    settings.useVirtualAdressing = !pathStyle;
    if (!readPrivateFile(credentialsFile, &credentials)) return false;
    std::istringstream lines(credentials);
    std::getline(lines, settings.accessKeyId);
    std::getline(lines, settings.secretKey);
    if (settings.accessKeyId.empty() || settings.secretKey.empty()) {
        std::fprintf(stderr, "s3CredentialsFile: an access key id and a secret key line are required\n");
        return false;
    }
    kz::SandboxMapping mapping;
    mapping.sandboxRoots[""] = kz::SandboxMapping::Path("/");
    for (const std::string& bucket : buckets) {
        kz::SandboxMapping::Path root;
        root.type = kz::SandboxMapping::Path::S3;
        root.s3Bucket = settings;
        root.s3Bucket.bucketName = bucket;
        mapping.sandboxRoots[bucket] = root;
    }
    for (const std::string& name : userNames) {
        if (name.empty()) continue;
        mapping.userName = name;
        std::string error;
        if (!kz::setSandboxMapping(mapping, &error)) {
            std::fprintf(stderr, "sandbox of %s: %s\n", name.c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

// "s3://<bucket>/<prefix>" as the path in the bucket's sandbox root
// ("<bucket>:/<prefix>"); empty for any other source.
std::string s3SourcePath(const std::string& source) {
    const std::string scheme = "s3://";
    if (source.rfind(scheme, 0) != 0) return std::string();
    const std::string rest = source.substr(scheme.size());
    const size_t slash = rest.find('/');
    if (slash == 0) return std::string();
    if (slash == std::string::npos) return rest + ":/";
    return rest.substr(0, slash) + ":" + rest.substr(slash);
}

template <typename T>
std::string waitFor(const kz::AsyncResponse<T>& response) {
    if (!response.success()) return response.message();
    if (!response.requestData()) return "no request";
    for (int i = 0; i < 3000; ++i) {
        if (kz::RequestDataBase::isReady(response.requestData()->getState())) return std::string();
        ::usleep(10'000);
    }
    return "no answer";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <config file>\n", argv[0]);
        return 2;
    }
    ::umask(022);
    // Blocked before any thread exists, so that every thread inherits the
    // mask and only the main loop sees SIGTERM.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

    q7::JsonReader reader(false);
    const auto status = kz::PrivateJsonFile::load(argv[1], reader, true);
    if (status != kz::PrivateJsonFile::Success) {
        std::fprintf(stderr, "config %s: %s\n", argv[1], kz::PrivateJsonFile::errorToString(status));
        return 2;
    }
    const q7::JsonNode& config = reader.document();
    std::string stateDir, host = "127.0.0.1", atRestSecret, privateKeyFile, publicKeyFile, userName, password;
    uint32_t port = 0, saveIntervalSeconds = 1;
    uint64_t writeCacheBytes = 16u << 20;
    config.value("writeCacheBytes", writeCacheBytes);
    config.value("stateDir", stateDir);
    config.value("host", host);
    config.value("port", port);
    config.value("atRestSecret", atRestSecret);
    config.value("privateKeyFile", privateKeyFile);
    config.value("publicKeyFile", publicKeyFile);
    config.value("saveIntervalSeconds", saveIntervalSeconds);
    config.value("user", userName);
    config.value("password", password);
    std::string recvRelayHost;
    uint32_t recvRelayPort = 0;
    bool recvRelayMultiplex = true;
    config.value("recvRelayHost", recvRelayHost);
    config.value("recvRelayPort", recvRelayPort);
    config.value("recvRelayMultiplex", recvRelayMultiplex);
    kz::NetAddress recvRelay;
    if (!recvRelayHost.empty()) {
        in_addr relayIp{};
        if (::inet_pton(AF_INET, recvRelayHost.c_str(), &relayIp) != 1 || recvRelayPort == 0 ||
            recvRelayPort > 65535 || port == 0) {
            std::fprintf(stderr, "config %s: a relay needs a valid recvRelayHost, recvRelayPort and port\n", argv[1]);
            return 2;
        }
        recvRelay = kz::NetAddress(ntohl(relayIp.s_addr), uint16_t(recvRelayPort), kz::NetAddress::kHostOrder);
    }
    in_addr address{};
    if (signalFd < 0 || stateDir.empty() || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &address) != 1) {
        std::fprintf(stderr, "config %s: stateDir and a valid host and port are required\n", argv[1]);
        return 2;
    }
    bool encrypt = true, authorizedOnly = false, partFiles = false;
    uint32_t receiverMinCipher = uint32_t(kz::Receiver::EncryptionParams().minCipher);
    uint32_t overwriteMode = kz::Manifest::OverwriteAlways, maxPacketSize = 0, statsIntervalMs = 100;
    int32_t transferMinCipher = -1;
    std::string destinationKeyFile, destinationKey, statsPath;
    std::vector<std::string> authorizedClients;
    config.value("encrypt", encrypt);
    config.value("minCipher", receiverMinCipher);
    config.value("authorizedOnly", authorizedOnly);
    config.value("authorizedClients", authorizedClients);
    config.value("destinationPublicKeyFile", destinationKeyFile);
    config.value("partFiles", partFiles);
    config.value("overwriteMode", overwriteMode);
    config.value("transferMinCipher", transferMinCipher);
    config.value("maxPacketSize", maxPacketSize);
    config.value("statsFile", statsPath);
    bool logWarnings = false;
    config.value("logWarnings", logWarnings);
    config.value("statsIntervalMs", statsIntervalMs);
    if (statsIntervalMs == 0) statsIntervalMs = 100;
    // In clear the senders get no key pair at all: the destination manager
    // encrypts whenever it holds one.
    std::string privateKey, publicKey;
    if (encrypt && (!readPrivateFile(privateKeyFile, &privateKey) || !readPrivateFile(publicKeyFile, &publicKey)))
        return 2;
    if (!destinationKeyFile.empty() && !readPrivateFile(destinationKeyFile, &destinationKey)) return 2;

    // Answers keep the original standard output to themselves; log lines
    // go to standard error.
    FILE* answers = ::fdopen(::dup(STDOUT_FILENO), "w");
    if (!answers || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;
    q7::crashLog_initialize("transfer_server");
    if (logWarnings) {
        q7::Debug::Settings logSettings;
        q7::Debug::getConfiguration(&logSettings);
        logSettings.channelMask |= q7::Debug::WARNING | q7::Debug::ERROR;
        q7::Debug::configure(logSettings);
    }
    kz::FileMapper::initMmapHandler();
    kz::initUser("", {}, {});
    kz::TriggerManager::init();
    kz::EventLog::init();
    if (!kz::EventLog::get()->start()) return 2;
    if (!kz::setAtRestSecret(atRestSecret)) {
        std::fprintf(stderr, "the at-rest secret is not usable\n");
        return 2;
    }
    kz::User::allowDowngrade();
    const passwd* self = ::getpwuid(::geteuid());
    if (!setupS3Sandbox(config, {self ? self->pw_name : "root", userName})) return 2;
    auto user = kz::User::createAsUserNoPassword(self ? self->pw_name : "root", ::geteuid());
    if (!user || !user->auth("")) {
        std::fprintf(stderr, "no local user\n");
        return 2;
    }

    // A new instance at every start, as a server: a peer tells a restart
    // by it.
    const uint64_t instanceId = kz::makeInstanceId(kz::InstanceTypeServer);
    kz::ManifestManager manifests(instanceId);
    (void)manifests.init(stateDir);

    // Object storage with the server's default cache sizes: 4 GiB in
    // memory, 50 MiB per download, the rest per upload, 16 connections, 6
    // attempts. It arms its client-cache cleaning on the alarm thread. Made
    // before the senders and receivers that use it, and destroyed after
    // them.
    if (!kz::initAlarm()) return 2;
    auto s3 = std::make_unique<kz::S3Manager>();
    const kz::Response s3Ready = s3->init("", 4294967296u, 52428800u, 4242538496u, 16, 6);
    if (!s3Ready.success()) {
        std::fprintf(stderr, "object storage: %s\n", s3Ready.message().c_str());
        return 2;
    }

    kz::ReceiverStaging staging;
    kz::DestinationManager destinations(instanceId, nullptr, s3.get());
    kz::SharedTokenManager tokens;
    kz::Mutex receiversMutex;
    auto receiver = std::make_unique<kz::Receiver>(&staging, &destinations);
    auto balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{receiver.get()});
    balancer->setReceiverMutex(&receiversMutex);
    destinations.setRateBalancer(balancer);
    destinations.setReleaseManifestFn([&](const std::string& id) { (void)manifests.removeReference(id); });
    receiver->setRateBalancer(balancer);
    std::array<uint8_t, 12> uid{};
    for (size_t i = 0; i < uid.size(); ++i) uid[i] = uint8_t(i + 1);
    const kz::NetAddress bind(ntohl(address.s_addr), uint16_t(port), kz::NetAddress::kHostOrder);
    // The server's one key pair serves its receivers as well as its senders.
    kz::Receiver::EncryptionParams encryption;
    encryption.encrypted = encrypt;
    encryption.minCipher = kz::SecureSocket::MinCipher(receiverMinCipher);
    encryption.onlyAuthorizedClientsAllowed = authorizedOnly;
    encryption.authorizedClients.insert(authorizedClients.begin(), authorizedClients.end());
    encryption.privateKey = privateKey;
    encryption.publicKey = publicKey;
    if (!receiver->start((fs::path(stateDir) / "receiver").string(), uid, instanceId, true, bind, false, false,
                         encryption, recvRelay, {}, false, 4, writeCacheBytes, nullptr, &staging, s3.get(), &tokens,
                         false)) {
        receiver->stop();
        std::fprintf(stderr, "receiver did not start on port %u\n", port);
        return 2;
    }
    const kz::Response started = destinations.start(
        publicKey, privateKey, kz::SecureSocket::MinCipher(0), stateDir, true, true, false, 0,
        {receiver->boundPort()}, recvRelay, recvRelayMultiplex,
        [&](const std::string& id) { return manifests.addReference(id); });
    // A first start has no transfers directory yet: the manager reports
    // that as a failed restore, but there was nothing to restore.
    boost::system::error_code noDirectory;
    if (!started.success() && fs::exists(fs::path(stateDir) / "transfers", noDirectory))
        std::fprintf(stderr, "restore: %s\n", started.message().c_str());

    auto saveAll = [&] {
        (void)manifests.serializeData();
        (void)destinations.serializeDestinations();
        (void)destinations.serializeTransfers();
    };
    auto answer = [&](const std::string& line) {
        std::fprintf(answers, "%s\n", line.c_str());
        std::fflush(answers);
    };
    answer("port " + std::to_string(receiver->boundPort()));

    FILE* stats = nullptr;
    if (!statsPath.empty()) {
        stats = std::fopen(statsPath.c_str(), "we");
        if (!stats) {
            std::fprintf(stderr, "stats file %s: cannot open\n", statsPath.c_str());
            return 2;
        }
        kz::Receiver::SocketState socketState;
        receiver->getSocketState(&socketState);
        std::fprintf(stats, "receiverBuffers recv %u send %u\n", socketState.bufferSizes.recvSize,
                     socketState.bufferSizes.sendSize);
        std::fflush(stats);
    }
    // The transfer whose figures go to the stats file, from its creation
    // until it ends.
    struct Sampled {
        std::string transferId, destinationId;
        uint64_t createdUs = 0, lastUs = 0;
        bool described = false;
    } sampled;
    auto sample = [&](uint64_t now) {
        sampled.lastUs = now;
        const auto transfer = destinations.getTransfer(user, sampled.transferId, false);
        const auto destination = destinations.getDestination(user, sampled.destinationId);
        if (!transfer.success() || !destination.success()) {
            sampled.transferId.clear();
            return;
        }
        const kz::DestinationManager::DestinationState& link = destination.value();
        if (!sampled.described) {
            sampled.described = true;
            uint32_t packet = 0, overhead = 0;
            {
                // Both are set before the connection's thread starts and
                // never changed by it.
                using Peer = kz::DestinationManagerTestPeer;
                std::lock_guard<kz::Mutex> lock(Peer::mutex(destinations));
                const auto found = Peer::connections(destinations).find(link.connectionInfo.connectionId);
                if (found != Peer::connections(destinations).end() && found->second.sender) {
                    packet = found->second.sender->socket().maxPacketSize();
                    overhead = found->second.sender->socket().sendOverhead();
                }
            }
            const uint32_t entries =
                kz::blockEntriesPerPacket(kz::packetLimit(packet, overhead), kz::FilePacket_EntriesOffset, 256);
            std::fprintf(stats, "ceiling maxPacketSize %u overhead %u entries %u dataBytes %u rateMax %.0f\n", packet,
                         overhead, entries, entries * 256u, double(link.senderState.sendRateMax));
            std::fprintf(stats, "buffers recv %u send %u\n", link.connectionInfo.socketBufferSizes.recvSize,
                         link.connectionInfo.socketBufferSizes.sendSize);
        }
        const kz::TransferState& state = transfer.value().state;
        std::fprintf(stats, "sample %llu %llu %llu %llu %llu %llu %.0f %.1f %u\n",
                     static_cast<unsigned long long>(now - sampled.createdUs),
                     static_cast<unsigned long long>(state.stats.blocksAcked),
                     static_cast<unsigned long long>(state.stats.totalBlocks),
                     static_cast<unsigned long long>(state.stats.blocksSent),
                     static_cast<unsigned long long>(state.stats.blocksRetransmitted),
                     static_cast<unsigned long long>(state.stats.totalBytes), double(link.senderState.sendRate),
                     double(link.senderState.roundTripTimeMs), unsigned(state.progressState));
        std::fflush(stats);
        if (state.isFinished()) sampled.transferId.clear();
    };

    // A new destination as the settings ask: the pinned peer key, and a
    // connection of its own packet size. The packet size is the socket's
    // and must be set before its thread starts, so that connection is built
    // here; the destination (any local port) then takes it as the
    // connection to that peer.
    auto withSettings = [&](kz::DestinationManager::DestinationInfo info) {
        if (!destinationKey.empty()) {
            info.authenticateDestination = true;
            info.destinationPublicKey = destinationKey;
        }
        if (maxPacketSize == 0) return info;
        using Peer = kz::DestinationManagerTestPeer;
        const std::string connectionId = Peer::newConnectionId(destinations);
        auto sender = std::make_unique<kz::Sender>(instanceId, connectionId, info.destinationAddress,
                                                   kz::NetAddress(0, 0, kz::NetAddress::kHostOrder), nullptr,
                                                   balancer, nullptr, &destinations);
        sender->socket().setMaxPacketSize(maxPacketSize);
        kz::Sender* added = destinations.addConnection(connectionId, std::move(sender));
        kz::Sender::EncryptionParams params;
        if (encrypt) {
            params.encrypt = true;
            params.minCipher = kz::SecureSocket::MinCipher(0);
            params.privateKey = privateKey;
            params.publicKey = publicKey;
        }
        // A connection that did not start stays registered, unused; the
        // destination gets one of the default packet size, which the stats
        // file shows.
        const kz::Response ran = added->run(params, kz::NetAddress());
        if (!ran.success()) std::fprintf(stderr, "connection %s: %s\n", connectionId.c_str(), ran.message().c_str());
        return info;
    };


    auto command = [&](const std::string& line) {
        std::istringstream in(line);
        std::string verb, id;
        in >> verb;
        if (verb == "destination") {
            std::string peerHost;
            uint32_t peerPort = 0;
            double rate = -1.0;
            in >> peerHost >> peerPort;
            if (!(in >> rate)) rate = -1.0;
            int32_t senderPort = 0;
            std::string relayText;
            if (in >> senderPort) in >> relayText;
            kz::NetAddress relay;
            if (!relayText.empty()) {
                const size_t colon = relayText.rfind(':');
                in_addr relayIp{};
                const unsigned long relayPort =
                    colon == std::string::npos ? 0 : std::strtoul(relayText.c_str() + colon + 1, nullptr, 10);
                if (colon == std::string::npos ||
                    ::inet_pton(AF_INET, relayText.substr(0, colon).c_str(), &relayIp) != 1 || relayPort == 0 ||
                    relayPort > 65535)
                    return answer("error bad relay");
                relay = kz::NetAddress(ntohl(relayIp.s_addr), uint16_t(relayPort), kz::NetAddress::kHostOrder);
            }
            if (senderPort < -1 || senderPort > 65535) return answer("error bad sender port");
            in_addr peer{};
            if (::inet_pton(AF_INET, peerHost.c_str(), &peer) != 1 || peerPort == 0 || peerPort > 65535)
                return answer("error bad address");
            kz::DestinationManager::DestinationInfo info;
            info.destinationAddressName = peerHost;
            info.destinationAddress = kz::NetAddress(ntohl(peer.s_addr), uint16_t(peerPort), kz::NetAddress::kHostOrder);
            info.senderPort = senderPort;
            info.relayAddress = relay;
            const auto created =
                destinations.createDestination(user, withSettings(info), kz::tidewheel::SendRate(rate, kz::tidewheel::SendRate::KbitPerSec));
            if (!created.success()) return answer("error " + created.message());
            return answer("ok " + created.value().destinationInfo.destinationId);
        }
        if (verb == "create") {
            std::string destinationId, source, target;
            std::string option;
            in >> destinationId >> source >> target >> option;
            if (target.empty() || (!option.empty() && option != "skip")) return answer("error usage");
            // Skipping is read-write flag 16, which the receiving stream
            // sees as manifest flag 0x100.
            const bool skip = option == "skip";
            kz::ManifestMaker maker;
            std::string error;
            std::vector<kz::ManifestMaker::FileData> records;
            const std::string s3Source = s3SourcePath(source);
            if (!s3Source.empty()) {
                // The bucket is listed as the manifest maker scans any
                // mapping over an S3 root.
                if (!maker.addFileMappings({kz::ManifestMaker::FileMapping(s3Source, "")}, user, 0, 0, &error))
                    return answer("error " + error);
                records = maker.getFiles(kz::SandboxMapping::Path::S3);
            } else {
                records = walk(source);
                if (!maker.addFileData(records, user, &error)) return answer("error " + error);
            }
            kz::TransferInfo info;
            info.transferId = destinations.newTransferId();
            auto generated = maker.generateManifests(target, userName, password, "", "", "", skip ? 4u | 0x100u : 4u,
                                                     partFiles ? 1 : 0, kz::Manifest::OverwriteMode(overwriteMode), 0,
                                                     info.transferId, {}, "",
                                                     uint64_t(0xFFFFFFFF) * 256);
            if (!generated.success()) return answer("error " + generated.message());
            // The store's record of the transfer's manifest; the transfer
            // holds one reference on it until its record goes.
            const auto stored = manifests.createManifest(user, {}, records, 0, &info.manifestId, 0, nullptr);
            if (!stored.success()) return answer("error " + stored.message());
            (void)manifests.addReference(info.manifestId);
            info.destinationId = destinationId;
            info.destinationPath = target;
            if (skip) info.manifestConfiguration.readWriteFlags |= 16u;
            info.transferConfiguration.checkpointFrequencySeconds = 1;
            if (transferMinCipher >= 0) info.transferConfiguration.minCipher = uint32_t(transferMinCipher);
            const auto created =
                destinations.createTransfer(user, info, std::move(generated.value()), uint64_t(records.size()));
            if (!created.success()) {
                (void)manifests.removeReference(info.manifestId);
                return answer("error " + created.message());
            }
            if (stats) {
                sampled = Sampled();
                sampled.transferId = info.transferId;
                sampled.destinationId = destinationId;
                sampled.createdUs = kz::Clock::real().nowUs();
            }
            return answer("ok " + info.transferId);
        }
        in >> id;
        if (verb == "suspend" || verb == "resume" || verb == "fail") {
            std::string text;
            std::getline(in, text);
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            const std::string failure = verb == "suspend" ? waitFor(destinations.suspendTransferAsync(user, id))
                                        : verb == "resume" ? waitFor(destinations.resumeTransferAsync(user, id))
                                                           : waitFor(destinations.failTransfer(user, id, text));
            return answer(failure.empty() ? "ok" : "error " + failure);
        }
        if (verb == "delete") {
            const kz::Response deleted = destinations.deleteTransfer(user, id);
            return answer(deleted.success() ? "ok" : "error " + deleted.message());
        }
        if (verb == "list") {
            const auto listed = destinations.getTransfers(user, kz::APIFilter());
            if (!listed.success()) return answer("error " + listed.message());
            std::string out = "ok";
            for (const auto& transfer : listed.value()) {
                if (transfer.state.progressState == kz::TransferError)
                    std::fprintf(stderr, "transfer %s failed: %s\n", transfer.info.transferId.c_str(),
                                 transfer.state.lastError.c_str());
                out += " " + transfer.info.destinationId + "/" + transfer.info.transferId + "/" +
                       std::to_string(unsigned(transfer.state.progressState)) + "/" +
                       std::to_string(transfer.state.stats.blocksAcked) + "/" +
                       std::to_string(transfer.state.stats.totalBlocks);
            }
            return answer(out);
        }
        if (verb == "state") {
            const auto found = destinations.getTransfer(user, id, false);
            if (!found.success()) return answer("error " + found.message());
            const kz::TransferState& state = found.value().state;
            return answer("ok " + std::to_string(unsigned(state.progressState)) + " " +
                          std::to_string(unsigned(state.queueState)) + " " +
                          std::to_string(state.stats.blocksAcked) + " " + std::to_string(state.stats.totalBlocks) +
                          " " + found.value().info.manifestId + " " + state.lastError);
        }
        if (verb == "fixrate") {
            double rateKbps = 0;
            if (!(in >> rateKbps) || rateKbps <= 0) return answer("error usage");
            const auto destination = destinations.getDestination(user, id);
            if (!destination.success()) return answer("error " + destination.message());
            kz::Sender::SenderParams params;
            params.rateControlEnabled = false;
            params.sendRateMax = float(rateKbps * 125.0);
            params.sendRate = float(rateKbps * 125.0);
            // Straight to the connection: the API's route asks for a
            // wrangler, which this process's user is not.
            kz::AsyncResponse<std::string> updated = kz::AsyncResponse<std::string>::fail("no connection", kz::OperationFailed);
            {
                using Peer = kz::DestinationManagerTestPeer;
                std::lock_guard<kz::Mutex> lock(Peer::mutex(destinations));
                const auto found = Peer::connections(destinations).find(destination.value().connectionInfo.connectionId);
                if (found != Peer::connections(destinations).end() && found->second.sender)
                    updated = found->second.sender->requestUpdateParams(params);
            }
            const std::string failure = waitFor(updated);
            return answer(failure.empty() ? "ok" : "error " + failure);
        }
        if (verb == "ping") {
            const std::string failure = waitFor(destinations.schedulePingAsync(user, id, 1));
            return answer(failure.empty() ? "ok" : "error " + failure);
        }
        if (verb == "instance") return answer("ok " + std::to_string(instanceId));
        if (verb == "references") {
            // Read without the store's lock: a sender thread may give a
            // reference back meanwhile, and the tests ask again until the
            // count they expect shows.
            kz::ManifestManager::ManifestDataPtr data;
            const kz::Response got = manifests.getManifest(user, id, data, kz::ManifestManager::PermissionDefault);
            if (!got.success() || !data) return answer("error " + got.message());
            return answer("ok " + std::to_string(data->references()));
        }
        if (verb == "collect") {
            const uint32_t age = uint32_t(std::strtoul(id.c_str(), nullptr, 10));
            const auto removed = destinations.garbageCollect(age, age == 0);
            return answer("ok " + std::to_string(removed.first) + " " + std::to_string(removed.second));
        }
        answer("error unknown command");
    };

    // The receiving side's transfers of the configured user: when each
    // first holds file blocks.
    // getpwnam_r: the server's threads look accounts up at the same time
    // (PAM modules call getpwnam), and getpwnam's answer is shared.
    passwd ownerEntry{};
    passwd* owner = nullptr;
    std::vector<char> ownerBuffer(16384);
    if (!userName.empty())
        ::getpwnam_r(userName.c_str(), &ownerEntry, ownerBuffer.data(), ownerBuffer.size(), &owner);
    const auto receiving = owner ? kz::User::createAsUserNoPassword(userName, owner->pw_uid) : nullptr;
    std::set<std::string> receivingSeen;
    uint64_t lastReceivingSample = 0;
    auto sampleReceiving = [&] {
        const auto listed = receiver->requestTransfers(receiving, true);
        if (!listed.success() || !listed.requestData()) return;
        // Waited for in steps of a millisecond: the time written is the
        // answer's, late by no more than that.
        for (int i = 0; !kz::RequestDataBase::isReady(listed.requestData()->getState()); ++i) {
            if (i == 5000) return;
            ::usleep(1000);
        }
        for (const auto& state : listed.requestData()->value()) {
            if (!state.info || state.progress <= 0 || !receivingSeen.insert(state.info->transferId).second) continue;
            std::fprintf(stats, "firstData %s %llu\n", state.info->transferId.c_str(),
                         static_cast<unsigned long long>(kz::Clock::real().nowUs()));
            std::fflush(stats);
        }
    };

    std::string pending;
    uint64_t lastSave = kz::Clock::real().nowUs();
    for (bool running = true; running;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (::poll(fds, 2, stats ? int(std::min<uint32_t>(statsIntervalMs, 100)) : 100) > 0) {
            if (fds[1].revents & POLLIN) break;
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                char buffer[4096];
                const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (n <= 0) running = false;
                else pending.append(buffer, size_t(n));
                for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                    command(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
        }
        const uint64_t now = kz::Clock::real().nowUs();
        if (stats && !sampled.transferId.empty() && now - sampled.lastUs >= uint64_t(statsIntervalMs) * 1000u)
            sample(now);
        if (stats && receiving && now - lastReceivingSample >= uint64_t(statsIntervalMs) * 1000u) {
            lastReceivingSample = now;
            sampleReceiving();
        }
        if (now - lastSave >= uint64_t(saveIntervalSeconds) * 1'000'000u) {
            lastSave = now;
            saveAll();
            receiver->serializeTransfers();
        }
    }

    if (stats) std::fclose(stats);

    // The server's shutdown order: nothing arrives or leaves while the
    // last state is written, and the senders run their queues for the save.
    receiver->serializeTransfers();
    receiver->stop();
    destinations.stopSends();
    saveAll();
    destinations.stop();
    destinations.clear();
    receiver.reset();
    s3.reset();
    kz::termAlarm();
    kz::EventLog::get()->stop();
    kz::EventLog::term();
    return 0;
}
