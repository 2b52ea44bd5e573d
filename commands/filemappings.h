// The mapping tokens of the createManifest command line: each names a path
// at the destination and a source on the sending server, optionally with a
// size and access letters for the entry.
//
// Free functions over caller-owned values; no shared state.
#pragma once

#include "apiclient/filesrcdata.h"

#include <cstddef>
#include <string>
#include <vector>

// Which path a token names first.
enum class MappingOrder {
    TargetFirst = 0, // "<target>:<src>"
    SourceFirst = 1, // "<src>:<target>"; a lone source maps to its file name
};

// Clears pieces, then appends the text between consecutive delimiters and
// the rest after the last one; empty pieces are kept, so an empty text gives
// one empty piece. Returns the number of pieces. An empty delimiter splits
// nothing.
size_t splitOnDelimiter(const std::string& text, const std::string& delimiter, std::vector<std::string>& pieces);

// Adds one entry per token to map (which may already hold entries). A token
// is split at "::" when it holds one (single colons then stay inside the
// paths), else at ":". Pieces after the two paths are sizes (digits only)
// or access letters (anything else). Non-empty sandbox names prefix every
// source or target as "<name>:".
//
// Throws CommandLineError (status 1) for a token without a source, an empty
// size or access piece, a size beyond the signed 64-bit range, and a target
// already mapped to a different source: the map must never send one file
// under another's size or silently drop a mapping.
void parseFileMappings(kz::tidewheel::FileMappings& map, const std::vector<std::string>& tokens,
                       MappingOrder order, const std::string& sourceSandboxName,
                       const std::string& destinationSandboxName);
