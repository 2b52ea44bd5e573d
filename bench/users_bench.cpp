// Login throughput and latency against real pam_unix, in a private copy of
// /etc inside this process's own mount namespace (needs root).
//
// Figures: logins per second for a PAM miss and for a cache hit, with 1 and
// 8 threads, against the cost of one crypt(3) of the account's hash (what
// pam_unix must pay per login) measured in the same run; the latency of a
// good login alone and while another client keeps failing.
#include "server/users/user.h"
#include "tests/support/EtcSandbox.h"

#include "arch/Debug.h"
#include "arch/Time.h"

#include <crypt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using tw::test::EtcSandbox;

const char kPassword[] = "bench-Pw-1";

void quietSyslog(int, const char*) {}

// Runs total logins split over threads; answers logins per second.
double loginRate(int threads, int total, bool dropCache) {
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    kz::Timer timer;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (next.fetch_add(1) < total) {
                if (dropCache) kz::UserCache::drop("twbench");
                if (!kz::User::createAsUser("twbench")->auth(kPassword)) failed.fetch_add(1);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    const double seconds = timer.seconds();
    if (failed.load() != 0) std::fprintf(stderr, "%d logins failed\n", failed.load());
    return total / seconds;
}

double cryptRate(const std::string& hash, int total) {
    struct crypt_data data {};
    kz::Timer timer;
    for (int i = 0; i < total; ++i) crypt_r(kPassword, hash.c_str(), &data);
    return total / timer.seconds();
}

double goodLoginMs() {
    kz::UserCache::drop("twbench");
    kz::Timer timer;
    kz::User::createAsUser("twbench")->auth(kPassword);
    return timer.milliseconds();
}

} // namespace

int main() {
    const std::string reason = EtcSandbox::setUp();
    if (!reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return 0;
    }
    q7::Debug::Settings settings;
    q7::Debug::getConfiguration(&settings);
    settings.channelMask = 0;
    q7::Debug::configure(settings);
    EtcSandbox::addUser("twbench", kPassword);
    EtcSandbox::addUser("twfailer", "failer-Pw");
    std::string shadow = EtcSandbox::shadowLine("twbench");
    const size_t first = shadow.find(':') + 1;
    const std::string hash = shadow.substr(first, shadow.find(':', first) - first);
    kz::user_detail::setSyslogSink(quietSyslog);
    kz::initUser("", {}, {});

    std::printf("crypt_sha512_baseline: %.1f per_s\n", cryptRate(hash, 200));
    std::printf("login_pam_miss_1_thread: %.1f per_s\n", loginRate(1, 200, true));
    std::printf("login_pam_miss_8_threads: %.1f per_s\n", loginRate(8, 200, true));
    kz::UserCache::drop("");
    kz::User::createAsUser("twbench")->auth(kPassword);
    std::printf("login_cache_hit_1_thread: %.1f per_s\n", loginRate(1, 20000, false));
    std::printf("login_cache_hit_8_threads: %.1f per_s\n", loginRate(8, 20000, false));

    std::vector<double> alone;
    for (int i = 0; i < 5; ++i) alone.push_back(goodLoginMs());
    std::atomic<bool> stop{false};
    std::thread failer([&] {
        while (!stop.load()) kz::User::createAsUser("twfailer")->auth("wrong");
    });
    std::vector<double> contended;
    for (int i = 0; i < 5; ++i) contended.push_back(goodLoginMs());
    stop.store(true);
    failer.join();
    std::sort(alone.begin(), alone.end());
    std::sort(contended.begin(), contended.end());
    std::printf("good_login_median_alone: %.2f ms\n", alone[2]);
    std::printf("good_login_median_while_another_fails: %.2f ms\n", contended[2]);
    std::printf("good_login_max_while_another_fails: %.2f ms\n", contended[4]);
    return 0;
}
