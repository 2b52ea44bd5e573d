// Throw-and-catch cost at a stack depth of about 20 frames, with the throw
// hooks (every executable is linked with them) against the plain runtime
// functions called directly in the same run.
//
// Each round keeps the previous exception alive while throwing the next, so
// consecutive exception objects lie at different addresses and the hook
// records a stack on every throw (its worst case); a "reused" figure shows
// the usual case of a loop whose exception object lands where the last one
// did, which the hook does not record again.
#include "arch/StackTrace.h"

#include <chrono>
#include <cstdio>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <stdexcept>
#include <typeinfo>

extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*));
[[noreturn]] void __real__ZSt20__throw_out_of_rangePKc(const char* text);
}

namespace {

constexpr int kDepth = 20;
constexpr int kRounds = 200000;

struct Failure {
    int code;
};

enum class Kind { WrappedThrow, PlainThrow, WrappedLibrary, PlainLibrary };

__attribute__((noinline)) void raise(Kind kind, int code) {
    switch (kind) {
    case Kind::WrappedThrow: throw Failure{code};
    case Kind::PlainThrow: {
        void* object = __cxa_allocate_exception(sizeof(Failure));
        new (object) Failure{code};
        __real___cxa_throw(object, const_cast<std::type_info*>(&typeid(Failure)), nullptr);
    }
    case Kind::WrappedLibrary: std::__throw_out_of_range("bench");
    case Kind::PlainLibrary: __real__ZSt20__throw_out_of_rangePKc("bench");
    }
}

__attribute__((noinline)) int descend(Kind kind, int depth, int code) {
    if (depth == 0) {
        raise(kind, code);
        return 0;
    }
    int result = descend(kind, depth - 1, code) + 1;
    asm volatile("" : "+r"(result));  // no tail call: every level keeps a frame
    return result;
}

double nanosecondsPerThrow(Kind kind, bool keepPrevious) {
    std::exception_ptr previous;
    int caught = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        try {
            descend(kind, kDepth, i);
        } catch (...) {
            if (keepPrevious) previous = std::current_exception();
            ++caught;
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (caught != kRounds) std::fprintf(stderr, "lost exceptions\n");
    return std::chrono::duration<double, std::nano>(elapsed).count() / kRounds;
}

void report(const char* name, double value, const char* unit) {
    std::printf("%s: %.1f %s\n", name, value, unit);
}

} // namespace

int main() {
    // Warm up the unwinder and the exception caches once.
    nanosecondsPerThrow(Kind::WrappedThrow, true);
    nanosecondsPerThrow(Kind::PlainThrow, true);

    double plain = nanosecondsPerThrow(Kind::PlainThrow, true);
    double wrapped = nanosecondsPerThrow(Kind::WrappedThrow, true);
    double reused = nanosecondsPerThrow(Kind::WrappedThrow, false);
    double plainLibrary = nanosecondsPerThrow(Kind::PlainLibrary, false);
    double wrappedLibrary = nanosecondsPerThrow(Kind::WrappedLibrary, false);

    report("throw_catch_depth20_plain", plain, "ns");
    report("throw_catch_depth20_recorded", wrapped, "ns");
    report("throw_catch_depth20_recorded_overhead", 100.0 * (wrapped - plain) / plain, "%");
    report("throw_catch_depth20_reused_object", reused, "ns");
    report("library_throw_depth20_plain", plainLibrary, "ns");
    report("library_throw_depth20_recorded", wrappedLibrary, "ns");
    report("library_throw_depth20_recorded_overhead", 100.0 * (wrappedLibrary - plainLibrary) / plainLibrary, "%");
    return 0;
}
