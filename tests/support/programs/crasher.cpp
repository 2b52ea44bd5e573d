// Sets up the crash log from its arguments, then faults in the way asked.
//
//   crasher [--app NAME] [--description TEXT] [--stream PATH] [--job ID]
//           [--stream-note TEXT] [--last-error TEXT] [--tty LINE]...
//           [--catch-debug] [--pre] [--post]
//           segv|abort|assert|trap|bus|guarded|simulate
//
// --stream appends reports to PATH, after TEXT left unflushed in the
// stream's buffer by --stream-note; --pre and --post write a marker line on
// standard error from the pre- and post-crash callbacks. "guarded" installs
// a bus-error callback that long-jumps out of the fault, survives three
// guarded faults, then faults once more with an ordinary errno.
#include "arch/CrashLog.h"
#include "arch/Debug.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

sigjmp_buf gGuardJump;
int gGuardCalls = 0;

void jumpOutOfFault(void* context) {
    ++*static_cast<int*>(context);
    siglongjmp(gGuardJump, 1);
}

void preCrash(void*) {
    static const char kText[] = "pre-crash\n";
    (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
}

void postCrash(void*, const q7::CrashLogInfo& info) {
    std::string text = "post-crash alreadyReported=" + std::to_string(info.alreadyReported ? 1 : 0) +
                       " timeStamp=" + info.timeStamp + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
}

// A private mapping of a file that has been cut to nothing: any read of it
// raises SIGBUS.
volatile const char* truncatedMapping() {
    char path[] = "/tmp/crasher-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    unlink(path);
    long page = sysconf(_SC_PAGESIZE);
    if (ftruncate(fd, page) != 0) std::abort();
    void* map = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) std::abort();
    if (ftruncate(fd, 0) != 0) std::abort();
    close(fd);
    return static_cast<volatile const char*>(map);
}

} // namespace

// Exported fault sites, so that reports can name them.
// An address in the never-mapped first page; not null, so that the
// undefined-behaviour checker of sanitized builds lets the access fault.
volatile const char* unmappedAddress() {
    volatile uintptr_t address = 16;
    return reinterpret_cast<volatile const char*>(address);
}

extern "C" __attribute__((noinline)) int crasherSegv() {
    return *unmappedAddress();
}

extern "C" __attribute__((noinline)) int crasherBus(volatile const char* mapping) {
    return mapping[0];
}

extern "C" __attribute__((noinline)) void crasherTrap() {
    __builtin_trap();
}

// One read under the guard: errno holds -1 while it runs, as the file
// mapper marks its guarded copies. Returns false when the fault was caught.
__attribute__((noinline)) bool guardedRead(volatile const char* address) {
    if (sigsetjmp(gGuardJump, 1) != 0) {
        errno = 0;
        return false;
    }
    errno = -1;
    asm volatile("" ::: "memory");
    (void)*address;
    asm volatile("" ::: "memory");
    errno = 0;
    return true;
}

int main(int argc, char** argv) {
    const char* app = "crasher";
    const char* fault = nullptr;
    bool pre = false;
    bool post = false;
    bool catchDebug = false;
    std::string description;
    std::string stream;
    std::string streamNote;
    std::string job;
    std::string lastError;
    std::string ttyLines[8];
    int ttyCount = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--app") app = next();
        else if (arg == "--description") description = next();
        else if (arg == "--stream") stream = next();
        else if (arg == "--stream-note") streamNote = next();
        else if (arg == "--job") job = next();
        else if (arg == "--last-error") lastError = next();
        else if (arg == "--tty" && ttyCount < 8) ttyLines[ttyCount++] = next();
        else if (arg == "--catch-debug") catchDebug = true;
        else if (arg == "--pre") pre = true;
        else if (arg == "--post") post = true;
        else fault = argv[i];
    }
    if (!fault) {
        std::fprintf(stderr, "usage: crasher [options] segv|abort|assert|trap|bus|guarded|simulate\n");
        return 2;
    }

    q7::crashLog_initialize(app);
    q7::crashLog_setCommandLine(argc, const_cast<const char**>(argv));
    q7::crashLog_setAppDescription(description.c_str());
    if (!lastError.empty()) q7::crashLog_setLastError(lastError.c_str());
    if (!job.empty()) q7::crashLog_setCurrentJobID(job.c_str());
    for (int i = 0; i < ttyCount; ++i) q7::crashLog_addTTY(ttyLines[i].c_str());
    if (!stream.empty()) {
        FILE* file = std::fopen(stream.c_str(), "a");
        if (!file) return 3;
        std::fputs(streamNote.c_str(), file);
        q7::crashLog_setFileHandle(file);
    }
    if (pre) q7::crashLog_setPreCrashCallback(&preCrash, nullptr);
    if (post) q7::crashLog_setPostCrashCallback(&postCrash, nullptr);
    if (catchDebug) {
        q7::Debug::Settings settings;
        q7::Debug::getConfiguration(&settings);
        settings.outputCallback = &q7::crashLog_catchDebugOutput;
        settings.outputFile = nullptr;
        q7::Debug::configure(settings);
    }

    std::string what = fault;
    if (what == "segv") return crasherSegv();
    if (what == "abort") std::abort();
    if (what == "assert") {
        int answer = 41;
        Q7_ASSERT_MSG(answer == 42, "the answer was %d", answer);
        return 0;
    }
    if (what == "trap") crasherTrap();
    if (what == "bus") return crasherBus(truncatedMapping());
    if (what == "simulate") {
        q7::crashLog_simulateCrash();
        std::fprintf(stderr, "returned\n");
        return 0;
    }
    if (what == "guarded") {
        volatile const char* mapping = truncatedMapping();
        q7::crashLog_setSigBusCallback(&jumpOutOfFault, &gGuardCalls);
        int caught = 0;
        if (!guardedRead(mapping)) ++caught;
        // The second fault is only caught when the first jump restored the
        // signal mask.
        if (!guardedRead(mapping)) ++caught;
        if (!guardedRead(unmappedAddress())) ++caught;
        std::printf("caught %d of 3, callback ran %d times\n", caught, gGuardCalls);
        std::fflush(stdout);
        errno = EIO;
        return crasherBus(mapping);
    }
    std::fprintf(stderr, "unknown fault %s\n", fault);
    return 2;
}
