// A stand-in API server for client tests: accepts one plain connection on
// 127.0.0.1, records every request packet it receives and answers the n-th
// request with the n-th list of payloads, each sent as one native packet
// ("TW", eight hexadecimal digits of length, the payload). Once the lists
// are used up it keeps recording without answering, until the client goes.
// The client's requests must be uncompressed (they are, below 2048 bytes).
#pragma once

#include "arch/Socket.h"
#include "tests/support/ApiTransportTestSupport.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

class ScriptedApiServer {
public:
    explicit ScriptedApiServer(std::vector<std::vector<std::string>> script) : mScript(std::move(script)) {
        mListener = listenOn("127.0.0.1", &mPort);
        mThread = std::thread([this] { serve(); });
    }
    ~ScriptedApiServer() { join(); }
    ScriptedApiServer(const ScriptedApiServer&) = delete;
    ScriptedApiServer& operator=(const ScriptedApiServer&) = delete;

    uint16_t port() const { return mPort; }
    // Waits until the server has ended (the client went away, or none came
    // within 20 s).
    void join() {
        if (mThread.joinable()) mThread.join();
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    size_t requestCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests.size();
    }

    static std::string packet(const std::string& payload) {
        char header[11];
        std::snprintf(header, sizeof header, "TW%8.8zx", payload.size());
        return header + payload;
    }

private:
    enum class Read { kPacket, kEnded, kStranger };

    static Read readPacket(const kz::TCPSocket& socket, std::string* payload) {
        char header[10];
        if (!socket.recvAll(header, sizeof header)) return Read::kEnded;
        // Not a native packet: another test's client that found this port
        // (say, one looking for a port where nothing listens).
        if (header[0] != 'T' || header[1] != 'W') return Read::kStranger;
        unsigned long length = 0;
        for (int i = 2; i < 10; ++i) {
            const char c = header[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return Read::kStranger;
            length = length * 16 + unsigned(digit);
        }
        payload->assign(length, '\0');
        return length == 0 || socket.recvAll(payload->data(), length) ? Read::kPacket : Read::kEnded;
    }

    void serve() {
        // A stranger's connection is dropped and the next one awaited; the
        // client's own ends the serving when it goes.
        for (;;) {
            if (!(mListener.poll(kz::Socket::kPollRead, 20000) & kz::Socket::kPollReadable)) return;
            kz::NetAddress peer;
            kz::TCPSocket connection = mListener.accept(&peer);
            connection.setRecvTimeout(30000);
            std::string payload;
            const Read first = readPacket(connection, &payload);
            if (first == Read::kStranger) continue;
            if (first == Read::kPacket) answer(connection, std::move(payload));
            return;
        }
    }

    // Records and answers requests, the first of which has been read.
    void answer(const kz::TCPSocket& connection, std::string first) {
        for (size_t i = 0;; ++i) {
            std::string payload = i == 0 ? std::move(first) : std::string();
            if (i > 0 && readPacket(connection, &payload) != Read::kPacket) return;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mRequests.push_back(payload);
            }
            if (i >= mScript.size()) continue;
            for (const std::string& reply : mScript[i]) {
                const std::string bytes = packet(reply);
                if (!connection.sendAll(bytes.data(), bytes.size())) return;
            }
        }
    }

    std::vector<std::vector<std::string>> mScript;
    kz::TCPSocket mListener;
    uint16_t mPort = 0;
    std::thread mThread;
    std::mutex mMutex;
    std::vector<std::string> mRequests;
};

} // namespace tw::test
