// Base64 and compressed-base64 throughput against coreutils base64 on the
// same bytes, and the cost of SecArray<32> comparisons that differ in the
// first and in the last byte (constant time means the two should match; a
// memcmp baseline shows what an early-exit comparison looks like).
//
// Prints one figure per line as "name: value unit".
#include "arch/Base64.h"
#include "arch/SecArray.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of a few runs, so one scheduling hiccup does not decide the figure.
template <typename Fn>
double bestSeconds(int runs, Fn&& fn) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        fn();
        best = std::min(best, seconds(start));
    }
    return best;
}

void print(const char* name, double value, const char* unit) {
    std::printf("%s: %.2f %s\n", name, value, unit);
    std::fflush(stdout);
}

// Half random bytes, half short repeated runs: roughly what block-range
// lists and mixed payloads look like, so compression has some work to do.
std::vector<uint8_t> makeData(size_t size) {
    std::vector<uint8_t> data(size);
    std::mt19937 gen(12345);
    for (size_t i = 0; i < size; i += 4096) {
        const size_t end = std::min(size, i + 4096);
        const bool random = (i / 4096) % 2 == 0;
        for (size_t j = i; j < end; ++j) data[j] = random ? static_cast<uint8_t>(gen()) : static_cast<uint8_t>(j / 64);
    }
    return data;
}

bool writeFile(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

double runShell(const std::string& command) {
    auto start = Clock::now();
    const int rc = std::system(command.c_str());
    const double elapsed = seconds(start);
    if (rc != 0) {
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
        return -1;
    }
    return elapsed;
}

template <typename Array>
double nsPerCompare(const Array& a, const Array& b, long iterations) {
    return bestSeconds(3, [&] {
        for (long i = 0; i < iterations; ++i) {
            bool equal = a == b;
            keep(equal);
            asm volatile("" : : : "memory");
        }
    }) * 1e9 / static_cast<double>(iterations);
}

double nsPerMemcmp(const uint8_t* a, const uint8_t* b, long iterations) {
    return bestSeconds(3, [&] {
        for (long i = 0; i < iterations; ++i) {
            int r = std::memcmp(a, b, 32);
            keep(r);
            asm volatile("" : : : "memory");
        }
    }) * 1e9 / static_cast<double>(iterations);
}

} // namespace

int main() {
    const size_t size = 64u << 20;
    const double mb = static_cast<double>(size) / 1e6;
    const std::vector<uint8_t> data = makeData(size);

    std::string text;
    print("base64_encode", mb / bestSeconds(3, [&] { q7::base64_encode(data.data(), data.size(), text); }), "MB/s");
    std::vector<uint8_t> decoded(size);
    print("base64_decode", mb / bestSeconds(3, [&] {
        if (!q7::base64_decode(text, decoded.data(), decoded.size())) std::abort();
    }), "MB/s");
    if (decoded != data) {
        std::fprintf(stderr, "decode mismatch\n");
        return 1;
    }

    std::string compressed;
    print("base64_compress", mb / bestSeconds(3, [&] {
        if (!q7::base64_compress(data.data(), data.size(), compressed)) std::abort();
    }), "MB/s");
    print("base64_decompress", mb / bestSeconds(3, [&] {
        if (!q7::base64_decompress(compressed, decoded.data(), decoded.size())) std::abort();
    }), "MB/s");
    print("base64_compress_ratio", static_cast<double>(compressed.size()) / static_cast<double>(size), "text/input");

    // Baseline: coreutils base64 on the same bytes, through files in a
    // private temporary directory (page cache, so mostly CPU time).
    char dirTemplate[] = "/tmp/tw_base64_bench_XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (dir) {
        const std::string raw = std::string(dir) + "/raw";
        const std::string encoded = std::string(dir) + "/encoded";
        if (writeFile(raw, data.data(), data.size())) {
            double best = 1e30, bestDecode = 1e30;
            for (int i = 0; i < 3; ++i) {
                const double e = runShell("base64 -w0 '" + raw + "' > '" + encoded + "'");
                const double d = runShell("base64 -d '" + encoded + "' > /dev/null");
                if (e > 0) best = std::min(best, e);
                if (d > 0) bestDecode = std::min(bestDecode, d);
            }
            if (best < 1e30) print("coreutils_base64_encode", mb / best, "MB/s");
            if (bestDecode < 1e30) print("coreutils_base64_decode", mb / bestDecode, "MB/s");
        }
        std::remove(encoded.c_str());
        std::remove(raw.c_str());
        rmdir(dir);
    }

    kz::SecArray<32> a, firstDiffers, lastDiffers;
    for (size_t i = 0; i < 32; ++i) a[i] = firstDiffers[i] = lastDiffers[i] = static_cast<uint8_t>(i * 7 + 1);
    firstDiffers[0] ^= 1;
    lastDiffers[31] ^= 1;
    const long iterations = 10'000'000;
    // Warm up, then interleave the cases so clock ramp-up favours none.
    nsPerCompare(a, firstDiffers, iterations);
    double first = 1e30, last = 1e30, equal = 1e30, memFirst = 1e30, memLast = 1e30;
    const kz::SecArray<32> same(a);
    for (int round = 0; round < 3; ++round) {
        first = std::min(first, nsPerCompare(a, firstDiffers, iterations));
        last = std::min(last, nsPerCompare(a, lastDiffers, iterations));
        equal = std::min(equal, nsPerCompare(a, same, iterations));
        memFirst = std::min(memFirst, nsPerMemcmp(a.data(), firstDiffers.data(), iterations));
        memLast = std::min(memLast, nsPerMemcmp(a.data(), lastDiffers.data(), iterations));
    }
    print("secarray32_compare_first_byte_differs", first, "ns");
    print("secarray32_compare_last_byte_differs", last, "ns");
    print("secarray32_compare_equal", equal, "ns");
    print("memcmp32_first_byte_differs", memFirst, "ns");
    print("memcmp32_last_byte_differs", memLast, "ns");
    return 0;
}
