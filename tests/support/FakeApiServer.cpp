/*
 * Runs fake_api_server.py as a child process inside a fresh temporary directory that holds the
 * script JSON and the record file, then reads the port the child prints as the first line of its
 * standard output. On any set-up failure the constructor returns early, leaving mPid or mPort
 * unset, which ok() reports. stop kills and reaps the child; the destructor stops it and then
 * removes both files and the directory.
 */
#include "tests/support/FakeApiServer.h"
#include "tests/support/TestSupport.h"

#include "tests/support/MotoServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tw::test {

FakeApiServer::FakeApiServer(const std::string& script) : FakeApiServer(script, Options()) {}

FakeApiServer::FakeApiServer(const std::string& script, const Options& options) {
    char dir[] = "/tmp/tw-fakeapi-XXXXXX";
    // Without a directory nothing starts and ok() stays false.
    if (!::mkdtemp(dir)) return;
    mDir = dir;
    mRecord = mDir + "/requests.jsonl";
    const std::string scriptPath = mDir + "/script.json";
    {
        std::ofstream out(scriptPath, std::ios::binary);
        out << script;
        // The record exists, empty, before the child runs, so requests() and recordPath() work
        // before any request arrives.
        std::ofstream touch(mRecord, std::ios::binary);
        if (!out || !touch) return;
    }
    std::vector<std::string> argv = {tw::test::pythonProgram(), std::string(TW_TEST_SUPPORT_DIR) + "/fake_api_server.py",
                                     "--script", scriptPath, "--record", mRecord, "--then", options.then};
    if (!options.tlsCert.empty()) {
        argv.insert(argv.end(), {"--tls", options.tlsCert, options.tlsKey});
    }
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) return;
    // The pipe's write end becomes the child's stdout; closing the parent's copy lets a read see
    // end of file once the child exits.
    mPid = startChild(argv, {{1, pipeFd[1]}});
    ::close(pipeFd[1]);
    // The first line is the port; python starts in well under a second, but
    // a loaded machine may take a while.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls in 100 ms steps until a full line arrives, the pipe closes or 30 s pass; an
    // interrupted poll just tries again.
    while (mPid > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{pipeFd[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buffer[64];
        const ssize_t got = ::read(pipeFd[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeFd[0]);
    // A line such as "8123\n" gives port 8123; without a newline, or outside 1..65535, mPort stays
    // 0.
    const unsigned long port = std::strtoul(line.c_str(), nullptr, 10);
    if (line.find('\n') != std::string::npos && port > 0 && port < 65536) mPort = static_cast<uint16_t>(port);
}

FakeApiServer::~FakeApiServer() {
    stop();
    if (!mDir.empty()) {
        std::remove((mDir + "/script.json").c_str());
        std::remove(mRecord.c_str());
        ::rmdir(mDir.c_str());
    }
}

void FakeApiServer::stop() {
    // Safe to call twice; the waitpid reaps the killed child.
    if (mPid <= 0) return;
    ::kill(mPid, SIGKILL);
    ::waitpid(mPid, nullptr, 0);
    mPid = -1;
}

std::vector<std::string> FakeApiServer::requests() const {
    std::vector<std::string> lines;
    std::ifstream in(mRecord, std::ios::binary);
    std::string line;
    // A line is complete only with its end: the server may be writing one.
    while (std::getline(in, line)) {
        // A last line without its newline sets eof and is dropped, e.g. a record "a\nb" yields
        // only "a".
        if (in.eof()) break;
        lines.push_back(line);
    }
    return lines;
}

} // namespace tw::test
