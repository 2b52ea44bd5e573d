// Cost of one stored-text encryption and one decryption, at 1 KiB and at
// 1 MiB (the largest stored text), against plain base64 encoding and
// decoding of the same bytes, the part of the work that is not
// cryptography.
//
// Prints one figure per line as "name: value unit".
#include "arch/Base64.h"
#include "server/runtime/atrest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

// Microseconds per call, best of a few runs of `calls` calls each.
template <typename Fn>
double usPerCall(long calls, Fn&& fn) {
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        for (long i = 0; i < calls; ++i) fn();
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return best / static_cast<double>(calls);
}

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.2f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

void measure(const char* label, size_t size, long calls) {
    std::mt19937 gen(static_cast<uint32_t>(size));
    std::string plaintext(size, '\0');
    for (char& c : plaintext) c = static_cast<char>(gen());

    std::string text, back;
    const double encryptUs = usPerCall(calls, [&] {
        if (!kz::encryptAtRest(plaintext, text)) std::abort();
    });
    const double decryptUs = usPerCall(calls, [&] {
        if (!kz::decryptAtRest(text, back)) std::abort();
    });
    if (back != plaintext) std::abort();

    const auto* bytes = reinterpret_cast<const uint8_t*>(plaintext.data());
    std::string encoded, decoded;
    const double encodeUs = usPerCall(calls, [&] {
        q7::base64_encode(bytes, plaintext.size(), encoded);
        keep(encoded);
    });
    const double decodeUs = usPerCall(calls, [&] {
        if (!q7::base64_decode(encoded, decoded)) std::abort();
        keep(decoded);
    });
    if (decoded != plaintext) std::abort();

    const std::string suffix = std::string("_") + label;
    print("encryptAtRest" + suffix, encryptUs, "us/call");
    print("decryptAtRest" + suffix, decryptUs, "us/call");
    print("encryptAtRest_plus_decryptAtRest" + suffix, encryptUs + decryptUs, "us/call");
    print("base64_encode" + suffix, encodeUs, "us/call");
    print("base64_decode" + suffix, decodeUs, "us/call");
    print("base64_encode_plus_decode" + suffix, encodeUs + decodeUs, "us/call");
    print("atrest_over_base64" + suffix, (encryptUs + decryptUs) / (encodeUs + decodeUs), "x");
}

} // namespace

int main() {
    if (!kz::setAtRestSecret(kz::generateAtRestSecret())) return 1;
    measure("1KiB", 1024, 20000);
    measure("1MiB", 1048576, 40);
    return 0;
}
