#include "arch/Event.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kz {

Event::~Event() {
    destroy();
}

Event::Event(Event&& other) noexcept : mReadFd(other.mReadFd), mWriteFd(other.mWriteFd) {
    other.mReadFd = -1;
    other.mWriteFd = -1;
}

Event& Event::operator=(Event&& other) noexcept {
    if (this == &other) return *this;
    destroy();
    mReadFd = other.mReadFd;
    mWriteFd = other.mWriteFd;
    other.mReadFd = -1;
    other.mWriteFd = -1;
    return *this;
}

bool Event::construct() {
    destroy();
    int fds[2];
    // Both flags are set atomically with the pipe's creation, so no child
    // forked by another thread meanwhile can inherit the ends.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    mReadFd = fds[0];
    mWriteFd = fds[1];
    return true;
}

void Event::destroy() {
    if (mReadFd != -1) {
        ::close(mReadFd);
        mReadFd = -1;
    }
    if (mWriteFd != -1) {
        ::close(mWriteFd);
        mWriteFd = -1;
    }
}

void Event::signal() {
    if (mWriteFd == -1) return;
    const char byte = 0;
    // A full pipe (EAGAIN) means the event is already signalled.
    while (::write(mWriteFd, &byte, 1) < 0 && errno == EINTR) {
    }
}

void Event::clear() {
    if (mReadFd == -1) return;
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(mReadFd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

bool Event::wait(int ms) {
    // Polling no descriptor with no limit would block for ever.
    if (mReadFd == -1) return false;
    pollfd entry{};
    entry.fd = mReadFd;
    entry.events = POLLRDNORM;
    int rc = ::poll(&entry, 1, ms < 0 ? -1 : ms);
    return rc == 1 && entry.revents == POLLRDNORM;
}

} // namespace kz
