// Triggers per second through the trigger service (queue thread, record,
// trigger process, "/bin/sh -c", the program) for a program that does
// nothing, against a shell loop that runs the same program as often through
// "/bin/sh -c" in the same run.
#include "server/runtime/triggermanager.h"

#include "arch/Debug.h"
#include "bench/support/BenchSupport.h"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace fs = boost::filesystem;

namespace {

constexpr int kTriggers = 500;

} // namespace

int main() {
    q7::Debug::Settings quiet;
    quiet.channelMask = 0;
    q7::Debug::configure(quiet);

    char pattern[] = "/tmp/twbench-triggers-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    tw::bench::writeWhole((dir / "empty").string(), "#!/bin/sh\n");
    tw::bench::writeWhole((dir / "last").string(), "#!/bin/sh\n: > '" + (dir / "done").string() + "'\n");
    fs::permissions(dir / "empty", fs::perms(0755));
    fs::permissions(dir / "last", fs::perms(0755));

    kz::TriggerManager::init();
    kz::TriggerManager* manager = kz::TriggerManager::get();
    if (!manager->start(dir, false, false)) return 1;
    const auto start = tw::bench::Clock::now();
    for (int i = 0; i < kTriggers; ++i) {
        kz::Trigger* trigger = kz::makeTrigger("empty");
        kz::triggerPushArgs(trigger, "transfer-id", i);
        manager->queueTrigger(trigger);
    }
    manager->queueTrigger(kz::makeTrigger("last"));
    while (!fs::exists(dir / "done")) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double serviceSeconds = tw::bench::secondsSince(start);
    manager->stop();
    kz::TriggerManager::term();

    const std::string loop = "cd '" + dir.string() + "' && i=0; while [ $i -le " + std::to_string(kTriggers) +
                             " ]; do /bin/sh -c \"./'empty' 'transfer-id' '$i'\"; i=$((i+1)); done";
    const double loopSeconds = tw::bench::timedShell(loop);

    std::printf("trigger_service: %.0f triggers/s\n", (kTriggers + 1) / serviceSeconds);
    std::printf("shell_loop: %.0f runs/s\n", (kTriggers + 1) / loopSeconds);
    fs::remove_all(dir);
    return 0;
}
