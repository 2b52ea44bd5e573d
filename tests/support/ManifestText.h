// Pieces of hand-written manifest texts for receive-side tests.
#pragma once

#include "arch/Base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tw::test {

inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A block-range list as manifests carry it: pairs of first and last block,
// compressed and base64-encoded.
inline std::string blockList(const std::vector<uint32_t>& words) {
    if (words.empty()) return "{\"size\":0}";
    std::string encoded;
    EXPECT_TRUE(q7::base64_compress(reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4, encoded));
    return "{\"size\":" + std::to_string(words.size() / 2) + ",\"list\":\"" + encoded + "\"}";
}

} // namespace tw::test
