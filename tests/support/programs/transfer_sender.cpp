// A real send engine as a process of its own, for tests and benchmarks that
// kill it:
//   transfer_sender <config file>
// The config is a private JSON file (mode 0600, owned by the caller): it
// carries the receiving account's password, the at-rest secret and any
// keys, which therefore never show on a command line or in a log.
//
// The process sends one transfer of the tree under "source" (made by the
// manifest maker, read as the local user) to "target" at the receiver at
// "host":"port", as a server does: the transfer's record is saved to
// <stateDir>/transfers/<transferId>.json whenever it changed, every
// "saveIntervalSeconds", and a restarted process restores the transfer from
// it and queues it again unless it had finished. The manifests are made once
// and kept in <stateDir>/manifests/<transferId>.json, so that a restart
// before the first save sends the same sets.
//
// Standard output, one line each, for the test that drives it:
//   started restored <0|1> progress <state>
//   saved acked <blocks acknowledged> of <blocks>
//   ended progress <state> error <last error>
// It runs until standard input closes (then it saves the record once more
// and stops) or it is killed. A line "fail" on standard input fails the
// transfer, as a user would through the API.
//
// For benchmarks, optionally: "bindHost" (the local address; default the
// host's, which suits loopback), "maxPacketSize" (the largest datagram the
// socket sends; 0 keeps the socket's default) and "statsFile", to which it
// writes, one line each:
//   ceiling maxPacketSize <P> overhead <O> entries <n> dataBytes <d> rateMax <bytes/s>
//   buffers recv <bytes> send <bytes>
//   sample <us since start> <acked> <blocks> <sent> <retransmitted> <bytes> <rate bytes/s> <rtt ms> <state>
// a sample every "statsIntervalMs" (default 100).
#include "server/manifest/manifestmaker.h"
#include "server/runtime/atrest.h"
#include "server/runtime/eventlog.h"
#include "server/runtime/privatejsonfile.h"
#include "server/runtime/triggermanager.h"
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/sender.h"
#include "server/sender/sendertransfer.h"
#include "server/transfer/filemapper.h"
#include "server/transport/protocol.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include "arch/CrashLog.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Mutex.h"

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

struct Config {
    std::string stateDir;
    std::string host = "127.0.0.1";
    uint32_t port = 0;
    std::string destinationId = "dest";
    std::string transferId;
    std::string source;
    std::string target;
    std::string user;
    std::string password;
    std::string atRestSecret;
    bool partFiles = false;
    uint32_t overwriteMode = kz::Manifest::OverwriteAlways;
    uint32_t saveIntervalSeconds = 120;
    uint32_t checkpointSeconds = 1;
    // Bytes per second; 0: the rate controller's own limits.
    uint64_t sendRateMax = 0;
    // The transfer's minimum cipher and the socket's.
    uint32_t minCipher = 2;
    uint32_t socketMinCipher = 0;
    bool encrypt = false;
    std::string privateKey;
    std::string publicKey;
    std::string destinationPublicKey;
    // Benchmark settings; empty or 0: as a server runs.
    std::string bindHost;
    uint32_t maxPacketSize = 0;
    std::string statsFile;
    uint32_t statsIntervalMs = 100;
};

bool loadConfig(const std::string& path, Config* out) {
    q7::JsonReader reader(false);
    const auto status = kz::PrivateJsonFile::load(path, reader, true);
    if (status != kz::PrivateJsonFile::Success) {
        std::fprintf(stderr, "config %s: %s\n", path.c_str(), kz::PrivateJsonFile::errorToString(status));
        return false;
    }
    const q7::JsonNode& node = reader.document();
    node.value("stateDir", out->stateDir);
    node.value("host", out->host);
    node.value("port", out->port);
    node.value("destinationId", out->destinationId);
    node.value("transferId", out->transferId);
    node.value("source", out->source);
    node.value("target", out->target);
    node.value("user", out->user);
    node.value("password", out->password);
    node.value("atRestSecret", out->atRestSecret);
    node.value("partFiles", out->partFiles);
    node.value("overwriteMode", out->overwriteMode);
    node.value("saveIntervalSeconds", out->saveIntervalSeconds);
    node.value("checkpointSeconds", out->checkpointSeconds);
    node.value("sendRateMax", out->sendRateMax);
    node.value("minCipher", out->minCipher);
    node.value("socketMinCipher", out->socketMinCipher);
    node.value("encrypt", out->encrypt);
    node.value("privateKey", out->privateKey);
    node.value("publicKey", out->publicKey);
    node.value("destinationPublicKey", out->destinationPublicKey);
    node.value("bindHost", out->bindHost);
    node.value("maxPacketSize", out->maxPacketSize);
    node.value("statsFile", out->statsFile);
    node.value("statsIntervalMs", out->statsIntervalMs);
    if (out->statsIntervalMs == 0) out->statsIntervalMs = 100;
    if (out->stateDir.empty() || out->transferId.empty() || out->source.empty() || out->target.empty() ||
        out->port == 0 || out->port > 65535) {
        std::fprintf(stderr, "config %s: stateDir, transferId, source, target and port are required\n",
                     path.c_str());
        return false;
    }
    return true;
}

// Every file and every empty directory under root, in name order, so that
// two walks of one tree give the same list.
std::vector<kz::ManifestMaker::FileData> walk(const fs::path& root) {
    std::vector<kz::ManifestMaker::FileData> records;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const fs::path& path = it->path();
        const fs::file_status status = fs::symlink_status(path);
        kz::ManifestMaker::FileData record;
        record.src = path.string();
        record.dest = path.lexically_relative(root).string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        record.mtime = uint64_t(st.st_mtim.tv_sec) * 1'000'000u + uint64_t(st.st_mtim.tv_nsec) / 1000u;
        if (fs::is_directory(status)) {
            if (!fs::is_empty(path)) continue;
            record.emptyDir = true;
        } else if (fs::is_regular_file(status)) {
            record.size = uint64_t(st.st_size);
        } else {
            continue;
        }
        records.push_back(record);
    }
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.dest < b.dest; });
    return records;
}

void writeSet(q7::json::Writer& writer, const kz::ManifestMaker::ManifestSet& set) {
    writer.StartObject();
    writer.Key("read");
    writer.String(set.readManifest.c_str(), rapidjson::SizeType(set.readManifest.size()));
    writer.Key("write");
    writer.String(set.writeManifest.c_str(), rapidjson::SizeType(set.writeManifest.size()));
    writer.EndObject();
}

kz::ManifestMaker::ManifestSet readSet(const q7::JsonNode& node) {
    kz::ManifestMaker::ManifestSet set;
    node.value("read", set.readManifest);
    node.value("write", set.writeManifest);
    return set;
}

// The transfer's manifests: made once, then read back from the state
// directory.
bool manifestsOf(const Config& config, const boost::intrusive_ptr<kz::User>& user,
                 kz::ManifestMaker::TransferManifest* out, uint64_t* fileCount) {
    const fs::path path = fs::path(config.stateDir) / "manifests" / (config.transferId + ".json");
    q7::JsonReader reader(false);
    if (fs::exists(path)) {
        const auto status = kz::PrivateJsonFile::load(path, reader, true);
        if (status != kz::PrivateJsonFile::Success) {
            std::fprintf(stderr, "manifests: %s\n", kz::PrivateJsonFile::errorToString(status));
            return false;
        }
        const q7::JsonNode& node = reader.document();
        for (const q7::JsonNode* set : node["sets"].elements()) out->sets.push_back(readSet(*set));
        out->completion = readSet(node["completion"]);
        node.value("fileCount", *fileCount);
        return !out->sets.empty();
    }
    const auto records = walk(config.source);
    kz::ManifestMaker maker;
    std::string error;
    if (!maker.addFileData(records, user, &error)) {
        std::fprintf(stderr, "manifest maker: %s\n", error.c_str());
        return false;
    }
    auto generated = maker.generateManifests(config.target, config.user, config.password, "", "", "", 4,
                                             config.partFiles ? 1 : 0,
                                             kz::Manifest::OverwriteMode(config.overwriteMode), 0,
                                             config.transferId, {}, "", uint64_t(0xFFFFFFFF) * 256);
    if (!generated.success()) {
        std::fprintf(stderr, "manifest maker: %s\n", generated.message().c_str());
        return false;
    }
    *out = generated.value();
    *fileCount = records.size();
    q7::json::Writer writer;
    writer.StartObject();
    writer.Key("sets");
    writer.StartArray();
    for (const auto& set : out->sets) writeSet(writer, set);
    writer.EndArray();
    writer.Key("completion");
    writeSet(writer, out->completion);
    writer.Key("fileCount");
    writer.Uint64(*fileCount);
    writer.EndObject();
    fs::create_directories(path.parent_path());
    return kz::PrivateJsonFile::save(path, writer) == kz::PrivateJsonFile::Success;
}

// True when the standard input reached its end (or failed); *failAsked
// when what it read asks to fail the transfer.
bool inputClosed(int waitMs, bool* failAsked) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, waitMs) <= 0) return false;
    char buffer[64];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return true;
    if (std::string(buffer, size_t(n)).find("fail") != std::string::npos) *failAsked = true;
    return false;
}

void say(const char* format, unsigned long long a, unsigned long long b) {
    std::printf(format, a, b);
    std::fflush(stdout);
}

// The buffers the kernel granted to this process's UDP socket on port.
bool grantedBuffers(uint16_t port, int* recv, int* send) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
        int type = 0;
        length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
        length = sizeof *recv;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, recv, &length);
        length = sizeof *send;
        ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, send, &length);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <config file>\n", argv[0]);
        return 2;
    }
    ::umask(022);
    Config config;
    if (!loadConfig(argv[1], &config)) return 2;
    q7::crashLog_initialize("transfer_sender");
    kz::FileMapper::initMmapHandler();
    kz::initUser("", {}, {});
    kz::TriggerManager::init();
    kz::EventLog::init();
    if (!kz::EventLog::get()->start()) return 2;
    // The record seals its secrets with it: a restart must reuse it.
    if (!kz::setAtRestSecret(config.atRestSecret)) {
        std::fprintf(stderr, "the at-rest secret is not usable\n");
        return 2;
    }
    kz::User::allowDowngrade();
    kz::User::upgradeThread();
    auto user = kz::User::createAsLocalNoPassword({});
    if (!user || !user->auth("")) {
        std::fprintf(stderr, "no local user\n");
        return 2;
    }

    in_addr address{};
    if (::inet_pton(AF_INET, config.host.c_str(), &address) != 1) return 2;
    in_addr local = address;
    if (!config.bindHost.empty() && ::inet_pton(AF_INET, config.bindHost.c_str(), &local) != 1) return 2;
    const kz::NetAddress destination(ntohl(address.s_addr), uint16_t(config.port), kz::NetAddress::kHostOrder);
    const kz::NetAddress bind(ntohl(local.s_addr), 0, kz::NetAddress::kHostOrder);
    auto balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});
    // As the server wires it: the balancer's calls take these.
    kz::Mutex senderMutex, receiversMutex;
    balancer->setSenderMutex(&senderMutex);
    balancer->setReceiverMutex(&receiversMutex);
    kz::Sender sender(kz::makeInstanceId(kz::InstanceTypeServer), "conn-driver", destination, bind, nullptr,
                      balancer, nullptr, nullptr);
    kz::Sender::EncryptionParams encryption;
    encryption.encrypt = config.encrypt;
    encryption.minCipher = kz::SecureSocket::MinCipher(config.socketMinCipher);
    encryption.privateKey = config.privateKey;
    encryption.publicKey = config.publicKey;
    // Before the thread starts: from then on only it touches the socket.
    if (config.maxPacketSize != 0) sender.socket().setMaxPacketSize(config.maxPacketSize);
    const kz::Response ran = sender.run(encryption, kz::NetAddress());
    if (!ran.success()) {
        std::fprintf(stderr, "sender: %s\n", ran.message().c_str());
        return 2;
    }
    FILE* stats = nullptr;
    if (!config.statsFile.empty()) {
        stats = std::fopen(config.statsFile.c_str(), "we");
        if (!stats) {
            std::fprintf(stderr, "stats file %s: cannot open\n", config.statsFile.c_str());
            return 2;
        }
        // Set before the thread started and never changed by it.
        const kz::SecureSocket& socket = sender.socket();
        const uint32_t packet = socket.maxPacketSize();
        const uint32_t overhead = socket.sendOverhead();
        const uint32_t entries = kz::blockEntriesPerPacket(kz::packetLimit(packet, overhead),
                                                           kz::FilePacket_EntriesOffset, 256);
        kz::Sender::SenderState senderState;
        sender.getSenderState(&senderState);
        std::fprintf(stats, "ceiling maxPacketSize %u overhead %u entries %u dataBytes %u rateMax %.0f\n", packet,
                     overhead, entries, entries * 256u, double(senderState.sendRateMax));
        int recvBuffer = 0, sendBuffer = 0;
        if (grantedBuffers(sender.senderAddr().port(), &recvBuffer, &sendBuffer))
            std::fprintf(stats, "buffers recv %d send %d\n", recvBuffer, sendBuffer);
        std::fflush(stats);
    }
    if (config.sendRateMax != 0) {
        kz::Sender::SenderParams params;
        params.sendRateMax = float(config.sendRateMax);
        (void)sender.requestUpdateParams(params);
    }
    const kz::Response added = sender.addDestination(config.destinationId, -1, config.destinationPublicKey, {});
    if (!added.success()) {
        std::fprintf(stderr, "destination: %s\n", added.message().c_str());
        return 2;
    }

    kz::ManifestMaker::TransferManifest manifests;
    uint64_t fileCount = 0;
    if (!manifestsOf(config, user, &manifests, &fileCount)) return 2;

    kz::TransferInfo info;
    info.transferId = config.transferId;
    info.destinationId = config.destinationId;
    info.manifestId = "m-" + config.transferId;
    info.destinationPath = config.target;
    info.transferConfiguration.checkpointFrequencySeconds = config.checkpointSeconds;
    info.transferConfiguration.minCipher = config.minCipher;

    const fs::path recordPath = fs::path(config.stateDir) / "transfers" / (config.transferId + ".json");
    fs::create_directories(recordPath.parent_path());
    q7::JsonReader saved(false);
    bool restored = false;
    if (fs::exists(recordPath)) {
        const auto status = kz::PrivateJsonFile::load(recordPath, saved, true);
        if (status != kz::PrivateJsonFile::Success) {
            std::fprintf(stderr, "record: %s\n", kz::PrivateJsonFile::errorToString(status));
            return 2;
        }
        restored = true;
    }
    auto handler = std::make_unique<kz::FileSubTransferHandler>(std::move(manifests.sets),
                                                                std::move(manifests.completion),
                                                                kz::TransferFlag_FileData);
    const kz::Response created = sender.createTransfer(info, std::move(handler), user, fileCount,
                                                       restored ? &saved.document() : nullptr);
    if (!created.success()) {
        std::fprintf(stderr, "transfer: %s\n", created.message().c_str());
        return 2;
    }
    auto state = [&] {
        kz::TransferState out;
        sender.getTransferState(config.destinationId, config.transferId, &out, false);
        return out;
    };
    const uint32_t initial = state().progressState;
    if (initial != kz::TransferComplete && initial != kz::TransferError) {
        const auto queued = sender.requestRescheduleTransfer(config.destinationId, config.transferId, false);
        if (!queued.success()) {
            std::fprintf(stderr, "queue: %s\n", queued.message().c_str());
            return 2;
        }
    }
    say("started restored %llu progress %llu\n", restored ? 1 : 0, initial);

    // Saves the record when it changed; true when a file was written.
    auto save = [&] {
        q7::json::Writer writer;
        kz::CountdownLatch latch(1);
        if (!sender.requestSerializeTransfer(info, &writer, &latch).success()) return false;
        latch.wait(-1);
        if (writer.string()[0] == '\0') return false;
        return kz::PrivateJsonFile::save(recordPath, writer) == kz::PrivateJsonFile::Success;
    };
    bool ended = false;
    uint64_t lastSave = kz::Clock::real().nowUs();
    const uint64_t statsStart = lastSave;
    uint64_t lastSample = 0;
    auto sample = [&](uint64_t t) {
        lastSample = t;
        const kz::TransferState now = state();
        kz::Sender::SenderState senderState;
        sender.getSenderState(&senderState);
        std::fprintf(stats, "sample %llu %llu %llu %llu %llu %llu %.0f %.1f %u\n",
                     static_cast<unsigned long long>(t - statsStart),
                     static_cast<unsigned long long>(now.stats.blocksAcked),
                     static_cast<unsigned long long>(now.stats.totalBlocks),
                     static_cast<unsigned long long>(now.stats.blocksSent),
                     static_cast<unsigned long long>(now.stats.blocksRetransmitted),
                     static_cast<unsigned long long>(now.stats.totalBytes), double(senderState.sendRate),
                     double(senderState.roundTripTimeMs), unsigned(now.progressState));
        std::fflush(stats);
    };
    for (;;) {
        bool failAsked = false;
        if (inputClosed(stats ? 10 : 50, &failAsked)) break;
        if (failAsked) (void)sender.requestFailTransfer(config.destinationId, config.transferId, "asked");
        if (stats && !ended) {
            const uint64_t t = kz::Clock::real().nowUs();
            if (t - lastSample >= uint64_t(config.statsIntervalMs) * 1000u) sample(t);
        }
        if (!ended) {
            const kz::TransferState now = state();
            if (now.progressState == kz::TransferComplete || now.progressState == kz::TransferError) {
                ended = true;
                // The last sample: the end's time and counters.
                if (stats) sample(kz::Clock::real().nowUs());
                save();
                std::printf("ended progress %u error %s\n", now.progressState, now.lastError.c_str());
                std::fflush(stdout);
            }
        }
        const uint64_t t = kz::Clock::real().nowUs();
        if (t - lastSave >= uint64_t(config.saveIntervalSeconds) * 1'000'000u) {
            lastSave = t;
            // The figures first: what the record holds is at least this.
            const kz::TransferState before = state();
            if (save()) say("saved acked %llu of %llu\n", before.stats.blocksAcked, before.stats.totalBlocks);
        }
    }
    save();
    if (stats) std::fclose(stats);
    sender.stop();
    kz::EventLog::get()->stop();
    kz::EventLog::term();
    return 0;
}
