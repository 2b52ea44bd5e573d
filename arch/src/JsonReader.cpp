/*
 * Builds a tree of JsonNode objects from strict JSON text, taken either from a string or from a
 * file read in fixed-size chunks through BufferedStream. The rapidjson reader drives JsonHandler's
 * callbacks. Each opened container is pushed on a context stack and attached to its parent, or
 * made the root, when it closes, while scalars attach at once. Nodes come from a JsonNodePool,
 * either the reader's own or one the caller passes in. Handler errors are logged, and thrown as
 * std::runtime_error when exceptions are enabled; after a failed parse, mRoot holds whatever root
 * the handler had completed, or null.
 */
#include "arch/JsonReader.h"

#include "arch/Debug.h"
#include "arch/File.h"
#include "arch/JsonRapidJson.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace q7 {
namespace {

using Parser = rapidjson::GenericReader<rapidjson::UTF8<char>, rapidjson::UTF8<char>, rapidjson::CrtAllocator>;

// Strict JSON only; the recursive parse is bounded by the handler's depth
// limit.
constexpr unsigned kParseFlags = 0;

} // namespace

// BufferedStream

void BufferedStream::FreeBuffer::operator()(char* buffer) const {
    std::free(buffer);
}

// The buffer holds one chunk plus kPaddingBytes of zeros, and mEnd marks the end of the chunk.
// Nothing is read until Fill is called, so load calls Fill before parsing.
BufferedStream::BufferedStream(kz::File* file, uint64_t size) : mSize(size), mFile(file) {
    // calloc: large blocks come zeroed from the kernel without a pass over them.
    char* buffer = static_cast<char*>(std::calloc(kChunkBytes + kPaddingBytes, 1));
    // Allocation failure is reported before reset, so mBuffer is only ever given a non-null block.
    if (!buffer) throw std::bad_alloc();
    mBuffer.reset(buffer);
    mCurrent = buffer;
    mEnd = buffer + kChunkBytes;
}

// Reads the next chunk into the start of the buffer and rewinds mCurrent to it; the size left is
// mSize minus mConsumed.
void BufferedStream::Fill() {
    char* buffer = mBuffer.get();
    uint64_t remaining = mSize - mConsumed;
    size_t count = kChunkBytes;
    // On the last, short chunk the bytes after the data are zeroed so the parser meets a zero byte
    // there. For example, 10 bytes left gives count 10, and the padding from byte 10 onward is
    // cleared.
    if (remaining < kChunkBytes) {
        count = static_cast<size_t>(remaining);
        std::memset(buffer + count, 0, kPaddingBytes);
    }
    // A failed read zeroes the start of the buffer, so the parser stops at a zero byte instead of
    // parsing stale bytes from the previous chunk.
    if (!mFile->read(buffer, count)) {
        Q7_ERROR("Failed to read from JSON file: %s", kz::File::getLastErrorMsg().c_str());
        std::memset(buffer, 0, kPaddingBytes);
    }
    mCurrent = buffer;
}

// JsonHandler

JsonHandler::JsonHandler(JsonNodePool* pool, bool useExceptions)
    : mPool(pool), mUseExceptions(useExceptions) {}

// A null from the pool becomes bad_alloc. Every scalar payload is kept as raw 64 bits in mValue,
// and the meaning of those bits comes from the tag.
JsonNode* JsonHandler::newNode(JsonNode::Type type, JsonNode::ScalarValueTag tag, uint64_t value) {
    JsonNode* node = mPool->construct();
    if (!node) throw std::bad_alloc();
    node->mType = type;
    node->mOwnsChildren = 0;
    node->mUseExceptions = mUseExceptions;
    node->mScalarTag = tag;
    node->mValue = value;
    return node;
}

// Returning false makes rapidjson stop with a termination error, so the depth check runs before
// anything is pushed. Kind 0 marks a mapping and kind 1 a sequence, and each level starts with an
// empty key.
bool JsonHandler::openContainer(JsonNode::Type type, int32_t kind) {
    if (mContext.size() >= kMaxDepth) {
        Q7_ERROR("JsonHandler: This document nests deeper than 512 levels. This is not supported.");
        return false;
    }
    mContext.push_back(ContextStackItem{kind, std::string(), newNode(type, JsonNode::NotScalar, 0)});
    return true;
}

bool JsonHandler::StartObject() {
    return openContainer(JsonNode::Mapping, 0);
}

bool JsonHandler::StartArray() {
    return openContainer(JsonNode::Sequence, 1);
}

// The name waits on the innermost open level until addNode stores the next value under it.
bool JsonHandler::Key(const char* str, unsigned length, bool) {
    // A name keeps all its bytes, zero bytes included.
    mContext.back().key.assign(str, length);
    return true;
}

// The finished container is popped first, so addNode attaches it to the enclosing level, or makes
// it the root when none is left.
bool JsonHandler::EndObject(unsigned) {
    JsonNode* node = mContext.back().node;
    mContext.pop_back();
    addNode(node);
    return true;
}

// Arrays close the same way, because the context entry carries its own node whatever its kind.
bool JsonHandler::EndArray(unsigned) {
    return EndObject(0);
}

bool JsonHandler::String(const char* str, unsigned, bool) {
    JsonNode* node = newNode(JsonNode::ScalarValue, JsonNode::String, 0);
    // A value ends at its first zero byte (an escaped \u0000 included).
    node->mText.assign(str);
    addNode(node);
    return true;
}

bool JsonHandler::Null() {
    addNode(newNode(JsonNode::ScalarValue, JsonNode::Null, 0));
    return true;
}

bool JsonHandler::Bool(bool b) {
    return addNode(newNode(JsonNode::ScalarValue, JsonNode::Bool, b ? 1 : 0));
}

// Widening here means every signed value is tagged Integer and every unsigned value
// UnsignedInteger, whatever its width.
bool JsonHandler::Int(int i) {
    return Int64(i);
}

bool JsonHandler::Uint(unsigned u) {
    return Uint64(u);
}

// Negative values are stored in two's complement, so -1 becomes 0xFFFFFFFFFFFFFFFF.
bool JsonHandler::Int64(int64_t i) {
    return addNode(newNode(JsonNode::ScalarValue, JsonNode::Integer, static_cast<uint64_t>(i)));
}

bool JsonHandler::Uint64(uint64_t u) {
    return addNode(newNode(JsonNode::ScalarValue, JsonNode::UnsignedInteger, u));
}

// bit_cast keeps the exact bit pattern of the double, NaN payloads included.
bool JsonHandler::Double(double d) {
    return addNode(newNode(JsonNode::ScalarValue, JsonNode::Double, std::bit_cast<uint64_t>(d)));
}

// rapidjson calls this only under its numbers-as-strings flag, which kParseFlags does not set;
// reaching it would abort the parse.
bool JsonHandler::RawNumber(const char*, unsigned, bool) {
    return false;
}

// An empty context stack means the value is at top level.
bool JsonHandler::addNode(JsonNode* node) {
    if (mContext.empty()) {
        if (mRoot) {
            Q7_ERROR("JsonHandler: This file contains more than one root-level object. This is not "
                     "supported.");
            return false;
        }
        mRoot = node;
        return true;
    }
    ContextStackItem& top = mContext.back();
    // A sequence appends, so elements keep document order.
    if (top.kind == 1) {
        top.node->mSequence.push_back(node);
        return true;
    }
    // The key is moved only when it is inserted, so it is intact for the
    // message below.
    auto [it, inserted] = top.node->mMapping.try_emplace(std::move(top.key), node);
    // A repeated key raises an error through the node. If that does not throw, the later value
    // replaces the earlier one, so {"a":1,"a":2} leaves "a" mapped to 2.
    if (!inserted) {
        node->throwException("Mapping already contains key \"" + top.key + "\".", JsonNode::Runtime);
        it->second = node;
    }
    return true;
}

// The message is always logged, but it is thrown only when the handler was built with exceptions
// enabled.
void JsonHandler::throwException(const std::string& message) const {
    Q7_ERROR("%s", message.c_str());
    if (mUseExceptions) throw std::runtime_error(message);
}

// JsonReader

JsonReader::JsonReader(bool useExceptions) : mUseExceptions(useExceptions) {}

// Parses in Report mode, so a malformed text is logged, and may throw from the constructor.
JsonReader::JsonReader(const std::string& text, bool useExceptions) : mUseExceptions(useExceptions) {
    loadString(text, Report);
}

// StringStream stops at the first zero byte of c_str(), so any text after an embedded zero is
// never parsed. Nodes go into the reader's own mPool.
bool JsonReader::loadString(const std::string& text, ErrorMode mode) {
    JsonHandler handler(&mPool, mUseExceptions);
    rapidjson::StringStream stream(text.c_str());
    Parser parser;
    rapidjson::ParseResult result = parser.Parse<kParseFlags>(stream, handler);
    mRoot = handler.root();
    if (!result.IsError()) return true;
    // Any mode but Report fails without a message.
    if (mode == Report)
        handler.throwException(std::string("rapidjson: ") + rapidjson::GetParseError_En(result.Code()));
    return false;
}

bool JsonReader::load(const kz::File& file, JsonNodePool* pool) {
    // Reading moves the file position; that is the only change to the file.
    auto& source = const_cast<kz::File&>(file);
    JsonHandler handler(pool, mUseExceptions);
    uint64_t size = 0;
    // A size that cannot be read is treated as empty and reported as such.
    if (!source.size(&size)) size = 0;
    if (size == 0) {
        handler.throwException("json: No bytes available in stream.");
        return false;
    }
    BufferedStream stream(&source, size);
    stream.Fill();
    Parser parser;
    rapidjson::ParseResult result = parser.Parse<kParseFlags>(stream, handler);
    mRoot = handler.root();
    if (!result.IsError()) return true;
    // Unlike loadString, this always reports, and it includes the byte offset given by rapidjson.
    handler.throwException("rapidjson: Parse error at byte " + std::to_string(result.Offset()) + ": " +
                           rapidjson::GetParseError_En(result.Code()));
    return false;
}

bool JsonReader::load(const kz::File& file) {
    return load(file, &mPool);
}

// A file that cannot be opened returns false without any message.
bool JsonReader::load(const std::string& path) {
    kz::File file;
    if (!file.open(path, kz::File::kRead, kz::File::kOpenExisting, 0, 0666)) return false;
    return load(file);
}

// With no root, callers get the shared empty node rather than a null reference.
const JsonNode& JsonReader::document() const {
    return mRoot ? *mRoot : JsonNode::sharedEmpty(false);
}

} // namespace q7
