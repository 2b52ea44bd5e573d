// Request methods of the client for the file space the server reaches for
// the logged-in user: disk usage, listings and roots; making directories and
// files, removing and moving paths. Every one is asynchronous on the wire.
#include "apiclient/api.h"

#include "apiclient/jsontext.h"

namespace kz::tidewheel {

// Every request in this file goes through sendAsyncCommand, which receives requestId by reference.
bool API::duAsync(const std::string& path, uint64_t& requestId, Response* response) {
    Command command("duAsync", mAllowCompression);
    writeKeyString(command, "path", path);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::du(const std::string& path, Response* response) {
    // Each synchronous method here follows the same pattern: a lambda that captures the arguments
    // by reference, passed to waitForResult, which supplies the id and the response.
    return waitForResult([&](uint64_t& id, Response* r) { return duAsync(path, id, r); }, response);
}

// The parameter order is irregular: requestId comes after directory and response comes before
// resultAs, so callers must match it exactly.
bool API::lsAsync(const std::string& path, bool directory, uint64_t& requestId, const std::string* hashType,
                  Response* response, const std::string* resultAs) {
    Command command("lsAsync", mAllowCompression);
    writeKeyString(command, "path", path);
    // directory is always written, both true and false, unlike the optional flags.
    writeKeyBool(command, "directory", directory);
    // The hash type is sent under the key "calculateHashType", not under the parameter's name.
    if (hashType) writeKeyString(command, "calculateHashType", *hashType);
    if (resultAs) writeKeyString(command, "resultAs", *resultAs);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::ls(const std::string& path, bool directory, const std::string* hashType, Response* response,
             const std::string* resultAs) {
    return waitForResult(
        [&](uint64_t& id, Response* r) { return lsAsync(path, directory, id, hashType, r, resultAs); }, response);
}

// The request id sits between pathList and the optional pointers, an order that differs from
// lsAsync.
bool API::lsListAsync(const std::vector<std::string>& pathList, uint64_t& requestId, const bool* statOnly,
                      const std::string* hashType, Response* response) {
    Command command("lsListAsync", mAllowCompression);
    // A single finished() check covers the key and the whole array, so a finished command receives
    // none of them.
    if (!command.finished()) {
        jsontext::putKey(command, "pathList");
        command.StartArray();
        // Paths are written in vector order with duplicates kept; an empty vector still produces
        // "pathList": [].
        for (const std::string& path : pathList) jsontext::putString(command, path);
        command.EndArray();
    }
    if (statOnly) writeKeyBool(command, "statOnly", *statOnly);
    if (hashType) writeKeyString(command, "calculateHashType", *hashType);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::lsList(const std::vector<std::string>& pathList, const bool* statOnly, const std::string* hashType,
                 Response* response) {
    return waitForResult(
        [&](uint64_t& id, Response* r) { return lsListAsync(pathList, id, statOnly, hashType, r); }, response);
}

bool API::lsRootsAsync(uint64_t& requestId, Response* response) {
    // The request carries only the command name.
    Command command("lsRootsAsync", mAllowCompression);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::lsRoots(Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return lsRootsAsync(id, r); }, response);
}

bool API::mkdirAsync(const std::string& path, uint64_t& requestId, Response* response) {
    Command command("mkdirAsync", mAllowCompression);
    writeKeyString(command, "path", path);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::mkdir(const std::string& path, Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return mkdirAsync(path, id, r); }, response);
}

// size is a 64-bit value, so a file of 5368709120 bytes, which is over the 32-bit range, is sent
// without loss.
bool API::mkFileAsync(const std::string& path, uint64_t size, uint64_t& requestId, const bool* fillRandom,
                      const bool* modifyExisting, Response* response) {
    Command command("mkFileAsync", mAllowCompression);
    writeKeyString(command, "path", path);
    writeKeyUint64(command, "size", size);
    // Both flags are optional; a null one leaves its key out of the request.
    if (fillRandom) writeKeyBool(command, "fillRandom", *fillRandom);
    if (modifyExisting) writeKeyBool(command, "modifyExisting", *modifyExisting);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::mkFile(const std::string& path, uint64_t size, const bool* fillRandom, const bool* modifyExisting,
                 Response* response) {
    return waitForResult(
        [&](uint64_t& id, Response* r) { return mkFileAsync(path, size, id, fillRandom, modifyExisting, r); },
        response);
}

bool API::rmAsync(const std::string& path, uint64_t& requestId, Response* response) {
    Command command("rmAsync", mAllowCompression);
    writeKeyString(command, "path", path);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::rm(const std::string& path, Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return rmAsync(path, id, r); }, response);
}

// Both paths are required and written in the order path, then newPath.
bool API::mvAsync(const std::string& path, const std::string& newPath, uint64_t& requestId, Response* response) {
    Command command("mvAsync", mAllowCompression);
    writeKeyString(command, "path", path);
    writeKeyString(command, "newPath", newPath);
    return sendAsyncCommand(command.string(), requestId, response);
}

bool API::mv(const std::string& path, const std::string& newPath, Response* response) {
    return waitForResult([&](uint64_t& id, Response* r) { return mvAsync(path, newPath, id, r); }, response);
}

} // namespace kz::tidewheel
