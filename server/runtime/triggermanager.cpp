#include "server/runtime/triggermanager.h"

#include "arch/CrashLog.h"
#include "arch/Debug.h"
#include "server/runtime/triggerrecord.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace kz {

namespace {

std::atomic<TriggerManager*> sManager{nullptr};

// Set by start before the trigger process is forked; the trigger process
// reads its copies.
std::string sTriggerDirectory;
bool sLogTriggers = false;

void destroyAll(std::list<Trigger*>& triggers) {
    for (Trigger* trigger : triggers) delete trigger;
    triggers.clear();
}

bool isProgramNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// The program runs as "./" + name in the trigger directory: a "/" or ".."
// would reach outside it, anything else could be read by the shell.
bool isValidProgramName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (!isProgramNameCharacter(c)) return false;
    }
    return true;
}

// A refused name in a log line: printable, short, without line ends.
std::string printableName(const std::string& name) {
    constexpr size_t kMaxShown = 64;
    std::string shown;
    for (char c : name.substr(0, kMaxShown)) {
        const unsigned char u = static_cast<unsigned char>(c);
        shown += (u < 0x20 || u >= 0x7f) ? '?' : c;
    }
    if (name.size() > kMaxShown) shown += "...";
    return shown;
}

void setSignalHandling(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

// ---------------------------------------------------------------------------
// The trigger process: a forked copy of a multi-threaded server. It uses only
// its own stdio, q7::Process and system calls (never the log pipeline or a
// lock another thread may have held at the fork) and ends with _exit.

void printAndFlush(const char* format, const char* text) {
    std::printf(format, text);
    std::fflush(stdout);
}

void runTriggerProgram(const TriggerRecord& record, const char* directory, bool log) {
    if (log) {
        std::printf("Launching [%s] %s\n", directory, record.eventName.c_str());
        std::fflush(stdout);
    }
    q7::Process program;
    // The program gets SIGPIPE's default handling; the trigger process
    // ignores it while it writes the input, so a program that ends without
    // reading it cannot end the trigger process.
    if (!program.start(record.command.c_str(), q7::Process::Flag_StdIn, {})) {
        if (log) printAndFlush("Failed to launch trigger %s\n", record.eventName.c_str());
        return;
    }
    setSignalHandling(SIGPIPE, SIG_IGN);
    FILE* input = program.getStream(q7::Process::Stream_StdIn);
    if (input && !record.input.empty()) {
        std::fwrite(record.input.data(), 1, record.input.size(), input);
        std::fflush(input);
    }
    program.closeStream(q7::Process::Stream_StdIn);
    setSignalHandling(SIGPIPE, SIG_DFL);
    program.waitForCompletion();
    if (log) {
        std::printf("Finished with exit code %d: %s\n", program.getExitCode(), record.eventName.c_str());
        std::fflush(stdout);
    }
}

void triggerProcessMain(void*) {
    q7::crashLog_shutdown();
    // The server ignores or handles these; inherited, they would make the
    // trigger process deaf to stop's SIGTERM and pass on to every program.
    for (int signal : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) setSignalHandling(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const char* directory = sTriggerDirectory.c_str();
    const bool log = sLogTriggers;
    if (::chdir(directory) != 0) {
        printAndFlush("Trigger error: failed to open directory %s\n", directory);
        ::_exit(3);
    }
    if (!log) {
        // Closed descriptors 1 and 2 would be taken by the next file or pipe
        // a program opens, and its output would land there.
        std::fflush(stdout);
        std::fflush(stderr);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
    }

    FileTriggerRecordSource source(stdin);
    TriggerRecord record;
    for (;;) {
        const TriggerRecordResult result = readTriggerRecord(source, record);
        if (result == TriggerRecordResult::End) break;
        if (result == TriggerRecordResult::BadFormat) {
            printAndFlush("%s\n", "Internal trigger error: bad format. Ignoring trigger command.");
            continue;
        }
        if (result == TriggerRecordResult::BadInputSize) {
            printAndFlush("%s\n", "Internal trigger error: bad input size. Ignoring trigger command.");
            continue;
        }
        runTriggerProgram(record, directory, log);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

} // namespace

Trigger* makeTrigger(const std::string& name) {
    return new Trigger(name);
}

void TriggerManager::init() {
    Q7_ASSERT(NULL == sManager);
    sManager = new TriggerManager();
}

TriggerManager* TriggerManager::get() {
    Q7_ASSERT(NULL != sManager);
    return sManager.load();
}

TriggerManager* TriggerManager::find() {
    return sManager.load();
}

void TriggerManager::term() {
    Q7_ASSERT(NULL != sManager);
    delete sManager.exchange(nullptr);
}

TriggerManager::~TriggerManager() {
    stop();
    std::list<Trigger*> left;
    mQueue.waitAndPop(left, 0);
    destroyAll(left);
}

bool TriggerManager::forkProcess(const boost::filesystem::path& directory, bool logTriggers) {
    if (mStarted.load() || mState.load() != Initialised || directory.empty() || mProcess.hasStarted()) return false;
    sTriggerDirectory = directory.string();
    sLogTriggers = logTriggers;
    if (!mProcess.start(&triggerProcessMain, nullptr, q7::Process::Flag_StdIn, {}) ||
        !mProcess.getStream(q7::Process::Stream_StdIn)) {
        mProcess.forceTerminate();
        return false;
    }
    // Non-blocking, so that "triggers" waits for room in the pipe in a poll
    // that stop can end (see writeToProcess).
    const int fd = ::fileno(mProcess.getStream(q7::Process::Stream_StdIn));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        mProcess.forceTerminate();
        return false;
    }
    return true;
}

bool TriggerManager::start(const boost::filesystem::path& directory, bool allowApiTriggers, bool logTriggers) {
    if (mStarted.load() || mState.load() != Initialised || directory.empty()) return false;
    mApiTriggersAllowed = allowApiTriggers;
    mLogTriggers = logTriggers;

    // A process forked ahead is adopted when it works for this directory.
    const bool forkedAhead = mProcess.hasStarted();
    const bool adopted =
        forkedAhead && sTriggerDirectory == directory.string() && sLogTriggers == logTriggers;
    if (!mGiveUp.construct() || (forkedAhead && !adopted) ||
        (!forkedAhead && !forkProcess(directory, logTriggers))) {
        Q7_ERROR("Failed to start the trigger manager.");
        mProcess.forceTerminate();
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(mDoneMutex);
        mThreadDone = false;
    }
    if (!mThread.run([this] { return queueLoop(); }, "triggers")) {
        Q7_ERROR("Failed to create trigger manager thread.");
        mProcess.forceTerminate();
        return false;
    }
    mStarted = true;
    mState = Running;
    Q7_INFO("Trigger manager running on directory %s", sTriggerDirectory.c_str());
    return true;
}

bool TriggerManager::startCollecting() {
    if (mStarted.load() || mState.load() != Initialised) return false;
    mStarted = true;
    mState = Running;
    return true;
}

bool TriggerManager::isRunning() const {
    return mStarted.load() && mState.load() == Running;
}

void TriggerManager::queueTrigger(Trigger* trigger) {
    if (!trigger) return;
    if (!isRunning()) {
        delete trigger;
        return;
    }
    if (!isValidProgramName(trigger->name())) {
        Q7_ERROR("Trigger \"%s\" not run: a trigger name holds only letters, digits, \".\", \"_\" and \"-\".",
                 printableName(trigger->name()).c_str());
        delete trigger;
        return;
    }
    // A line end would end the record's header early and the rest would be
    // read as a record of its own; a zero byte would cut the command short.
    for (std::string& arg : trigger->mArgs) {
        for (char& c : arg) {
            if (c == '\r' || c == '\n' || c == '\0') c = ' ';
        }
    }
    const size_t headerBytes = 8 + q7::createCommandLine(trigger->name(), trigger->getArgs()).size() + 1;
    if (headerBytes > kTriggerMaxHeaderBytes) {
        Q7_ERROR("Trigger %s not run: its command line of %zu bytes is too long.", trigger->name().c_str(),
                 headerBytes);
        delete trigger;
        return;
    }
    if (trigger->getInputStream().size() > kTriggerMaxInputBytes) {
        Q7_ERROR("Trigger %s not run: its input of %zu bytes is too long.", trigger->name().c_str(),
                 trigger->getInputStream().size());
        delete trigger;
        return;
    }
    mQueue.pushRequest(trigger);
}

void TriggerManager::markThreadDone() {
    {
        std::lock_guard<std::mutex> lock(mDoneMutex);
        mThreadDone = true;
    }
    mDoneCondition.notify_all();
}

bool TriggerManager::writeToProcess(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n > 0) {
            text += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {mGiveUp.readHandle(), POLLIN, 0}};
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno != EINTR) return true;
            if (rc > 0 && fds[1].revents != 0) return false;
            continue;
        }
        if (n < 0 && errno == EPIPE) {
            // The trigger process is gone: the next trigger notices it. The
            // SIGPIPE that came with the write is blocked on this thread;
            // take it so it is not left pending.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            const timespec zero = {0, 0};
            ::sigtimedwait(&pipeSignal, nullptr, &zero);
        }
        return true;
    }
    return true;
}

int TriggerManager::queueLoop() {
    struct DoneGuard {
        TriggerManager* manager;
        ~DoneGuard() { manager->markThreadDone(); }
    } done{this};

    // A write to a trigger process that died must fail with EPIPE here, not
    // end the server.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    const int fd = ::fileno(mProcess.getStream(q7::Process::Stream_StdIn));
    for (;;) {
        std::list<Trigger*> batch;
        mQueue.waitAndPop(batch, -1);
        while (!batch.empty()) {
            std::unique_ptr<Trigger> trigger(batch.front());
            batch.pop_front();
            if (!trigger || mGiveUp.wait(0)) {
                destroyAll(batch);
                return 0;
            }
            if (mLogTriggers.load() && q7::Debug::isChannelEnabled(q7::Debug::INFO_DEBUG)) {
                Q7_INFO_DEBUG("Triggering: %s", trigger->name().c_str());
            }
            if (!mProcess.isRunning()) {
                const int code = mProcess.getExitCode();
                Q7_ERROR("Trigger manager exited with code %d", code);
                int32_t running = Running;
                mState.compare_exchange_strong(running, code);
                destroyAll(batch);
                return 0;
            }
            const std::string record = formatTriggerRecord(*trigger);
            if (!writeToProcess(fd, record.data(), record.size())) {
                destroyAll(batch);
                return 0;
            }
        }
    }
}

void TriggerManager::stop() {
    if (!mStarted.load()) return;
    int32_t running = Running;
    if (mState.compare_exchange_strong(running, Stopped) && mThread.isValid()) {
        // Behind every trigger already queued.
        mQueue.pushRequest(nullptr);
    }

    if (mThread.isValid()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mStopBoundMs.load());
        bool sent;
        {
            std::unique_lock<std::mutex> lock(mDoneMutex);
            sent = mDoneCondition.wait_until(lock, deadline, [this] { return mThreadDone; });
        }
        // Past the bound "triggers" is stuck on a full pipe (a program that
        // never ends): it gives up and the trigger process is terminated.
        if (!sent) mGiveUp.signal();
        mThread.join();
        if (sent && mProcess.hasStarted()) {
            // End of input: the trigger process runs what it received (such
            // as "terminate") and exits.
            mProcess.closeStream(q7::Process::Stream_StdIn);
            constexpr unsigned kCheckMs = 10;
            while (mProcess.isRunning() && std::chrono::steady_clock::now() < deadline) {
                threadSleepMs(kCheckMs);
            }
        }
        mProcess.forceTerminate();
    }

    // A producer that saw the service running may still be pushing; what it
    // queues after this take is destroyed by the next take or the destructor.
    std::list<Trigger*> left;
    mQueue.waitAndPop(left, 0);
    destroyAll(left);
}

std::vector<std::unique_ptr<Trigger>> TriggerManager::takeQueuedTriggers() {
    std::list<Trigger*> taken;
    mQueue.waitAndPop(taken, 0);
    std::vector<std::unique_ptr<Trigger>> out;
    out.reserve(taken.size());
    for (Trigger* trigger : taken) out.emplace_back(trigger);
    return out;
}

} // namespace kz
