// Multipart sizing: how an object of a given size is cut into parts for an
// upload into a bucket. The upload path cuts by it, and the hash of a local
// file that a listing reports as an S3 entity tag must be cut the same way,
// so both read this one rule.
//
// Thread safety: constants and a pure function.
#pragma once

#include <cstdint>
#include <utility>

namespace kz::s3 {

// Every cache chunk, and the granularity of multipart parts.
constexpr uint64_t CHUNK_SIZE = 5242880;
// The most parts one multipart upload may have.
constexpr uint32_t MAX_PARTS = 10000;

// Part size and part count of a multipart upload of size bytes (size at
// least 1): the smallest multiple of the chunk size that needs at most
// MAX_PARTS parts, and the number of parts it takes.
std::pair<uint64_t, uint32_t> calculatePartSize(uint64_t size);

} // namespace kz::s3
