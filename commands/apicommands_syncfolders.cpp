// api commands: sync folders: register, unregister, validate.
#include "commands/clientapicommand.h"

#include "commands/optionvalues.h"

#include <cstdint>
#include <optional>
#include <string>

namespace po = boost::program_options;

using tw::commands::given;
using tw::commands::orNull;

namespace {

// Help texts of the options, shared by every command that has them.
constexpr const char* kLocalPathHelp = "The local connected folder path for watch folder pair.";
constexpr const char* kRemoteUidHelp = "The UID of remote endpoint for watch folder pair.";
constexpr const char* kRemoteUserHelp = "The username of remote endpoint for watch folder pair.";
constexpr const char* kRemotePathHelp = "The remote watch folder path for watch folder pair.";
constexpr const char* kPullHelp =
    "Indicate whether the remote watch folder is pulling from or pushing to this endpoint.";
constexpr const char* kSyncHelp = "Indicate whether this watch folder pair is for bidirection file synchronization.";
// The server takes the link's local user from the login; these two are
// still sent, as the requests carry them, but say so.
constexpr const char* kLocalUserIdHelp =
    "The user ID of local endpoint for watch folder pair. Sent but not read by the server, which takes the local "
    "user from the login.";
constexpr const char* kLocalUserHelp =
    "The username of local endpoint for watch folder pair. Sent but not read by the server, which takes the local "
    "user from the login.";
constexpr const char* kRemoteUserIdHelp = "The user ID of remote endpoint for watch folder pair.";

// The requests carry these texts always; an option left out sends an empty
// one, which the server judges (it refuses an empty remote user id or path).
std::string textOrEmpty(const po::variables_map& values, const char* name) {
    // Checking count first matters: as<std::string>() on an option that was never given throws,
    // since its stored value is empty; e.g. localUser left out yields "" and localUser given as x
    // yields "x".
    return values.count(name) ? values[name].as<std::string>() : std::string();
}

} // namespace

// Six of the twelve options are required; pull, sync and mirror are bools that take an explicit
// value, and the three local/remote user id and user texts are optional.
ClientAPICommand::Options ClientAPICommand::registerSyncFolderOptions() const {
    Options options = commandOptions("Add a link between local folder and remote folder for syncing purpose.");
    options.add_options()
        ("localPath", po::value<std::string>()->required(), kLocalPathHelp)
        ("remoteUid", po::value<std::string>()->required(), kRemoteUidHelp)
        ("remoteUser", po::value<std::string>()->required(), kRemoteUserHelp)
        ("remotePath", po::value<std::string>()->required(), kRemotePathHelp)
        ("description", po::value<std::string>()->required(), "A description for the watch folder pair.")
        ("expiryTime", tw::commands::unsignedValue<uint64_t>(nullptr)->required(),
         "A micosecond timestamp for the watch folder pair to expire.")
        ("pull", po::value<bool>(), kPullHelp)
        ("sync", po::value<bool>(), kSyncHelp)
        ("mirror", po::value<bool>(),
         "Indicate whether this watch folder pair should mirror all file changes including deletion.")
        ("localUserId", po::value<std::string>(), kLocalUserIdHelp)
        ("localUser", po::value<std::string>(), kLocalUserHelp)
        ("remoteUserId", po::value<std::string>(), kRemoteUserIdHelp);
    return options;
}

// mirror is accepted and checked but not sent: the request has no key for it.
bool ClientAPICommand::registerSyncFolder(const Args& args) const {
    const po::variables_map values = parseCommand(args, registerSyncFolderOptions());
    // Optional texts go through textOrEmpty, required ones are read directly with as, and the
    // bools through given, so the bools keep three states while left-out texts collapse to empty.
    const std::string localUserId = textOrEmpty(values, "localUserId");
    const std::string localUser = textOrEmpty(values, "localUser");
    const std::string localPath = values["localPath"].as<std::string>();
    const std::string remoteUid = values["remoteUid"].as<std::string>();
    const std::string remoteUserId = textOrEmpty(values, "remoteUserId");
    const std::string remoteUser = values["remoteUser"].as<std::string>();
    const std::string remotePath = values["remotePath"].as<std::string>();
    const std::string description = values["description"].as<std::string>();
    // expiryTime is a 64-bit microsecond timestamp per its help and is forwarded exactly as
    // parsed, with no unit conversion.
    const uint64_t expiryTimeUs = values["expiryTime"].as<uint64_t>();
    const std::optional<bool> pull = given<bool>(values, "pull");
    const std::optional<bool> sync = given<bool>(values, "sync");
    return exchange("registerSyncFolder", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // The argument order follows the API, not the option list: remoteUserId comes before
        // remoteUser, and pull and sync follow as orNull values just before the response.
        return api.registerSyncFolder(localUserId, localUser, localPath, remoteUid, remoteUserId, remoteUser,
                                      remotePath, description, expiryTimeUs, orNull(pull), orNull(sync), response);
    });
}

// Only localPath, remoteUid and remoteUser are required; unlike register and validate, remotePath
// is optional here.
ClientAPICommand::Options ClientAPICommand::unregisterSyncFolderOptions() const {
    Options options = commandOptions("Remove an existing link between local folder and remote folder.");
    options.add_options()
        ("localPath", po::value<std::string>()->required(), kLocalPathHelp)
        ("remoteUid", po::value<std::string>()->required(), kRemoteUidHelp)
        ("remoteUser", po::value<std::string>()->required(), kRemoteUserHelp)
        ("pull", po::value<bool>(), kPullHelp)
        ("sync", po::value<bool>(), kSyncHelp)
        ("localUserId", po::value<std::string>(), kLocalUserIdHelp)
        ("remoteUserId", po::value<std::string>(), kRemoteUserIdHelp)
        ("remotePath", po::value<std::string>(), kRemotePathHelp);
    return options;
}

// remoteUser and pull are accepted and checked but not sent: the server
// finds the link without them.
bool ClientAPICommand::unregisterSyncFolder(const Args& args) const {
    const po::variables_map values = parseCommand(args, unregisterSyncFolderOptions());
    const std::string localUserId = textOrEmpty(values, "localUserId");
    const std::string localPath = values["localPath"].as<std::string>();
    const std::string remoteUid = values["remoteUid"].as<std::string>();
    const std::string remoteUserId = textOrEmpty(values, "remoteUserId");
    // Because remotePath is optional here, a left-out one is sent as an empty string through
    // textOrEmpty.
    const std::string remotePath = textOrEmpty(values, "remotePath");
    const std::optional<bool> sync = given<bool>(values, "sync");
    return exchange("unregisterSyncFolder", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.unregisterSyncFolder(localUserId, localPath, remoteUid, remoteUserId, remotePath, orNull(sync),
                                        response);
    });
}

// Four options are required, remotePath among them; checkUserWatch is an option that only this
// command has.
ClientAPICommand::Options ClientAPICommand::validateSyncFolderOptions() const {
    Options options = commandOptions(
        "Validate whether a link between local folder and remote folder is still active on this server.");
    options.add_options()
        ("localPath", po::value<std::string>()->required(), kLocalPathHelp)
        ("remoteUid", po::value<std::string>()->required(), kRemoteUidHelp)
        ("remoteUser", po::value<std::string>()->required(), kRemoteUserHelp)
        ("remotePath", po::value<std::string>()->required(), kRemotePathHelp)
        ("pull", po::value<bool>(), kPullHelp)
        ("sync", po::value<bool>(), kSyncHelp)
        ("checkUserWatch", po::value<bool>(), "Check whether the user has already watched this folder.")
        ("localUserId", po::value<std::string>(), kLocalUserIdHelp)
        ("remoteUserId", po::value<std::string>(), kRemoteUserIdHelp);
    return options;
}

// remoteUser is accepted and checked but not sent: the server finds the
// link without it.
bool ClientAPICommand::validateSyncFolder(const Args& args) const {
    const po::variables_map values = parseCommand(args, validateSyncFolderOptions());
    const std::string localUserId = textOrEmpty(values, "localUserId");
    const std::string localPath = values["localPath"].as<std::string>();
    const std::string remoteUid = values["remoteUid"].as<std::string>();
    const std::string remoteUserId = textOrEmpty(values, "remoteUserId");
    // remotePath is required here, so it is read directly with as, unlike in unregisterSyncFolder.
    const std::string remotePath = values["remotePath"].as<std::string>();
    const std::optional<bool> pull = given<bool>(values, "pull");
    const std::optional<bool> sync = given<bool>(values, "sync");
    // checkUserWatch keeps three states (true, false, or empty when not given) and goes through
    // orNull alongside pull and sync.
    const std::optional<bool> checkUserWatch = given<bool>(values, "checkUserWatch");
    return exchange("validateSyncFolder", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.validateSyncFolder(localUserId, localPath, remoteUid, remoteUserId, remotePath, orNull(pull),
                                      orNull(sync), orNull(checkUserWatch), response);
    });
}
