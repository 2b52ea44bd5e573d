// An API manager served on a thread of the test, with test-only methods
// that reach a connection's record, and a client that calls methods and
// reads the answers as parsed envelopes.
//
// Test methods (registered beside the table's, before run):
//   "test.connection"  -> {"user", "authed", "localAuth", "permissions"}
//   "test.setUser"     {"mask"}: the connection acts as an in-process user
//                      holding exactly that permission mask
//   "test.queue"       {"fail", "block", "wait", "watchTerminate"}: queues a
//                      work function on the connection's "API requests"
//                      thread; "block" holds it until release(), "wait"
//                      answers only once the work finished,
//                      "watchTerminate" ends the work when the record's
//                      cancellation flag is set
//   "test.prune"       prunes the connection's registry now
//   "test.stopWorker"  stops the connection's "API requests" thread
#pragma once

#include "server/api/apimanager.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "server/users/user.h"
#include "tests/server/api/apiservertestsupport.h"
#include "tests/support/EtcSandboxTest.h"

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tw::test {

// The private /etc of a login test file: a plain account and one that the
// server counts as a superuser by name. Register it with
// ::testing::AddGlobalTestEnvironment.
inline ::testing::Environment* plainAndSuperUserEnvironment(const char* plainName, const char* plainPassword,
                                                           const char* superName, const char* superPassword) {
    return new EtcSandboxEnvironment([=] {
        EtcSandbox::addUser(plainName, plainPassword);
        EtcSandbox::addUser(superName, superPassword);
        kz::initUser("", {superName}, {});
        return std::string();
    });
}

class ConnTestManager : public kz::APIManager {
public:
    // The options that switch a token kind off.
    void disableTokens(bool shared, bool api) {
        mParams.disableSharedTokens = shared;
        mParams.disableApiTokens = api;
    }

    explicit ConnTestManager(uint64_t instanceId = 1) : kz::APIManager(EncryptionAvailable, instanceId) {
        registerAPICommand("test.connection", [this](const InputParams& in, OutputParams& out, const IsAliveFn&) {
            const ConnectionData& data = connectionData(in);
            out.result.StartObject();
            out.result.Key("user");
            if (data.user)
                out.result.String(data.user->getUserName().c_str());
            else
                out.result.Null();
            out.result.Key("authed");
            out.result.Bool(data.user && data.user->isAuthed());
            out.result.Key("localAuth");
            out.result.Bool(data.localAuth);
            out.result.Key("permissions");
            out.result.Uint64(data.user ? data.user->getUserPermissions() : 0);
            out.result.Key("tokenSession");
            out.result.String(data.user ? data.user->getTokenSessionId().session.c_str() : "");
            out.result.EndObject();
            return true;
        });
        registerAPICommand("test.setUser", [this](const InputParams& in, OutputParams& out, const IsAliveFn&) {
            uint64_t mask = 0;
            in.parameters->requiredValue("mask", mask);
            auto user = kz::User::createAsUserWithToken(kz::processUserName(), kz::processUserId(),
                                                        kz::SharedTokenSessionId("T", "S"), {}, mask);
            if (!user->auth("")) {
                out.message = "test user not logged in";
                return false;
            }
            connectionData(in).user = user;
            return true;
        });
        registerAPICommand("test.queue", [this](const InputParams& in, OutputParams& out, const IsAliveFn&) {
            bool fail = false, block = false, wait = false, watchTerminate = false;
            in.parameters->value("fail", fail);
            in.parameters->value("block", block);
            in.parameters->value("wait", wait);
            in.parameters->value("watchTerminate", watchTerminate);
            ConnectionData& data = connectionData(in);
            const ConnectionData::TerminateFlag* flag = &data.terminateFlag;
            auto request = kz::RequestData<std::string>::create();
            const auto work = [this, fail, block, watchTerminate, flag, request]() {
                ++started;
                if (block) waitReleased();
                if (watchTerminate) {
                    // Bounded: a record that never sets its flag fails the
                    // test instead of hanging it.
                    waitFor([flag] { return flag->load(); }, 20000);
                    sawTerminate = flag->load();
                }
                ++finished;
                if (fail) return kz::RequestHandlerResult::fail("test work failed", kz::FileSystemError);
                request->value() = "done";
                return kz::RequestHandlerResult::succeed();
            };
            unsigned long id = 0;
            if (!queueAsyncRequest(
                    in, out, request, work, [this, request](q7::json::Writer& w) { emitStatus(request, w); },
                    [this, request](q7::json::Writer& w) { emitResult(request, w, "text"); }, &id))
                return false;
            if (wait) waitFor([request] { return kz::RequestDataBase::isReady(request->getState()); }, 20000);
            out.result.StartObject();
            out.result.Key("requestId");
            out.result.Uint64(id);
            out.result.EndObject();
            out.message = "Test requested.";
            return true;
        });
        registerAPICommand("test.stopWorker", [this](const InputParams& in, OutputParams&, const IsAliveFn&) {
            connectionData(in).requestProcessor.stop();
            return true;
        });
        registerAPICommand("test.prune", [this](const InputParams& in, OutputParams&, const IsAliveFn&) {
            connectionData(in).requests.prune();
            return true;
        });
    }
    ~ConnTestManager() override { release(); }

    void setLocalKey(const std::string& user, const std::string& key) {
        mLocalAuthUser = user;
        mLocalAuthKey = key;
    }
    void setOriginKeyword(const std::string& keyword) { mParams.websocketOriginKeyword = keyword; }

    // Lets every blocked test work go on.
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mCondition.notify_all();
    }

    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> sawTerminate{false};

private:
    void waitReleased() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait_for(lock, std::chrono::seconds(30), [this] { return mReleased; });
    }

    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mReleased = false;
};

// Serves a manager on a thread: listening before run, so clients wait in
// the backlog until it serves.
class ManagerServer {
public:
    explicit ManagerServer(kz::APIServer& server, kz::TCPSocket preEstablished = kz::TCPSocket(),
                           const char* listenIp = "127.0.0.1")
        : mServer(server) {
        kz::TCPSocket listener = listenOn(listenIp, &mPort);
        mAddress = loopbackAddress(listenIp, mPort);
        kz::APIServer::SSLCertParams params;
        params.allowGenerate = true;
        mThread = std::thread([this, params, listener = std::move(listener),
                               socket = std::move(preEstablished)]() mutable {
            mServer.run(params, std::move(listener), std::move(socket), {});
        });
    }
    ~ManagerServer() { stop(); }
    bool stop() {
        if (!mThread.joinable()) return true;
        mServer.shutdown();
        mThread.join();
        return mServer.waitForTermination(20000);
    }
    const kz::NetAddress& address() const { return mAddress; }

private:
    kz::APIServer& mServer;
    uint16_t mPort = 0;
    kz::NetAddress mAddress;
    std::thread mThread;
};

// One parsed response envelope.
struct Answer {
    bool received = false;
    bool success = false;
    std::string errorType;
    std::string message;
    std::string text;  // the whole envelope
    std::shared_ptr<q7::JsonReader> reader;

    const q7::JsonNode& returned() const { return reader->document()["return"]; }
    bool hasReturn() const { return reader && reader->document().find("return") != nullptr; }
    uint64_t requestId() const { return returned()["requestId"].uintValue(); }
};

inline Answer parseAnswer(const std::string& text) {
    Answer answer;
    answer.text = text;
    answer.reader = std::make_shared<q7::JsonReader>(false);
    if (!answer.reader->loadString(text, q7::JsonReader::Silent)) return answer;
    const q7::JsonNode& root = answer.reader->document();
    answer.received = true;
    answer.success = root["success"].boolValue();
    answer.errorType = root["errorType"].text();
    answer.message = root["message"].text();
    return answer;
}

inline std::string requestText(const std::string& method, const std::string& parametersJson = "") {
    std::string text = R"({"request":")" + method + "\"";
    if (!parametersJson.empty()) text += R"(,"parameters":)" + parametersJson;
    return text + "}";
}

// A native-protocol client: plain from 127.0.0.1, TLS from another
// loopback source, or over a socket connected elsewhere.
class ApiClient {
public:
    bool connect(const kz::NetAddress& server, const char* source = nullptr) {
        return adopt(connectFrom(source, server), source != nullptr);
    }
    bool adopt(kz::TCPSocket socket, bool secure) {
        mContext = kz::APISecurityContext::create(kz::APISecurityContext::kClient);
        socket.setRecvTimeout(30000);
        mSocket.setMaxPayload(kz::APISocket::kUnlimitedPayload);
        if (!mSocket.setConnection(std::move(socket), mContext, secure)) return false;
        return mSocket.establish("TW", "TZ", kz::APISocket::NoVerify);
    }
    bool send(const std::string& packet) { return mSocket.send(packet, kz::APISocket::Option()) == kz::APISocket::Ok; }
    // The next envelope, heartbeats counted and skipped. The atomic form
    // lets another thread watch the count while this one waits.
    Answer receive(int* heartbeats = nullptr) {
        return receiveCounting([heartbeats] {
            if (heartbeats) ++*heartbeats;
        });
    }
    Answer receive(std::atomic<int>* heartbeats) {
        return receiveCounting([heartbeats] { ++*heartbeats; });
    }
    Answer receiveCounting(const std::function<void()>& onHeartbeat) {
        std::string response;
        for (;;) {
            if (mSocket.recv(&response, nullptr) != kz::APISocket::Ok) return Answer();
            if (response == kz::tidewheel::kHeartbeatMessage) {
                onHeartbeat();
                continue;
            }
            return parseAnswer(response);
        }
    }
    Answer call(const std::string& method, const std::string& parametersJson = "") {
        if (!send(requestText(method, parametersJson))) return Answer();
        return receive();
    }
    // Logs in and waits for the outcome: the answer of "getRequestResult".
    Answer login(const std::string& name, const std::string& password) {
        const Answer queued = call("authAsync", R"({"userName":")" + name + R"(","password":")" + password + "\"}");
        if (!queued.success) return queued;
        return call("getRequestResult", "{\"requestId\":" + std::to_string(queued.requestId()) + "}");
    }
    kz::APISocket& socket() { return mSocket; }
    void close() { mSocket.closeConnection(); }

private:
    boost::intrusive_ptr<kz::APISecurityContext> mContext;
    kz::APISocket mSocket;
};

// Threads of this process with that name.
inline int threadsNamed(const std::string& wanted) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == wanted) ++count;
    }
    closedir(dir);
    return count;
}

inline bool isGateRefusal(const Answer& answer) {
    return answer.message == "You have not authenticated yet." ||
           answer.message == "You must have super user permission to use this method." ||
           answer.message == "You don't have enough permission to use this method.";
}

} // namespace tw::test
