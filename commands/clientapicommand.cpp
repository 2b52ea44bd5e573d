/*
 * Runs the api mode: the global options choose the server and the login, and the first word they
 * leave over names one command from a table of name, handler and option-builder member pointers.
 * main parses those options into the members, gathers a password, looks the command up, reads any
 * trusted certificates and calls the handler between the security context's init and term.
 * exchange is the shared path for a request: it connects with connect, authenticates with
 * internalAuth, runs the request and hands the reply to the Dumper. The Dumper prints a result on
 * standard output or a failure line on standard error.
 */
#include "commands/clientapicommand.h"

#include "arch/Environment.h"
#include "arch/JsonWriter.h"
#include "arch/Process.h"
#include "commands/commandlineerror.h"
#include "commands/optionvalues.h"
#include "server/apitransport/apisecuritycontext.h"
#include "server/runtime/logoutput.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace po = boost::program_options;

namespace {

// These variables are read instead of prompting: the first for the login password in main, the
// second by destinationPassword, the third by tokenPassword.
constexpr const char* kPasswordVariable = "TIDEWHEEL_API_PASSWORD";
constexpr const char* kTransferPasswordVariable = "TIDEWHEEL_TRANSFER_PASSWORD";
constexpr const char* kTokenPasswordVariable = "TIDEWHEEL_TOKEN_PASSWORD";

} // namespace

ClientAPICommand::ClientAPICommand()
    : mOptions("tidewheel api help [cmd] -- print help\ntidewheel api cmd [options] -- execute API command", 100, 40),
      mUser(q7::username()) {
    // getAPICommandDesc takes the first entry whose name is exactly equal, and printUsage lists
    // the entries in this order. A duplicate name would therefore leave its later entry
    // unreachable. Each entry pairs a handler with the member that builds its options for help.
    mCommands = {
        {"help", &ClientAPICommand::help, &ClientAPICommand::helpOptions},
        {"addWrangler", &ClientAPICommand::addWrangler, &ClientAPICommand::addWranglerOptions},
        {"createDestination", &ClientAPICommand::createDestination, &ClientAPICommand::createDestinationOptions},
        {"createManifest", &ClientAPICommand::createManifest, &ClientAPICommand::createManifestOptions},
        {"createSharedToken", &ClientAPICommand::createSharedToken, &ClientAPICommand::createSharedTokenOptions},
        {"createAPIToken", &ClientAPICommand::createAPIToken, &ClientAPICommand::createAPITokenOptions},
        {"createTransfer", &ClientAPICommand::createTransfer, &ClientAPICommand::createTransferOptions},
        {"deleteDestination", &ClientAPICommand::deleteDestination, &ClientAPICommand::deleteDestinationOptions},
        {"deleteManifest", &ClientAPICommand::deleteManifest, &ClientAPICommand::deleteManifestOptions},
        {"deleteObjectUserData", &ClientAPICommand::deleteObjectUserData,
         &ClientAPICommand::deleteObjectUserDataOptions},
        {"deleteSandboxMapping", &ClientAPICommand::deleteSandboxMapping,
         &ClientAPICommand::deleteSandboxMappingOptions},
        {"deleteSharedToken", &ClientAPICommand::deleteSharedToken, &ClientAPICommand::deleteSharedTokenOptions},
        {"deleteTransfer", &ClientAPICommand::deleteTransfer, &ClientAPICommand::deleteTransferOptions},
        {"deleteWrangler", &ClientAPICommand::deleteWrangler, &ClientAPICommand::deleteWranglerOptions},
        {"updateSharedToken", &ClientAPICommand::updateSharedToken, &ClientAPICommand::updateSharedTokenOptions},
        {"updateAPIToken", &ClientAPICommand::updateAPIToken, &ClientAPICommand::updateAPITokenOptions},
        {"echo", &ClientAPICommand::echo, &ClientAPICommand::echoOptions},
        {"failTransfer", &ClientAPICommand::failTransfer, &ClientAPICommand::failTransferOptions},
        {"getConnection", &ClientAPICommand::getConnection, &ClientAPICommand::getConnectionOptions},
        {"getConnections", &ClientAPICommand::getConnections, &ClientAPICommand::getConnectionsOptions},
        {"garbageCollect", &ClientAPICommand::garbageCollect, &ClientAPICommand::garbageCollectOptions},
        {"getDestination", &ClientAPICommand::getDestination, &ClientAPICommand::getDestinationOptions},
        {"getDestinations", &ClientAPICommand::getDestinations, &ClientAPICommand::getDestinationsOptions},
        {"getEventLog", &ClientAPICommand::getEventLog, &ClientAPICommand::getEventLogOptions},
        {"getManifest", &ClientAPICommand::getManifest, &ClientAPICommand::getManifestOptions},
        {"getManifestFiles", &ClientAPICommand::getManifestFiles, &ClientAPICommand::getManifestFilesOptions},
        {"getManifests", &ClientAPICommand::getManifests, &ClientAPICommand::getManifestsOptions},
        {"getSandboxMappings", &ClientAPICommand::getSandboxMappings, &ClientAPICommand::getSandboxMappingsOptions},
        {"getSharedToken", &ClientAPICommand::getSharedToken, &ClientAPICommand::getSharedTokenOptions},
        {"getSharedTokens", &ClientAPICommand::getSharedTokens, &ClientAPICommand::getSharedTokensOptions},
        {"getRequestResult", &ClientAPICommand::getRequestResult, &ClientAPICommand::getRequestResultOptions},
        {"getRequestStatus", &ClientAPICommand::getRequestStatus, &ClientAPICommand::getRequestStatusOptions},
        {"getServerInfo", &ClientAPICommand::getServerInfo, &ClientAPICommand::getServerInfoOptions},
        {"getThirdPartyLicenses", &ClientAPICommand::getThirdPartyLicenses,
         &ClientAPICommand::getThirdPartyLicensesOptions},
        {"getTransfer", &ClientAPICommand::getTransfer, &ClientAPICommand::getTransferOptions},
        {"getTransfers", &ClientAPICommand::getTransfers, &ClientAPICommand::getTransfersOptions},
        {"getWranglers", &ClientAPICommand::getWranglers, &ClientAPICommand::getWranglersOptions},
        {"du", &ClientAPICommand::du, &ClientAPICommand::duOptions},
        {"ls", &ClientAPICommand::ls, &ClientAPICommand::lsOptions},
        {"lsList", &ClientAPICommand::lsList, &ClientAPICommand::lsListOptions},
        {"lsRoots", &ClientAPICommand::lsRoots, &ClientAPICommand::lsRootsOptions},
        {"mkdir", &ClientAPICommand::mkdir, &ClientAPICommand::mkdirOptions},
        {"mkFile", &ClientAPICommand::mkFile, &ClientAPICommand::mkFileOptions},
        {"mv", &ClientAPICommand::mv, &ClientAPICommand::mvOptions},
        {"resumeTransfer", &ClientAPICommand::resumeTransfer, &ClientAPICommand::resumeTransferOptions},
        {"rm", &ClientAPICommand::rm, &ClientAPICommand::rmOptions},
        {"schedulePing", &ClientAPICommand::schedulePing, &ClientAPICommand::schedulePingOptions},
        {"updateBandwidthLimits", &ClientAPICommand::updateBandwidthLimits,
         &ClientAPICommand::updateBandwidthLimitsOptions},
        {"setExternalAddress", &ClientAPICommand::setExternalAddress, &ClientAPICommand::setExternalAddressOptions},
        {"setSandboxMapping", &ClientAPICommand::setSandboxMapping, &ClientAPICommand::setSandboxMappingOptions},
        {"setSendRateMax", &ClientAPICommand::setSendRateMax, &ClientAPICommand::setSendRateMaxOptions},
        {"setTransferPriority", &ClientAPICommand::setTransferPriority, &ClientAPICommand::setTransferPriorityOptions},
        {"setTransferSendRateMax", &ClientAPICommand::setTransferSendRateMax,
         &ClientAPICommand::setTransferSendRateMaxOptions},
        {"suspendTransfer", &ClientAPICommand::suspendTransfer, &ClientAPICommand::suspendTransferOptions},
        {"testConnection", &ClientAPICommand::testConnection, &ClientAPICommand::testConnectionOptions},
        {"updateConnectionParams", &ClientAPICommand::updateConnectionParams,
         &ClientAPICommand::updateConnectionParamsOptions},
        {"updateGarbageCollectSettings", &ClientAPICommand::updateGarbageCollectSettings,
         &ClientAPICommand::updateGarbageCollectSettingsOptions},
        {"updateObjectUserData", &ClientAPICommand::updateObjectUserData,
         &ClientAPICommand::updateObjectUserDataOptions},
        {"updateTransferDefaults", &ClientAPICommand::updateTransferDefaults,
         &ClientAPICommand::updateTransferDefaultsOptions},
        {"waitForManifest", &ClientAPICommand::waitForManifest, &ClientAPICommand::waitForManifestOptions},
        {"waitForTransfer", &ClientAPICommand::waitForTransfer, &ClientAPICommand::waitForTransferOptions},
        {"registerSyncFolder", &ClientAPICommand::registerSyncFolder, &ClientAPICommand::registerSyncFolderOptions},
        {"unregisterSyncFolder", &ClientAPICommand::unregisterSyncFolder,
         &ClientAPICommand::unregisterSyncFolderOptions},
        {"validateSyncFolder", &ClientAPICommand::validateSyncFolder, &ClientAPICommand::validateSyncFolderOptions},
        {"recvAllowOnlyAuthorizedClients", &ClientAPICommand::recvAllowOnlyAuthorizedClients,
         &ClientAPICommand::recvAllowOnlyAuthorizedClientsOptions},
        {"recvAddAuthorizedClient", &ClientAPICommand::recvAddAuthorizedClient,
         &ClientAPICommand::recvAddAuthorizedClientOptions},
        {"recvRemoveAuthorizedClient", &ClientAPICommand::recvRemoveAuthorizedClient,
         &ClientAPICommand::recvRemoveAuthorizedClientOptions},
        {"recvGetSources", &ClientAPICommand::recvGetSources, &ClientAPICommand::recvGetSourcesOptions},
        {"recvGetTransfers", &ClientAPICommand::recvGetTransfers, &ClientAPICommand::recvGetTransfersOptions},
        {"recvGetIdlePort", &ClientAPICommand::recvGetIdlePort, &ClientAPICommand::recvGetIdlePortOptions},
        {"recvSuspendTransfer", &ClientAPICommand::recvSuspendTransfer, &ClientAPICommand::recvSuspendTransferOptions},
        {"recvResumeTransfer", &ClientAPICommand::recvResumeTransfer, &ClientAPICommand::recvResumeTransferOptions},
        {"recvDeleteTransfer", &ClientAPICommand::recvDeleteTransfer, &ClientAPICommand::recvDeleteTransferOptions},
    };

    // The user's default is the login name, which the help does not show.
    mOptions.add_options()
        ("host", po::value<std::string>(&mHost)->default_value("localhost"),
         "Address of TideWheel server to control")
        ("api-control-port", tw::commands::unsignedValue<uint16_t>(&mPort)->default_value(8886), "Default API port")
        ("user", po::value<std::string>(&mUser),
         "User name for API authentication (cannot be used at the same time as token)")
        ("authToken", po::value<std::string>(&mAuthToken),
         "Token for API authentication (cannot be used at the same time as user)")
        ("authTokenSession", po::value<std::string>(&mAuthTokenSession),
         "Token session for sharing transfers between instances of token authentication")
        ("superuser", po::bool_switch(&mSuperuser), "Run the API command as a superuser.")
        ("wrangler", po::bool_switch(&mWrangler), "Run the API command as a wrangler.")
        ("no-auth", po::bool_switch(&mNoAuth),
         "Skip API authentication. If used, the 'user', 'authToken', 'authTokenSession' and 'superuser' options "
         "are ignored.")
        ("api-trusted-cert", po::value<std::string>(&mTrustedCertFile),
         "PEM file of certificates that the server's certificate must verify against over TLS (for example the "
         "server's api.crt). Without it the server is not verified.");
}

// The mode word is matched case-sensitively; when argc is below 2 the answer is false, without
// reading argv[1].
bool ClientAPICommand::recognize(int argc, char** argv) {
    return argc >= 2 && std::string(argv[1]) == "api";
}

// Linear scan of the table. An empty or unknown name gives nullptr, which main turns into a
// CommandLineError and help into an "Invalid command" reply.
const ClientAPICommand::APICommandDesc* ClientAPICommand::getAPICommandDesc(const std::string& name) const {
    for (const APICommandDesc& desc : mCommands)
        if (desc.name == name) return &desc;
    return nullptr;
}

int ClientAPICommand::main(int argc, char** argv) {
    kz::logSetChannels(14);
    // The global options may stand anywhere; what they do not claim is the
    // command and its own arguments, the command's name first.
    const std::vector<std::string> tokens(argv + (argc > 2 ? 2 : argc), argv + argc);
    // Tokens begin after the program name and "api". allow_unregistered leaves whatever the global
    // description does not know in parsed, and collect_unrecognized with include_positional hands
    // it back in order. For example, "tidewheel api --host h getTransfer --x 3" gives args
    // getTransfer, --x, 3, and notify sets mHost to h.
    const po::parsed_options parsed = po::command_line_parser(tokens).options(mOptions).allow_unregistered().run();
    po::variables_map values;
    po::store(parsed, values);
    po::notify(values);
    const Args args = po::collect_unrecognized(parsed.options, po::include_positional);

    // Bare "api" or "api help" prints the usage and succeeds. "help" followed by a command name
    // goes on to the help handler.
    if (args.empty() || (args.size() == 1 && args.front() == "help")) {
        printUsage();
        return 0;
    }

    // A password is sought only when authentication will run with a user or a token and the
    // command is not help. The environment variable wins; a prompt follows only for a user name,
    // so a token without the variable leaves mPassword as it stands for authToken. This runs
    // before the command name is looked up, so an unknown name still prompts first.
    if (!mNoAuth && !mPasswordSet && args.front() != "help" && (!mUser.empty() || !mAuthToken.empty())) {
        if (q7::envValue(kPasswordVariable, &mPassword)) {
            mPasswordSet = true;
        } else if (!mUser.empty()) {
            mPassword = askPassword("Enter password for \"" + mUser + "\"@" + mHost + ": ", kPasswordVariable);
            mPasswordSet = true;
        }
    }

    const APICommandDesc* desc = getAPICommandDesc(args.front());
    if (!desc) throw CommandLineError("Unrecognized API command: " + args.front(), 1);

    // Read before anything connects, so that an unreadable file stops the
    // command before credentials could go to an unverified server; help
    // never connects.
    if (!mTrustedCertFile.empty() && desc->handler != &ClientAPICommand::help) {
        std::ifstream file(mTrustedCertFile);
        std::ostringstream text;
        text << file.rdbuf();
        // A file that cannot be opened leaves the ifstream failed, and an empty file yields empty
        // text; both stop the command here. The text is kept whole for connect to pass to the
        // client and is not parsed here.
        if (!file || text.str().empty())
            throw CommandLineError("Cannot read the trusted certificates in " + mTrustedCertFile + ".", 1);
        mTrustedCerts = text.str();
    }

    // The security context is set up with kTLS1_2 before the handler can connect, and torn down
    // once it returns.
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
    const bool success = (this->*desc->handler)(args);
    kz::APISecurityContext::term();
    // A handler's false, from a failed reply or an invalid help name, becomes 8; success is 0.
    return success ? 0 : 8;
}

// The usage is assembled first and written to standard output in one piece; the command list
// follows the table's order.
void ClientAPICommand::printUsage() const {
    std::ostringstream out;
    out << mOptions << "\n"
        << "An API authentication password can be provided with the \"TIDEWHEEL_API_PASSWORD\" environment "
           "variable.\nOtherwise an interactive prompt will be provided."
        << "\n\n"
        << "For more advanced help: tidewheel api help [command]"
        << "\n\n"
        << "List of commands:\n";
    for (const APICommandDesc& desc : mCommands) out << "   " << desc.name << "\n";
    out << "\n";
    std::cout << out.str() << std::flush;
}

// Every command's description uses a line width of 80 and at least 40 columns for descriptions,
// narrower than the global one's 100.
ClientAPICommand::Options ClientAPICommand::commandOptions(const char* caption) { return Options(caption, 80, 40); }

std::string ClientAPICommand::askPassword(const std::string& prompt, const char* variable) {
    // Without a terminal the prompt goes to standard error, where the log
    // goes too: the lines logged so far come first.
    kz::logDrain();
    const char* answer = ::getpass(prompt.c_str());
    // Without a terminal getpass reads standard input instead and hands back
    // an empty text once that has ended: no answer at all, which must not go
    // out as an empty password.
    if (!answer || (*answer == '\0' && std::feof(stdin)))
        throw CommandLineError(std::string("Cannot read the password from the terminal; set ") + variable + ".", 1);
    // getpass answers with its own buffer, which is copied into the returned string here. An empty
    // answer typed at a terminal is still accepted; only the end-of-input case is refused.
    return answer;
}

// The environment variable is checked first; only without it is the user asked. A failed prompt
// throws an error that names this variable.
std::string ClientAPICommand::destinationPassword(const std::string& userName) {
    std::string password;
    if (q7::envValue(kTransferPasswordVariable, &password)) return password;
    return askPassword("Enter destination password for \"" + userName + "\": ", kTransferPasswordVariable);
}

// The option's value travels only in the request; the environment keeps it
// off the command line, where every local user can read it.
std::optional<std::string> ClientAPICommand::tokenPassword(const po::variables_map& values) {
    // The option counts only if the command's own description declares "password". When given, it
    // wins over the environment and triggers the warning. With neither source the result is
    // nullopt, not an empty text.
    if (values.count("password")) {
        kz::logWriteStandardError(
            std::string("Warning: a password given on the command line can be read by other local users; set ") +
            kTokenPasswordVariable + " instead.\n");
        return values["password"].as<std::string>();
    }
    std::string fromEnvironment;
    if (q7::envValue(kTokenPasswordVariable, &fromEnvironment)) return fromEnvironment;
    return std::nullopt;
}

// There is no positional description and no allow_unregistered, so any bare word or unknown option
// among args makes the parser throw. notify then writes the bound storage and enforces required
// options.
po::variables_map ClientAPICommand::parseCommand(const Args& args, const Options& options) {
    po::variables_map values;
    po::store(po::command_line_parser(args).options(options).run(), values);
    po::notify(values);
    return values;
}

void ClientAPICommand::connect(kz::tidewheel::API& api) const {
    try {
        // Uses the client's default timeouts and keep-alive, plus the certificate text main read,
        // which is empty when --api-trusted-cert was not given.
        api.connect(mHost, mPort, kz::tidewheel::API::kDefaultRecvTimeoutMs,
                    kz::tidewheel::API::kDefaultKeepAliveIdleSeconds,
                    kz::tidewheel::API::kDefaultKeepAliveIntervalSeconds, mTrustedCerts);
    } catch (const kz::tidewheel::APIError& failure) {
        // The client's own text, then where it tried and why it failed, so
        // that a wrong host, a closed port and an unverified certificate
        // read apart.
        std::string text = failure.what();
        text += " (" + mHost + " port " + std::to_string(mPort);
        const std::string& reason = api.connectFailure();
        // The reason is added only when present and not already in the message. With what() "X"
        // and reason "R" the text is "X (localhost port 8886: R)"; if "X" already contains "R" it
        // is "X (localhost port 8886)".
        if (!reason.empty() && text.find(reason) == std::string::npos) text += ": " + reason;
        text += ")";
        // The error is rethrown as the same type, so callers that catch APIError still catch it.
        throw kz::tidewheel::APIError(text);
    }
}

// Each exchange opens its own connection. The API object lives in the inner block, so it is gone
// before the reply is printed. A connect failure propagates out with nothing dumped. When
// internalAuth refuses, the request never runs, and whatever the refusing step wrote into the
// response is what gets dumped.
bool ClientAPICommand::exchange(const char* name, const Request& request) const {
    kz::tidewheel::Response response;
    {
        kz::tidewheel::API api("TW", "TZ", false);
        connect(api);
        if (internalAuth(api, response)) request(api, &response);
        api.disconnect();
    }
    mDumper.dump(name, response);
    return response.success;
}

// A token wins over a user name when both are set; with neither, the connection stays
// unauthenticated and this succeeds. When superuser is asked, it must be granted, unless a
// wrangler role is also asked, in which case that reply decides. Without superuser, the wrangler
// request is sent with no response to record it, and its outcome is ignored.
bool ClientAPICommand::internalAuth(kz::tidewheel::API& api, kz::tidewheel::Response& response) const {
    if (mNoAuth) return true;
    if (!mAuthToken.empty() || !mUser.empty()) warnUnverifiedLogin(api);
    if (!mAuthToken.empty()) {
        if (!api.authToken(mAuthToken, &mPassword, &mAuthTokenSession, &response)) return false;
    } else if (mUser.empty()) {
        return true;
    } else if (!api.auth(mUser, mPassword, &response)) {
        return false;
    }
    if (mSuperuser) {
        if (api.superuser(&response)) return true;
        // A connection refused superuser rights may still be a wrangler's:
        // then that reply decides.
        if (mWrangler) return api.wrangler(&response);
        return false;
    }
    if (mWrangler) api.wrangler(nullptr);
    return true;
}

// Only a secured connection without trusted certificates warns; an unsecured one passes without a
// warning here.
void ClientAPICommand::warnUnverifiedLogin(const kz::tidewheel::API& api) const {
    if (!api.isSecured() || !mTrustedCerts.empty()) return;
    kz::logWriteStandardError(
        "Warning: the server's certificate is not verified; set --api-trusted-cert to verify it.\n");
}

ClientAPICommand::Options ClientAPICommand::helpOptions() const {
    return commandOptions("help [cmd] -- detailed help for commands");
}

// Positional words map in turn to help (this command's own name), command (the one to describe)
// and unregistered (the rest, ignored), and allow_unregistered lets options pass. "help
// getTransfer" prints getTransfer's description; "help --x" leaves command empty, so the name is
// empty and the answer is Invalid command.
bool ClientAPICommand::help(const Args& args) const {
    Options options = helpOptions();
    options.add_options()("help", po::value<std::string>(), "")("command", po::value<std::string>(), "")(
        "unregistered", po::value<std::vector<std::string>>(), "");
    po::positional_options_description positional;
    positional.add("help", 1).add("command", 1).add("unregistered", -1);
    po::variables_map values;
    po::store(po::command_line_parser(args).options(options).positional(positional).allow_unregistered().run(),
              values);
    po::notify(values);
    const std::string name = values.count("command") ? values["command"].as<std::string>() : std::string();
    const APICommandDesc* desc = getAPICommandDesc(name);
    if (!desc) {
        std::cout << "Invalid command: " << name << "\n\n" << std::flush;
        return false;
    }
    // The entry's builder makes a fresh description on each call, and printing it shows that
    // command's caption and options.
    std::cout << (this->*desc->options)() << "\n" << std::flush;
    return true;
}

void ClientAPICommand::Dumper::dump(const q7::JsonNode& value) const {
    // Undefined and null values print nothing, so a success without a return value leaves standard
    // output empty.
    if (value.type() == q7::JsonNode::Undefined || value.isNull()) return;
    q7::json::Writer writer;
    writer.write(value);
    // When the writer does not complete, nothing goes to standard output; only the error line goes
    // to standard error.
    if (writer.IsComplete()) {
        std::cout << writer.string() << "\n" << std::flush;
    } else {
        kz::logWriteStandardError("unable to process command output\n");
    }
}

void ClientAPICommand::Dumper::dump(const char* name, const kz::tidewheel::Response& response) const {
    // On success only the return value is printed; the message is not shown.
    if (response.success) {
        dump(response.returnValue);
        return;
    }
    // With an empty message the line ends right after "failed: ".
    std::string line = std::string(name) + " failed: ";
    // The message as the server wrote it: backslashes before its quotes
    // read as part of the text to a person, and nothing parses this line.
    if (!response.message.empty()) line += "\"" + response.message + "\"";
    // After the log lines the failed exchange caused, which explain it, and
    // whole: the log goes to standard error as well.
    kz::logWriteStandardError(line + "\n");
}
