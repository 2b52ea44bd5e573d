#include "commands/buildinfo.h"

namespace q7 {
const char* const BuildDate = __DATE__ " " __TIME__;
const uint64_t BuildTimestamp = 0;
} // namespace q7
