// One child process at a time: started from a function (a forked copy of
// this process runs it), from a command line run by "/bin/sh -c", or from an
// argument vector run directly. Any of the child's standard streams can be
// connected to the parent through a pipe that the parent holds as a FILE*.
//
// Thread safety: a Process is used by one thread and takes no lock. Other
// threads may fork at any moment, so the pipes are created close-on-exec and
// only the child's ends are made inheritable (on descriptors 0-2) after the
// fork. Between fork and exec the child of a command-line or argument-vector
// start makes only async-signal-safe calls: everything it needs (argument
// arrays, failure texts, the keep list) is prepared before the fork, because
// another thread may have held the allocator or stdio locks at that moment.
// A function start's function runs in such a copy too: it must not rely on
// other threads or on locks they may have held.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace q7 {

class Process {
public:
    enum Stream : int { Stream_StdIn = 0, Stream_StdOut = 1, Stream_StdErr = 2, Stream_MAX = 3 };

    // Start flags: which of the child's standard streams get a pipe.
    enum StartFlag : unsigned {
        Flag_StdIn = 1,  // parent writes ("w")
        Flag_StdOut = 2, // parent reads ("r")
        Flag_StdErr = 4, // parent reads ("r")
    };

    // Exit codes that are not the child's own exit status.
    static constexpr int kExitNotStarted = static_cast<int>(0x80000000u);
    static constexpr int kExitRunning = static_cast<int>(0x80000001u);
    static constexpr int kExitSignalled = static_cast<int>(0x80000002u);
    static constexpr int kExitOtherHighBit = static_cast<int>(0x80000003u);
    static constexpr int kExitOther = static_cast<int>(0x80000004u);

    using LogCallback = void (*)(void* context, const char* text);

    // Owns one stdio stream (or none); closes it on destruction.
    class StreamData {
    public:
        StreamData() = default;
        ~StreamData();
        StreamData(const StreamData&) = delete;
        StreamData& operator=(const StreamData&) = delete;

        FILE* file() const { return mFile; }
        void closeStream();
        void assignStream(FILE* file);

    private:
        FILE* mFile = nullptr;
    };

    // Both descriptors of one pipe (read end, write end), owned while valid.
    struct Pipe {
        int fds[2] = {-1, -1};
        bool valid = false;

        bool create();
        void close();
    };

    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Forks; the child connects the requested pipes, closes every descriptor
    // from 3 up that is not in keep, makes the kept ones survive exec, runs
    // function(context) and ends with status 0 (through _exit, after flushing
    // its stdout and stderr). False when a child is held or the pipes or the
    // fork fail.
    bool start(void (*function)(void*), void* context, unsigned flags, const std::set<int>& keep);
    // Runs commandLine through "/bin/sh" "-c". When the shell cannot be run
    // the child writes "Failed launch 'sh'" to its stderr and exits with -1.
    bool start(const char* commandLine, unsigned flags, const std::set<int>& keep);
    // Runs argv[0] (a path: PATH is not searched) with argv as its arguments.
    // When it cannot be run the child writes "Failed launch <argv[0]>" to its
    // stderr and exits with -1. argv must not be empty.
    bool start(const std::vector<std::string>& argv, unsigned flags, const std::set<int>& keep);

    bool hasStarted() const { return mChild != -1; }

    FILE* getStream(Stream s) const;
    void closeStream(Stream s);

    // Sends SIGTERM without waiting; false when no child is held or the
    // signal cannot be sent.
    bool requestTermination();
    // SIGTERM, up to five checks one second apart, then SIGKILL and up to
    // five more checks. The outcome is in getExitCode().
    void forceTerminate();
    // One non-blocking wait; records the end when the child has ended.
    bool isRunning();
    void waitForCompletion();
    // Checks every 500 ms until the child ends or ms have passed.
    void waitForCompletion(unsigned ms);

    int getExitCode() const { return mExitCode; }

    void setLogCallback(LogCallback callback, void* context);

private:
    struct ChildBody;
    bool startChild(const ChildBody& body, unsigned flags, const std::set<int>& keep);
    void closeProcess(int status);
    // One waitpid with WNOHANG, repeated while interrupted: 1 ended (status
    // set), 0 still running, -1 failed.
    int pollChild(int* status);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logSystemError(const char* operation);

    int mChild = -1;
    int mExitCode = kExitNotStarted;
    StreamData mStreams[Stream_MAX];
    LogCallback mLogCallback = nullptr;
    void* mLogContext = nullptr;
};

// The argument as one POSIX shell word: enclosed in single quotes, each
// single quote written as '\'' (close, escaped quote, reopen); everything
// else, double quotes and backslashes included, copied unchanged. An empty
// argument gives an empty text, not a quoted empty word.
std::string quoteCommandLineArg(const std::string& arg);
// A backslash before each double quote, single quote and backslash.
std::string commandLineEscape(const std::string& text);
// One line (fgets, line end kept). An interrupted read is retried after
// 1 ms; false at end of input or on any other error.
bool readStringFromPipe(char* buffer, int size, FILE* stream);
void trimTrailingWhiteSpaceInplace(char* text);
// White space and control characters outside quotes become blanks; inside
// a quoted region only control characters that are not white space do.
std::string sanitizeUnquotedCharacters(const std::string& text);

} // namespace q7
