#include "server/runtime/triggermanager.h"

#include "arch/Debug.h"

#include <cstddef>
#include <list>
#include <mutex>

namespace kz {

namespace {

std::atomic<TriggerManager*> sManager{nullptr};

void destroyAll(std::list<Trigger*>& triggers) {
    for (Trigger* trigger : triggers) delete trigger;
    triggers.clear();
}

} // namespace

Trigger* makeTrigger(const std::string& name) {
    return new Trigger(name);
}

void TriggerManager::init() {
    Q7_ASSERT(NULL == sManager);
    sManager = new TriggerManager();
}

TriggerManager* TriggerManager::get() {
    Q7_ASSERT(NULL != sManager);
    return sManager.load();
}

void TriggerManager::term() {
    Q7_ASSERT(NULL != sManager);
    delete sManager.exchange(nullptr);
}

TriggerManager::~TriggerManager() {
    stop();
    std::list<Trigger*> left;
    mQueue.waitAndPop(left, 0);
    destroyAll(left);
}

bool TriggerManager::startCollecting() {
    if (mStarted.load() || mState.load() != Initialised) return false;
    mStarted = true;
    mState = Running;
    return true;
}

bool TriggerManager::isRunning() const {
    return mStarted.load() && mState.load() == Running;
}

void TriggerManager::queueTrigger(Trigger* trigger) {
    if (!trigger) return;
    if (!isRunning()) {
        delete trigger;
        return;
    }
    mQueue.pushRequest(trigger);
}

void TriggerManager::stop() {
    if (!mStarted.load()) return;
    int32_t running = Running;
    mState.compare_exchange_strong(running, Stopped);
    // A producer that saw the service running may still be pushing; what it
    // queues after this take is destroyed by the next take or the destructor.
    std::list<Trigger*> left;
    mQueue.waitAndPop(left, 0);
    destroyAll(left);
}

std::vector<std::unique_ptr<Trigger>> TriggerManager::takeQueuedTriggers() {
    std::list<Trigger*> taken;
    mQueue.waitAndPop(taken, 0);
    std::vector<std::unique_ptr<Trigger>> out;
    out.reserve(taken.size());
    for (Trigger* trigger : taken) out.emplace_back(trigger);
    return out;
}

} // namespace kz
