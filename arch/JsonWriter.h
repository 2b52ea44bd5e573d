// The one JSON writer of the system: a RapidJSON pretty writer whose output
// stream is the writer itself. Text is collected in the writer's own buffer
// and taken out with string(). Layout: one blank of indentation per level,
// arrays on one line, ": " after member names, no final line break.
//
// On top of the SAX operations it writes node trees (members in key order),
// inserts the finished text of another writer as one value, and empties its
// text. Misuse that would make RapidJSON corrupt its own state (closing what
// is not open) raises the library's assertion and writes nothing; a value
// that has no JSON form (NaN, infinity) is written as null and reported by a
// false result, so the text stays valid JSON.
//
// Thread safety: one thread at a time. The writer is its own output stream,
// so it is used where it was constructed and never copied or moved.
#pragma once

#include "arch/JsonNode.h"
#include "arch/JsonRapidJson.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace q7::json {

class Writer : public rapidjson::PrettyWriter<Writer, rapidjson::UTF8<char>, rapidjson::UTF8<char>,
                                              rapidjson::CrtAllocator, 0> {
public:
    using PrettyBase = rapidjson::PrettyWriter<Writer, rapidjson::UTF8<char>, rapidjson::UTF8<char>,
                                               rapidjson::CrtAllocator, 0>;
    using Ch = char;

    Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Output stream operations used by the pretty writer.
    void Put(char c) { *mText.Push<char>() = c; }
    void Flush() {}
    // Reserve once, then append without checks (RapidJSON's fast path).
    void reserveText(size_t count) { mText.Reserve<char>(count); }
    void putUnchecked(char c) { *mText.PushUnsafe<char>() = c; }

    using PrettyBase::Key;
    using PrettyBase::String;
    // A null text raises the library's "str != 0" assertion and writes nothing.
    bool String(const Ch* str);
    // The library's text, but a string with nothing to escape (base64 and
    // hex texts never have) is copied in one piece instead of character by
    // character into room reserved for six bytes each. The sealed manifests
    // of a transfer, megabytes each, are written so on its sender's thread
    // at every save of the transfer.
    bool String(const Ch* str, rapidjson::SizeType length, bool copy = false);
    bool Key(const Ch* str);
    // NaN and the infinities are written as null; the result is then false.
    bool Double(double d);
    // Closing with no container of that kind open raises the assertion,
    // writes nothing and gives false.
    bool EndObject(rapidjson::SizeType memberCount = 0);
    bool EndArray(rapidjson::SizeType elementCount = 0);

    // Empties the text; the nesting state is kept.
    void clear();
    // Inserts other's complete text as one value (null when other has none).
    void write(const Writer& other);
    // A Mapping with members in key order, a Sequence, a scalar; an
    // Undefined node writes nothing.
    void write(const q7::JsonNode& node);
    void writeValue(const q7::JsonNode& node);
    // The zero-terminated text, valid until the writer is next changed.
    const char* string() const;

    // Set for the current request when the connection's user is a token
    // user; object writers read it.
    unsigned tokenUserFlag() const { return mTokenUserFlag; }
    void setTokenUserFlag(unsigned flag) { mTokenUserFlag = flag; }

private:
    using Level = PrettyBase::Base::Level;

    // Zero-terminates the text without counting the terminator.
    const char* terminatedText() const;

    // Allocated at 256 bytes on first use, grown by half its capacity.
    mutable rapidjson::internal::Stack<rapidjson::CrtAllocator> mText;
    unsigned mTokenUserFlag = 0;
};

// An array of the numbers.
Writer& operator<<(Writer& writer, const std::vector<uint32_t>& values);

} // namespace q7::json

namespace rapidjson {
template <>
inline void PutReserve<q7::json::Writer>(q7::json::Writer& stream, size_t count) {
    stream.reserveText(count);
}
template <>
inline void PutUnsafe<q7::json::Writer>(q7::json::Writer& stream, char c) {
    stream.putUnchecked(c);
}
} // namespace rapidjson
