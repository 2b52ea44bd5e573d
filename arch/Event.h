// An event built on a self-pipe: signalled while the pipe holds a byte.
// Sockets put the read end into their own poll set, so a thread blocked on a
// socket can be woken or cancelled from another thread.
//
// Thread safety: signal() may be called from any thread, also while the
// owner waits; clear() and wait() belong to the one thread that owns it.
#pragma once

namespace kz {

class Event {
public:
    Event() = default;
    ~Event();
    Event(Event&& other) noexcept;
    Event& operator=(Event&& other) noexcept;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // (Re)creates the pipe, both ends non-blocking and close-on-exec.
    bool construct();
    void destroy();
    bool isValid() const { return mReadFd != -1; }

    void signal();
    void clear();
    // True when the event is signalled within ms (negative: no limit). Does
    // not consume the signal.
    bool wait(int ms);

    // The read end, for a poll set beside a socket; -1 when invalid.
    int readHandle() const { return mReadFd; }

private:
    int mReadFd = -1;
    int mWriteFd = -1;
};

} // namespace kz
