// Fixtures for tests of API connections: connected loopback TCP pairs (with
// the client's source address chosen, since 127.0.0.1 and any other
// loopback address are treated differently) and shell commands run as child
// processes whose output is read while they run (openssl s_client and
// s_server, Python).
#pragma once

#include "arch/NetAddress.h"
#include "arch/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tw::test {

inline kz::NetAddress loopbackAddress(const char* ip, uint16_t port) {
    in_addr address{};
    inet_pton(AF_INET, ip, &address);
    return kz::NetAddress(ntohl(address.s_addr), port, kz::NetAddress::kHostOrder);
}

// A listening socket on ip with a port the system chose.
inline kz::TCPSocket listenOn(const char* ip, uint16_t* port) {
    kz::TCPSocket listener;
    if (!listener.create() || !listener.listen(loopbackAddress(ip, 0))) throw std::runtime_error("listen failed");
    kz::NetAddress bound;
    listener.boundAddress(&bound);
    *port = bound.port();
    return listener;
}

// A socket connected to `to`, bound first to sourceIp when one is given.
inline kz::TCPSocket connectFrom(const char* sourceIp, const kz::NetAddress& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (sourceIp) {
        const kz::NetAddress source = loopbackAddress(sourceIp, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&source.sockAddr()), sizeof(sockaddr_in)) != 0) {
            ::close(fd);
            throw std::runtime_error("bind failed");
        }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.sockAddr()), sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    kz::TCPSocket socket;
    socket.create(fd);
    return socket;
}

struct TcpPair {
    kz::TCPSocket accepted;   // the server's end
    kz::TCPSocket connected;  // the client's end
};

inline TcpPair tcpPair(const char* listenIp = "127.0.0.1", const char* sourceIp = nullptr) {
    uint16_t port = 0;
    kz::TCPSocket listener = listenOn(listenIp, &port);
    TcpPair pair;
    pair.connected = connectFrom(sourceIp, loopbackAddress(listenIp, port));
    pair.accepted = listener.accept(nullptr);
    if (!pair.accepted.isValid()) throw std::runtime_error("accept failed");
    return pair;
}

// A command run by /bin/sh with stdin from /dev/null and stdout and stderr
// read together through one pipe. Killed (its whole process group) when
// the object goes.
class ShellChild {
public:
    explicit ShellChild(const std::string& command) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const char* text = command.c_str();
        mPid = ::fork();
        if (mPid < 0) throw std::runtime_error("fork failed");
        if (mPid == 0) {
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::signal(SIGPIPE, SIG_DFL);
            ::execl("/bin/sh", "sh", "-c", text, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        mFd = fds[0];
    }
    ~ShellChild() {
        if (mPid > 0 && !mReaped) {
            ::kill(-mPid, SIGKILL);
            ::kill(mPid, SIGKILL);
            int status = 0;
            ::waitpid(mPid, &status, 0);
        }
        if (mFd >= 0) ::close(mFd);
    }
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    // Reads until the output holds `text` or the time is up.
    bool waitForOutput(const std::string& text, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (mOutput.find(text) == std::string::npos) {
            if (!readSome(deadline)) return mOutput.find(text) != std::string::npos;
        }
        return true;
    }

    // Reads to the end and reaps the child: its exit code, or -1 when it
    // did not end in time or was killed by a signal.
    int finish(int timeoutMs = 20000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (readSome(deadline)) {
        }
        if (std::chrono::steady_clock::now() >= deadline) ::kill(-mPid, SIGKILL);
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& output() const { return mOutput; }

private:
    // False at end of output or when the deadline passed.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{mFd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char buffer[4096];
            const ssize_t got = ::read(mFd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            mOutput.append(buffer, static_cast<size_t>(got));
            return true;
        }
    }

    pid_t mPid = -1;
    int mFd = -1;
    bool mReaped = false;
    std::string mOutput;
};

// Runs a command to its end; its exit code (-1 when it failed to end).
inline int runShell(const std::string& command, std::string* output = nullptr) {
    ShellChild child(command);
    const int code = child.finish();
    if (output) *output = child.output();
    return code;
}

// The interpreter with Debian's Python modules (the first python3 on PATH
// may lack them).
inline const char* systemPython() {
    return "/usr/bin/python3";
}

// One masked client frame with FIN set.
inline bool sendClientFrame(const kz::TCPSocket& socket, uint8_t opcode, const std::string& payload) {
    const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string frame;
    frame += char(0x80 | opcode);
    if (payload.size() < 126) {
        frame += char(0x80 | payload.size());
    } else if (payload.size() < 65536) {
        frame += char(0x80 | 126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size() & 0xff);
    } else {
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += char((uint64_t(payload.size()) >> shift) & 0xff);
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += char(payload[i] ^ mask[i % 4]);
    return socket.sendAll(frame.data(), frame.size());
}

// The head of an unmasked server frame: its first byte (FIN and opcode)
// and its payload length, read from the 7-, 16- or 64-bit form.
inline bool readServerFrameHead(const kz::TCPSocket& socket, uint8_t* first, uint64_t* length) {
    uint8_t header[2];
    if (!socket.recvAll(header, 2)) return false;
    *first = header[0];
    *length = header[1] & 0x7f;
    if (*length >= 126) {
        uint8_t extended[8];
        const size_t bytes = *length == 126 ? 2 : 8;
        if (!socket.recvAll(extended, bytes)) return false;
        *length = 0;
        for (size_t i = 0; i < bytes; ++i) *length = (*length << 8) | extended[i];
    }
    return true;
}

// One unmasked server frame.
inline bool readServerFrame(const kz::TCPSocket& socket, uint8_t* opcode, std::string* payload) {
    uint8_t first = 0;
    uint64_t length = 0;
    if (!readServerFrameHead(socket, &first, &length)) return false;
    *opcode = first & 0x0f;
    payload->assign(length, '\0');
    return length == 0 || socket.recvAll(payload->data(), length);
}

// One whole server message, fragmented or not: the first byte and the
// payload length of each frame as they arrived, and the payload joined.
struct ServerMessage {
    struct Frame {
        uint8_t first;
        uint64_t length;
    };
    std::vector<Frame> frames;
    std::string payload;
};

// Reads frames up to one with FIN set; false on a short read or a frame
// that announces more than maxFrameBytes (the message is then not read on).
inline bool readServerMessage(const kz::TCPSocket& socket, ServerMessage* message,
                              uint64_t maxFrameBytes = uint64_t(1) << 30) {
    message->frames.clear();
    message->payload.clear();
    for (;;) {
        uint8_t first = 0;
        uint64_t length = 0;
        if (!readServerFrameHead(socket, &first, &length)) return false;
        message->frames.push_back({first, length});
        if (length > maxFrameBytes) return false;
        const size_t at = message->payload.size();
        message->payload.resize(at + length);
        if (length > 0 && !socket.recvAll(message->payload.data() + at, length)) return false;
        if (first & 0x80) return true;
    }
}

} // namespace tw::test
