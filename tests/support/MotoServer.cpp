/*
 * Starts and stops helper processes for tests: a moto S3 server on a loopback port, a long-lived
 * Python child (the oracle) that runs boto3 snippets against it, and a fault-injecting proxy
 * script. startChild forks and execs every one of them, with chosen descriptors mapped into the
 * child. MotoServer's constructor picks a port, starts the server and the oracle, and polls until
 * the server answers and the port is proven to be its own. python() sends each snippet to the
 * oracle over fd 3, or runs a fresh python3 when the oracle is unavailable. The object helpers
 * build snippets whose results come back as "K:"-prefixed hex lines, which hexLines decodes.
 * FaultProxy reads the proxy's port from its first stdout line and then drives it through
 * httpRequestTo.
 */
#include "tests/support/MotoServer.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tw::test {

namespace {

uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// True when process pid holds the socket listening on 127.0.0.1:port. The
// port is only free when freePort looks at it: another test's server may
// take it before our child binds it, and then answers there while our
// child is still importing moto (it exits once its bind fails). Without
// this check the two tests would share one server and see each other's
// objects.
bool listensOn(pid_t pid, uint16_t port) {
    // /proc/net/tcp prints the local address as the hex of its in-memory word, then the port as
    // four uppercase hex digits; for port 9000 the text ends in ":2328".
    char local[16];
    std::snprintf(local, sizeof(local), "0100007F:%04X", unsigned(port));
    std::set<std::string> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        // sl local remote st tx:rx tr:when retransmits uid timeout inode
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // "0A" is the listening state in this table. The inode of each matching row is turned into
        // the text that readlink shows for a descriptor of that socket.
        if (address == local && state == "0A") sockets.insert("socket:[" + inode + "]");
    }
    // No listener on the port at all: the server has not bound it yet.
    if (sockets.empty()) return false;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir) return false;
    bool found = false;
    // Walks pid's open descriptors; a link naming one of the listener inodes proves that pid owns
    // the socket. "." and ".." fail readlink and are skipped.
    while (dirent* entry = ::readdir(dir)) {
        char target[64];
        // readlink adds no terminator, so one byte is left free for the one written next.
        const ssize_t n = ::readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (sockets.count(target)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

// Returns the child's pid to the parent, or -1 when fork fails. Each pair in fds is (number in the
// child, descriptor in the parent); descriptors made with close-on-exec, as every one in this file
// is, reach the program only when named there.
int startChild(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& fds) {
    // Everything the child needs is made before fork: a test process may
    // have threads, and the child of a threaded process must not allocate.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before fork so the child can tell afterwards whether its parent is still the test
    // process.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The child goes with the test process, even when the test crashes
    // before a destructor runs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come, because the
    // child has already been reparented, so it quits here.
    if (::getppid() != parent) ::_exit(1);
    // stdio goes to /dev/null first, so the fds pairs below can still replace 1 and 2, as
    // runCapture does with its pipe.
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
    }
    for (const auto& [childFd, ourFd] : fds) {
        // dup2 onto itself would keep close-on-exec set.
        if (ourFd == childFd) ::fcntl(ourFd, F_SETFD, 0);
        else ::dup2(ourFd, childFd);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
}

namespace {

// Runs argv with stdout and stderr into *out; returns the exit code, -1 when
// it could not run or was killed after timeoutMs.
int runCapture(const std::vector<std::string>& argv, std::string* out, int timeoutMs = 120000) {
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
    // stdout and stderr share one write end, so out holds both streams in the order they were
    // written.
    const pid_t pid = startChild(argv, {{1, pipeFd[1]}, {2, pipeFd[1]}});
    if (pid < 0) {
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        return -1;
    }
    ::close(pipeFd[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipeFd[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // A poll timeout or error loops back to the deadline check at the top, so the wait stays
        // bounded.
        if (r <= 0) continue;
        char buf[8192];
        ssize_t n = ::read(pipeFd[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // End-of-file or a read error ends collection; waitpid below then blocks until the child
        // exits.
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFd[0]);
    int status = 0;
    // Retried on EINTR so the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = text;
    // Killed on timeout or ended by a signal gives -1; otherwise the exit code, so a Python
    // snippet that raises gives 1.
    if (killed || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Turns two hex digits into one byte, e.g. "6869" into "hi"; an odd trailing digit is dropped.
std::string hexDecode(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Keeps only lines that start with "K:", so other output, warnings and tracebacks in the same
// stream are ignored. A decoded value may hold any bytes, newlines included, since its hex form
// has none.
std::vector<std::string> hexLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.rfind("K:", 0) == 0) lines.push_back(hexDecode(line.substr(2)));
        // For a last line without a newline, end is the size, and start passes it, which ends the
        // loop.
        start = end + 1;
    }
    return lines;
}

} // namespace

// Writes every byte as \xNN inside a Python bytes literal, so quotes, backslashes, newlines and
// non-UTF-8 bytes all fit in snippet source; "A\n" becomes b'\x41\x0a'.
std::string pyBytes(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out = "b'";
    for (unsigned char c : bytes) {
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    out += "'";
    return out;
}

// Decoding happens when the snippet runs, so invalid UTF-8 raises there and the snippet exits with
// 1.
std::string pyStr(const std::string& utf8) {
    return "(" + pyBytes(utf8) + ".decode('utf-8'))";
}

// At most three attempts; the loop stops at the first one that leaves mPid set. mOwnerPid lets
// python() tell a forked test child from this process.
MotoServer::MotoServer() : mOwnerPid(::getpid()) {
    for (int attempt = 0; attempt < 3 && mPid <= 0; ++attempt) {
        uint16_t port = freePort();
        // freePort failed: this attempt is used up.
        if (port == 0) continue;
        const pid_t pid =
            startChild({pythonProgram(), "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port)});
        // fork failed: no further attempt is made.
        if (pid < 0) return;
        mPid = pid;
        mPort = port;
        // The oracle's imports overlap moto's start; it waits for nothing.
        startOracle();
        // A start that is only slow (moto's imports on a loaded machine)
        // is waited for: killing it and starting again would only begin
        // the same work anew. Only a server that exited (its port taken)
        // is tried again; the bound is for one that hangs.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        bool up = false;
        bool hung = false;
        // hung is re-evaluated on every check and is true only when the loop ends at the deadline.
        while (!(hung = std::chrono::steady_clock::now() >= deadline)) {
            int status = 0;
            // The server exited, most likely because its bind failed. It is reaped here so the
            // next attempt can use a new port.
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1; // exited (port taken?): try another port
                break;
            }
            // A 200 alone may come from another test's server on the same port, so the listening
            // socket must also belong to our pid.
            if (httpRequest("GET", "/moto-api/data.json", "") == 200 && listensOn(mPid, mPort)) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // mPid is still positive here only after the deadline: the hung server is killed and
        // reaped.
        if (!up && mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
            mPid = -1;
        }
        // The oracle was given this port, so it is dropped too; mPort 0 makes httpRequest fail at
        // once.
        if (!up) {
            stopOracle();
            mPort = 0;
        }
        // A hang ends all attempts: the next one would only wait out the same 300 seconds.
        if (hung) break;
    }
}

// Stops the oracle first. The server gets SIGTERM and up to 5 seconds, checked every 10 ms, before
// SIGKILL. After a failed start mPid is not positive and nothing is signalled.
MotoServer::~MotoServer() {
    stopOracle();
    if (mPid > 0) {
        ::kill(mPid, SIGTERM);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(mPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(mPid, SIGKILL);
                ::waitpid(mPid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::string MotoServer::endpoint() const {
    return "http://" + hostPort();
}

std::string MotoServer::hostPort() const {
    return "127.0.0.1:" + std::to_string(mPort);
}

int httpRequestTo(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
                  std::string* answer) {
    if (port == 0) return 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Each blocking send and recv gives up after 30 seconds, so a silent server ends the read loop
    // instead of hanging the test.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return 0;
    }
    // Connection: close lets the reader take end-of-file as the end of the reply without parsing
    // Content-Length.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the
        // test process.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // "HTTP/1.1 200" is the shortest text that holds a status code: 12 characters.
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
    // The code starts after "HTTP/1.x "; atoi stops at the following space, so "HTTP/1.1 404 Not
    // Found" gives 404.
    int status = std::atoi(reply.c_str() + 9);
    if (answer) {
        // The body is everything after the first blank line, taken as is.
        size_t bodyStart = reply.find("\r\n\r\n");
        *answer = bodyStart == std::string::npos ? std::string() : reply.substr(bodyStart + 4);
    }
    return status;
}

int MotoServer::httpRequest(const std::string& method, const std::string& path, const std::string& body,
                            std::string* answer) const {
    return httpRequestTo(mPort, method, path, body, answer);
}

bool MotoServer::reset() {
    // Success means only that the server answered 200.
    return httpRequest("POST", "/moto-api/reset", "") == 200;
}

bool MotoServer::setAuthChecking(bool on) {
    return httpRequest("POST", "/moto-api/reset-auth", on ? "0" : "inf") == 200;
}

namespace {

// The proxies named in the environment must not catch the oracle's requests:
// it talks to this server directly.
const char* const kOraclePrelude =
    "import os, sys, binascii\n"
    "for v in ('http_proxy','https_proxy','HTTP_PROXY','HTTPS_PROXY','all_proxy','ALL_PROXY'):\n"
    "    os.environ.pop(v, None)\n"
    "import boto3\n"
    "from botocore.config import Config\n";

// Builds Python source for an S3 client using path-style addressing and an IAM client, both with
// the fixed region and keys. endpointExpr is a Python expression, which lets the driver build the
// URL from a port it reads at run time. K prints "K:" and the hex of a str (encoded as UTF-8) or
// of bytes, which is what hexLines looks for.
std::string oracleClients(const std::string& endpointExpr) {
    return std::string("_cfg = Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 1})\n"
                       "_kw = dict(endpoint_url=") +
           endpointExpr + ", region_name='" + MotoServer::kRegion +
           "',\n"
           "           aws_access_key_id='" +
           MotoServer::kAccessKey + "', aws_secret_access_key='" + MotoServer::kSecretKey +
           "')\n"
           "s3 = boto3.client('s3', config=_cfg, **_kw)\n"
           "iam = boto3.client('iam', **_kw)\n"
           "def K(k):\n"
           "    print('K:' + binascii.hexlify(k.encode('utf-8') if isinstance(k, str) else k).decode())\n";
}

// The kept child: reads the port, then "<length>\n<snippet>" requests on fd
// 3 and answers "<exit code> <length>\n<output>". Each snippet gets a copy
// of the globals as they were before the first one, its text and binary
// output (sys.stdout.buffer) in order, and exceptions and sys.exit end the
// snippet the way they would end a python3 of its own.
std::string oracleDriver() {
    // The port line comes first; an empty one makes the child exit. READY is sent only after boto3
    // is imported and the clients are built, so python() waits for it once. _base is taken after
    // the clients exist, so every snippet starts from the same globals and leaves none behind.
    // Integer exit codes are masked to 0..255 as a process would report them.
    return std::string(kOraclePrelude) +
           "import io, traceback, contextlib\n"
           "_proto = os.fdopen(3, 'rb', closefd=False)\n"
           "def _send(b):\n"
           "    v = memoryview(b)\n"
           "    while v:\n"
           "        v = v[os.write(3, v):]\n"
           "_port = _proto.readline().strip().decode()\n"
           "if not _port:\n"
           "    sys.exit(0)\n" +
           oracleClients("'http://127.0.0.1:' + _port") +
           "_base = dict(globals())\n"
           "_send(b'READY\\n')\n"
           "while True:\n"
           "    _line = _proto.readline()\n"
           "    if not _line:\n"
           "        break\n"
           "    _n = int(_line)\n"
           "    _code = _proto.read(_n)\n"
           "    if len(_code) != _n:\n"
           "        break\n"
           "    _g = dict(_base)\n"
           "    _raw = io.BytesIO()\n"
           "    _buf = io.TextIOWrapper(_raw, encoding='utf-8', errors='backslashreplace', write_through=True)\n"
           "    _rc = 0\n"
           "    with contextlib.redirect_stdout(_buf), contextlib.redirect_stderr(_buf):\n"
           "        try:\n"
           "            exec(compile(_code.decode('utf-8'), '<string>', 'exec'), _g)\n"
           "        except SystemExit as e:\n"
           "            if e.code is None:\n"
           "                _rc = 0\n"
           "            elif isinstance(e.code, int):\n"
           "                _rc = e.code & 255\n"
           "            else:\n"
           "                print(e.code, file=sys.stderr)\n"
           "                _rc = 1\n"
           "        except BaseException:\n"
           "            traceback.print_exc()\n"
           "            _rc = 1\n"
           "    _buf.flush()\n"
           "    _data = _raw.getvalue()\n"
           "    _buf.detach()\n"
           "    _send(b'%d %d\\n' % (_rc, len(_data)) + _data)\n";
}

// Loops over partial sends; false on an error or a zero-byte send. MSG_NOSIGNAL makes a dead
// oracle return false instead of raising SIGPIPE.
bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly count bytes before the deadline.
bool readExact(int fd, size_t count, std::string* out, std::chrono::steady_clock::time_point deadline) {
    out->clear();
    char buf[8192];
    while (out->size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        // Never reads past count, so bytes of the next message stay in the socket; with count 3,
        // at most 3 bytes are read.
        ssize_t n = ::read(fd, buf, std::min(sizeof(buf), count - out->size()));
        if (n < 0 && errno == EINTR) continue;
        // End-of-file before count bytes have arrived means the peer is gone.
        if (n <= 0) return false;
        out->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Reads up to and without the next newline (short header lines only).
bool readLine(int fd, std::string* line, std::chrono::steady_clock::time_point deadline) {
    line->clear();
    std::string c;
    for (;;) {
        // One byte at a time, so nothing after the newline is consumed. Each byte still obeys the
        // shared deadline.
        if (!readExact(fd, 1, &c, deadline)) return false;
        if (c[0] == '\n') return true;
        *line += c;
        // Header lines such as "0 1234" are short; a longer one is treated as a broken stream.
        if (line->size() > 64) return false;
    }
}

} // namespace

void MotoServer::startOracle() const {
    // Does nothing when an oracle already runs or no server port is known.
    if (mOraclePid > 0 || mPort == 0) return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    // fd 3 carries the protocol: a snippet's own writes to fd 1 or 2 cannot
    // mix into the answers.
    const pid_t pid = startChild({pythonProgram(), "-c", oracleDriver()}, {{3, fds[1]}});
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    ::close(fds[1]);
    mOraclePid = pid;
    mOracleFd = fds[0];
    // READY is read lazily by the first python() call, not here, so the oracle imports while the
    // server starts.
    mOracleReady = false;
    // The oracle needs the port before anything else; if it cannot be sent, the child is killed.
    if (!sendAll(mOracleFd, std::to_string(mPort) + "\n")) stopOracle();
}

// Closes the socket, then kills and reaps the child; with no oracle it only resets the fields.
void MotoServer::stopOracle() const {
    if (mOracleFd >= 0) ::close(mOracleFd);
    mOracleFd = -1;
    if (mOraclePid > 0) {
        ::kill(mOraclePid, SIGKILL);
        while (::waitpid(mOraclePid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    mOraclePid = -1;
    mOracleReady = false;
}

// Returns the snippet's exit code, or -1 on a timeout or a signal, with its combined output in
// out.
int MotoServer::python(const std::string& snippet, std::string* out) const {
    if (out) out->clear();
    // Only the process that built this object uses the oracle; a forked test child would share the
    // same socket and mix its messages with ours.
    if (::getpid() == mOwnerPid) {
        startOracle();
        // One 120-second deadline covers the READY wait, the send and the whole answer.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        if (mOraclePid > 0 && !mOracleReady) {
            std::string line;
            mOracleReady = readLine(mOracleFd, &line, deadline) && line == "READY";
            if (!mOracleReady) stopOracle(); // could not start: run the snippet on its own below
        }
        if (mOracleReady) {
            std::string header;
            std::string body;
            // A request is "<length>\n<snippet>"; the answer header is "<rc> <length>".
            if (sendAll(mOracleFd, std::to_string(snippet.size()) + "\n" + snippet) &&
                readLine(mOracleFd, &header, deadline)) {
                int rc = -1;
                size_t length = 0;
                if (std::sscanf(header.c_str(), "%d %zu", &rc, &length) == 2 &&
                    readExact(mOracleFd, length, &body, deadline)) {
                    if (out) *out = body;
                    return rc;
                }
            }
            // Timed out or the child died under the snippet (os._exit, a
            // crash): the snippet's run is over; the next one gets a new
            // child.
            int status = 0;
            bool exited = false;
            // A child that closed its end is on its way out: wait for it
            // (bounded) to learn its exit code.
            const auto exitDeadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(10));
            while (mOraclePid > 0 && std::chrono::steady_clock::now() < exitDeadline) {
                if (::waitpid(mOraclePid, &status, WNOHANG) == mOraclePid) {
                    // A child that left through os._exit(n) reports n; one ended by a signal gives
                    // -1.
                    exited = WIFEXITED(status);
                    mOraclePid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Kills the child if it still runs and closes the socket; the next python() call
            // starts a new oracle through startOracle.
            stopOracle();
            return exited ? WEXITSTATUS(status) : -1;
        }
    }
    // The fallback runs the same prelude and clients in a new python3, with the endpoint as a
    // quoted literal and the snippet appended after them.
    std::string script = std::string(kOraclePrelude) + oracleClients("'" + endpoint() + "'") + snippet + "\n";
    return runCapture({pythonProgram(), "-c", script}, out);
}

bool MotoServer::makeBucket(const std::string& bucket) const {
    // True only when the snippet exits 0; any exception boto3 raises makes it exit 1.
    return python("s3.create_bucket(Bucket=" + pyStr(bucket) + ")") == 0;
}

bool MotoServer::putObject(const std::string& bucket, const std::string& key, const std::string& data) const {
    // The body goes in as a bytes literal, so any binary content arrives unchanged.
    return python("s3.put_object(Bucket=" + pyStr(bucket) + ", Key=" + pyStr(key) + ", Body=" + pyBytes(data) +
                  ")") == 0;
}

std::optional<std::string> MotoServer::readObject(const std::string& bucket, const std::string& key) const {
    std::string out;
    int rc = python("K(s3.get_object(Bucket=" + pyStr(bucket) + ", Key=" + pyStr(key) + ")['Body'].read())", &out);
    if (rc != 0) return std::nullopt;
    auto lines = hexLines(out);
    // Exactly one K line is expected. An empty object still prints "K:", which decodes to an empty
    // string.
    if (lines.size() != 1) return std::nullopt;
    return lines[0];
}

std::optional<std::vector<std::string>> MotoServer::listKeys(const std::string& bucket,
                                                             const std::string& prefix) const {
    std::string out;
    // The paginator follows every page. A page without 'Contents' adds nothing, so an empty prefix
    // match gives an empty list rather than nullopt.
    int rc = python("for page in s3.get_paginator('list_objects_v2').paginate(Bucket=" + pyStr(bucket) +
                        ", Prefix=" + pyStr(prefix) +
                        "):\n"
                        "    for o in page.get('Contents', []):\n"
                        "        K(o['Key'])",
                    &out);
    if (rc != 0) return std::nullopt;
    return hexLines(out);
}

std::optional<std::vector<std::string>> MotoServer::listMultipartUploads(const std::string& bucket) const {
    std::string out;
    // A single call: the result holds the keys of the uploads listed in that one answer.
    int rc = python("for u in s3.list_multipart_uploads(Bucket=" + pyStr(bucket) +
                        ").get('Uploads', []):\n"
                        "    K(u['Key'])",
                    &out);
    if (rc != 0) return std::nullopt;
    return hexLines(out);
}

std::optional<std::pair<std::string, std::string>> MotoServer::createIamKey(const std::string& userName) const {
    std::string out;
    // Creates the user, attaches an inline allow-all policy, then makes an access key; its id and
    // secret come back as two K lines, in that order.
    int rc = python("iam.create_user(UserName=" + pyStr(userName) +
                        ")\n"
                        "iam.put_user_policy(UserName=" + pyStr(userName) +
                        ", PolicyName='all', PolicyDocument='{\"Version\": \"2012-10-17\", \"Statement\": "
                        "[{\"Effect\": \"Allow\", \"Action\": \"*\", \"Resource\": \"*\"}]}')\n"
                        "k = iam.create_access_key(UserName=" + pyStr(userName) +
                        ")['AccessKey']\n"
                        "K(k['AccessKeyId'])\n"
                        "K(k['SecretAccessKey'])",
                    &out);
    if (rc != 0) return std::nullopt;
    auto lines = hexLines(out);
    if (lines.size() != 2) return std::nullopt;
    return std::make_pair(lines[0], lines[1]);
}

std::optional<MotoServer::SessionCredentials> MotoServer::createSessionCredentials(
    const std::string& roleName) const {
    std::string out;
    // Creates a role that any principal may assume, gives it an allow-all policy and assumes it
    // through STS on the same endpoint; the id, secret and token come back as three K lines.
    int rc = python("r = iam.create_role(RoleName=" + pyStr(roleName) +
                        ", AssumeRolePolicyDocument='{\"Version\": \"2012-10-17\", \"Statement\": "
                        "[{\"Effect\": \"Allow\", \"Principal\": {\"AWS\": \"*\"}, "
                        "\"Action\": \"sts:AssumeRole\"}]}')['Role']\n"
                        "iam.put_role_policy(RoleName=" + pyStr(roleName) +
                        ", PolicyName='all', PolicyDocument='{\"Version\": \"2012-10-17\", \"Statement\": "
                        "[{\"Effect\": \"Allow\", \"Action\": \"*\", \"Resource\": \"*\"}]}')\n"
                        "c = boto3.client('sts', **_kw).assume_role(RoleArn=r['Arn'], "
                        "RoleSessionName='tidewheel')['Credentials']\n"
                        "K(c['AccessKeyId'])\n"
                        "K(c['SecretAccessKey'])\n"
                        "K(c['SessionToken'])",
                    &out);
    if (rc != 0) return std::nullopt;
    auto lines = hexLines(out);
    if (lines.size() != 3) return std::nullopt;
    return SessionCredentials{lines[0], lines[1], lines[2]};
}

// Runs the proxy script with the upstream port, plus TLS files and a log file when given, and
// takes the first line the script prints on stdout as its listening port.
FaultProxy::FaultProxy(uint16_t upstreamPort, const std::string& certFile, const std::string& keyFile,
                       const std::string& logFile)
    : mTls(!certFile.empty()) {
    int pipeFd[2];
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {pythonProgram(), std::string(TW_TEST_SUPPORT_DIR) + "/s3_fault_proxy.py",
                                     std::to_string(upstreamPort)};
    if (!certFile.empty()) argv.insert(argv.end(), {"--cert", certFile, "--key", keyFile});
    if (!logFile.empty()) argv.insert(argv.end(), {"--log", logFile});
    // Only stdout is mapped; the script's stderr goes to /dev/null.
    const pid_t pid = startChild(argv, {{1, pipeFd[1]}});
    if (pid < 0) {
        ::close(pipeFd[0]);
        ::close(pipeFd[1]);
        return;
    }
    ::close(pipeFd[1]);
    mPid = pid;
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads until a newline arrives or 30 seconds pass, polling in 100 ms steps; without a
    // newline, mPort is not assigned.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{pipeFd[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(pipeFd[0], buf, sizeof(buf));
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFd[0]);
    // atoi reads the leading digits and stops at the newline, so "41234\n" gives 41234.
    if (line.find('\n') != std::string::npos) mPort = static_cast<uint16_t>(std::atoi(line.c_str()));
}

FaultProxy::~FaultProxy() {
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
}

std::string FaultProxy::endpoint() const {
    return std::string(mTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort);
}

// Only quotes and backslashes in match are escaped; fault goes into the JSON as given.
// std::to_string prints the delay with six decimals.
bool FaultProxy::inject(const std::string& fault, const std::string& match, int count, double delaySeconds) {
    std::string escaped;
    for (char c : match) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    // For fault "x", match a"b, count 2 and delay 0.5 the text is {"fault": "x", "match": "a\"b",
    // "count": 2, "delay": 0.500000}.
    const std::string spec = "{\"fault\": \"" + fault + "\", \"match\": \"" + escaped +
                             "\", \"count\": " + std::to_string(count) +
                             ", \"delay\": " + std::to_string(delaySeconds) + "}";
    return httpRequestTo(mPort, "POST", "/__fault__", spec) == 200;
}

bool FaultProxy::setFaults(const std::string& jsonList) {
    // jsonList is sent as it stands; true only on a 200 answer.
    return httpRequestTo(mPort, "POST", "/__faults__", jsonList) == 200;
}

namespace {

// The strings of the list under "key" in the proxy's flat JSON statistics
// (their texts hold no quotes or escapes).
std::vector<std::string> jsonStringList(const std::string& json, const std::string& key) {
    // Finds the key, then the first '[' after it and the first ']' after that, and collects every
    // quoted text between the two. {"proxyAuth": ["a", "b"]} gives a and b; a missing key gives an
    // empty list.
    std::vector<std::string> out;
    const size_t at = json.find("\"" + key + "\":");
    const size_t list = at == std::string::npos ? std::string::npos : json.find('[', at);
    const size_t end = list == std::string::npos ? std::string::npos : json.find(']', list);
    size_t pos = list;
    while (end != std::string::npos) {
        const size_t open = json.find('"', pos + 1);
        if (open == std::string::npos || open > end) break;
        const size_t close = json.find('"', open + 1);
        if (close == std::string::npos || close > end) break;
        out.push_back(json.substr(open + 1, close - open - 1));
        // The next search starts after this closing quote.
        pos = close;
    }
    return out;
}

} // namespace

int FaultProxy::takeRequestCount(std::vector<std::string>* proxyAuthorizations,
                                 std::vector<std::string>* signedHeaders) {
    std::string answer;
    // -1 when the statistics cannot be fetched.
    if (httpRequestTo(mPort, "GET", "/__stats__", "", &answer) != 200) return -1;
    const size_t at = answer.find("\"requests\":");
    // The number starts 11 characters after the match, the length of "requests": with its quotes
    // and colon; atoi skips the space that may follow.
    const int count = at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + 11);
    if (proxyAuthorizations) *proxyAuthorizations = jsonStringList(answer, "proxyAuth");
    if (signedHeaders) *signedHeaders = jsonStringList(answer, "signedHeaders");
    return count;
}

} // namespace tw::test
