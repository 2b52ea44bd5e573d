// What the transfer method tests share: the road's first steps (a
// destination, a finished manifest of a tree, a transfer), bounded waits for
// a transfer's state, and trees of files to send.
#pragma once

#include "tests/server/methods/methodserver.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tw::test::methods {

// A client of a server on another loopback address, logged in as the
// account: bound to the server's own address as its source, so the server
// sees a peer that is not on the local host and the connection speaks TLS.
inline std::unique_ptr<ApiClient> connectOver(const MethodServer& server, const Account& account) {
    auto client = std::make_unique<ApiClient>();
    if (!client->connect(server.apiAddress(), server.host().c_str())) {
        ADD_FAILURE() << "cannot connect to " << server.host() << ":" << server.apiPort();
        return nullptr;
    }
    const Answer login = client->login(account.name, account.password);
    if (!login.success) {
        ADD_FAILURE() << account.name << " cannot log in: " << login.text;
        return nullptr;
    }
    return client;
}

// The road's servers: the sender A on 127.0.0.2 with two receive ports,
// the receiver B on 127.0.0.3; extra: further server options.
inline MethodServer::Options roadSenderOptions(const std::vector<std::string>& extra = {}) {
    MethodServer::Options options;
    options.apiHost = "127.0.0.2";
    options.recvHost = "127.0.0.2";
    options.recvPorts = {freeUdpPort(), freeUdpPort()};
    options.extra = extra;
    return options;
}
inline MethodServer::Options roadReceiverOptions(const std::vector<std::string>& extra = {}) {
    MethodServer::Options options;
    options.apiHost = "127.0.0.3";
    options.recvHost = "127.0.0.3";
    options.extra = extra;
    return options;
}

// The receiver's transfer-protocol key, as its server information gives it.
inline std::string publicKeyOf(const MethodServer& receiver, const Account& account) {
    auto client = connectOver(receiver, account);
    if (!client) return std::string();
    const Answer info = client->call("getServerInfo");
    EXPECT_TRUE(info.success) << info.text;
    return info.returned()["publicKey"].text();
}

inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The answer's message and type in one text, for assertion messages and
// exact comparisons.
inline std::string failureOf(const Answer& answer) { return answer.errorType + ": " + answer.message; }

inline std::string transferNotFound(const std::string& id) {
    return "TransferNotFound: Could not access transfer '" + id + "': Transfer not found.";
}

// Calls until done(answer) holds or the deadline passes; the last answer.
inline Answer pollCall(ApiClient& client, const std::string& method, const std::string& parameters,
                       const std::function<bool(const Answer&)>& done, int deadlineSeconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
    Answer answer;
    for (;;) {
        answer = client.call(method, parameters);
        if (!answer.received || done(answer) || std::chrono::steady_clock::now() > deadline) return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Whether condition came to hold within the deadline.
inline bool eventually(const std::function<bool()>& condition, int deadlineSeconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline Answer getTransfer(ApiClient& client, const std::string& transferId) {
    return client.call("send.getTransfer", R"({"transferId":")" + transferId + "\"}");
}

// "send.waitForTransfer", given up (an Answer not received, and a test
// failure) when no answer but heartbeats came within the deadline, so that
// a transfer that never ends fails the test instead of hanging it.
inline Answer waitForTransfer(ApiClient& client, const std::string& transferId, int deadlineSeconds = 90) {
    if (!client.send(requestText("send.waitForTransfer", R"({"transferId":")" + transferId + "\"}")))
        return Answer();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
    std::string response;
    while (client.socket().recv(&response, nullptr) == kz::APISocket::Ok) {
        if (response != kz::tidewheel::kHeartbeatMessage) return parseAnswer(response);
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "transfer " << transferId << " still unfinished after " << deadlineSeconds << " s";
            client.close();
            return Answer();
        }
    }
    return Answer();
}

inline std::string statusOf(const Answer& transfer) { return transfer.returned()["status"].text(); }

// The transfer's answer once its status is `status` (or the deadline
// passed).
inline Answer awaitStatus(ApiClient& client, const std::string& transferId, const std::string& status,
                          int deadlineSeconds = 60) {
    return pollCall(
        client, "send.getTransfer", R"({"transferId":")" + transferId + "\"}",
        [&status](const Answer& answer) { return answer.success && statusOf(answer) == status; }, deadlineSeconds);
}

// The result of an asynchronous request once it has finished.
inline Answer requestResult(ApiClient& client, const Answer& queued) {
    return client.call("getRequestResult", "{\"requestId\":" + std::to_string(queued.requestId()) + "}");
}

// A destination's id; empty (and a test failure) when refused.
inline std::string createDestination(ApiClient& client, const std::string& host, uint16_t port,
                                     const std::string& extra = "") {
    std::string parameters =
        R"({"destinationAddress":")" + host + R"(","destinationPort":)" + std::to_string(port);
    if (!extra.empty()) parameters += "," + extra;
    parameters += "}";
    const Answer answer = client.call("send.createDestination", parameters);
    EXPECT_TRUE(answer.success) << answer.text;
    return answer.success ? answer.returned()["destinationId"].text() : std::string();
}

// A manifest of one source (file or tree) placed at destination, waited for
// until its scan finished; its id, or empty (and a test failure).
inline std::string createManifest(ApiClient& client, const std::string& source, const std::string& destination) {
    const Answer created =
        client.call("send.createManifest", R"({"fileMappings":{")" + source + R"(":")" + destination + "\"}}");
    EXPECT_TRUE(created.success) << created.text;
    if (!created.success) return std::string();
    const std::string id = created.returned()["manifestId"].text();
    const Answer done = client.call("send.waitForManifest", R"({"manifestId":")" + id + "\"}");
    EXPECT_TRUE(done.success) << done.text;
    EXPECT_EQ(done.returned()["status"].text(), "complete") << done.text;
    return id;
}

inline Answer createTransfer(ApiClient& client, const std::string& destinationId, const std::string& manifestId,
                             const std::string& extra = "") {
    std::string parameters = R"({"destinationId":")" + destinationId + R"(","manifestId":")" + manifestId + "\"";
    if (!extra.empty()) parameters += "," + extra;
    return client.call("send.createTransfer", parameters + "}");
}

// A transfer's id; empty (and a test failure) when refused.
inline std::string createTransferId(ApiClient& client, const std::string& destinationId,
                                    const std::string& manifestId, const std::string& extra = "") {
    const Answer answer = createTransfer(client, destinationId, manifestId, extra);
    EXPECT_TRUE(answer.success) << answer.text;
    return answer.success ? answer.returned()["transferId"].text() : std::string();
}

// Opens a test's temporary directory to every account (mkdtemp makes it
// private), so that the servers, working as the users, can reach what lies
// beneath.
inline void openToAll(const boost::filesystem::path& dir) { ::chmod(dir.c_str(), 0755); }

// Deterministic pseudo-random bytes: a file's content depends on its seed.
inline std::string bytesOf(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random() & 0xff);
    return data;
}

struct TreeFile {
    std::string relative;
    size_t size;
};

// About 3 MB: at a send rate of a few thousand kbit/s it runs for seconds,
// long enough to be steered or deleted while it is sending.
inline const std::vector<TreeFile>& slowTree() {
    static const std::vector<TreeFile> files = {
        {"slow/one.bin", 1000000},
        {"slow/two.bin", 1000000},
        {"slow/three.bin", 1000000},
    };
    return files;
}

// The parameters naming a transfer, with more members when given.
inline std::string withId(const std::string& id, const std::string& more = "") {
    return R"({"transferId":")" + id + "\"" + (more.empty() ? "" : "," + more) + "}";
}

// Writes the files under root (directories made as needed), each readable
// by everyone.
inline void writeTree(const boost::filesystem::path& root, const std::vector<TreeFile>& files) {
    uint32_t seed = 1;
    for (const TreeFile& file : files) {
        const boost::filesystem::path path = root / file.relative;
        boost::filesystem::create_directories(path.parent_path());
        std::ofstream out(path.string(), std::ios::binary);
        const std::string data = bytesOf(file.size, seed++);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    for (boost::filesystem::recursive_directory_iterator it(root), end; it != end; ++it)
        ::chmod(it->path().c_str(), boost::filesystem::is_directory(it->path()) ? 0755 : 0644);
    ::chmod(root.c_str(), 0755);
}

inline std::string readAll(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace tw::test::methods
