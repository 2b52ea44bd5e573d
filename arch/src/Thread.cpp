/*
 * Runs a std::function<int()> on a pthread owned by a Thread object, either joinable or detached,
 * and adds sleep and exit helpers. run heap-allocates a start record holding the name and
 * function, and the new thread takes ownership of it. That thread sets its name, calls the
 * function and passes the int out as its pthread exit value, which join reads back. A Thread must
 * be joined or detached before it is destroyed or move-assigned over, and moving leaves the source
 * unused.
 */
#include "arch/Thread.h"

#include "arch/Debug.h"

#include <cstdint>
#include <memory>
#include <unistd.h>
#include <utility>

namespace kz {
namespace {

// Owned and freed by the new thread.
struct StartRecord {
    std::string name;
    std::function<int()> fn;
};

void* threadMain(void* argument) {
    // Takes ownership of the record that run allocated for this thread alone.
    std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(argument));
    if (!record->name.empty()) pthread_setname_np(pthread_self(), record->name.c_str());
    int result = record->fn();
    // Frees the name and the function, with anything it captured, on this thread before the result
    // goes back to join.
    record.reset();
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

} // namespace

Thread::~Thread() {
    Q7_DEBUG_ASSERT(isDetached() || !isValid());
}

Thread::Thread(Thread&& other) noexcept
    : mHandle(other.mHandle), mValid(other.mValid), mDetached(other.mDetached) {
    other.mValid = false;
    other.mDetached = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this == &other) return *this;
    Q7_DEBUG_ASSERT(!isValid());
    mHandle = other.mHandle;
    mValid = other.mValid;
    mDetached = other.mDetached;
    other.mValid = false;
    other.mDetached = false;
    return *this;
}

bool Thread::run(std::function<int()> fn, const std::string& name, Mode mode) {
    if (mValid || !fn) return false;
    mDetached = mode == kDetached;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (mDetached) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    mValid = true;

    auto* record = new StartRecord{name, std::move(fn)};
    // When creation fails no thread received the record, so it is deleted here and the object
    // returns to its unused state.
    if (pthread_create(&mHandle, &attributes, threadMain, record) != 0) {
        delete record;
        mValid = false;
        mDetached = false;
    }
    pthread_attr_destroy(&attributes);
    return mValid;
}

bool Thread::join(int* result) {
    if (!mValid || mDetached) return false;
    void* value = nullptr;
    int rc = pthread_join(mHandle, &value);
    // The handle counts as spent after any join attempt, so the object can be run again even if
    // the join failed.
    mValid = false;
    mDetached = false;
    if (rc != 0) return false;
    if (result) *result = static_cast<int>(reinterpret_cast<intptr_t>(value));
    return true;
}

void threadSleepMs(unsigned ms) {
    usleep(static_cast<useconds_t>(ms * 1000u));
}

void exitThread(int result) {
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(result)));
}

} // namespace kz
