// api commands: changes to the file space the server reaches for the user.
#include "commands/clientapicommand.h"

#include "commands/optionhelp.h"
#include "commands/optionvalues.h"

#include <cstdint>
#include <optional>
#include <string>

namespace po = boost::program_options;

using kz::tidewheel::API;
using kz::tidewheel::Response;
using tw::commands::given;
using tw::commands::optionhelp::addAsync;
using tw::commands::orNull;

namespace {

// Shared by mkdir and mkFile, so the two commands describe their required path option in the same
// words.
constexpr char kCreatePathHelp[] = "The remote path to create on the connected server.";

} // namespace

// mkdir reads "async" with as<bool>() whether or not it was typed, so it relies on addAsync giving
// that option a value even when it is left off the command line; without one, that read would
// throw boost::bad_any_cast.
ClientAPICommand::Options ClientAPICommand::mkdirOptions() const {
    Options options = commandOptions("Submits a request to create a new directory on the server.");
    options.add_options()("path", po::value<std::string>()->required(), kCreatePathHelp);
    addAsync(options);
    return options;
}

// With async the printed reply is the acceptance, which holds the request
// id, printed once the server has begun the request (it drops what it has
// not begun when the connection ends); without async, the request's result
// on the same connection.
bool ClientAPICommand::mkdir(const Args& args) const {
    // Every value is copied out of the parse result before exchange runs, so the lambda only reads
    // locals.
    const po::variables_map values = parseCommand(args, mkdirOptions());
    const std::string path = values["path"].as<std::string>();
    const bool async = values["async"].as<bool>();
    // The lambda's bool becomes the command's result, and both branches report through the same
    // Response pointer.
    return exchange("mkdir", [&](API& api, Response* response) {
        if (!async) return api.mkdir(path, response);
        // requestId is filled by mkdirAsync; because of the &&, waitUntilStarted only runs after a
        // successful submission, so it never waits on the placeholder 0.
        uint64_t requestId = 0;
        return api.mkdirAsync(path, requestId, response) && api.waitUntilStarted(requestId, response);
    });
}

// There is no addAsync here, so mkFile has no async form. fillRandom and overwriteExisting are
// plain values with no default, so leaving them off can be told apart from passing false.
ClientAPICommand::Options ClientAPICommand::mkFileOptions() const {
    Options options = commandOptions("Submits a request to create a file of a given size on the server.");
    options.add_options()
        ("path", po::value<std::string>()->required(), kCreatePathHelp)
        ("size", tw::commands::unsignedValue<uint64_t>(nullptr)->required(),
         "The size, in bytes, of a source file in filesystem or in a manifest or transfer.")
        ("fillRandom", po::value<bool>(), "Fill the file content with random data.")
        ("overwriteExisting", po::value<bool>(),
         "If set, replace any existing file with the same name, otherwise return success.");
    return options;
}

// No async switch: the command always waits for the file to be made. The
// server calls the overwrite choice "modifyExisting".
bool ClientAPICommand::mkFile(const Args& args) const {
    const po::variables_map values = parseCommand(args, mkFileOptions());
    const std::string path = values["path"].as<std::string>();
    const uint64_t size = values["size"].as<uint64_t>();
    // given yields an empty optional for an option that was not typed, and orNull hands that on to
    // mkFile instead of turning it into false here.
    const std::optional<bool> fillRandom = given<bool>(values, "fillRandom");
    const std::optional<bool> overwriteExisting = given<bool>(values, "overwriteExisting");
    return exchange("mkFile", [&](API& api, Response* response) {
        return api.mkFile(path, size, orNull(fillRandom), orNull(overwriteExisting), response);
    });
}

ClientAPICommand::Options ClientAPICommand::mvOptions() const {
    Options options = commandOptions("Submits a request to move or rename a path on the server.");
    options.add_options()
        ("path", po::value<std::string>()->required(), "The remote path to move or rename on the connected server.")
        ("newPath", po::value<std::string>()->required(), "The new name for the path.");
    addAsync(options);
    return options;
}

// Follows the mkdir pattern. Both path and newPath are sent exactly as typed, with no check on
// this side.
bool ClientAPICommand::mv(const Args& args) const {
    const po::variables_map values = parseCommand(args, mvOptions());
    const std::string path = values["path"].as<std::string>();
    const std::string newPath = values["newPath"].as<std::string>();
    const bool async = values["async"].as<bool>();
    return exchange("mv", [&](API& api, Response* response) {
        if (!async) return api.mv(path, newPath, response);
        uint64_t requestId = 0;
        return api.mvAsync(path, newPath, requestId, response) && api.waitUntilStarted(requestId, response);
    });
}

// The caption warns that rm removes everything below the path, yet nothing here asks for
// confirmation before the request is sent.
ClientAPICommand::Options ClientAPICommand::rmOptions() const {
    Options options =
        commandOptions("Submits a request to remove a path, with everything below it, on the server.");
    options.add_options()("path", po::value<std::string>()->required(),
                          "The remote path to remove on the connected server.");
    addAsync(options);
    return options;
}

bool ClientAPICommand::rm(const Args& args) const {
    const po::variables_map values = parseCommand(args, rmOptions());
    const std::string path = values["path"].as<std::string>();
    const bool async = values["async"].as<bool>();
    return exchange("rm", [&](API& api, Response* response) {
        // Same async pattern as mkdir and mv; only the path is carried.
        if (!async) return api.rm(path, response);
        uint64_t requestId = 0;
        return api.rmAsync(path, requestId, response) && api.waitUntilStarted(requestId, response);
    });
}
