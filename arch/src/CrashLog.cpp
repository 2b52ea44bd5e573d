#include "arch/CrashLog.h"

#include <string>

namespace q7 {
namespace {
// Written at most a few times, on the failing thread, just before abort.
std::string& lastErrorText() {
    static std::string text;
    return text;
}
} // namespace

void crashLog_setLastError(const char* text) {
    lastErrorText() = text ? text : "";
}

std::string crashLog_lastError() {
    return lastErrorText();
}

} // namespace q7
