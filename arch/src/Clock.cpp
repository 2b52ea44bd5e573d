#include "arch/Clock.h"

#include "arch/Thread.h"

namespace kz {

// Constant-initialised, so components built during static initialisation
// already find it.
constinit const Clock Clock::sReal;

uint64_t Clock::readNowUs() const { return getTimeMicroseconds(); }

uint64_t Clock::readWallUs() const { return getTimeMicrosecondsSinceEpoch(); }

void Clock::doSleepMs(uint32_t ms) const { realSleepMs(ms); }

void Clock::realSleepMs(uint32_t ms) { threadSleepMs(ms); }

} // namespace kz
