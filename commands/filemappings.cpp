#include "commands/filemappings.h"

#include "commands/commandlineerror.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <limits>
#include <utility>

// A lone source's target is its last element as version 3 of the library
// names it: "/data/dir/" gives "." and "/" gives "/". Version 4 gives empty
// texts for both, which would send a mapping without a target.
static_assert(BOOST_FILESYSTEM_VERSION == 3, "mapping targets are derived with Boost.Filesystem v3 semantics");

namespace {

bool allDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Sizes are signed 64-bit on the wire; anything larger is refused rather
// than wrapped or truncated.
uint64_t sizeValue(const std::string& piece) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (char c : piece) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) throw CommandLineError("Invalid size in mapping: " + piece, 1);
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

size_t splitOnDelimiter(const std::string& text, const std::string& delimiter, std::vector<std::string>& pieces) {
    pieces.clear();
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces.size();
    }
    size_t start = 0;
    for (size_t found = text.find(delimiter); found != std::string::npos; found = text.find(delimiter, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    pieces.push_back(text.substr(start));
    return pieces.size();
}

void parseFileMappings(kz::tidewheel::FileMappings& map, const std::vector<std::string>& tokens,
                       MappingOrder order, const std::string& sourceSandboxName,
                       const std::string& destinationSandboxName) {
    std::vector<std::string> pieces;
    for (const std::string& token : tokens) {
        if (splitOnDelimiter(token, "::", pieces) < 2) splitOnDelimiter(token, ":", pieces);

        std::string first = pieces[0];
        std::string second;
        if (pieces.size() >= 2) {
            second = pieces[1];
        } else if (order == MappingOrder::TargetFirst) {
            throw CommandLineError("No source specified: " + pieces[0], 1);
        } else {
            second = boost::filesystem::path(first).filename().string();
        }
        if (order == MappingOrder::SourceFirst) std::swap(first, second);

        std::string target = std::move(first);
        std::string source = std::move(second);
        if (!sourceSandboxName.empty()) source = sourceSandboxName + ":" + source;
        if (!destinationSandboxName.empty()) target = destinationSandboxName + ":" + target;

        auto [entry, inserted] = map.try_emplace(boost::filesystem::path(target));
        if (inserted) {
            entry->second.src = source;
        } else if (entry->second.src != source) {
            // Keeping the first source would put this token's size or access
            // on another file, and this token's source would never travel.
            throw CommandLineError("Duplicate target in mapping: " + target, 1);
        }

        kz::tidewheel::FileSrcData& record = entry->second;
        for (size_t i = 2; i < pieces.size(); ++i) {
            const std::string& piece = pieces[i];
            if (piece.empty()) throw CommandLineError("Empty token in mapping", 1);
            if (allDigits(piece)) record.size = sizeValue(piece);
            else record.access = static_cast<int32_t>(kz::tidewheel::rwxToAccess(piece));
            record.flags = 4;
        }
    }
}
