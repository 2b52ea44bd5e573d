// The api mode: one request to a server's API, its JSON result on standard
// output, an exit status of 0 (the reply reported success) or 8 (it did not).
//
// Global options may stand anywhere on the command line; what they do not
// claim is the command (the first token) and its own options. Every command
// makes one client, connects, logs in, sends its one request, disconnects
// and prints the reply. Logs go to standard error, so standard output holds
// only the result.
#pragma once

#include "apiclient/api.h"
#include "apiclient/response.h"
#include "arch/JsonNode.h"

#include <boost/program_options.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ClientAPICommand {
public:
    using Args = std::vector<std::string>;
    using Options = boost::program_options::options_description;

    struct APICommandDesc {
        std::string name;
        bool (ClientAPICommand::*handler)(const Args&) const;
        Options (ClientAPICommand::*options)() const;
    };

    // Prints a command's result: the return value as indented JSON on
    // standard output, or the failure line on standard error.
    class Dumper {
    public:
        void dump(const q7::JsonNode& value) const;
        void dump(const char* name, const kz::tidewheel::Response& response) const;
    };

    ClientAPICommand();
    static bool recognize(int argc, char** argv);
    const Options& options() const { return mOptions; }
    // 0 when the request succeeded, 8 when it was refused; throws
    // CommandLineError for bad commands and options, kz::tidewheel::APIError
    // when the server cannot be reached.
    int main(int argc, char** argv);

    // The first table entry with exactly this name; null when none.
    const APICommandDesc* getAPICommandDesc(const std::string& name) const;
    // Logs the connection in as the global options ask; false with the
    // failing reply in response when the login or the superuser request is
    // refused.
    bool internalAuth(kz::tidewheel::API& api, kz::tidewheel::Response& response) const;

    bool help(const Args& args) const;
    Options helpOptions() const;

    // --- Request status and result, server information, sandbox mappings,
    // wranglers ---
    bool getRequestStatus(const Args& args) const;
    Options getRequestStatusOptions() const;
    bool getRequestResult(const Args& args) const;
    Options getRequestResultOptions() const;
    bool getServerInfo(const Args& args) const;
    Options getServerInfoOptions() const;
    bool getThirdPartyLicenses(const Args& args) const;
    Options getThirdPartyLicensesOptions() const;
    bool setExternalAddress(const Args& args) const;
    Options setExternalAddressOptions() const;
    bool getSandboxMappings(const Args& args) const;
    Options getSandboxMappingsOptions() const;
    bool setSandboxMapping(const Args& args) const;
    Options setSandboxMappingOptions() const;
    bool deleteSandboxMapping(const Args& args) const;
    Options deleteSandboxMappingOptions() const;
    bool addWrangler(const Args& args) const;
    Options addWranglerOptions() const;
    bool deleteWrangler(const Args& args) const;
    Options deleteWranglerOptions() const;
    bool getWranglers(const Args& args) const;
    Options getWranglersOptions() const;
    // --- end of request status ... wranglers ---

    // --- Bandwidth limits, garbage collection, event log, echo, ping ---
    bool updateBandwidthLimits(const Args& args) const;
    Options updateBandwidthLimitsOptions() const;
    bool garbageCollect(const Args& args) const;
    Options garbageCollectOptions() const;
    bool updateGarbageCollectSettings(const Args& args) const;
    Options updateGarbageCollectSettingsOptions() const;
    bool getEventLog(const Args& args) const;
    Options getEventLogOptions() const;
    bool echo(const Args& args) const;
    Options echoOptions() const;
    bool schedulePing(const Args& args) const;
    Options schedulePingOptions() const;
    // --- end of bandwidth ... ping ---

    // --- Connection test ---
    bool testConnection(const Args& args) const;
    Options testConnectionOptions() const;
    // --- end of connection test ---

    // --- Destinations, connections, connection parameters, send rate ---
    bool createDestination(const Args& args) const;
    Options createDestinationOptions() const;
    bool getDestination(const Args& args) const;
    Options getDestinationOptions() const;
    bool getDestinations(const Args& args) const;
    Options getDestinationsOptions() const;
    bool deleteDestination(const Args& args) const;
    Options deleteDestinationOptions() const;
    bool getConnection(const Args& args) const;
    Options getConnectionOptions() const;
    bool getConnections(const Args& args) const;
    Options getConnectionsOptions() const;
    bool updateConnectionParams(const Args& args) const;
    Options updateConnectionParamsOptions() const;
    bool setSendRateMax(const Args& args) const;
    Options setSendRateMaxOptions() const;
    // --- end of destinations ... send rate ---

    // --- Manifests ---
    bool createManifest(const Args& args) const;
    Options createManifestOptions() const;
    bool getManifest(const Args& args) const;
    Options getManifestOptions() const;
    bool getManifests(const Args& args) const;
    Options getManifestsOptions() const;
    bool getManifestFiles(const Args& args) const;
    Options getManifestFilesOptions() const;
    bool deleteManifest(const Args& args) const;
    Options deleteManifestOptions() const;
    bool waitForManifest(const Args& args) const;
    Options waitForManifestOptions() const;
    // --- end of manifests ---

    // --- Transfer creation and transfer defaults ---
    bool createTransfer(const Args& args) const;
    Options createTransferOptions() const;
    bool updateTransferDefaults(const Args& args) const;
    Options updateTransferDefaultsOptions() const;
    // --- end of transfer creation and defaults ---

    // --- Transfer query, wait and control; object user data ---
    bool getTransfer(const Args& args) const;
    Options getTransferOptions() const;
    bool getTransfers(const Args& args) const;
    Options getTransfersOptions() const;
    bool waitForTransfer(const Args& args) const;
    Options waitForTransferOptions() const;
    bool suspendTransfer(const Args& args) const;
    Options suspendTransferOptions() const;
    bool resumeTransfer(const Args& args) const;
    Options resumeTransferOptions() const;
    bool setTransferPriority(const Args& args) const;
    Options setTransferPriorityOptions() const;
    bool setTransferSendRateMax(const Args& args) const;
    Options setTransferSendRateMaxOptions() const;
    bool failTransfer(const Args& args) const;
    Options failTransferOptions() const;
    bool deleteTransfer(const Args& args) const;
    Options deleteTransferOptions() const;
    bool updateObjectUserData(const Args& args) const;
    Options updateObjectUserDataOptions() const;
    bool deleteObjectUserData(const Args& args) const;
    Options deleteObjectUserDataOptions() const;
    // --- end of transfer query ... user data ---

    // --- Shared tokens ---
    bool createSharedToken(const Args& args) const;
    Options createSharedTokenOptions() const;
    bool getSharedToken(const Args& args) const;
    Options getSharedTokenOptions() const;
    bool getSharedTokens(const Args& args) const;
    Options getSharedTokensOptions() const;
    bool deleteSharedToken(const Args& args) const;
    Options deleteSharedTokenOptions() const;
    bool updateSharedToken(const Args& args) const;
    Options updateSharedTokenOptions() const;
    // --- end of shared tokens ---

    // --- API tokens ---
    bool createAPIToken(const Args& args) const;
    Options createAPITokenOptions() const;
    bool updateAPIToken(const Args& args) const;
    Options updateAPITokenOptions() const;
    // --- end of API tokens ---

    // --- Sync folders ---
    bool registerSyncFolder(const Args& args) const;
    Options registerSyncFolderOptions() const;
    bool unregisterSyncFolder(const Args& args) const;
    Options unregisterSyncFolderOptions() const;
    bool validateSyncFolder(const Args& args) const;
    Options validateSyncFolderOptions() const;
    // --- end of sync folders ---

    // --- File-system listing ---
    bool du(const Args& args) const;
    Options duOptions() const;
    bool ls(const Args& args) const;
    Options lsOptions() const;
    bool lsList(const Args& args) const;
    Options lsListOptions() const;
    bool lsRoots(const Args& args) const;
    Options lsRootsOptions() const;
    // --- end of file-system listing ---

    // --- File-system changes ---
    bool mkdir(const Args& args) const;
    Options mkdirOptions() const;
    bool mkFile(const Args& args) const;
    Options mkFileOptions() const;
    bool mv(const Args& args) const;
    Options mvOptions() const;
    bool rm(const Args& args) const;
    Options rmOptions() const;
    // --- end of file-system changes ---

    // --- Receiver ---
    bool recvAllowOnlyAuthorizedClients(const Args& args) const;
    Options recvAllowOnlyAuthorizedClientsOptions() const;
    bool recvAddAuthorizedClient(const Args& args) const;
    Options recvAddAuthorizedClientOptions() const;
    bool recvRemoveAuthorizedClient(const Args& args) const;
    Options recvRemoveAuthorizedClientOptions() const;
    bool recvGetSources(const Args& args) const;
    Options recvGetSourcesOptions() const;
    bool recvGetTransfers(const Args& args) const;
    Options recvGetTransfersOptions() const;
    bool recvGetIdlePort(const Args& args) const;
    Options recvGetIdlePortOptions() const;
    bool recvSuspendTransfer(const Args& args) const;
    Options recvSuspendTransferOptions() const;
    bool recvResumeTransfer(const Args& args) const;
    Options recvResumeTransferOptions() const;
    bool recvDeleteTransfer(const Args& args) const;
    Options recvDeleteTransferOptions() const;
    // --- end of receiver ---

private:
    // A command's option description: its help text as caption, line length
    // 80, minimum description width 40.
    static Options commandOptions(const char* caption);
    // Asks on the terminal without echo. Without a terminal the platform's
    // prompt reads standard input; when that has nothing to give, the
    // command stops (status 1) before anything is connected, naming the
    // environment variable that would have supplied the password.
    static std::string askPassword(const std::string& prompt, const char* variable);
    // A remote user's password: TIDEWHEEL_TRANSFER_PASSWORD when set (even
    // empty), else asked on the terminal.
    static std::string destinationPassword(const std::string& userName);
    // A shared or API token's own password: the command's --password (with a
    // warning on standard error that other local users can read it), else
    // TIDEWHEEL_TOKEN_PASSWORD when set (even empty), else nothing.
    static std::optional<std::string> tokenPassword(const boost::program_options::variables_map& values);
    // Parses a command's argument list against its options: unknown options
    // are errors, positional tokens (the command's name among them) are
    // ignored; required options and conversions are checked. Nothing has
    // been connected yet when this throws.
    static boost::program_options::variables_map parseCommand(const Args& args, const Options& options);
    // The common road of a command once its options are read: connect, log
    // in, send (only after a successful login), disconnect, print the reply
    // under name; the reply's success.
    using Request = std::function<bool(kz::tidewheel::API&, kz::tidewheel::Response*)>;
    bool exchange(const char* name, const Request& request) const;
    // A client connected as every command connects: the global host and
    // port, 15 s receive time-out, keep-alive after 20 s at 1 s, the trusted
    // certificates of api-trusted-cert (none: nothing verified).
    void connect(kz::tidewheel::API& api) const;
    // A login is about to send credentials over TLS without knowing whom
    // it talks to: says so on standard error.
    void warnUnverifiedLogin(const kz::tidewheel::API& api) const;
    // Prints the usage of the mode on standard output.
    void printUsage() const;

    std::vector<APICommandDesc> mCommands;
    Options mOptions;
    std::string mHost = "localhost";
    uint16_t mPort = 8886;
    // The login name of the process's real user; empty when unknown.
    std::string mUser;
    std::string mAuthToken;
    std::string mAuthTokenSession;
    // Never set by an option: from TIDEWHEEL_API_PASSWORD or the prompt.
    std::string mPassword;
    bool mPasswordSet = false;
    // A PEM file whose certificates the server's must verify against over
    // TLS; empty: the server is not verified.
    std::string mTrustedCertFile;
    std::string mTrustedCerts;
    bool mSuperuser = false;
    bool mWrangler = false;
    bool mNoAuth = false;
    Dumper mDumper;
};
