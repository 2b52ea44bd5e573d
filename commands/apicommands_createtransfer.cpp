// api commands: transfer creation and the transfer defaults of a
// destination.
#include "commands/clientapicommand.h"

#include "apiclient/filesrcdata.h"
#include "commands/optionhelp.h"
#include "commands/optionvalues.h"

#include <map>
#include <optional>
#include <string>

namespace po = boost::program_options;

using tw::commands::finiteValue;
using tw::commands::given;
using tw::commands::optionhelp::kManifestId;
using tw::commands::orNull;
using tw::commands::unsignedValue;

namespace {

// Help texts of the settings both commands share.
constexpr const char* kDestinationIdHelp =
    "A destination ID. Destination IDs are returned from createDestination, and used in other methods to refer to a "
    "specific destination.";
// Priority is parsed as uint32_t, whose full range is the 0 to 4294967295 this text states.
constexpr const char* kPriorityHelp =
    "The priority to assign to a transfer. Accepted values are between 0 and 4294967295, inclusive.";
constexpr const char* kPriorityLaneHelp = "The priority lane to assign to a transfer.";
// The flags are parsed as a plain uint32_t and masked only when TransferSettings builds them.
constexpr const char* kTransferFlagsHelp =
    "A flag which controls whether to enable writes and reads on the destination. 1 enables reads, 2 enables "
    "writes, 3 enables both reads and writes; 4 preserve modification time; 8 don't overwrite if the destination "
    "file is newer than the source file.";
// The mode number is converted to OverwriteMode as given; only the transfer flags are masked.
constexpr const char* kOverwriteModeHelp =
    "How to handle creating files if a file with the same name already exists. 2 = only overwrite files when "
    "they're the same size, or file is zero sized; don't use temporary storage. 3 = never overwrite files. 4 = "
    "always overwrite files. 5 = always overwrite files but keep the previous version.";
// Read as uint32_t seconds; the help gives 0 as the value that turns checkpoints off.
constexpr const char* kCheckpointFrequencyHelp =
    "How frequently to take a checkpoint. A checkpoint is a guarantee that files have been written to storage. If "
    "the receiver of a transfer is terminated and subsequently resumed, the transfer can safely continue from its "
    "last checkpoint. If 0 (zero), checkpoints are disabled.";
// Here the rate travels as a bare float, while the destination commands wrap theirs in a SendRate.
constexpr const char* kSendRateMaxHelp = "Maximum transfer rate in kilobits/second.";
constexpr const char* kMinCipherHelp = "Minimum desired encryption type.";
// The resolution is 64 bits wide, so it can exceed the uint32_t range of the other counts.
constexpr const char* kFileTimeResolutionHelp =
    "Files with modification times within the given number of microseconds are considered equal.";

// Only the five defined flag bits travel; higher bits are dropped rather
// than left for the server to misread.
constexpr uint32_t kTransferFlagsMask = 31;

// The settings both commands read the same way.
struct TransferSettings {
    // Each field stays empty unless its option was given on the command line.
    std::optional<uint32_t> priority;
    std::optional<std::string> priorityLane;
    // Built from the masked number: 37 is 32 + 4 + 1, and 37 & 31 leaves 5, which is reads plus
    // preserved modification time.
    std::optional<kz::tidewheel::TransferFlags> transferFlags;
    std::optional<kz::tidewheel::OverwriteMode> overwriteMode;
    std::optional<uint32_t> checkpointFrequencySeconds;
    // Read as a float through finiteValue, in kilobits per second as its help text says.
    std::optional<float> sendRateMax;
    std::optional<kz::tidewheel::MinCipher> minCipher;
    std::optional<uint64_t> fileTimeResolutionMicroseconds;

    // The five plain settings are read in the initializer list; the three enum-typed ones are set
    // in the body, since each needs its uint32_t converted and only when one was given.
    explicit TransferSettings(const po::variables_map& values)
        : priority(given<uint32_t>(values, "priority")),
          priorityLane(given<std::string>(values, "priorityLane")),
          checkpointFrequencySeconds(given<uint32_t>(values, "checkpointFrequencySeconds")),
          sendRateMax(given<float>(values, "sendRateMax")),
          fileTimeResolutionMicroseconds(given<uint64_t>(values, "fileTimeResolutionMicroseconds")) {
        // The mask runs before the conversion, so bits above 16 never reach TransferFlags.
        if (const auto flags = given<uint32_t>(values, "transferFlags"))
            transferFlags = kz::tidewheel::TransferFlags(*flags & kTransferFlagsMask);
        if (const auto mode = given<uint32_t>(values, "overwriteMode"))
            overwriteMode = kz::tidewheel::OverwriteMode(*mode);
        // The cipher number is converted without a mask, as the overwrite mode is.
        if (const auto cipher = given<uint32_t>(values, "minCipher")) minCipher = kz::tidewheel::MinCipher(*cipher);
    }
};

} // namespace

// Only destinationId and manifestId are required; every other setting may be left out.
ClientAPICommand::Options ClientAPICommand::createTransferOptions() const {
    Options options = commandOptions(
        "Initiates a new transfer from a manifest, to a given destination. The returned structure provides a "
        "'transferId' which may be submitted to getTransfer() in order to track the status of the transfer. Also "
        "provided is a 'processing' flag that, while True, indicates that it is still in progress. The 'processing' "
        "flag clears to False once the transfer is completed, if it fails, or when it is suspended.");
    // The eight shared settings keep the same names as in updateTransferDefaultsOptions, so
    // TransferSettings reads both option lists alike.
    options.add_options()
        ("destinationId", po::value<std::string>()->required(), kDestinationIdHelp)
        ("manifestId", po::value<std::string>()->required(), kManifestId)
        ("destinationPath", po::value<std::string>(),
         "Specifies a directory that will be created as the parent for all files in the transfer. The manifest "
         "paths are respected, and added below this destination path.")
        ("priority", unsignedValue<uint32_t>(nullptr), kPriorityHelp)
        ("priorityLane", po::value<std::string>(), kPriorityLaneHelp)
        ("transferFlags", unsignedValue<uint32_t>(nullptr), kTransferFlagsHelp)
        ("overwriteMode", unsignedValue<uint32_t>(nullptr), kOverwriteModeHelp)
        ("checkpointFrequencySeconds", unsignedValue<uint32_t>(nullptr), kCheckpointFrequencyHelp)
        ("sendRateMax", finiteValue<float>(nullptr), kSendRateMaxHelp)
        ("userName", po::value<std::string>(), "A user name.")
        ("token", po::value<std::string>(),
         "A shared token or API token. Tokens are return from createSharedToken() or createAPIToken().")
        ("minCipher", unsignedValue<uint32_t>(nullptr), kMinCipherHelp)
        ("fileTimeResolutionMicroseconds", unsignedValue<uint64_t>(nullptr), kFileTimeResolutionHelp)
        ("timeoutSeconds", finiteValue<float>(nullptr),
         "Fail the transfer if it's disconnected for this many seconds. 0 seconds indicates no timeout.")
        ("transferLog", po::value<bool>(),
         "A flag wich enable the creation of individual transfer log data. The server must have enabled the option "
         "--log-transfer-dir");
    return options;
}

// Every transfer made here is marked as the command's own ("transferOrigin"
// 2), which the sending server counts when the transfer completes. The
// destination password is settled after the options are checked and before
// anything connects, so a bad option never prompts and a prompt never holds
// an open connection.
bool ClientAPICommand::createTransfer(const Args& args) const {
    const po::variables_map values = parseCommand(args, createTransferOptions());
    // These two direct reads rely on the required marks in createTransferOptions, since as<>
    // throws boost::bad_any_cast on an empty entry.
    const std::string destinationId = values["destinationId"].as<std::string>();
    const std::string manifestId = values["manifestId"].as<std::string>();
    const std::optional<std::string> destinationPath = given<std::string>(values, "destinationPath");
    // Reads all eight shared settings and masks the transfer flags, before any password is asked
    // for.
    const TransferSettings settings(values);
    // The timeout is a float of seconds; its help text gives 0 as no timeout.
    const std::optional<float> timeoutSeconds = given<float>(values, "timeoutSeconds");

    const std::optional<std::string> userName = given<std::string>(values, "userName");
    std::optional<std::string> password;
    // With no userName no password is asked for and password stays empty, so a token alone never
    // causes a prompt.
    if (userName) password = destinationPassword(*userName);
    // The token is read independently of the user name, so a user name and a token can both be
    // sent.
    const std::optional<std::string> token = given<std::string>(values, "token");

    // userData always holds transferOrigin and at most one more entry, transferLog.
    std::map<std::string, std::string> userData{{"transferOrigin", "2"}};
    // "--transferLog false" is taken at its word: no log is asked for.
    if (given<bool>(values, "transferLog").value_or(false)) userData["transferLog"] = "1";

    return exchange("createTransfer", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // The API takes the settings interleaved with the user name, token and password in a fixed
        // order; swapping two optionals of the same type, such as priority and
        // checkpointFrequencySeconds or two of the strings, would still compile.
        return api.createTransfer(destinationId, manifestId, orNull(destinationPath), orNull(settings.priority),
                                  orNull(settings.priorityLane), orNull(settings.transferFlags),
                                  orNull(settings.overwriteMode), orNull(settings.checkpointFrequencySeconds),
                                  orNull(settings.sendRateMax), orNull(userName), orNull(token), orNull(password),
                                  orNull(settings.minCipher), orNull(settings.fileTimeResolutionMicroseconds),
                                  orNull(timeoutSeconds), &userData, response);
    });
}

ClientAPICommand::Options ClientAPICommand::updateTransferDefaultsOptions() const {
    Options options = commandOptions("Updates the default values for new transfers.");
    // Only destinationId is required, and none of createTransfer's per-transfer options appear: no
    // destination path, user name, token, timeout or log flag.
    options.add_options()
        ("destinationId", po::value<std::string>()->required(), kDestinationIdHelp)
        ("priority", unsignedValue<uint32_t>(nullptr), kPriorityHelp)
        ("priorityLane", po::value<std::string>(), kPriorityLaneHelp)
        ("transferFlags", unsignedValue<uint32_t>(nullptr), kTransferFlagsHelp)
        ("overwriteMode", unsignedValue<uint32_t>(nullptr), kOverwriteModeHelp)
        ("checkpointFrequencySeconds", unsignedValue<uint32_t>(nullptr), kCheckpointFrequencyHelp)
        ("sendRateMax", finiteValue<float>(nullptr), kSendRateMaxHelp)
        ("minCipher", unsignedValue<uint32_t>(nullptr), kMinCipherHelp)
        ("fileTimeResolutionMicroseconds", unsignedValue<uint64_t>(nullptr), kFileTimeResolutionHelp);
    return options;
}

bool ClientAPICommand::updateTransferDefaults(const Args& args) const {
    const po::variables_map values = parseCommand(args, updateTransferDefaultsOptions());
    const std::string destinationId = values["destinationId"].as<std::string>();
    // This uses the same TransferSettings as createTransfer, so the flags are masked to the same
    // five bits here.
    const TransferSettings settings(values);
    return exchange("updateTransferDefaults", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // No userData map is passed here, so defaults carry no transferOrigin.
        return api.updateTransferDefaults(destinationId, orNull(settings.priority), orNull(settings.priorityLane),
                                          orNull(settings.transferFlags), orNull(settings.overwriteMode),
                                          orNull(settings.checkpointFrequencySeconds), orNull(settings.sendRateMax),
                                          orNull(settings.minCipher), orNull(settings.fileTimeResolutionMicroseconds),
                                          response);
    });
}
