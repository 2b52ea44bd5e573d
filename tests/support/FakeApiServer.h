// tests/support/fake_api_server.py in a child process: a recording stand-in
// for an API server on 127.0.0.1 that answers each request with the actions
// of a script (heartbeats, replies, an empty packet, a bad header, silence,
// a close, pauses; the script's header lists them) and records every
// request payload, one line each. Plain TCP, or TLS with a certificate and
// key (the client must then force TLS: it stays plain towards 127.0.0.1).
//
//   tw::test::FakeApiServer server(R"([[{"async": 1}], ["heartbeat", "ok"]])");
//   ASSERT_TRUE(server.ok());
//   ... connect to 127.0.0.1:server.port() ...
//   EXPECT_EQ(server.requests().size(), 2u);
//
// Connections are served one after another; the script's request counter
// runs on across them. Not thread-safe: one test thread drives it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::test {

class FakeApiServer {
public:
    struct Options {
        // PEM files; both set: serve TLS.
        std::string tlsCert;
        std::string tlsKey;
        // What a request beyond the script gets: "silence", "close" or "ok".
        std::string then = "silence";
    };

    // Starts the server with the script's JSON text and waits (bounded) for
    // its port; ok() tells whether it came.
    explicit FakeApiServer(const std::string& script);
    FakeApiServer(const std::string& script, const Options& options);
    ~FakeApiServer();
    FakeApiServer(const FakeApiServer&) = delete;
    FakeApiServer& operator=(const FakeApiServer&) = delete;

    bool ok() const { return mPid > 0 && mPort != 0; }
    uint16_t port() const { return mPort; }
    // The recorded request payloads in their order (each line of the record:
    // a JSON payload as it came with its line breaks and the indentation
    // after each taken out, any other payload as a JSON string).
    std::vector<std::string> requests() const;
    size_t requestCount() const { return requests().size(); }
    // Path of the record file, e.g. for a child that reads it itself.
    const std::string& recordPath() const { return mRecord; }
    // Kills the server; the record stays readable until destruction.
    void stop();

private:
    int mPid = -1;
    uint16_t mPort = 0;
    std::string mDir;
    std::string mRecord;
};

} // namespace tw::test
