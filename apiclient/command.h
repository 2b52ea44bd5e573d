// The envelope of one API request under construction:
//
//   {"request": name, "apiVersion": 42, ["compressResponse": true,]
//    "parameters": {...}}
//
// The constructor writes everything up to the open "parameters" object; the
// caller then writes each parameter (key, then value) through the writer
// interface and takes the text with string(). The first string() closes
// both objects and keeps the text; later calls return that same text, so
// nothing written afterwards can appear. Parameter writers test finished()
// and write nothing once it is set.
//
// No framing, compression or sending happens here. One thread builds and
// reads a command; it is not copied.
#pragma once

#include "arch/JsonWriter.h"

#include <cstdint>
#include <string>

namespace kz::tidewheel {

class Command : public q7::json::Writer {
public:
    static constexpr uint32_t kApiVersion = 42;

    Command(const std::string& request, bool compressResponse);

    std::string string();
    bool finished() const { return mFinished; }

private:
    bool mFinished = false;
    std::string mText;
};

} // namespace kz::tidewheel
