// What this build is: its version, revision and build stamp, shown by
// --version, logged in crash reports and handed to telemetry.
#pragma once

#include "server/runtime/productinfo.h"

#include <cstdint>

namespace q7 {
// The compiler's date and time texts joined by a blank ("May  1 2026 17:50:03").
extern const char* const BuildDate;
// The same instant in seconds since the epoch.
extern const uint64_t BuildTimestamp;
} // namespace q7

namespace tw::build {
inline constexpr int kVersionMajor = 2;
inline constexpr int kVersionMinor = 9;
inline constexpr int kVersionPatch = 5;
inline constexpr const char* kVersionSuffix = "";
inline constexpr uint32_t kRevision = 119566;
inline constexpr int kClientApiVersion = 42;
inline constexpr const char* kConfiguration = "Release";
inline constexpr const char* kArchitecture = "x86_64-redhat-linux (el9.3)";
} // namespace tw::build

namespace tw::commands {
// The description of this build that the server hands to telemetry.
kz::ProductInfo serverProductInfo();
} // namespace tw::commands
