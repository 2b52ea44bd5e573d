// api commands: manifest creation, query, wait and deletion.
#include "commands/clientapicommand.h"

#include "apiclient/filesrcdata.h"
#include "commands/commandlineerror.h"
#include "commands/filemappings.h"
#include "commands/optionhelp.h"
#include "commands/optionvalues.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace po = boost::program_options;

using tw::commands::given;
using tw::commands::optionhelp::kManifestId;
using tw::commands::orNull;

namespace {

// Shared by getManifests and getManifestFiles, although their limits are parsed with different
// widths, 32 and 64 bits.
constexpr const char* kLimitHelp = "The maximum number of results to retrieve.";

} // namespace

// Neither mapping list is marked required, since either may stand alone; createManifest checks
// that at least one is present. Each list is multitoken, so one flag can carry several pairs.
ClientAPICommand::Options ClientAPICommand::createManifestOptions() const {
    Options options = commandOptions(
        "Creates a manifest for the provided file mapping. The file mapping is a dictionary that pairs a source path "
        "with its desired location on the destination.");
    // The deprecated fileMappings is still parsed, with its pairs read source first, the reverse
    // of mappings.
    options.add_options()
        ("fileMappings", po::value<std::vector<std::string>>()->multitoken(),
         "(Deprecated) A list of source paths, each mapped to its target path at the destination, specified as "
         "<src>:<target> pairs with each pair separated by a colon. Example: \"/original.txt:/copy.txt\", where "
         "\"/original.txt\" is the source path and \"/copy.txt\" is the target path. Each source path may be a file "
         "or directory. Symlinks are allowed.")
        ("mappings", po::value<std::vector<std::string>>()->multitoken(),
         "A list of destination paths, each mapped to its source path, specified as <target>:<src> pairs with each "
         "pair separated by a colon. Example: \"/copy.txt:/original.txt\", where \"/original.txt\" is the source "
         "path and \"/copy.txt\" is the target path. Each source path may be a file or directory. Symlinks are "
         "allowed.")
        ("symlinkOptions", tw::commands::unsignedValue<uint32_t>(nullptr),
         "A bitflag specifying how and whether to follow and copy links during a transfer. (1<<0) follows links and "
         "copies the referred directory/file. If 0 (zero), links are not copied nor followed. The default is to "
         "follow links and copy the referred directory/file.")
        ("sourceSandboxName", po::value<std::string>(), "SandboxName to be ussed with the source path.")
        ("destinationSandboxName", po::value<std::string>(), "SandboxName to be ussed with the destination path.");
    return options;
}

// The whole map is built, and every token checked, before anything is
// connected. "mappings" goes first, so for a target both options name with
// the same source its pieces are applied first.
bool ClientAPICommand::createManifest(const Args& args) const {
    const po::variables_map values = parseCommand(args, createManifestOptions());
    // This is checked by hand with count() because boost::program_options can only require each
    // option on its own, not one of two. With both absent, the CommandLineError carries code 1.
    if (!values.count("mappings") && !values.count("fileMappings"))
        throw CommandLineError("One of '--mappings' or '--fileMappings' must be specified.", 1);
    // An omitted sandbox name becomes an empty string here. The same pair of names is passed to
    // both parse calls below, so they apply to every mapping from either option.
    const std::string sourceSandboxName = given<std::string>(values, "sourceSandboxName").value_or(std::string());
    const std::string destinationSandboxName =
        given<std::string>(values, "destinationSandboxName").value_or(std::string());

    // One map collects the pairs from both options. MappingOrder tells parseFileMappings which
    // side of each token is the target: "/copy.txt:/original.txt" under TargetFirst and
    // "/original.txt:/copy.txt" under SourceFirst both give target /copy.txt with source
    // /original.txt.
    kz::tidewheel::FileMappings mappings;
    if (values.count("mappings"))
        parseFileMappings(mappings, values["mappings"].as<std::vector<std::string>>(), MappingOrder::TargetFirst,
                          sourceSandboxName, destinationSandboxName);
    if (values.count("fileMappings"))
        parseFileMappings(mappings, values["fileMappings"].as<std::vector<std::string>>(),
                          MappingOrder::SourceFirst, sourceSandboxName, destinationSandboxName);
    // Kept optional so that an omitted flag is not sent as 0, which the help text describes as
    // neither copying nor following links. A typed 1 sets the follow bit (1<<0).
    const std::optional<uint32_t> symlinkOptions = given<uint32_t>(values, "symlinkOptions");

    // The lambda captures the finished map by reference; nothing in it is parsed or checked any
    // more.
    return exchange("createManifest", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.createManifest(mappings, orNull(symlinkOptions), response, nullptr);
    });
}

ClientAPICommand::Options ClientAPICommand::getManifestOptions() const {
    Options options = commandOptions(
        "Returns a structure describing the current state of a manifest. A manifest is identified by its "
        "manifestId.");
    // A single required id, read back as a string; no format check happens on this side.
    options.add_options()("manifestId", po::value<std::string>()->required(), kManifestId);
    return options;
}

bool ClientAPICommand::getManifest(const Args& args) const {
    // The id is pulled straight from the temporary parse result, since it is the only option.
    const std::string manifestId = parseCommand(args, getManifestOptions())["manifestId"].as<std::string>();
    return exchange("getManifest", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getManifest(manifestId, response);
    });
}

ClientAPICommand::Options ClientAPICommand::getManifestsOptions() const {
    Options options = commandOptions("Returns a list of structures describing the current state of all manifests.");
    // All three filters are optional and independent. Any that is left off is passed as null
    // through orNull, so none, one or all of them may be combined.
    options.add_options()
        ("before", po::value<std::string>(), "Filters the results to include only items before this manifest ID.")
        ("after", po::value<std::string>(), "Filters the results to include only items after this manifest ID.")
        ("limit", tw::commands::unsignedValue<uint32_t>(nullptr), kLimitHelp);
    return options;
}

bool ClientAPICommand::getManifests(const Args& args) const {
    const po::variables_map values = parseCommand(args, getManifestsOptions());
    const std::optional<std::string> before = given<std::string>(values, "before");
    const std::optional<std::string> after = given<std::string>(values, "after");
    // This limit is 32-bit, unlike the one in getManifestFiles, so values here are bounded by
    // uint32_t.
    const std::optional<uint32_t> limit = given<uint32_t>(values, "limit");
    return exchange("getManifests", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getManifests(orNull(before), orNull(after), orNull(limit), response);
    });
}

ClientAPICommand::Options ClientAPICommand::getManifestFilesOptions() const {
    Options options = commandOptions("Returns the file mappings for a manifest.");
    options.add_options()
        ("manifestId", po::value<std::string>()->required(), kManifestId)
        ("limit", tw::commands::unsignedValue<uint64_t>(nullptr), kLimitHelp);
    return options;
}

// A manifest may list more files than 32 bits count, so this limit alone is
// 64-bit.
bool ClientAPICommand::getManifestFiles(const Args& args) const {
    const po::variables_map values = parseCommand(args, getManifestFilesOptions());
    const std::string manifestId = values["manifestId"].as<std::string>();
    // limit stays unset unless it is typed, so null is passed and no cap is imposed from this
    // side.
    const std::optional<uint64_t> limit = given<uint64_t>(values, "limit");
    return exchange("getManifestFiles", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getManifestFiles(manifestId, orNull(limit), response);
    });
}

ClientAPICommand::Options ClientAPICommand::deleteManifestOptions() const {
    Options options = commandOptions(
        "Deletes a manifest. A manifest may be deleted at any time, even if it has been used to initiate a transfer "
        "which is currently active.");
    // Deletion sends only the id; whether an active transfer still uses the manifest is not
    // checked here.
    options.add_options()("manifestId", po::value<std::string>()->required(), kManifestId);
    return options;
}

bool ClientAPICommand::deleteManifest(const Args& args) const {
    const std::string manifestId = parseCommand(args, deleteManifestOptions())["manifestId"].as<std::string>();
    return exchange("deleteManifest", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.deleteManifest(manifestId, response);
    });
}

ClientAPICommand::Options ClientAPICommand::waitForManifestOptions() const {
    Options options = commandOptions(
        "Waits for the server to finish processing a manifest. This will block until the manifest is complete.");
    options.add_options()("manifestId", po::value<std::string>()->required(), kManifestId);
    return options;
}

// No limit of its own: the server's heartbeats keep the connection alive
// however long processing takes, and a person watching sees the wait on
// standard error.
bool ClientAPICommand::waitForManifest(const Args& args) const {
    const std::string manifestId = parseCommand(args, waitForManifestOptions())["manifestId"].as<std::string>();
    return exchange("waitForManifest", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // setProgress is called before the blocking waitForManifest, so the label is in place
        // before the wait starts.
        api.setProgress("waitForManifest");
        return api.waitForManifest(manifestId, response);
    });
}
