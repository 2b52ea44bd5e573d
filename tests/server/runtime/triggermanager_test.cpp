// The trigger service as producers see it: triggers queued only while the
// service runs, kept in order, with their arguments and input.
#include "server/runtime/triggermanager.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::TriggerManager;

// Each test gets a fresh singleton from init and gives it back with term, so no queued trigger or
// running state carries over from one test to the next.
class TriggerManagerTest : public ::testing::Test {
protected:
    void SetUp() override { TriggerManager::init(); }
    void TearDown() override { TriggerManager::term(); }
};

TEST_F(TriggerManagerTest, QueuedOnlyWhileRunningAndInOrder) {
    TriggerManager* manager = TriggerManager::get();
    // A manager that has only been initialised does not collect until startCollecting is called.
    EXPECT_FALSE(manager->isRunning());
    // Before the start a trigger is dropped (and freed: the leak checker of
    // the asan build sees it otherwise).
    manager->queueTrigger(kz::makeTrigger("before"));
    // A null trigger is passed as well; it must not crash, and it never shows up among the
    // triggers taken later.
    manager->queueTrigger(nullptr);
    ASSERT_TRUE(manager->startCollecting());
    EXPECT_TRUE(manager->isRunning());
    // Starting is one-shot: a second startCollecting on a running service returns false.
    EXPECT_FALSE(manager->startCollecting());

    kz::Trigger* first = kz::makeTrigger("recv.transferComplete");
    // triggerPushArgs turns each value of the pack into one text argument; the default-constructed
    // std::string becomes the empty third argument.
    kz::triggerPushArgs(first, std::string("id-1"), "alice", std::string());
    first->setInputStream("\"a\"\t\"/d/a\"\n");
    manager->queueTrigger(first);
    kz::Trigger* second = kz::makeTrigger("launch");
    // Mixed number types are turned into decimal text: unsigned short 40001, unsigned 7 and int -3
    // give "40001", "7" and "-3".
    kz::triggerPushArgs(second, static_cast<unsigned short>(40001), 7u, -3);
    manager->queueTrigger(second);

    // takeQueuedTriggers passes every queued trigger to the caller in queue order and leaves the
    // queue empty, which is why the next call returns nothing.
    auto taken = manager->takeQueuedTriggers();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0]->name(), "recv.transferComplete");
    // An empty text is still an argument.
    EXPECT_EQ(taken[0]->getArgs(), (std::vector<std::string>{"id-1", "alice", ""}));
    EXPECT_EQ(taken[0]->getInputStream(), "\"a\"\t\"/d/a\"\n");
    EXPECT_EQ(taken[1]->name(), "launch");
    EXPECT_EQ(taken[1]->getArgs(), (std::vector<std::string>{"40001", "7", "-3"}));
    EXPECT_EQ(taken[1]->getInputStream(), "");
    EXPECT_TRUE(manager->takeQueuedTriggers().empty());

    // A stopped service stays stopped and drops what it still held.
    manager->queueTrigger(kz::makeTrigger("left"));
    // "left" was queued but never taken, and the stop discards it; startCollecting then fails, and
    // later triggers are dropped.
    manager->stop();
    EXPECT_FALSE(manager->isRunning());
    EXPECT_FALSE(manager->startCollecting());
    manager->queueTrigger(kz::makeTrigger("after"));
    EXPECT_TRUE(manager->takeQueuedTriggers().empty());
    // A null trigger given to triggerPushArgs is ignored rather than dereferenced.
    kz::triggerPushArgs(nullptr, "ignored");
}

TEST_F(TriggerManagerTest, ProducersOnManyThreadsLoseNothing) {
    TriggerManager* manager = TriggerManager::get();
    ASSERT_TRUE(manager->startCollecting());
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([manager, t] {
            for (int i = 0; i < kEach; ++i) {
                kz::Trigger* trigger = kz::makeTrigger("t" + std::to_string(t));
                kz::triggerPushArgs(trigger, i);
                manager->queueTrigger(trigger);
            }
        });
    }
    std::vector<std::unique_ptr<kz::Trigger>> all;
    // The main thread drains while the producers still run, so taking and queueing overlap; it
    // yields on an empty batch instead of spinning, and it joins the producers only once all 4 ×
    // 500 = 2000 triggers are in.
    while (all.size() < size_t(kThreads * kEach)) {
        auto batch = manager->takeQueuedTriggers();
        for (auto& trigger : batch) all.push_back(std::move(trigger));
        if (batch.empty()) std::this_thread::yield();
    }
    for (auto& producer : producers) producer.join();
    // Each producer's triggers arrive in the order it queued them.
    std::vector<int> next(kThreads, 0);
    for (const auto& trigger : all) {
        // Each name is "t" plus the thread index, so substr(1) recovers the producer, and the
        // argument holds that producer's running counter.
        const int t = std::stoi(trigger->name().substr(1));
        EXPECT_EQ(trigger->getArgs(), (std::vector<std::string>{std::to_string(next[t]++)}));
    }
    // Every counter ending at 500 shows that no trigger was lost or duplicated.
    EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST(TriggerManagerSingleton, MisuseIsFatal) {
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"get before init", [] { TriggerManager::get(); }, "NULL != sManager"},
        {"term before init", [] { TriggerManager::term(); }, "NULL != sManager"},
        {"second init",
         [] {
             TriggerManager::init();
             TriggerManager::init();
         },
         "NULL == sManager"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each misuse runs in a child process, so its abort ends only the child; the parent checks
        // for SIGABRT and for the failed assertion's text in the child's output.
        const tw::test::ChildResult result = tw::test::runInChild([&] {
            c.call();
            return 0;
        });
        EXPECT_TRUE(result.signalled()) << result.output;
        EXPECT_EQ(result.signal(), SIGABRT) << result.output;
        EXPECT_NE(result.output.find(c.text), std::string::npos) << result.output;
    }
}

} // namespace
