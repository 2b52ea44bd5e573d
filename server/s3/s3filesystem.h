// File-system operations on S3 sandbox roots: walking the objects under a
// path, one-level listings, disk usage, directory markers, removal and move.
//
// The walk's interface is server/transfer/objectlisting.h, so that the
// libraries below object storage (the manifest maker) can walk buckets
// without reaching into this one: the listing behind it is registered here
// (installS3Listing, called by the S3Manager's constructor and by the
// operations below).
//
// Keys: the object key of a path is S3Manager::sanitizePath of it. Listings
// ask for URL-encoded keys and decode them (decodeListedKey); keys sent are
// never encoded here (the client layer does that on the wire).
//
// Every operation makes one attempt per S3 request and turns an S3 error
// into a FileSystemError whose text is the error's code and message joined
// by ": " (s3ErrorResponse).
//
// Thread safety: an iterator is used by one thread. The factories are set
// before any thread lists. The operations share nothing but the client
// cache; the cancel flags are set by other threads.
#pragma once

#include "server/runtime/response.h"
#include "server/s3/s3manager.h"
#include "server/transfer/objectlisting.h"
#include "server/users/sandbox.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kz {
struct FileListing;
namespace s3 {
struct Error;
}
} // namespace kz

namespace kz::s3file {

// Registers the listing over the S3 store as the iterator's default.
void installS3Listing();

// A key as listed with URL encoding, as text: "+" is a blank, then percent
// escapes are decoded.
std::string decodeListedKey(std::string_view listed);
// The text without one pair of surrounding double quotes (an ETag).
std::string stripQuotes(const std::string& text);
// The entry name of a listed key below the echoed prefix (both as listed):
// the rest after the prefix without one final "/", decoded; empty for a key
// shorter than the prefix and for ".", "..", "./" and "../".
std::string relativeEntryName(const std::string& prefix, const std::string& key);
// A failed Response (FileSystemError) with the error's code and message
// joined by ": ", whichever of them is present, or "Failed with error " and
// the HTTP status.
Response s3ErrorResponse(const s3::Error& error);

// One level of a directory (or, with entryOnly, the path's own entry) into
// listing when it is not null. hashBits with FileHashType::S3 gives file
// entries the object's ETag. A set cancel flag ends the listing before its
// next page. On failure the listing is left untouched.
Response ls(const SandboxPath& path, bool entryOnly, uint32_t hashBits, std::atomic<bool>& cancel,
            FileListing* listing);
// ls on a client already acquired, for the path's object key (a directory
// key when it is empty or ends in "/").
Response lsWithClient(const S3Manager::S3ClientPtr& client, const SandboxPath& path, const std::string& key,
                      bool entryOnly, uint32_t hashBits, std::atomic<bool>& cancel, FileListing* listing);
// The total size of the objects under the path (directory markers and
// unsupported names left out); total is written only on success.
Response du(const SandboxPath& path, std::atomic<bool>& cancel, uint64_t* total);

// Stores an empty directory marker (the key and "/") unless something
// exists under that key already.
Response mkdir(const SandboxPath& path);
// Removes the object the path names, or every object under it, 1000 keys
// per request. Nothing is deleted when the listing fails; the first request
// that fails, or that reports a key it could not delete, ends the removal
// and later batches are not sent.
Response rm(const SandboxPath& path);

// Moves an object, or every object under a prefix, within one S3 root: each
// object is copied to its new key and then deleted. A move of a prefix into
// a key below itself is refused, since the objects moved there would be
// listed and moved again.
Response mv(const SandboxPath& source, const SandboxPath& destination);
// Copies one object of size bytes to the destination key (in parts above
// the multipart threshold), then deletes the source. An object moved onto
// its own key is left as it is.
Response moveObject(const S3Manager::S3ClientPtr& client, const std::string& bucket, const std::string& destination,
                    const std::string& source, uint64_t size);

// Objects above this size are copied in parts.
constexpr uint64_t kMultipartCopyThreshold = 5368709120;
// The part size of a multipart copy, raised for very large objects so that
// no more than s3::MAX_PARTS parts are made.
constexpr uint64_t kCopyPartSize = 104857600;
// (part size, part count) of a multipart copy of size bytes.
std::pair<uint64_t, uint32_t> copyPartPlan(uint64_t size);
// The copy range header of part (from 1): "bytes=first-last".
std::string copyPartRange(uint64_t size, uint64_t partSize, uint32_t part);
// Lowers the threshold and the part size so tests can copy in parts
// without 5 GiB objects; zeros restore the real values.
void setMultipartCopyForTest(uint64_t threshold, uint64_t partSize);

} // namespace kz::s3file
