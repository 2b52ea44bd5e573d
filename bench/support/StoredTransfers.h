// Sending transfers stored in a server's state directory, as a server that
// made them and saved would leave them: made by a destination manager in
// the benchmark's process, sealed with the at-rest key the server's first
// start saved, one destination to a UDP port nobody reads. Header-only, so
// that each benchmark links only the libraries its own includes name (a
// benchmark using it includes the server headers below itself).
#pragma once

#include "bench/support/BenchSupport.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/Mutex.h"
#include "server/destinations/destinationmanager.h"
#include "server/manifest/manifestmaker.h"
#include "server/receiver/receiver.h"
#include "server/runtime/atrest.h"
#include "server/runtime/id.h"
#include "server/runtime/privatejsonfile.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tw::bench {

// A UDP port on 127.0.0.1 that nobody reads.
struct SinkPort {
    int fd = -1;
    uint16_t port = 0;
    SinkPort() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~SinkPort() {
        if (fd >= 0) ::close(fd);
    }
    SinkPort(const SinkPort&) = delete;
    SinkPort& operator=(const SinkPort&) = delete;
};

// Stores that many transfers of one 3000-byte file, owned by the account
// (name, uid), in state (the server must not be running). Needs the user
// layer initialised (kz::initUser) and the trigger and event-log services.
inline bool storeTransfers(const boost::filesystem::path& dir, const boost::filesystem::path& state, int transfers,
                           const SinkPort& sink, const std::string& ownerName = "root", uint32_t ownerUid = 0) {
    namespace fs = boost::filesystem;
    q7::JsonReader reader(true);
    if (kz::PrivateJsonFile::load(state / "encryption_state.json", reader, true) != kz::PrivateJsonFile::Success) {
        std::fprintf(stderr, "no encryption state to take the at-rest key from\n");
        return false;
    }
    std::string atRest;
    reader.document().value("atRestPrivateKey", atRest);
    if (!kz::setAtRestSecret(atRest)) {
        std::fprintf(stderr, "the saved at-rest key is not usable\n");
        return false;
    }
    kz::User::allowDowngrade();
    auto user = kz::User::createAsUserNoPassword(ownerName, ownerUid);
    if (!user || !user->auth("")) return false;

    kz::Mutex receiversMutex;
    kz::DestinationManager manager(kz::makeInstanceId(kz::InstanceTypeServer));
    auto balancer = std::make_shared<kz::RateBalancer>(std::vector<kz::Receiver*>{});
    balancer->setReceiverMutex(&receiversMutex);
    manager.setRateBalancer(balancer);
    manager.setReleaseManifestFn([](const std::string&) {});
    (void)manager.start("", "", kz::SecureSocket::MinCipher(0), state, true, true, false, 0x7F000001u, {1},
                        kz::NetAddress(), true, [](const std::string&) { return kz::Response(); });

    kz::DestinationManager::DestinationInfo destination;
    destination.destinationAddressName = "127.0.0.1";
    destination.destinationAddress = kz::NetAddress(INADDR_LOOPBACK, sink.port, kz::NetAddress::kHostOrder);
    const auto made =
        manager.createDestination(user, destination, kz::tidewheel::SendRate(-1, kz::tidewheel::SendRate::KbitPerSec));
    if (!made.success()) {
        std::fprintf(stderr, "destination: %s\n", made.message().c_str());
        return false;
    }
    const fs::path source = dir / "src" / "small.bin";
    fs::create_directories(source.parent_path());
    writeWhole(source.string(), std::string(3000, 'x'));
    bool ok = true;
    for (int i = 0; i < transfers && ok; ++i) {
        kz::TransferInfo info;
        info.transferId = manager.newTransferId();
        info.destinationId = made.value().destinationInfo.destinationId;
        info.manifestId = "m" + std::to_string(i);
        info.destinationPath = "/dst";
        info.userName = ownerName;
        info.userId = ownerUid;
        kz::ManifestMaker maker;
        std::string error;
        if (!maker.addFileData({{source.string(), "small.bin", 3000, 1700000000000000ull, false, 0}}, user, &error)) {
            std::fprintf(stderr, "manifest: %s\n", error.c_str());
            ok = false;
            break;
        }
        auto generated = maker.generateManifests((dir / "recv").string(), "nobody", "pw", "", "", "", 0, 0,
                                                 kz::Manifest::OverwriteAlways, 0, info.transferId, {}, "",
                                                 uint64_t(1) << 40);
        if (!generated.success()) {
            std::fprintf(stderr, "manifest: %s\n", generated.message().c_str());
            ok = false;
            break;
        }
        const auto created = manager.createTransfer(user, info, std::move(generated.value()), 1);
        if (!created.success()) {
            std::fprintf(stderr, "createTransfer: %s\n", created.message().c_str());
            ok = false;
        }
    }
    manager.stopSends();
    (void)manager.serializeDestinations();
    (void)manager.serializeTransfers();
    manager.stop();
    manager.clear();
    return ok;
}

} // namespace tw::bench
