#include "server/transfer/multipart.h"

#include "arch/Debug.h"

namespace kz::s3 {

std::pair<uint64_t, uint32_t> calculatePartSize(uint64_t size) {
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

} // namespace kz::s3
