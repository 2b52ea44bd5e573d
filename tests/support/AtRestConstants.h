// The at-rest key's compiled-in constant of index 0 and its label, as the
// independent oracle needs them. Pinned here, once: state files written by
// one build must open in every other, so a change to either is a fault.
#pragma once

#include <string>

namespace tw::test {

inline const std::string kAtRestBuiltInConstant(
    "\x49\xaa\x08\x74\xe7\xf7\xd0\x59\xe0\x98\x84\x48\x80\xb2\xc8\x38"
    "\x74\xc4\xe6\x7d\xe8\x2d\xb3\x72\xfd\x4b\xf8\x5a\x5e\xc9\x94\xe0"
    "\x79\x61\x1e\x8f\xe5\x84\x70\xd1\x6c\x74\xbb\x0b\x73\xc9\x7a\xe6"
    "\x58\x3e\x39\xd2\xe5\x8c\x7f\x5e\x96\x6d\xd7\x25\x9e\x6d\x43\xca",
    64);
inline const std::string kAtRestLabel = "TideWheel state v1";

} // namespace tw::test
