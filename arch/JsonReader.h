// Parses JSON text from memory or from a file into a tree of q7::JsonNode.
//
// Strict JSON (RapidJSON parse flags 0): no comments, no trailing commas, no
// NaN literals, nothing but whitespace after the top-level value. A zero byte
// ends the input. Member names are unique: a repeated name is reported
// ("Mapping already contains key ..."); without exceptions the last value
// wins. Nesting is bounded at 512 open containers so that hostile input
// cannot exhaust the stack of the parser or of any later walk over the tree.
//
// Every node of every document a reader loads lives in its node pool until
// the reader is destroyed; a second load does not free the first document.
// Long-lived code paths use one reader per document. Nodes in the pool never
// own their children; copy a subtree to keep it beyond the reader.
//
// Files are parsed while they are read, 512 KiB at a time, so a large state
// file never has to be held as text.
//
// Thread safety: one thread at a time per reader and tree.
#pragma once

#include "arch/JsonNode.h"

#include <boost/pool/object_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace kz {
class File;
}

namespace q7 {

using JsonNodePool = boost::object_pool<JsonNode, boost::default_user_allocator_new_delete>;

// The parser's input stream over a file: one chunk of the file at a time,
// followed by zero bytes that end the input.
class BufferedStream {
public:
    using Ch = char;
    static constexpr size_t kChunkBytes = 512 * 1024;
    static constexpr size_t kPaddingBytes = 16;

    // size: the bytes to read from the file's current position.
    BufferedStream(kz::File* file, uint64_t size);
    BufferedStream(const BufferedStream&) = delete;
    BufferedStream& operator=(const BufferedStream&) = delete;

    Ch Peek() const { return *mCurrent; }
    Ch Take() {
        Ch c = *mCurrent;
        // A zero byte is the end of the input: never step over it, so the
        // stream cannot leave its buffer whatever the parser asks.
        if (c != '\0') {
            ++mCurrent;
            ++mConsumed;
            if (mCurrent == mEnd && mConsumed < mSize) Fill();
        }
        return c;
    }
    size_t Tell() const { return static_cast<size_t>(mConsumed); }

    // Writing operations of the stream concept; never used for reading.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

    // Reads the next chunk into the buffer. A failed read is logged and ends
    // the input at the start of the buffer.
    void Fill();

private:
    struct FreeBuffer {
        void operator()(char* buffer) const;
    };

    std::unique_ptr<char, FreeBuffer> mBuffer;
    const char* mCurrent = nullptr;
    const char* mEnd = nullptr;
    uint64_t mConsumed = 0;
    uint64_t mSize = 0;
    kz::File* mFile = nullptr;
};

// Builds nodes from RapidJSON's parse events. Lives for one parse.
class JsonHandler {
public:
    using Ch = char;
    static constexpr size_t kMaxDepth = 512;

    struct ContextStackItem {
        int32_t kind; // 0 mapping, 1 sequence
        std::string key;
        JsonNode* node;
    };

    JsonHandler(JsonNodePool* pool, bool useExceptions);

    bool StartObject();
    bool StartArray();
    bool Key(const char* str, unsigned length, bool copy);
    bool EndObject(unsigned memberCount);
    bool EndArray(unsigned elementCount);
    bool String(const char* str, unsigned length, bool copy);
    bool Null();
    bool Bool(bool b);
    bool Int(int i);
    bool Uint(unsigned u);
    bool Int64(int64_t i);
    bool Uint64(uint64_t u);
    bool Double(double d);
    // Only called with number-as-string parsing, which is never enabled.
    bool RawNumber(const char* str, unsigned length, bool copy);

    // Attaches a finished value to the open container, or makes it the root.
    bool addNode(JsonNode* node);
    // Logs on ERROR and, with exceptions on, throws std::runtime_error.
    void throwException(const std::string& message) const;

    JsonNode* root() const { return mRoot; }

private:
    JsonNode* newNode(JsonNode::Type type, JsonNode::ScalarValueTag tag, uint64_t value);
    bool openContainer(JsonNode::Type type, int32_t kind);

    JsonNodePool* mPool;
    JsonNode* mRoot = nullptr;
    bool mUseExceptions;
    std::deque<ContextStackItem> mContext;
};

class JsonReader {
public:
    enum ErrorMode : uint32_t {
        Silent = 0, // return false, write nothing
        Report = 1, // log and, with exceptions on, throw
    };

    explicit JsonReader(bool useExceptions);
    // Loads the text with Report; document() tells what was loaded.
    JsonReader(const std::string& text, bool useExceptions);
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // For the loads that follow; nodes already made keep their flag.
    void setUseExceptions(bool useExceptions) { mUseExceptions = useExceptions; }

    // Each load replaces the root. A parse error also replaces it: with null,
    // or with a complete top-level value followed by garbage. With
    // exceptions on, a parse error throws std::runtime_error after the root
    // is set; a repeated member name throws JsonRuntimeError and leaves the
    // root as it was.
    bool loadString(const std::string& text, ErrorMode mode);
    // Reads the file's size in bytes from its current position. File loads
    // always report errors.
    bool load(const kz::File& file, JsonNodePool* pool);
    bool load(const kz::File& file);
    // A path that cannot be opened gives false without a message.
    bool load(const std::string& path);

    // The root, or a shared Undefined node when nothing has been loaded.
    const JsonNode& document() const;

private:
    JsonNode* mRoot = nullptr;
    bool mUseExceptions;
    JsonNodePool mPool;
};

} // namespace q7
