// The client of one server's JSON API over one TCP connection: TLS unless
// the peer is 127.0.0.1 (or TLS is forced), packets framed by kz::APISocket.
//
// A request is one packet; its reply is the first packet after it that is
// not the server's heartbeat. Transport failures (connecting, sending,
// receiving) close the connection and throw APIError, the only exception
// this class throws itself; a refusal by the server is an ordinary reply
// (false, with the server's message and error type in the record).
//
// Thread safety: one thread at a time exchanges on a client. Another thread
// may call cancel() to wake a thread blocked in a receive. A connection made
// over an open socket with the lock flag set serialises whole exchanges on
// mMutex (as are poll, rawSend and rawRecv), so several threads may then
// share the client; cancel then waits for a running exchange.
#pragma once

#include "apiclient/command.h"
#include "apiclient/filesrcdata.h"
#include "apiclient/response.h"
#include "apiclient/sandboxmapping.h"
#include "apiclient/sendrate.h"
#include "arch/Mutex.h"
#include "arch/NetAddress.h"
#include "arch/Socket.h"
#include "server/apitransport/apisocket.h"

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kz::tidewheel {

class APIError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parameter writers: the key, then the value, as the next member of the
// command's open "parameters" object; nothing once the command is closed.
void writeKeyString(Command& command, const std::string& key, const std::string& value);
void writeKeyUint32(Command& command, const std::string& key, uint32_t value);
void writeKeyUint64(Command& command, const std::string& key, uint64_t value);
// Widened to double and written in the shortest form that reads back as
// that double. A value with no JSON form (NaN, infinity) is written as null,
// so the request stays parseable and the server refuses the parameter.
void writeKeyFloat(Command& command, const std::string& key, float value);
void writeKeyBool(Command& command, const std::string& key, bool value);

class API {
public:
    // What the waiting requests use unless told otherwise: a silent server
    // is noticed after the receive time-out, a dead peer by keep-alive.
    static constexpr uint32_t kDefaultRecvTimeoutMs = 15000;
    static constexpr uint32_t kDefaultKeepAliveIdleSeconds = 20;
    static constexpr uint32_t kDefaultKeepAliveIntervalSeconds = 1;
    // How long a connection attempt may take before it is given up.
    static constexpr int kConnectTimeoutMs = 10000;

    // The magics are kept by pointer: pass string literals.
    API(const char* plainMagic, const char* compressedMagic, bool forceSecure);
    ~API();
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    // Opens a new connection (any previous one is closed first). A receive
    // time-out of 0 leaves the system's; keep-alive is enabled only when
    // both of its values are non-zero. trustedCerts: PEM certificates the
    // server's chain must verify against over TLS; empty: nothing verified.
    void connect(const std::string& host, uint16_t port, uint32_t recvTimeoutMs, uint32_t keepAliveIdleSeconds,
                 uint32_t keepAliveIntervalSeconds, const std::string& trustedCerts);
    void connect(const std::string& host, uint16_t port, const std::string& trustedCerts);
    // Completes a connection over a socket that is already connected (taken
    // over). lockSocket: serialise exchanges of several threads.
    void connect(TCPSocket&& socket, const std::string& trustedCerts, bool lockSocket);
    // Harmless when not connected.
    void disconnect();
    // Closes the connection and throws APIError with the message.
    [[noreturn]] void error(const std::string& message);

    // One request and its reply; the reply's success. response may be null.
    bool sendCommand(const std::string& request, Response* response);
    // As sendCommand; a successful reply's "requestId" goes into requestId
    // (left as it was when the reply has none).
    bool sendAsyncCommand(const std::string& request, uint64_t& requestId, Response* response);
    // An envelope made by concatenation. The request name is written as a
    // JSON string (escaped); parameters must already be the members of the
    // parameters object, comma-separated, without braces, and are copied
    // as they are.
    static std::string makeRawCommand(const std::string& request, const std::string& parameters,
                                      bool compressResponse);

    // Login. Each pointer that is null leaves its key out of the request.
    bool authAsync(const std::string* userName, const std::string* password, const std::string* token,
                   const std::string* tokenSession, uint64_t& requestId, Response* response);
    // authAsync, then the request's result; false without asking for the
    // result when authAsync is refused.
    bool auth(const std::string& userName, const std::string& password, Response* response);
    bool authToken(const std::string& token, const std::string* password, const std::string* tokenSession,
                   Response* response);

    bool getRequestStatus(uint64_t requestId, Response* response);
    // The server answers once the request has ended, sending heartbeats
    // meanwhile.
    bool getRequestResult(uint64_t requestId, Response* response);
    // Returns once the server has begun the request: its status is no
    // longer "init". A server drops the queued requests of a connection
    // that ends, but finishes one it has begun, so a client that goes
    // after this leaves its request done. Asks with "getRequestStatus";
    // response is left alone unless that is refused, when it holds the
    // refusal and the result is false.
    bool waitUntilStarted(uint64_t requestId, Response* response);
    bool getServerInfo(Response* response);
    // Asks for superuser rights on this connection.
    bool superuser(Response* response);
    // Asks for wrangler rights on this connection.
    bool wrangler(Response* response);

    // --- Request status and result, server information, sandbox mappings,
    // wranglers ---
    bool getThirdPartyLicenses(Response* response);
    // The address is sent as given; the server judges its form.
    bool setExternalAddress(const std::string& externalAddress, Response* response);
    // Asks the server to shut down; it answers first.
    bool terminate(Response* response);

    bool getSandboxMappings(Response* response);
    // Roots as plain path texts, sent in the map's (name) order.
    bool setSandboxMapping(const std::string& userName, const std::map<std::string, std::string>& sandboxRoots,
                           Response* response);
    // Roots as full specifications (File roots, S3 buckets with their
    // credentials), each in the sandbox path's JSON form.
    bool setSandboxMapping(const std::string& userName,
                           const std::map<std::string, SandboxMapping::Path>& sandboxRoots, Response* response);
    bool deleteSandboxMapping(const std::string& userName, Response* response);

    bool getWranglers(Response* response);
    // isGroup: null leaves "isGroup" out, so the server decides.
    bool addWranglerAsync(const std::string& name, const bool* isGroup, uint64_t& requestId, Response* response);
    // addWranglerAsync, then its result on this connection.
    bool addWrangler(const std::string& name, const bool* isGroup, Response* response);
    bool deleteWrangler(const std::string& id, const bool* isGroup, Response* response);
    // --- end of request status ... wranglers ---

    // --- Bandwidth limits, garbage collection, event log, echo, ping ---
    // Each null argument leaves its key out; the keys go in argument order,
    // each direction's limits followed by the borrowing that feeds it.
    bool updateBandwidthLimits(const bool* incomingLimitActive, const float* incomingRateLimitKbps,
                               const uint32_t* incomingMaxConnections, const bool* borrowOutgoing,
                               const bool* outgoingLimitActive, const float* outgoingRateLimitKbps,
                               const bool* borrowIncoming, Response* response);
    bool garbageCollect(const bool* force, Response* response);
    bool updateGarbageCollectSettings(const uint32_t* intervalSeconds, const uint32_t* timeLimitSeconds,
                                      Response* response);
    // before/after: microseconds since the epoch; 0 sets no bound. The
    // server answers once the log has been read, with heartbeats meanwhile.
    bool getEventLog(const std::string* eventName, const uint64_t* beforeUs, const uint64_t* afterUs,
                     const uint32_t* limit, Response* response);
    bool echo(const std::string* text, Response* response);
    // The count goes out signed, as given; the server judges its range.
    bool schedulePingAsync(const std::string& destinationId, int32_t pingCount, uint64_t& requestId,
                           Response* response);
    bool schedulePing(const std::string& destinationId, int32_t pingCount, Response* response);

    // --- end of bandwidth ... ping ---

    // --- Connection test and discovery packets ---

    // "send.testConnection": the server tests one of its destinations and
    // answers with the test's report. Null pointers leave their keys out.
    bool testConnection(const std::string& destinationId, const std::string* userName, const std::string* token,
                        const std::string* password, const std::map<std::string, std::string>* userData,
                        Response* response);
    // Asks the server to wait up to timeoutSeconds for a discovery packet;
    // the reply names the "discoverId" the packet must carry. A time-out that
    // is not a finite number is refused here: nothing is sent, and the
    // record holds the reason.
    bool recvDiscoverPacketAsync(float timeoutSeconds, uint64_t& requestId, Response* response);
    // Asks the server to send one discovery packet carrying discoverId to
    // the address (and the port, when given).
    bool sendDiscoverPacketAsync(uint64_t discoverId, const std::string& destinationAddress, uint64_t& requestId,
                                 const uint16_t* destinationPort, Response* response);
    bool sendDiscoverPacket(uint64_t discoverId, const std::string& destinationAddress,
                            const uint16_t* destinationPort, Response* response);

    // --- end of connection test and discovery packets ---

    // --- Destinations, connections, connection parameters, send rate,
    // priority lanes ---
    // Each null argument leaves its key out; the server applies its own
    // defaults and judges every value (ports, ranges, combinations).
    bool createDestination(const std::string& destinationAddress, const SendRate* sendRateMax,
                           const uint16_t* destinationPort, const bool* authenticateDestination,
                           const std::string* destinationPublicKey, const std::string* relayAddress,
                           const uint16_t* relayPort, const int32_t* senderPort, const bool* exclusive,
                           const bool* permanent, Response* response);
    bool getDestination(const std::string& destinationId, Response* response);
    bool getDestinations(const uint32_t* limit, Response* response);
    bool deleteDestination(const std::string& destinationId, Response* response);
    bool getConnection(const std::string& connectionId, Response* response);
    bool getConnections(const uint32_t* limit, Response* response);

    // The server applies these changes after answering; the waiting forms
    // ask for the change's result on this connection.
    bool updateConnectionParamsAsync(const std::string& connectionId, const SendRate* sendRateMin,
                                     const SendRate* sendRateMax, const SendRate* sendRate,
                                     const bool* rateControlEnabled, const uint32_t* rateControlMethod,
                                     uint64_t& requestId, Response* response);
    bool updateConnectionParams(const std::string& connectionId, const SendRate* sendRateMin,
                                const SendRate* sendRateMax, const SendRate* sendRate, const bool* rateControlEnabled,
                                const uint32_t* rateControlMethod, Response* response);
    bool setSendRateMaxAsync(const std::string& destinationId, const SendRate& sendRateMax, uint64_t& requestId,
                             Response* response);
    bool setSendRateMax(const std::string& destinationId, const SendRate& sendRateMax, Response* response);
    // Lanes go out in the map's (name) order, each share as a number. A
    // share that is not a finite number has no JSON form: nothing is sent,
    // and the record names the lane.
    bool setPriorityLanesAsync(const std::string& destinationId, const std::map<std::string, float>& lanes,
                               uint64_t& requestId, Response* response);
    bool setPriorityLanes(const std::string& destinationId, const std::map<std::string, float>& lanes,
                          Response* response);
    // --- end of destinations ... priority lanes ---

    // --- Manifests ---
    // The server answers once it has accepted the mappings, before the
    // manifest is processed (waitForManifest waits for that). Map form: one
    // member of "mappings" per target, in the map's order. String form:
    // "fileMappings", source path to target path. Null pointers leave their
    // keys out.
    bool createManifest(const FileMappings& mappings, const uint32_t* symlinkOptions, Response* response,
                        const uint32_t* manifestFlags);
    bool createManifest(const std::map<std::string, std::string>& fileMappings, const uint32_t* symlinkOptions,
                        Response* response, const uint32_t* manifestFlags);
    bool getManifest(const std::string& manifestId, Response* response);
    bool getManifests(const std::string* before, const std::string* after, const uint32_t* limit,
                      Response* response);
    bool getManifestFiles(const std::string& manifestId, const uint64_t* limit, Response* response);
    bool deleteManifest(const std::string& manifestId, Response* response);
    // Answered once the server has processed the manifest; heartbeats
    // meanwhile, so no receive time-out ends the wait.
    bool waitForManifest(const std::string& manifestId, Response* response);
    // --- end of manifests ---

    // --- Transfer creation and transfer defaults ---
    // "send.createTransfer": the server starts sending a manifest it holds
    // to one of its destinations and answers with the new transfer. Each
    // null pointer leaves its key out; the keys go in argument order, the
    // rate in kilobits per second. The server answers once the transfer is
    // set up, with heartbeats meanwhile.
    bool createTransfer(const std::string& destinationId, const std::string& manifestId,
                        const std::string* destinationPath, const uint32_t* priority,
                        const std::string* priorityLane, const TransferFlags* transferFlags,
                        const OverwriteMode* overwriteMode, const uint32_t* checkpointFrequencySeconds,
                        const float* sendRateMaxKbps, const std::string* userName, const std::string* token,
                        const std::string* password, const MinCipher* minCipher,
                        const uint64_t* fileTimeResolutionUs, const float* timeoutSeconds,
                        const std::map<std::string, std::string>* userData, Response* response);
    // "send.updateTransferDefaults": the settings later transfers to the
    // destination start with. Null pointers leave their keys out.
    bool updateTransferDefaults(const std::string& destinationId, const uint32_t* priority,
                                const std::string* priorityLane, const TransferFlags* transferFlags,
                                const OverwriteMode* overwriteMode, const uint32_t* checkpointFrequencySeconds,
                                const float* sendRateMaxKbps, const MinCipher* minCipher,
                                const uint64_t* fileTimeResolutionUs, Response* response);
    // --- end of transfer creation and defaults ---

    // --- Transfer query, wait and control; object user data ---
    bool getTransfer(const std::string& transferId, const bool* getCompleteFlags, Response* response);
    // Each null filter leaves its key out; none at all sends an empty
    // parameters object.
    bool getTransfers(const std::string* destinationId, const std::string* before, const std::string* after,
                      const uint32_t* limit, Response* response);
    // The server answers once the transfer has finished sending, with
    // heartbeats meanwhile; no limit of the client's own.
    bool waitForTransfer(const std::string& transferId, Response* response);

    // Scheduling changes are carried out on the server's own thread: the
    // Async forms hand back the request id, the others then ask for the
    // result on this connection.
    bool suspendTransferAsync(const std::string& transferId, uint64_t& requestId, Response* response);
    bool suspendTransfer(const std::string& transferId, Response* response);
    bool resumeTransferAsync(const std::string& transferId, uint64_t& requestId, Response* response);
    bool resumeTransfer(const std::string& transferId, Response* response);
    bool setTransferPriorityAsync(const std::string& transferId, uint64_t& requestId, const uint32_t* priority,
                                  const std::string* priorityLane, Response* response);
    bool setTransferPriority(const std::string& transferId, const uint32_t* priority,
                             const std::string* priorityLane, Response* response);
    // A negative rate turns throttling off for the transfer.
    bool setTransferSendRateMaxAsync(const std::string& transferId, const SendRate& sendRateMax,
                                     uint64_t& requestId, Response* response);
    bool setTransferSendRateMax(const std::string& transferId, const SendRate& sendRateMax, Response* response);

    bool failTransfer(const std::string& transferId, const std::string* message, Response* response);
    bool deleteTransfer(const std::string& transferId, Response* response);

    // The id is sent as given: the server tells the object's kind from it.
    bool updateObjectUserData(const std::string& id, const std::string& key, const std::string* value,
                              Response* response);
    bool deleteObjectUserData(const std::string& id, const std::string& key, Response* response);
    // --- end of transfer query ... user data ---

    // --- Shared tokens and API tokens ---
    // The token text is the server's; it is passed on as given. Each null
    // pointer leaves its key out, and the keys go in argument order.
    bool createSharedToken(const std::string& manifestId, const std::string* password,
                           const uint32_t* downloadLimit, const uint32_t* timeLimitSeconds,
                           const std::string* description, Response* response);
    bool getSharedToken(const std::string& token, Response* response);
    // No limit: an empty parameters object.
    bool getSharedTokens(const uint32_t* limit, Response* response);
    bool deleteSharedToken(const std::string& token, Response* response);
    bool updateSharedToken(const std::string& token, const uint32_t* timeLimitSeconds,
                           const std::string* description, Response* response);
    // Every key optional: none at all sends an empty parameters object.
    bool createAPIToken(const std::string* path, const std::string* password, const uint32_t* timeLimitSeconds,
                        const std::string* description, const uint64_t* permissions, Response* response);
    bool getAPIToken(const std::string& token, Response* response);
    bool getAPITokens(const uint32_t* limit, Response* response);
    bool deleteAPIToken(const std::string& token, Response* response);
    bool updateAPIToken(const std::string& token, const uint32_t* timeLimitSeconds, const std::string* description,
                        Response* response);
    // --- end of shared tokens and API tokens ---

    // --- Sync folders ---
    // A link between a folder of this server and one of a remote endpoint.
    // The string keys always go out (empty texts as empty strings, which the
    // server refuses where it needs a value); each null pointer leaves its
    // key out, so the server's own default applies. The server takes the local
    // user from the login; it does not read "localUserId" or "localUser".
    bool registerSyncFolder(const std::string& localUserId, const std::string& localUser,
                            const std::string& localPath, const std::string& remoteUid,
                            const std::string& remoteUserId, const std::string& remoteUser,
                            const std::string& remotePath, const std::string& description, uint64_t expiryTimeUs,
                            const bool* pull, const bool* sync, Response* response);
    bool unregisterSyncFolder(const std::string& localUserId, const std::string& localPath,
                              const std::string& remoteUid, const std::string& remoteUserId,
                              const std::string& remotePath, const bool* sync, Response* response);
    bool validateSyncFolder(const std::string& localUserId, const std::string& localPath,
                            const std::string& remoteUid, const std::string& remoteUserId,
                            const std::string& remotePath, const bool* pull, const bool* sync,
                            const bool* checkUserWatch, Response* response);
    // The link is found by the first seven values; the last three, when not
    // null, replace its direction (sent signed, as given), description and
    // expiry time (microseconds since the epoch).
    bool updateSyncFolder(const std::string& localUserId, const std::string& localPath,
                          const std::string& remoteUid, const std::string& remoteUserId,
                          const std::string& remotePath, const bool* pull, const bool* sync,
                          const int32_t* newDirection, const std::string* newDescription,
                          const uint64_t* newExpiryTimeUs, Response* response);
    // Drops every link of every user (the server allows it to a superuser).
    bool resetSyncFolder(Response* response);
    // --- end of sync folders ---

    // --- File system: listings and changes ---
    // Every file-system request is carried out on the server's own thread,
    // as the logged-in user and inside that user's sandbox: the Async forms
    // hand back the request id, the others then ask for the result on this
    // connection. Paths go out exactly as given; the server resolves them.
    bool duAsync(const std::string& path, uint64_t& requestId, Response* response);
    // The result's return value is the number of bytes under the path.
    bool du(const std::string& path, Response* response);
    // directory: the path's own entry rather than its contents. A null
    // hashType or resultAs leaves its key out.
    bool lsAsync(const std::string& path, bool directory, uint64_t& requestId, const std::string* hashType,
                 Response* response, const std::string* resultAs);
    bool ls(const std::string& path, bool directory, const std::string* hashType, Response* response,
            const std::string* resultAs);
    // One listing per path, in the order given; a path that cannot be
    // listed gets a listing holding its error, the batch still succeeds. A
    // null statOnly leaves the choice to the server.
    bool lsListAsync(const std::vector<std::string>& pathList, uint64_t& requestId, const bool* statOnly,
                     const std::string* hashType, Response* response);
    bool lsList(const std::vector<std::string>& pathList, const bool* statOnly, const std::string* hashType,
                Response* response);
    // The roots the user may browse.
    bool lsRootsAsync(uint64_t& requestId, Response* response);
    bool lsRoots(Response* response);
    bool mkdirAsync(const std::string& path, uint64_t& requestId, Response* response);
    bool mkdir(const std::string& path, Response* response);
    // A file of exactly size bytes (zeros unless fillRandom). Without
    // modifyExisting an existing file is left as it is. Null pointers leave
    // their keys out.
    bool mkFileAsync(const std::string& path, uint64_t size, uint64_t& requestId, const bool* fillRandom,
                     const bool* modifyExisting, Response* response);
    bool mkFile(const std::string& path, uint64_t size, const bool* fillRandom, const bool* modifyExisting,
                Response* response);
    // Removes the path with everything below it.
    bool rmAsync(const std::string& path, uint64_t& requestId, Response* response);
    bool rm(const std::string& path, Response* response);
    bool mvAsync(const std::string& path, const std::string& newPath, uint64_t& requestId, Response* response);
    bool mv(const std::string& path, const std::string& newPath, Response* response);
    // --- end of file system ---

    // --- Receiver ---
    // The receiving side's work runs on its receive threads: the Async forms
    // hand back the request id, the others then ask for the result on this
    // connection. getTransferInfo: null leaves the key out.
    bool recvGetSourcesAsync(uint64_t& requestId, Response* response);
    bool recvGetSources(Response* response);
    bool recvGetTransfersAsync(const bool* getTransferInfo, uint64_t& requestId, Response* response);
    bool recvGetTransfers(const bool* getTransferInfo, Response* response);
    // "getIdleReceiverPortAsync": one receive port, chosen by the server.
    bool recvGetIdlePortAsync(uint64_t& requestId, Response* response);
    bool recvGetIdlePort(Response* response);
    bool suspendRecvTransferAsync(std::string transferId, uint64_t& requestId, Response* response);
    bool suspendRecvTransfer(std::string transferId, Response* response);
    bool resumeRecvTransferAsync(std::string transferId, uint64_t& requestId, Response* response);
    bool resumeRecvTransfer(std::string transferId, Response* response);
    // Synchronous: the reply is the deletion's outcome.
    bool deleteRecvTransfer(std::string transferId, Response* response);
    bool recvAllowOnlyAuthorizedClientsAsync(bool onlyAuthorizedClientsAllowed, uint64_t& requestId,
                                             Response* response);
    bool recvAllowOnlyAuthorizedClients(bool onlyAuthorizedClientsAllowed, Response* response);
    bool recvAddAuthorizedClientAsync(const std::string& clientPublicKey, uint64_t& requestId, Response* response);
    bool recvAddAuthorizedClient(const std::string& clientPublicKey, Response* response);
    bool recvRemoveAuthorizedClientAsync(const std::string& clientPublicKey, uint64_t& requestId,
                                         Response* response);
    bool recvRemoveAuthorizedClient(const std::string& clientPublicKey, Response* response);
    // --- end of receiver ---

    bool connected() const { return mSocket.isValid(); }
    const NetAddress& address() const { return mSocket.address(); }
    // Why the last connect failed, in the system's words ("Connection
    // refused", "No route to host", "Timed out", the TLS failure); empty
    // when it did not fail or the failure's own text says it all. The
    // exception texts stay as they are: callers match them.
    const std::string& connectFailure() const { return mConnectFailure; }
    // False when not connected or once the peer has closed.
    bool checkConnection() const;
    bool isSecured() const;
    // False when not connected. Else the peer's certificate as PEM text:
    // false when a TLS peer shows none, true with an empty text on a plain
    // connection. pem may be null.
    bool getPeerCertificate(std::string* pem) const;

    bool setTimeouts(uint32_t recvTimeoutMs);
    // Keep-alive (the socket's own 2 s interval and 10 probes) only when
    // keepAlive is non-zero.
    bool setTimeouts(uint32_t recvTimeoutMs, uint32_t keepAlive, uint32_t idleSeconds);
    // Wakes a thread blocked in a receive; its exchange then fails.
    void cancel();
    // On by default: large requests are compressed and replies asked for
    // compressed.
    void setAllowCompression(bool allow) { mAllowCompression = allow; }
    bool allowCompression() const { return mAllowCompression; }

    // Socket readiness (kz::Socket::poll's result codes); the second form
    // also wakes when the event is signalled.
    unsigned poll(unsigned events, int timeoutMs) const;
    unsigned poll(unsigned events, const Event& event, int timeoutMs) const;
    // Unframed bytes over the connection (TLS or TCP): all of them or false.
    bool rawSend(const void* data, size_t length);
    bool rawRecv(void* buffer, size_t length);

    // A progress line for a person watching a long wait: with a command
    // name set, an exchange whose reply has not come 2 s after its request
    // shows "waiting for <command>: N s" on standard error, rewritten on
    // each heartbeat and erased before the exchange returns. Only when
    // standard error is a terminal; never on standard output. An empty
    // name (the default) turns it off.
    void setProgress(const std::string& command) { mProgressCommand = command; }

private:
    // A synchronous request without parameters.
    bool sendPlainRequest(const char* name, Response* response);
    // The asynchronous form of a request, bound to its parameters: sends
    // it and hands back its reply's request id.
    using AsyncRequest = std::function<bool(uint64_t& requestId, Response* response)>;
    // The waiting form of every asynchronous request:
    //   return waitForResult([&](uint64_t& id, Response* r) { return xAsync(..., id, r); }, response);
    // Runs the request; when it is accepted, asks for its result on this
    // connection into the same record. An accepted reply that carries no
    // request id (its return value is no mapping with "requestId") asks
    // for nothing: false, and the record holds that reply with success
    // false and the message "Reply has no requestId." (error type and
    // return value as the reply had them).
    bool waitForResult(const AsyncRequest& request, Response* response);

    const char* mPlainMagic;
    const char* mCompressedMagic;
    APISocket mSocket;
    // Mutable: poll is const but is serialised with the exchanges.
    mutable Mutex mMutex;
    bool mLockSocket = false;
    bool mAllowCompression = true;
    const bool mForceSecure;
    std::string mProgressCommand;
    std::string mConnectFailure;
};

} // namespace kz::tidewheel
