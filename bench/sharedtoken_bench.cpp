// The token registry's costs: one password derivation against Python's
// hashlib with the same parameters; unprotected validation and the access
// check over 100,000 tokens; findToken latency while 8 threads validate a
// protected token (the derivations must not hold the lock); saving and
// loading tokens.json with 100,000 tokens against Python's json on the same
// document.
//
// Run as root: the latency figure reads tokens as the root account, which
// needs no password and touches no system file.
#include "server/users/sharedtokenmanager.h"
#include "server/users/sharedtokenmanager_internal.h"
#include "server/users/user.h"

#include "bench/support/BenchSupport.h"

#include <boost/filesystem.hpp>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using kz::SharedTokenManager;
using TokenInfo = SharedTokenManager::TokenInfo;
using tw::bench::Clock;
using tw::bench::secondsSince;

namespace {

// TW_BENCH_TOKENS overrides the count (for a quick look at the scaling).
size_t tokenCount() {
    // The count is parsed as decimal, and an unset variable gives 100,000; the fill loop calls
    // this on every pass, so the variable is read again each time.
    const char* text = std::getenv("TW_BENCH_TOKENS");
    return text != nullptr ? std::strtoul(text, nullptr, 10) : 100'000;
}

std::string makeTempDir() {
    // mkdtemp rewrites the six X's in place, so the pattern must be a writable array; a failure
    // aborts the whole run.
    char pattern[] = "/tmp/twbench-tokens-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    return pattern;
}

} // namespace

int main() {
    // Line buffering makes each figure line appear as soon as it is printed, even when stdout is a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // One derivation.
    {
        kz::SecArray<32> salt, hash;
        const auto start = Clock::now();
        const int rounds = 3;
        // Three derivations are timed and averaged, and the same three divide the Python figure,
        // which also includes the interpreter's start-up because timedShell times the whole
        // command.
        for (int i = 0; i < rounds; ++i) kz::shared_token_detail::hashTokenPassword("password", 0, salt, hash);
        std::printf("password_derivation: %.1f ms\n", secondsSince(start) * 1000 / rounds);
        const double python = tw::bench::timedShell(
            "python3 -c \"import hashlib\nfor i in range(3): hashlib.pbkdf2_hmac('sha256', b'password', bytes(32), "
            "1000000, 32)\"");
        std::printf("password_derivation_python_hashlib: %.1f ms\n", python * 1000 / rounds);
    }

    const std::string dir = makeTempDir();
    SharedTokenManager manager;
    // The save and load section later reads the persisted file from dir + "/tokens".
    manager.init({dir, false, false}, nullptr);
    std::vector<std::string> texts;
    texts.reserve(tokenCount());
    for (size_t i = 0; i < tokenCount(); ++i) {
        TokenInfo record;
        // Odd i gives an API token and even i a Download token, so i = 3 yields an API token with
        // manifest-3.
        record.type = i % 2 ? SharedTokenManager::API : SharedTokenManager::Download;
        record.token = i % 2 ? kz::newSharedAPIToken() : kz::newSharedDownloadToken();
        record.owner = "root";
        record.manifestId = "manifest-" + std::to_string(i);
        record.description = "token " + std::to_string(i);
        record.userData["key"] = "value";
        // Only tokens that were accepted are kept, so every later lookup draws from stored tokens;
        // the empty password leaves them unprotected.
        if (manager.addToken(record, "").success()) texts.push_back(record.token);
    }

    // Unprotected validation and the access check.
    {
        const size_t lookups = 1'000'000;
        TokenInfo out;
        size_t ok = 0;
        auto start = Clock::now();
        for (size_t i = 0; i < lookups; ++i)
            ok += manager.findAndValidateToken(texts[(i * 7919) % texts.size()], "", out).success();
        std::printf("find_and_validate_unprotected: %.0f ops/s\n", lookups / secondsSince(start));

        const auto user = kz::User::createAsUserNoPassword("root", 0);
        TokenInfo record;
        record.token = texts[0];
        start = Clock::now();
        for (size_t i = 0; i < lookups; ++i) ok += manager.checkAccess(user, record, SharedTokenManager::Manage).success();
        std::printf("check_access: %.0f ops/s\n", lookups / secondsSince(start));
        // Each of the two loops adds one per success, so 2 × lookups means no call was refused.
        if (ok != 2 * lookups) std::fprintf(stderr, "unexpected refusals\n");
    }

    // findToken latency while 8 threads validate a protected token.
    {
        TokenInfo locked;
        locked.token = "BENCHLOCK.TOKEN.PROTECTED";
        locked.owner = "root";
        // Because this token has the password "secret", each validation by the workers runs a
        // password derivation, and that load is what the latency loop below runs against.
        manager.addToken(locked, "secret");
        const auto root = kz::User::createAsUserNoPassword("root", 0);
        // If root cannot be authenticated, isAuthed stays false, the latency loop never runs and
        // no percentiles are printed.
        if (!root->auth("")) std::fprintf(stderr, "cannot log in as root; latency not measured\n");
        std::atomic<bool> stop{false};
        std::atomic<unsigned> validations{0};
        std::vector<std::thread> threads;
        // Each of the eight workers counts its successful validations until stop is set.
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                TokenInfo out;
                while (!stop) validations += manager.findAndValidateToken(locked.token, "secret", out).success();
            });
        }
        std::vector<double> latenciesUs;
        const auto start = Clock::now();
        // The loop runs for three seconds; the stride 104729 spreads lookups over the stored
        // tokens, and the requested type alternates with i.
        for (size_t i = 0; secondsSince(start) < 3.0 && root->isAuthed(); ++i) {
            TokenInfo out;
            const auto one = Clock::now();
            manager.findToken(root, texts[(i * 104729) % texts.size()], i % 2 ? SharedTokenManager::API
                                                                              : SharedTokenManager::Download,
                              out);
            latenciesUs.push_back(secondsSince(one) * 1e6);
        }
        // Stop must be set before the joins, or the workers would spin forever.
        stop = true;
        for (std::thread& t : threads) t.join();
        if (!latenciesUs.empty()) {
            std::sort(latenciesUs.begin(), latenciesUs.end());
            // With 1,000 sorted samples, the median is index 500 and the p99 is index 990.
            std::printf("find_token_latency_p50_under_8_validations: %.2f us\n", latenciesUs[latenciesUs.size() / 2]);
            std::printf("find_token_latency_p99_under_8_validations: %.2f us\n",
                        latenciesUs[latenciesUs.size() * 99 / 100]);
            std::printf("find_token_latency_max_under_8_validations: %.2f us\n", latenciesUs.back());
        }
        std::printf("protected_validations_during_latency_run: %u count\n", validations.load());
    }

    // Save and load of 100,000 tokens, against Python's json on the file.
    {
        auto start = Clock::now();
        // The load below uses a separate manager that reads from disk, so it measures reading the
        // file just written, not the in-memory state.
        if (!manager.serializeData()) std::fprintf(stderr, "save failed\n");
        std::printf("tokens_json_save_100k: %.1f ms\n", secondsSince(start) * 1000);
        const std::string tokensDir = dir + "/tokens";
        SharedTokenManager loaded;
        start = Clock::now();
        if (loaded.loadPersistentStateData(tokensDir, nullptr) != SharedTokenManager::LoadSuccess)
            std::fprintf(stderr, "load failed\n");
        std::printf("tokens_json_load_100k: %.1f ms\n", secondsSince(start) * 1000);
        const std::string file = tokensDir + "/tokens.json";
        // The first command only loads the file, and the second loads it and writes it back to
        // file.py with indent=1.
        const double pyLoad = tw::bench::timedShell(
            "python3 -c \"import json\nd=json.load(open('" + file + "'))\"");
        const double pyBoth = tw::bench::timedShell(
            "python3 -c \"import json\nd=json.load(open('" + file + "'))\njson.dump(d, open('" + file +
            ".py', 'w'), indent=1)\"");
        std::printf("tokens_json_load_100k_python_json: %.1f ms\n", pyLoad * 1000);
        // The dump time is the difference, so pyBoth 0.9 s and pyLoad 0.4 s give 500 ms.
        std::printf("tokens_json_dump_100k_python_json: %.1f ms\n", (pyBoth - pyLoad) * 1000);
    }
    // The error_code overload keeps a failed cleanup from throwing at exit.
    boost::system::error_code error;
    boost::filesystem::remove_all(dir, error);
    return 0;
}
