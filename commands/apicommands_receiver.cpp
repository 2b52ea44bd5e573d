// api commands: the receiving side: sources, receiving transfers, idle ports, authorized clients.
//
// Every command here waits for its result on the same connection; none has
// an asynchronous form of its own on the command line.
#include "commands/clientapicommand.h"

#include "commands/optionhelp.h"
#include "commands/optionvalues.h"

#include <optional>
#include <string>

namespace po = boost::program_options;

using kz::tidewheel::API;
using kz::tidewheel::Response;
using tw::commands::given;
using tw::commands::optionhelp::addTransferId;
using tw::commands::orNull;

namespace {

// Shared by the add and remove commands through addClientPublicKey, so both describe the key
// identically.
constexpr char kClientPublicKeyHelp[] =
    "The public key of a trusted TideWheel Sender server that is authorized to connect to a Receiver server.";

// Appended to the add and remove captions, so both carry the same note on how the list survives a
// restart.
constexpr char kKeyListNote[] =
    "If a TideWheel server was launched with the --persistent-state-dir flag, its list of authorized clients will be "
    "saved, and restored if the server is restarted. If a TideWheel server is launched without this flag, its list "
    "of authorized clients must be configured again.";

// Registers clientPublicKey as a required string on the given option set. The add and remove
// commands read it back with as<std::string>(), so the two types must agree or the read throws.
void addClientPublicKey(ClientAPICommand::Options& options) {
    options.add_options()("clientPublicKey", po::value<std::string>()->required(), kClientPublicKeyHelp);
}

} // namespace

ClientAPICommand::Options ClientAPICommand::recvAllowOnlyAuthorizedClientsOptions() const {
    Options options = commandOptions(
        "Enables or disables the restriction to allow only authorized clients to connect to this server. When "
        "enabled, only incoming connections from trusted clients will be accepted. Trusted clients can be added "
        "using addAuthorizedClient and removed using removeAuthorizedClient.");
    // With value<bool>() and required(), a word must be typed. boost::program_options accepts
    // forms such as true/false, yes/no, on/off and 1/0, so "--onlyAuthorizedClientsAllowed 0"
    // turns the restriction off.
    options.add_options()("onlyAuthorizedClientsAllowed", po::value<bool>()->required(),
                          "True restricts connections to allow only clients authorized with "
                          "addAuthorizedClientAsync. False allows connections from any client.");
    return options;
}

bool ClientAPICommand::recvAllowOnlyAuthorizedClients(const Args& args) const {
    const po::variables_map values = parseCommand(args, recvAllowOnlyAuthorizedClientsOptions());
    // The flag is read before exchange runs, so only a parsed bool reaches
    // recvAllowOnlyAuthorizedClients.
    const bool onlyAuthorized = values["onlyAuthorizedClientsAllowed"].as<bool>();
    return exchange("recvAllowOnlyAuthorizedClients", [&](API& api, Response* response) {
        return api.recvAllowOnlyAuthorizedClients(onlyAuthorized, response);
    });
}

ClientAPICommand::Options ClientAPICommand::recvAddAuthorizedClientOptions() const {
    // Built as a std::string because it joins a literal with kKeyListNote. The captions for add
    // and remove differ only in their opening sentences.
    const std::string caption =
        std::string("Adds a public key to the list of authorized clients. If allowOnlyAuthorizedClientsAsync() is "
                    "used to restrict incoming connections, a Receiver server will allow incoming connections only "
                    "from trusted clients. Adding a client's public key will permit it to connect. ") +
        kKeyListNote;
    Options options = commandOptions(caption.c_str());
    addClientPublicKey(options);
    return options;
}

bool ClientAPICommand::recvAddAuthorizedClient(const Args& args) const {
    const po::variables_map values = parseCommand(args, recvAddAuthorizedClientOptions());
    // The key is forwarded exactly as typed; its format is not checked on this side.
    const std::string key = values["clientPublicKey"].as<std::string>();
    return exchange("recvAddAuthorizedClient",
                    [&](API& api, Response* response) { return api.recvAddAuthorizedClient(key, response); });
}

ClientAPICommand::Options ClientAPICommand::recvRemoveAuthorizedClientOptions() const {
    const std::string caption =
        std::string("Removes a public key from the list of authorized clients. If allowOnlyAuthorizedClientsAsync() "
                    "is used to restrict incoming connections, a Receiver server will allow incoming connections "
                    "only from trusted clients. Removing a client's public key will result in its connections being "
                    "refused. ") +
        kKeyListNote;
    Options options = commandOptions(caption.c_str());
    addClientPublicKey(options);
    return options;
}

bool ClientAPICommand::recvRemoveAuthorizedClient(const Args& args) const {
    const po::variables_map values = parseCommand(args, recvRemoveAuthorizedClientOptions());
    // Mirrors recvAddAuthorizedClient; only the API call differs.
    const std::string key = values["clientPublicKey"].as<std::string>();
    return exchange("recvRemoveAuthorizedClient",
                    [&](API& api, Response* response) { return api.recvRemoveAuthorizedClient(key, response); });
}

// Returns the bare set from commandOptions, with nothing added.
ClientAPICommand::Options ClientAPICommand::recvGetSourcesOptions() const {
    return commandOptions(
        "Returns a structure describing the sources that have established a connection with this Receiver. A "
        "\"source\" is a TideWheel Sender, from the viewpoint of a Receiver.");
}

// Takes no options and reads none of its arguments: whatever follows the
// command's name is ignored rather than refused.
bool ClientAPICommand::recvGetSources(const Args&) const {
    // The lambda captures nothing, since no value is read from the arguments.
    return exchange("recvGetSources", [](API& api, Response* response) { return api.recvGetSources(response); });
}

ClientAPICommand::Options ClientAPICommand::recvGetTransfersOptions() const {
    // There is only the one optional flag, so the command can be run with no arguments at all.
    Options options = commandOptions("Returns the transfers that are known to a Receiver.");
    // Optional with no default, so leaving it off sends null rather than false.
    options.add_options()("getTransferInfo", po::value<bool>(),
                          "Include each receiving transfer's content information (file paths and sizes).");
    return options;
}

bool ClientAPICommand::recvGetTransfers(const Args& args) const {
    const po::variables_map values = parseCommand(args, recvGetTransfersOptions());
    const std::optional<bool> getTransferInfo = given<bool>(values, "getTransferInfo");
    // orNull(getTransferInfo) is the only argument besides the response, so a typed false and an
    // omitted flag reach recvGetTransfers differently.
    return exchange("recvGetTransfers", [&](API& api, Response* response) {
        return api.recvGetTransfers(orNull(getTransferInfo), response);
    });
}

ClientAPICommand::Options ClientAPICommand::recvGetIdlePortOptions() const {
    // Adds --query as a plain bool with no default.
    Options options = commandOptions("Returns an idle receiving port available for transfer.");
    options.add_options()("query", po::value<bool>(),
                          "Returns current idle receiving ports with current transfer count.");
    return options;
}

// --query is parsed (so a bad word is still an error) but the request has
// no parameter to carry it: the server always answers with one port.
bool ClientAPICommand::recvGetIdlePort(const Args& args) const {
    parseCommand(args, recvGetIdlePortOptions());
    // Captures nothing: the parse result is discarded, so no value from --query reaches the
    // lambda.
    return exchange("recvGetIdlePort", [](API& api, Response* response) { return api.recvGetIdlePort(response); });
}

ClientAPICommand::Options ClientAPICommand::recvSuspendTransferOptions() const {
    // The caption states the rules, such as only active transfers being suspendable, but none of
    // them is checked before the request is sent.
    Options options = commandOptions(
        "Suspending a receiving transfer removes it from the server's processing queue, and it will stop sending "
        "data to its destination. The transfer is kept is its current (incomplete) state until it is resumed, or "
        "deleted. Only active transfers can be suspended. If a transfer is already complete, or has failed, this "
        "request will fail.");
    // addTransferId registers the transferId option that recvSuspendTransfer reads with
    // as<std::string>(), so the types must agree for that read to succeed.
    addTransferId(options);
    return options;
}

bool ClientAPICommand::recvSuspendTransfer(const Args& args) const {
    const po::variables_map values = parseCommand(args, recvSuspendTransferOptions());
    const std::string transferId = values["transferId"].as<std::string>();
    // The exchange is named after the command, recvSuspendTransfer, while the API method is
    // suspendRecvTransfer; the two names do not need to match.
    return exchange("recvSuspendTransfer",
                    [&](API& api, Response* response) { return api.suspendRecvTransfer(transferId, response); });
}

ClientAPICommand::Options ClientAPICommand::recvResumeTransferOptions() const {
    Options options = commandOptions(
        "Resumes a receiving transfer that has been suspended. Resuming a transfer will restore it to the server's "
        "processing queue, and it will resume sending data to its destination. Only suspended transfers can be "
        "resumed. If a transfer is already complete, or has failed, this request will fail.");
    // Uses the same transferId option as suspend and delete, so one id format serves all three.
    addTransferId(options);
    return options;
}

bool ClientAPICommand::recvResumeTransfer(const Args& args) const {
    const po::variables_map values = parseCommand(args, recvResumeTransferOptions());
    const std::string transferId = values["transferId"].as<std::string>();
    // Same naming split as suspend: the command is recvResumeTransfer and the API method is
    // resumeRecvTransfer.
    return exchange("recvResumeTransfer",
                    [&](API& api, Response* response) { return api.resumeRecvTransfer(transferId, response); });
}

ClientAPICommand::Options ClientAPICommand::recvDeleteTransferOptions() const {
    // Transfer state is not queried first, so suspending before deleting is left to the user, as
    // the caption says.
    Options options = commandOptions(
        "Deletes a incoming (receiving) transfer. A transfer may not be deleted while it is active. If necessary, "
        "suspend it first.");
    addTransferId(options);
    return options;
}

// One synchronous request: the server answers with the deletion's outcome.
bool ClientAPICommand::recvDeleteTransfer(const Args& args) const {
    const po::variables_map values = parseCommand(args, recvDeleteTransferOptions());
    const std::string transferId = values["transferId"].as<std::string>();
    // Deleting an active transfer is not guarded here; the request is sent as is.
    return exchange("recvDeleteTransfer",
                    [&](API& api, Response* response) { return api.deleteRecvTransfer(transferId, response); });
}
