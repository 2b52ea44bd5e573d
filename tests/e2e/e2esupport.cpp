/*
 * Runs the built executable (or another program) as a child process for end-to-end tests and
 * collects what it produced. run makes a private temporary directory and writes the requested
 * input to a file there. It forks; the child optionally joins a named network namespace, points
 * its three standard streams at files in that directory, applies the umask and environment
 * entries, then execs. The parent polls for the child's end under a timeout, kills it on expiry,
 * reads both output files back and removes the directory. startServer prepends the "server" mode
 * word and leaves launching to ApiServerProcess, while NetNamespace creates and deletes a
 * namespace with the ip command for its own lifetime.
 */
#include "tests/e2e/e2esupport.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tw::e2e {

std::string tidewheelPath() {
    return TW_TIDEWHEEL_PATH;
}

std::string seamsPath() {
    return test::testProgram("tidewheel_seams");
}

std::vector<std::string> quietServerOptions() {
    return {"--disable-telemetry", "--debug-network-probe-address", "127.0.0.1"};
}

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

RunResult run(const std::vector<std::string>& args, const RunOptions& options) {
    RunResult result;
    // mkdtemp rewrites the trailing XXXXXX in place, so dir must be a writable array; if it fails,
    // the default result (empty texts, status -1) is returned.
    char dir[] = "/tmp/tw-e2e-run-XXXXXX";
    if (!::mkdtemp(dir)) return result;
    const std::string outPath = std::string(dir) + "/out";
    const std::string errPath = std::string(dir) + "/err";
    const std::string inPath = std::string(dir) + "/in";
    {
        std::ofstream in(inPath, std::ios::binary);
        in << options.input;
    }
    const std::string program = options.program.empty() ? tidewheelPath() : options.program;
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // O_CLOEXEC keeps the descriptor from reaching the executed program; if the file cannot be
    // opened, nsFd is -1 and the child stays in the current namespace.
    const int nsFd =
        options.netns.empty() ? -1 : ::open(("/var/run/netns/" + options.netns).c_str(), O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // 126 marks a failed namespace switch, apart from 127 for a failed execv.
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
        const int in = ::open(inPath.c_str(), O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (options.umask >= 0) ::umask(mode_t(options.umask));
        for (const std::string& entry : options.env) ::putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv;
        for (std::string& arg : argvText) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    if (nsFd >= 0) ::close(nsFd);
    int status = 0;
    // If fork failed (pid -1), nothing is waited for and status stays -1; otherwise the predicate
    // reaps the child without blocking until it ends or timeoutMs passes.
    bool ended = pid > 0 && test::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, options.timeoutMs);
    if (pid > 0 && !ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.status = -1;
    } else if (ended) {
        // For example, a child ended by SIGTERM (15) reports 143.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Read even after a timeout, so partial output still reaches the test.
    result.out = readAll(outPath);
    result.err = readAll(errPath);
    ::unlink(outPath.c_str());
    ::unlink(errPath.c_str());
    ::unlink(inPath.c_str());
    ::rmdir(dir);
    return result;
}

bool startServer(test::ApiServerProcess& process, const std::vector<std::string>& options, const std::string& log,
                 const std::vector<int>& inherit) {
    process.program = tidewheelPath();
    std::vector<std::string> args{"server"};
    args.insert(args.end(), options.begin(), options.end());
    return process.start(args, log, inherit);
}

NetNamespace::NetNamespace(const std::string& prefix) {
    // The pid and a random suffix keep names apart between test processes running at once.
    mName = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand() % 100000);
    mOk = std::system(("ip netns add " + mName + " && ip -n " + mName + " link set lo up").c_str()) == 0;
}

NetNamespace::~NetNamespace() {
    // Only a namespace whose creation succeeded is deleted.
    if (mOk) std::system(("ip netns delete " + mName).c_str());
}

int NetNamespace::exec(const std::string& command) const {
    const int status = std::system(("ip netns exec " + mName + " sh -c '" + command + "'").c_str());
    // A shell that did not exit normally gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tw::e2e
