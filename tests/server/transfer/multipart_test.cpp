/*
 * Checks s3::calculatePartSize, which turns an object size into a part size and a part count. It
 * does this with a table of exact answers, rule checks for sizes up to the 64-bit maximum, and a
 * child-process run showing that a zero size ends the process on a failed check.
 */
#include "server/transfer/multipart.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kz {
namespace {

constexpr uint64_t kMiB5 = 5242880;

// Each row expects the smallest chunk multiple that keeps the count within the limit. For 10000 *
// kMiB5 + 1, one chunk would need 10001 parts, so 2 * kMiB5 is chosen and the count rounds 5000.0…
// up to 5001.
TEST(CalculatePartSize, SmallestChunkMultipleWithinTheLimit) {
    struct Case {
        uint64_t size;
        uint64_t partSize;
        uint32_t partCount;
    };
    const std::vector<Case> cases = {
        {1, kMiB5, 1},
        {kMiB5, kMiB5, 1},
        {kMiB5 + 1, kMiB5, 2},
        {10000 * kMiB5, kMiB5, 10000},
        {10000 * kMiB5 + 1, 2 * kMiB5, 5001},
        {20000 * kMiB5, 2 * kMiB5, 10000},
        {20000 * kMiB5 + 1, 3 * kMiB5, 6667},
        {5ull << 40, 105 * kMiB5, 9987}, // 5 TiB, the largest object
    };
    for (const Case& c : cases) {
        const auto [partSize, partCount] = s3::calculatePartSize(c.size);
        EXPECT_EQ(partSize, c.partSize) << c.size;
        EXPECT_EQ(partCount, c.partCount) << c.size;
    }
}

// Sizes near 2^64 must not wrap into a small part size: every answer keeps
// the rules whatever the size.
TEST(CalculatePartSize, KeepsItsRulesUpToTheLargestSize) {
    for (uint64_t size : {uint64_t{5} << 40, UINT64_MAX - 10000, UINT64_MAX - 9998, UINT64_MAX}) {
        const auto [partSize, partCount] = s3::calculatePartSize(size);
        EXPECT_EQ(partSize % s3::CHUNK_SIZE, 0u) << size;
        EXPECT_GE(partSize, size / s3::MAX_PARTS) << size;
        EXPECT_LE(partCount, s3::MAX_PARTS) << size;
        // Ceiling division written without adding partSize - 1 to size, which would wrap for sizes
        // near UINT64_MAX.
        EXPECT_EQ(partCount, size / partSize + (size % partSize != 0 ? 1 : 0)) << size;
    }
}

TEST(CalculatePartSize, EmptySizeIsFatal) {
    const auto result = tw::test::runInChild([] {
        s3::calculatePartSize(0);
        return 0;
    });
    EXPECT_FALSE(result.exited() && result.exitCode() == 0);
    EXPECT_NE(result.output.find("partSize >= s3::CHUNK_SIZE && 0 == partSize % s3::CHUNK_SIZE"), std::string::npos)
        << result.output;
}

} // namespace
} // namespace kz
