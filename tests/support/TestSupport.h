// Small fixtures shared by the tests: a temporary directory removed at the
// end, a capture of debug output, and a forked child to run code that must
// abort, change identity or otherwise not touch the test process.
#pragma once

#include "arch/Debug.h"

#include <boost/filesystem/path.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tw::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return mPath; }
    boost::filesystem::path operator/(const std::string& name) const { return mPath / name; }
    // Writes a file with the given content and mode; returns its path.
    boost::filesystem::path write(const std::string& name, const std::string& content, int mode = 0644) const;

private:
    boost::filesystem::path mPath;
};

std::string readFile(const boost::filesystem::path& path);

// Routes debug output to a list for the life of the object (no stdout) and
// restores the previous configuration afterwards.
class DebugCapture {
public:
    explicit DebugCapture(uint32_t mask = 0x7f);
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    struct Entry {
        q7::Debug::Channel channel;
        std::string text;
    };
    std::vector<Entry> entries() const;
    std::vector<std::string> texts() const;
    void clear();

private:
    // What the debug output reaches. A thread may still be delivering
    // through the settings it read before the destructor restored the old
    // ones, so the sink outlives the capture: the destructor only detaches
    // it, under its mutex, which also guards mEntries.
    struct Sink {
        std::mutex mutex;
        std::vector<Entry>* entries = nullptr;
    };
    static void callback(void* context, q7::Debug::Channel channel, const char* text);

    q7::Debug::Settings mSaved;
    Sink* mSink;
    std::vector<Entry> mEntries;
};

struct ChildResult {
    int status = 0;        // raw wait status
    std::string output;    // what the child wrote to stdout and stderr
    bool exited() const;
    int exitCode() const;
    bool signalled() const;
    int signal() const;
};

// Forks; the child runs fn with stdout and stderr captured and exits with
// its result. The parent waits (bounded) and returns what happened.
ChildResult runInChild(const std::function<int()>& fn, int timeoutMs = 30000);

// The names of this process's threads, from /proc/self/task/*/comm.
std::vector<std::string> threadNames();

// Polls cond every millisecond until it holds or timeoutMs passes.
bool waitFor(const std::function<bool()>& cond, int timeoutMs = 10000);

// A port that no socket of the type (SOCK_DGRAM, SOCK_STREAM) holds on any
// address at the time of the call, and that no other call in a live test
// process has handed out (each port is claimed until its process ends); 0
// when none could be found.
uint16_t freePort(int type);

// The JSON text without the blanks and line ends between its tokens (those
// inside strings kept), so that two texts compare member for member, in
// order, types included.
std::string compactJson(const std::string& text);
// An API request's envelope as the client writes it (compressed replies
// asked for), compacted, with the parameters object given as JSON text.
std::string apiRequestEnvelope(const std::string& request, const std::string& parameters = "{}");

} // namespace tw::test

namespace tw::test {
// Path of a helper program built from tests/support/programs/<name>.cpp.
inline std::string testProgram(const std::string& name) {
    return std::string(TW_TEST_PROGRAM_DIR) + "/" + name;
}

// The Python interpreter for helper scripts (moto, oracles), as the build
// resolved "python3": the program itself, for an argument vector...
const char* pythonProgram();
// ...and quoted, for the start of a shell command line.
std::string pythonCommand();
} // namespace tw::test
