// Crash log: turns a fatal signal into a crash report.
//
// Only the last-error record exists so far: fatal assertions store their text
// here before they abort, so the report written on SIGABRT can show it.
// Thread safety: plain process-wide data, written by the thread that fails.
#pragma once

#include <string>

namespace q7 {

// Replaces the last error text shown under "Last error: " in a report.
void crashLog_setLastError(const char* text);
// The last error text recorded so far.
std::string crashLog_lastError();

} // namespace q7
