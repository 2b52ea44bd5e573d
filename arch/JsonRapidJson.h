// The only place RapidJSON is included. Every other file reaches it through
// here, so that all translation units agree on the configuration below.
//
// RapidJSON's internal assertions are debug assertions of our own: they are
// reported on ERROR (DEBUG) with the failed expression and the library
// header's file and line, and stop the process only when debug errors are
// configured to be fatal. Otherwise the library carries on.
//
// SSE2 whitespace skipping scans aligned 16-byte blocks, which may read past
// the end of an in-memory text (within the same page). AddressSanitizer
// reports that as an overflow, so sanitized and fuzz builds go without it.
#pragma once

#ifdef RAPIDJSON_RAPIDJSON_H_
#error "Include arch/JsonRapidJson.h instead of RapidJSON headers"
#endif

#include "arch/Debug.h"

namespace q7::json::internal {

// Reports one failed library assertion; traps when a debugger is attached
// and debug errors are fatal.
inline void rapidjsonAssertionFailed(const char* expression, const char* file, int line) {
    if (::q7::Debug::internal::OutputSelector<2>::output(::q7::Debug::ERROR_DEBUG, file, line, nullptr,
                                                          expression, "%s", ""))
        ::q7::debugBreak();
}

} // namespace q7::json::internal

#define RAPIDJSON_ASSERT(x)                                                                        \
    ((x) ? static_cast<void>(0)                                                                    \
         : ::q7::json::internal::rapidjsonAssertionFailed(#x, __FILE__, __LINE__))

#ifndef TW_SANITIZED_BUILD
#define RAPIDJSON_SSE2
#endif

#include <rapidjson/rapidjson.h>

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>
#include <rapidjson/writer.h>
