#include "arch/JsonWriter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace q7::json {

using rapidjson::SizeType;

Writer::Writer() : PrettyBase(*this), mText(nullptr, 256) {
    SetIndent(' ', 1);
    SetFormatOptions(rapidjson::kFormatSingleLineArray);
}

bool Writer::String(const Ch* str) {
    if (str == nullptr) {
        internal::rapidjsonAssertionFailed("str != 0", __FILE__, __LINE__);
        return false;
    }
    return String(str, static_cast<SizeType>(std::strlen(str)));
}

namespace {

constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kEveryHighBit = 0x8080808080808080ull;

// Whether a byte of the word is below limit (at most 0x80): the borrow of
// the subtraction reaches the high bit of such a byte only, and bytes with
// the high bit already set are masked out.
inline bool anyByteBelow(uint64_t word, uint64_t limit) {
    return ((word - kEveryByte * limit) & ~word & kEveryHighBit) != 0;
}

inline bool anyByteIs(uint64_t word, uint64_t value) { return anyByteBelow(word ^ (kEveryByte * value), 1); }

// What the library escapes from UTF-8 to UTF-8: the control characters,
// the quote and the backslash. Other bytes, UTF-8 sequences included, are
// copied as they are. Eight bytes at a time: the long texts are megabytes.
bool needsEscape(const char* text, SizeType length) {
    SizeType i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, text + i, sizeof word);
        if (anyByteBelow(word, 0x20) || anyByteIs(word, '"') || anyByteIs(word, '\\')) return true;
    }
    for (; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == '"' || c == '\\') return true;
    }
    return false;
}

} // namespace

bool Writer::String(const Ch* str, SizeType length, bool copy) {
    if (str == nullptr || needsEscape(str, length)) return PrettyBase::String(str, length, copy);
    PrettyPrefix(rapidjson::kStringType);
    char* out = mText.Push<char>(size_t(length) + 2);
    out[0] = '"';
    std::memcpy(out + 1, str, length);
    out[length + 1] = '"';
    return EndValue(true);
}

bool Writer::Key(const Ch* str) {
    if (str == nullptr) {
        internal::rapidjsonAssertionFailed("str != 0", __FILE__, __LINE__);
        return false;
    }
    return PrettyBase::Key(str, static_cast<SizeType>(std::strlen(str)));
}

bool Writer::Double(double d) {
    if (!std::isfinite(d)) {
        // The pretty writer would already have written the separator and
        // left a member without a value.
        PrettyBase::Null();
        return false;
    }
    return PrettyBase::Double(d);
}

bool Writer::EndObject(SizeType memberCount) {
    if (level_stack_.GetSize() < sizeof(Level)) {
        internal::rapidjsonAssertionFailed("Base::level_stack_.GetSize() >= sizeof(typename Base::Level)",
                                           __FILE__, __LINE__);
        return false;
    }
    if (level_stack_.Top<Level>()->inArray) {
        internal::rapidjsonAssertionFailed(
            "!Base::level_stack_.template Top<typename Base::Level>()->inArray", __FILE__, __LINE__);
        return false;
    }
    return PrettyBase::EndObject(memberCount);
}

bool Writer::EndArray(SizeType elementCount) {
    if (level_stack_.GetSize() < sizeof(Level)) {
        internal::rapidjsonAssertionFailed("Base::level_stack_.GetSize() >= sizeof(typename Base::Level)",
                                           __FILE__, __LINE__);
        return false;
    }
    if (!level_stack_.Top<Level>()->inArray) {
        internal::rapidjsonAssertionFailed(
            "Base::level_stack_.template Top<typename Base::Level>()->inArray", __FILE__, __LINE__);
        return false;
    }
    return PrettyBase::EndArray(elementCount);
}

void Writer::clear() {
    mText.Clear();
}

const char* Writer::terminatedText() const {
    *mText.Push<char>() = '\0';
    mText.Pop<char>(1);
    return mText.Bottom<char>();
}

const char* Writer::string() const {
    Q7_DEBUG_ASSERT_MSG(0 == level_stack_.GetSize(),
                        "JSON document stack is not empty. Have you forgotten an EndObject or "
                        "EndArray directive?");
    return terminatedText();
}

void Writer::write(const Writer& other) {
    if (other.mText.GetSize() == 0) {
        // Nothing to insert: null keeps the text valid where a value is due.
        PrettyBase::Null();
        return;
    }
    if (&other == this) {
        // Inserting ourselves: take a copy before the prefix changes the text.
        std::string copy(mText.Bottom<char>(), mText.GetSize());
        PrettyPrefix(rapidjson::kObjectType);
        std::memcpy(mText.Push<char>(copy.size()), copy.data(), copy.size());
        return;
    }
    PrettyPrefix(rapidjson::kObjectType);
    size_t length = other.mText.GetSize();
    std::memcpy(mText.Push<char>(length), other.terminatedText(), length);
}

void Writer::write(const q7::JsonNode& node) {
    switch (node.type()) {
    case q7::JsonNode::Mapping:
        StartObject();
        for (const auto& [key, child] : node.members()) {
            PrettyBase::Key(key.data(), static_cast<SizeType>(key.size()));
            write(*child);
        }
        EndObject();
        break;
    case q7::JsonNode::Sequence:
        StartArray();
        for (const q7::JsonNode* element : node.elements()) write(*element);
        EndArray();
        break;
    case q7::JsonNode::ScalarValue:
        writeValue(node);
        break;
    default:
        break;
    }
}

void Writer::writeValue(const q7::JsonNode& node) {
    switch (node.scalarTag()) {
    case q7::JsonNode::Bool: Bool(node.boolValue()); break;
    case q7::JsonNode::Integer: Int64(node.intValue()); break;
    case q7::JsonNode::UnsignedInteger: Uint64(node.uintValue()); break;
    case q7::JsonNode::Double: Double(node.doubleValue()); break;
    case q7::JsonNode::String:
        PrettyBase::String(node.text().data(), static_cast<SizeType>(node.text().size()));
        break;
    default: Null(); break;
    }
}

Writer& operator<<(Writer& writer, const std::vector<uint32_t>& values) {
    writer.StartArray();
    for (uint32_t value : values) writer.Uint(value);
    writer.EndArray();
    return writer;
}

} // namespace q7::json
