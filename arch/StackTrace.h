// Diagnostics beside the debug output: call stacks recorded at every throw
// and printed on demand, the call-stack text of crash reports, a host
// summary, a file-status summary, hex dumps, and process memory and
// descriptor statistics.
//
// Every executable that links the utility library is linked with the
// linker's symbol wrapping around __cxa_throw and the standard library's
// throw functions (see arch/CMakeLists.txt), so each throw records the
// thrower's return addresses. Only addresses are stored at throw time;
// names are looked up when a stack is printed.
//
// Thread safety: the throw record is kept per thread, so concurrent throws
// never mix their fields and printLastExceptionCallstack() prints the last
// throw recorded on the calling thread. Everything else is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace q7 {

// At most this many return addresses are captured per stack.
constexpr int kMaxStackFrames = 128;

struct MemoryStats {
    uint64_t residentBytes = 0;
    uint64_t peakResidentBytes = 0;
    uint64_t majorPageFaults = 0;
};

struct FileStats {
    uint64_t openDescriptors = 0;
    uint64_t descriptorTableSize = 0;
};

// Writes the calling thread's last recorded throw on INFO: a heading line,
// then one line per frame.
void printLastExceptionCallstack();

// Captures the calling thread's stack and appends one line per frame from
// firstFrame on (frame 0 is the caller of stackTrace). replacement, when not
// null, overwrites the address at firstFrame; a crash handler passes the
// faulting instruction so that it stands first.
void stackTrace(std::vector<std::string>& lines, void* replacement, int firstFrame);

// The frame formatter shared by stackTrace and the throw record: one line
// "[0x%016lx] name  (module)" per address. When firstFrame is below count,
// lines are made from firstFrame on and replacement overwrites that frame;
// otherwise all frames are listed with replacement at frame 0.
void formatStackFrames(void* const* addresses, int count, void* replacement, int firstFrame,
                       std::vector<std::string>& lines);

// The file-status summary of path with ok true, or "errno: " and the error
// text with ok false.
std::string fileStatusToString(const std::string& path, bool& ok);
// Five lines (OS, page size, total memory, open-files limit, processors).
bool getHostInfo(std::string* info);
bool getMemoryStats(MemoryStats* stats);
bool getFileStats(FileStats* stats);

// Hex digits without separators and a line end, on standard output.
void debugPrintBytes(const void* data, size_t size);
// "0x%2.2x" entries separated by ", ", sixteen to a line.
void debugPrintHex(const void* data, size_t size);
std::string debugPrintHex2String(const void* data, size_t size);

} // namespace q7
