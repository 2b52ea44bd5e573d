// Crash log: turns a fatal signal (SIGABRT, SIGSEGV, SIGILL, SIGBUS) into a
// crash report with the program's identity, command line, user, host, time,
// signal, last error and the faulting thread's call stack. The report goes
// to the stream set with crashLog_setFileHandle, else to a file in the
// hidden directory ".<appName>" under the user's home directory, else to
// standard error.
//
// The crash log also holds the callbacks other parts hook into a crash:
// pre-crash (the program drains its log there), post-crash, bus-error (a
// guarded copy from mapped memory long-jumps out of its own fault there) and
// the terminate callback for SIGINT, SIGHUP and SIGTERM.
//
// Thread safety: the texts and the stream are plain process-wide data, set
// on the main thread during start-up and shutdown. The callbacks are
// atomics, so the bus-error callback may be set and removed while other
// threads fault. crashLog_addTTY may be called on any thread; the crash
// handler reads the TTY ring without waiting for its lock.
//
// Signal safety: everything that can be prepared is prepared when the crash
// log is initialised (host name, user, home directory, the first stack
// capture), and the handler arms an alarm on entry so that a report stuck
// on a lock held by the faulting code still ends the process.
#pragma once

#include "arch/Debug.h"

#include <cstdio>
#include <string>

namespace q7 {

// The crash environment: what a report says about the program.
struct CrashEnv {
    std::string appName;
    std::string commandLine;
    std::string appDescription;
    std::string lastError;
    std::string currentShot;   // recorded, not printed
    std::string currentJobID;  // names the report file when set
};

// What a report hands to the post-crash callback.
struct CrashLogInfo {
    bool alreadyReported = false;  // a report for this job id existed: this one went to stderr
    std::string timeStamp;
    std::string header;
    std::string stackTrace;
    std::string tty;
    std::string lastError;
};

using CrashCallback = void (*)(void* context);
using PostCrashCallback = void (*)(void* context, const CrashLogInfo& info);
using TerminateCallback = void (*)();

// Stores the name and installs the crash handler for the four signals.
void crashLog_initialize(const char* appName);
// Restores the default handling of the four crash signals.
void crashLog_shutdown();

// Each argument followed by a blank; arguments with white space quoted.
void crashLog_setCommandLine(int argc, const char** argv);
std::string crashLog_getCommandLine();

void crashLog_setAppDescription(const char* text);
// Fatal assertions store their text here before they abort, so that the
// report written on SIGABRT shows it under "Last error: ".
void crashLog_setLastError(const char* text);
std::string crashLog_lastError();
void crashLog_setCurrentShot(const char* text);
void crashLog_setCurrentJobID(const char* text);

// The stream reports are appended to; null means none.
void crashLog_setFileHandle(FILE* stream);

// Each replaces the callback and its context; null removes it.
void crashLog_setPreCrashCallback(CrashCallback callback, void* context);
void crashLog_setPostCrashCallback(PostCrashCallback callback, void* context);
// Called instead of a report when SIGBUS or SIGSEGV hits a thread whose
// errno holds -1 (the marker of a guarded copy). It must not return normally
// unless the faulting access will succeed when retried: it is expected to
// siglongjmp out of the fault.
void crashLog_setSigBusCallback(CrashCallback callback, void* context);
// Installs a handler for SIGINT, SIGHUP and SIGTERM calling callback; null
// removes it and restores the default handling when one was set. Returns
// the callback it replaces.
TerminateCallback crashLog_setTerminateEvent(TerminateCallback callback);

// The ring of the last 100 output lines, printed at the end of a report.
void crashLog_addTTY(const char* line);
// The ring's lines, oldest first, joined without separators.
std::string crashLog_TTYstring();
// A Debug output callback that feeds the TTY ring.
void crashLog_catchDebugOutput(void* context, Debug::Channel channel, const char* text);

// Writes a report as if the process had crashed ("user abort") and returns.
void crashLog_simulateCrash();

} // namespace q7
