// The object-storage service. So far only the multipart sizing, which the
// local file hashing uses to give a local file the entity tag an S3 store
// reports for the same content uploaded by this server, and a start that
// always fails, so that a file stream over S3 paths is refused cleanly until
// the service exists, and a cache clean-up with no cache to clean.
#pragma once

#include "server/transfer/filemanager.h"

#include "arch/Debug.h"

#include <cstdint>
#include <utility>

namespace kz {

namespace s3 {
// Every cache chunk, and the granularity of multipart parts.
constexpr uint64_t CHUNK_SIZE = 5242880;
// The most parts one multipart upload may have.
constexpr uint32_t MAX_PARTS = 10000;
} // namespace s3

class S3Manager {
public:
    // Part size and part count of a multipart upload of size bytes (size at
    // least 1): the smallest multiple of the chunk size that needs at most
    // MAX_PARTS parts, and the number of parts it takes.
    //
    // Inline on purpose: the file hashing of server/transfer uses it, and
    // that library sits below this one, so it must not call into tw_s3.
    static std::pair<uint64_t, uint32_t> calculatePartSize(uint64_t size);

    // Starts the "S3 comm" pool. No pool exists yet, so this fails the way
    // a pool that cannot start does. Inline, as above: the file streams of
    // server/transfer call it.
    DataStream::RetVal start() {
        return DataStream::RetVal(DataStream::NoResources, "Failed to start cloud thread pool");
    }

    // Evicts what may be evicted once the object-storage cache is full. No
    // cache exists yet, so there is never anything to evict. Inline, as
    // above: the receive server calls it on its loop and links no tw_s3.
    void cleanupCache() {}
};

inline std::pair<uint64_t, uint32_t> S3Manager::calculatePartSize(uint64_t size) {
    // Ceilings are taken as quotient plus a remainder test rather than by
    // adding divisor - 1, so that no size near 2^64 wraps into a small,
    // wrong answer that still passes the checks below.
    const uint64_t perPart = size / s3::MAX_PARTS + (size % s3::MAX_PARTS != 0 ? 1 : 0);
    const uint64_t chunks = perPart / s3::CHUNK_SIZE + (perPart % s3::CHUNK_SIZE != 0 ? 1 : 0);
    const uint64_t partSize = chunks * s3::CHUNK_SIZE;
    Q7_ASSERT(partSize >= s3::CHUNK_SIZE && 0 == partSize % s3::CHUNK_SIZE);
    if (partSize == 0) return {0, 0}; // only reached with a debugger attached
    const uint64_t count = size / partSize + (size % partSize != 0 ? 1 : 0);
    const uint32_t partCount = static_cast<uint32_t>(count);
    Q7_ASSERT(partCount > 0 && partCount <= s3::MAX_PARTS);
    Q7_ASSERT(partCount != 1 || partSize == s3::CHUNK_SIZE);
    return {partSize, partCount};
}

} // namespace kz
