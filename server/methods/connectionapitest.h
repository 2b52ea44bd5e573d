// The connection test: from this server, can one of its destinations also be
// reached and used as an API peer? It describes the local machine, opens an
// API client connection to the destination's address (the port number of
// its transfer port), reads the remote server's information and logs in
// there with the caller's credentials. Each check is a step with its own
// result; exportJSON writes every result and the test-wide log as one
// object.
//
// The steps that never run here ("ping", "upload", "download") are kept in
// the report as pending: callers read all six keys.
//
// Thread safety: a test serves one run on one thread and is never shared;
// its client connection belongs to it alone.
#pragma once

#include "apiclient/api.h"
#include "apiclient/response.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/destinations/destinationmanager.h"

#include <cstdint>
#include <map>
#include <string>

class ConnectionApiTest {
public:
    struct ConnectionResult {
        bool success = false;
        std::string message = "pending";
        std::string log;
        q7::JsonNode result; // Undefined: written as null
    };

    // The remote server's information as its "getServerInfo" reply gives it.
    // Absent keys leave their defaults; a key of the wrong type throws the
    // JSON node's conversion error.
    struct ServerInfo {
        ServerInfo() = default;
        explicit ServerInfo(const kz::tidewheel::Response& reply);

        int32_t apiVersion = 0;
        int32_t apiControlPort = 0;
        uint64_t permissions = 0;
        std::string serverId;
        std::string serverName;
        std::string version;
        uint32_t revision = 0;
        std::string serverPlatform;
        bool multiplexAvailable = false;
        bool sharedTokensAvailable = false;
        bool APITokensAvailable = false;
        uint16_t receiverPort = 0;
        bool authRequired = false;
        bool encryptionEnabled = false;
        uint64_t socketSendBufferSize = 0;
        uint64_t socketRecvBufferSize = 0;
    };

    // One test as the "send.testConnection" method hands it over.
    struct ConnectionInfo {
        std::string destinationId;
        std::string userName;
        std::string password;
        std::string token;
    };

    // The outcome of one external-address discovery (see
    // discoverExternalAddress below).
    struct DiscoveryResult {
        bool success = false; // the listening server reported a source
        std::string message;  // the failure; empty on success
        std::string address;  // the source the listening server saw
        uint16_t port = 0;
        uint16_t receiverPort = 0; // where the packets were sent
        uint64_t discoverId = 0;
        uint32_t attempts = 0;    // send requests made
        uint32_t packetsSent = 0; // of those, the ones that sent a packet
        double elapsedMs = 0;
    };

    ConnectionApiTest();
    ConnectionApiTest(const ConnectionApiTest&) = delete;
    ConnectionApiTest& operator=(const ConnectionApiTest&) = delete;

    // Each step returns whether it succeeded; a failure is recorded in its
    // result. gatherClientInfo always succeeds.
    bool gatherClientInfo();
    bool testConnection();         // "connectivity"
    bool gatherRemoteServerInfo(); // "serverInfo"; needs the connection
    // "credentials"; needs the connection and the remote API version. The
    // two requests after a successful login may throw to the caller.
    bool testAuth();
    // "discovery": added to the report when it runs. Skipped (a success)
    // when a remote server that checks the discovery permission did not
    // grant it; otherwise recorded as a failure with an empty message, since
    // the test holds no second connection to discover over.
    bool testAddressDiscovery();

    // One object: a member per step in name order, then "log".
    void exportJSON(q7::json::Writer* writer) const;

    std::map<std::string, ConnectionResult> mResults;
    std::string mLog;
    kz::tidewheel::API mApi;
    kz::DestinationManager::DestinationInfo mDestination;
    ServerInfo mRemoteInfo;
    uint64_t mPermissions = 0;
    std::string mDestinationId;
    std::string mUserName;
    std::string mPassword;
    std::string mToken;

private:
    ConnectionResult& result(const std::string& step) { return mResults[step]; }
};

// The address and port under which datagrams of the sending server arrive at
// the listening one, as the listening server sees them: the listening server
// waits for a discovery packet with a fresh id while the sending server sends
// such packets to host:port, until the wait ends. port 0: the listening
// server's own receive port, as its information gives it. Both clients must be
// connected and logged in; they are used one after the other on the calling
// thread. Every failure is reported in the result, nothing is thrown.
ConnectionApiTest::DiscoveryResult discoverExternalAddress(kz::tidewheel::API* listening, const std::string& host,
                                                           uint16_t port, kz::tidewheel::API* sending);
// The same discovery; appends a summary (label, time taken, packets sent of
// attempts, and on failure the reason) to log. On success the message names
// the address found and the one probed.
ConnectionApiTest::DiscoveryResult testDiscovery(kz::tidewheel::API* listening, const std::string& host,
                                                 uint16_t port, kz::tidewheel::API* sending, std::string& log,
                                                 const std::string& label);
