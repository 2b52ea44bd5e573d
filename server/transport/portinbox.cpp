/*
 * Inboxes sit in a process-wide registry with its own mutex: open registers, close removes, find
 * matches by port and host. Sending threads push copies of datagrams under the inbox's mutex, and
 * the receive thread pops them oldest first. The atomic count lets pop skip the lock when empty,
 * and the wake event is set from the first queued datagram until the last is popped.
 */
#include "server/transport/portinbox.h"

#include <algorithm>
#include <cstring>

namespace kz {

namespace {

constexpr size_t kMaxDatagramBytes = 1500;

std::mutex sRegistryMutex;
std::vector<std::shared_ptr<PortInbox>>& registry() {
    static std::vector<std::shared_ptr<PortInbox>> inboxes;
    return inboxes;
}

bool sameHost(const NetAddress& a, const NetAddress& b) {
    return a.ipAddress() == b.ipAddress() || a.ipAddress() == 0 || b.ipAddress() == 0;
}

} // namespace

PortInbox::PortInbox() = default;

std::shared_ptr<PortInbox> PortInbox::open(const NetAddress& local) {
    auto inbox = std::make_shared<PortInbox>();
    // Fails before registering, so the registry never holds an inbox without its event.
    if (!inbox->mWake.construct()) return nullptr;
    inbox->mLocal = local;
    std::lock_guard<std::mutex> lock(sRegistryMutex);
    registry().push_back(inbox);
    return inbox;
}

void PortInbox::close(const std::shared_ptr<PortInbox>& inbox) {
    if (!inbox) return;
    std::lock_guard<std::mutex> lock(sRegistryMutex);
    auto& inboxes = registry();
    // Removes by pointer identity; other holders keep the object alive.
    inboxes.erase(std::remove(inboxes.begin(), inboxes.end(), inbox), inboxes.end());
}

std::shared_ptr<PortInbox> PortInbox::find(const NetAddress& local) {
    std::lock_guard<std::mutex> lock(sRegistryMutex);
    for (const auto& inbox : registry()) {
        if (inbox->mLocal.port() == local.port() && sameHost(inbox->mLocal, local)) return inbox;
    }
    return nullptr;
}

bool PortInbox::push(const void* data, size_t length, const NetAddress& from) {
    if (length == 0 || length > kMaxDatagramBytes) return false;
    Datagram datagram;
    datagram.from = from;
    // Copied before locking, keeping the critical section short.
    datagram.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDatagrams.size() >= kMaxDatagrams) return false;
    mDatagrams.push_back(std::move(datagram));
    mQueued.store(mDatagrams.size(), std::memory_order_release);
    // Only the empty-to-one step signals; pop clears the event when it empties the queue.
    if (mDatagrams.size() == 1) mWake.signal();
    return true;
}

size_t PortInbox::pop(void* buffer, size_t capacity, NetAddress* from) {
    // One pushed meanwhile is seen on the next call: its push wakes the poll.
    if (mQueued.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDatagrams.empty()) return 0;
    Datagram& first = mDatagrams.front();
    // The whole datagram is popped even when cut short, so its tail is lost.
    const size_t length = std::min(capacity, first.bytes.size());
    std::memcpy(buffer, first.bytes.data(), length);
    if (from) *from = first.from;
    mDatagrams.pop_front();
    mQueued.store(mDatagrams.size(), std::memory_order_release);
    if (mDatagrams.empty()) mWake.clear();
    return length;
}

bool PortInbox::empty() const { return mQueued.load(std::memory_order_acquire) == 0; }

} // namespace kz
