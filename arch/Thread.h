// A named thread running a std::function<int()>, joinable or detached.
//
// Thread safety: a Thread object is used by the thread that owns it: it is
// started, joined and destroyed by one thread. The function's int result is
// the thread's exit value, returned by join().
#pragma once

#include <functional>
#include <pthread.h>
#include <string>

namespace kz {

class Thread {
public:
    enum Mode : int { kJoinable = 0, kDetached = 1 };

    Thread() = default;
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts fn on a new thread named name (Linux keeps at most 15 bytes; a
    // longer name is refused and the thread keeps its inherited name). False
    // when already running, fn is empty or the system refuses.
    bool run(std::function<int()> fn, const std::string& name, Mode mode = kJoinable);
    // Waits for a joinable thread; the object is empty afterwards.
    bool join(int* result = nullptr);

    bool isValid() const { return mValid; }
    bool isDetached() const { return mDetached; }

private:
    pthread_t mHandle{};
    bool mValid = false;
    bool mDetached = false;
};

// ms * 1000 is computed in 32 bits: ms must be at most 4,294,967.
void threadSleepMs(unsigned ms);
// Ends the calling thread at once with result as its exit value.
[[noreturn]] void exitThread(int result);

} // namespace kz
