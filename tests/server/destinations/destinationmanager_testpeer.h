// Reaches the destination manager's private members and locked-only
// operations from tests, which check its records and lock discipline
// directly. Every accessor hands out the member itself: the caller takes
// mutex() around anything that other threads may touch meanwhile.
#pragma once

#include "server/destinations/destinationmanager.h"

#include <map>
#include <string>

namespace kz {

class DestinationManagerTestPeer {
public:
    using DM = DestinationManager;

    static Mutex& mutex(DM& m) { return m.mMutex; }
    static std::map<std::string, DM::Connection>& connections(DM& m) { return m.mConnById; }
    static std::multimap<NetAddress, std::string>& connectionIdsByAddress(DM& m) { return m.mConnIdsByAddress; }
    static std::map<std::string, DM::Destination>& destinations(DM& m) { return m.mDestinations; }
    static std::multimap<DM::DestinationKey, DM::DestinationIdAndToken>& destinationKeys(DM& m) {
        return m.mDestinationKeys;
    }
    static std::map<std::string, TransferInfo>& transfers(DM& m) { return m.mTransfers; }
    static std::multimap<uint32_t, std::pair<std::string, SharedTokenSessionId>>& userTransfers(DM& m) {
        return m.mUserTransfers;
    }
    static std::set<std::string>& pendingTransferFileRemovals(DM& m) { return m.mPendingTransferFileRemovals; }
    static const boost::filesystem::path& destinationsDir(DM& m) { return m.mDestinationsDir; }
    static const boost::filesystem::path& transfersDir(DM& m) { return m.mTransfersDir; }
    static std::vector<uint16_t>& receivePorts(DM& m) { return m.mReceivePorts; }
    // Sets the state directories as start does, without start's loading, so
    // that a test can run each loader itself and see its own result.
    static void setStateDirectories(DM& m, const boost::filesystem::path& destinations,
                                    const boost::filesystem::path& transfers) {
        m.mDestinationsDir = destinations;
        m.mTransfersDir = transfers;
    }
    static DM::ReleaseManifestFn& releaseManifestFn(DM& m) { return m.mReleaseManifestFn; }

    // Locked-only operations; the caller holds mutex().
    static Outcome<uint16_t> resolveSenderPort(DM& m, const DM::DestinationInfo& info) {
        return m.resolveSenderPort(info);
    }
    static Response checkAccess(DM& m, const boost::intrusive_ptr<User>& user, const std::string& destinationId,
                                DM::Access access) {
        return m.checkAccess(user, m.mDestinations.at(destinationId), access);
    }
    static std::string newConnectionId(DM& m) { return m.newConnectionId(); }
    static std::string newDestinationId(DM& m) { return m.newDestinationId(); }
    static Outcome<std::string> createDestination_unlocked(
        DM& m, const DM::DestinationInfo& info, tidewheel::SendRate rate,
        const std::set<SenderDestination::PendingCancelInfo>& pendingCancels = {}) {
        return m.createDestination_unlocked(info, rate, pendingCancels);
    }
    // Takes a hand-registered sender back out of the manager.
    static std::unique_ptr<Sender> takeSender(DM& m, const std::string& connectionId) {
        std::lock_guard<Mutex> lock(m.mMutex);
        return std::move(m.mConnById[connectionId].sender);
    }
};

} // namespace kz
