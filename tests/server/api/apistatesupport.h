// An API manager set up the way a run leaves it, for the tests of its state
// files, save jobs, garbage collection and alarms: a state directory, the
// "serializer" started, a rate balancer, more receivers on request, alarms
// that are recorded instead of armed, and a test-only "test.login" method
// that makes the connection's user a superuser (or a plain user) so that
// the methods can be called over a real API connection.
#pragma once

#include "server/api/apimanager.h"

#include "arch/Environment.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "server/receiver/receiver.h"
#include "server/transport/ratebalancer.h"
#include "server/users/user.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kz {

// Stands in for the receive path: puts records into a receiver's completed
// set and points it at a state directory, as start would.
class ReceiverTestAccess {
public:
    static void setStateDir(Receiver& receiver, const boost::filesystem::path& stateDir) {
        receiver.mRecvTransfersDir = stateDir / "recvtransfers";
    }
    static void complete(Receiver& receiver, const ReceiverTransfer::TransferInfo& info) {
        std::lock_guard<Mutex> lock(receiver.mCompletedMutex);
        receiver.mCompletedTransfers.insert_or_assign(info.transferId, CompletedReceiverTransfer(info));
        receiver.mCompletedChanged = true;
    }
    static std::set<std::string> completedIds(Receiver& receiver) {
        std::lock_guard<Mutex> lock(receiver.mCompletedMutex);
        std::set<std::string> ids;
        for (const auto& entry : receiver.mCompletedTransfers) ids.insert(entry.first);
        return ids;
    }
};

} // namespace kz

namespace tw::test {

// A record that ended endTimeUs (wall-clock microseconds).
inline kz::ReceiverTransfer::TransferInfo receivedRecord(const std::string& id, uint64_t endTimeUs) {
    kz::ReceiverTransfer::TransferInfo info;
    info.transferId = id;
    info.sourceAddr = "127.0.0.2";
    info.sourcePort = 4000;
    info.user = "alice";
    info.userId = "1001";
    info.receivingUser = "1001";
    info.startTime = endTimeUs - 5'000'000;
    info.endTime = endTimeUs;
    info.destPath = "/data/in/" + id;
    info.subtransferCount = 1;
    info.size = 12;
    info.filePaths = {"a.txt"};
    info.fileSizes = {12};
    info.fileErrors = {0};
    info.fileOverallIndexes = {0};
    return info;
}

// Periodic alarms as the manager asks for them; the callbacks are kept so a
// test can fire an alarm at once.
struct AlarmRecorder {
    struct Armed {
        unsigned ms = 0;
        std::function<void()> callback;
        bool cancelled = false;
    };
    std::mutex mutex;
    std::map<uint32_t, Armed> alarms;
    uint32_t nextId = 100;

    uint32_t arm(unsigned ms, const std::function<void()>& callback) {
        std::lock_guard<std::mutex> lock(mutex);
        alarms[nextId] = Armed{ms, callback, false};
        return nextId++;
    }
    bool cancel(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = alarms.find(id);
        if (found == alarms.end() || found->second.cancelled) return false;
        found->second.cancelled = true;
        return true;
    }
    // The periods of the alarms still armed, by id.
    std::map<uint32_t, unsigned> live() {
        std::lock_guard<std::mutex> lock(mutex);
        std::map<uint32_t, unsigned> out;
        for (const auto& [id, armed] : alarms)
            if (!armed.cancelled) out[id] = armed.ms;
        return out;
    }
    size_t armedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return alarms.size();
    }
    void fire(uint32_t id) {
        std::function<void()> callback;
        {
            std::lock_guard<std::mutex> lock(mutex);
            callback = alarms.at(id).callback;
        }
        callback();
    }
};

class StateManager : public kz::APIManager {
public:
    explicit StateManager(const boost::filesystem::path& stateDir, uint64_t instanceId = 1)
        : kz::APIManager(EncryptionAvailable, instanceId) {
        mParams.stateDir = stateDir.string();
        mSetPeriodicAlarm = [this](unsigned ms, const std::function<void()>& callback) {
            return recorder.arm(ms, callback);
        };
        mCancelPeriodicAlarm = [this](uint32_t id) { return recorder.cancel(id); };
        if (!stateDir.empty()) kz::ReceiverTestAccess::setStateDir(*mReceivers.front(), stateDir);
        registerAPICommand("test.login", [this](const InputParams& in, OutputParams& out, const IsAliveFn&) {
            bool super = true;
            in.parameters->value("super", super);
            connectionData(in).user = super ? superUser : plainUser;
            out.message = "logged in";
            return true;
        });
    }
    ~StateManager() override {
        mSerializer.stop();
        if (mRateBalancer) mRateBalancer.reset();
    }

    // As the run does before anything is queued.
    void startSerializer() { mSerializer.start(1, "serializer"); }
    // Waits until every save queued so far has run.
    bool drainSerializer() {
        auto data = kz::RequestData<void>::create();
        if (!mSerializer.pushRequest(data, [] { return kz::RequestHandlerResult::succeed(); })) return false;
        return waitFor([&] { return kz::RequestDataBase::isReady(data->getState()); }, 20000);
    }

    void makeRateBalancer() {
        mRateBalancer = std::make_shared<kz::RateBalancer>(mReceivers);
        mRateBalancer->setSenderMutex(&mTestSenderMutex);
        mRateBalancer->setReceiverMutex(&mReceiversMutex);
        mRateBalancer->setSendRateLimitReset([](kz::DestinationManager&) {});
    }
    kz::RateBalancer& rateBalancer() { return *mRateBalancer; }

    // A further receiver on the same state directory, owned by the manager.
    kz::Receiver& addReceiver() {
        auto receiver = std::make_unique<kz::Receiver>(&mReceiverStaging, &mDestinationManager);
        kz::ReceiverTestAccess::setStateDir(*receiver, mParams.stateDir);
        std::lock_guard<kz::Mutex> lock(mReceiversMutex);
        mReceivers.push_back(receiver.release());
        return *mReceivers.back();
    }
    kz::Receiver& receiver(size_t index) {
        std::lock_guard<kz::Mutex> lock(mReceiversMutex);
        return *mReceivers.at(index);
    }

    kz::ServerUID& serverUID() { return mServerUID; }
    PersistentEncryptionState encryptionState() {
        std::lock_guard<kz::Mutex> lock(mEncryptionStateMutex);
        return mEncryptionState;
    }
    void setEncryptionState(const PersistentEncryptionState& state) {
        std::lock_guard<kz::Mutex> lock(mEncryptionStateMutex);
        mEncryptionState = state;
    }
    void setStateDir(const std::string& dir) { mParams.stateDir = dir; }
    bool externalAddressSetByApi() {
        std::lock_guard<kz::Mutex> lock(mExternalAddressMutex);
        return mExternalAddressSetByApi;
    }
    // The start-up form of the address: from the option, not through the API.
    void setStartupExternalAddress(const std::string& address) {
        std::lock_guard<kz::Mutex> lock(mExternalAddressMutex);
        mExternalAddress = address;
        mExternalAddressSetByApi = false;
    }
    // Back to the process-wide alarm thread.
    void useRealAlarms() {
        mSetPeriodicAlarm = [](unsigned ms, const std::function<void()>& callback) {
            return kz::setPeriodicAlarm(ms, callback);
        };
        mCancelPeriodicAlarm = [](uint32_t id) { return kz::cancelPeriodicAlarm(id); };
    }
    using kz::APIManager::onGarbageCollectAlarm;
    using kz::APIManager::onSerializationAlarm;

    // Serves the API on a loopback port until stopServing.
    uint16_t serve() {
        uint16_t port = 0;
        kz::TCPSocket listener = listenOn("127.0.0.1", &port);
        mRunner = std::thread([this, listener = std::move(listener)]() mutable {
            static_cast<kz::APIServer&>(*this).run(certParams(), std::move(listener), kz::TCPSocket(), {});
        });
        return port;
    }
    void stopServing() {
        if (!mRunner.joinable()) return;
        shutdown();
        mRunner.join();
    }

    AlarmRecorder recorder;
    boost::intrusive_ptr<kz::User> superUser;
    boost::intrusive_ptr<kz::User> plainUser;

private:
    static kz::APIServer::SSLCertParams certParams() {
        kz::APIServer::SSLCertParams params;
        params.allowGenerate = true;
        return params;
    }

    kz::Mutex mTestSenderMutex;
    std::thread mRunner;
};

// The member names of a JSON file's top-level object in file order, as
// Python's json module reads them (it keeps the order and refuses what is
// not JSON): "a,b,c", or "ERROR" when Python could not read the file.
inline std::string pythonTopKeys(const boost::filesystem::path& file) {
    const std::string command = tw::test::pythonCommand() + " -c 'import json,sys; print(\",\".join(json.load(open(sys.argv[1]))))' '" +
                                file.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "ERROR";
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pclose(pipe) != 0) return "ERROR";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A response's top-level members.
struct Envelope {
    bool parsed = false;
    bool success = false;
    std::string errorType;
    std::string message;
    bool hasReturn = false;
    std::string raw; // the whole response
};

inline Envelope parseEnvelope(const std::string& response) {
    Envelope envelope;
    q7::JsonReader reader(false);
    if (!reader.loadString(response, q7::JsonReader::Silent)) return envelope;
    const q7::JsonNode& root = reader.document();
    envelope.parsed = true;
    envelope.raw = response;
    envelope.success = root["success"].boolValue();
    envelope.errorType = root["errorType"].text();
    envelope.message = root["message"].text();
    envelope.hasReturn = root.find("return") != nullptr;
    return envelope;
}

} // namespace tw::test
