// A WebSocket frame pipe over a connected descriptor, as the API socket
// lends one over plain TCP: for tests and benchmarks that drive the frame
// reader and writer without the socket.
#pragma once

#include "server/apitransport/websocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace tw::test {

class FdFrameIO : public kz::websocket::FrameIO {
public:
    explicit FdFrameIO(int fd) : mFd(fd) {}

    bool readExact(void* buffer, size_t length) override {
        auto* at = static_cast<char*>(buffer);
        while (length > 0) {
            const ssize_t n = ::recv(mFd, at, length, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += n;
            length -= size_t(n);
        }
        return true;
    }

    bool writeAll(const void* data, size_t length) override {
        const auto* at = static_cast<const char*>(data);
        while (length > 0) {
            const ssize_t n = ::send(mFd, at, length, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += n;
            length -= size_t(n);
        }
        return true;
    }

private:
    int mFd;
};

} // namespace tw::test
