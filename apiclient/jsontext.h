// Small helpers for the API data types' writers: strings and keys are
// written with their length, so texts that hold zero bytes are written whole.
#pragma once

#include "arch/JsonWriter.h"

#include <string>

namespace kz::tidewheel::jsontext {

inline void putString(q7::json::Writer& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

inline void putKey(q7::json::Writer& writer, const std::string& key) {
    writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

inline void putMember(q7::json::Writer& writer, const char* key, const std::string& text) {
    writer.Key(key);
    putString(writer, text);
}

} // namespace kz::tidewheel::jsontext
