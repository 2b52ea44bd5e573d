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
