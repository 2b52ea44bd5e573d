// The in-memory form of a JSON document and the typed reading of its values.
//
// A node is Undefined, a Mapping (members with unique keys in byte-wise
// ascending order), a Sequence, or a ScalarValue tagged Null, Bool, Integer
// (signed 64-bit), UnsignedInteger (unsigned 64-bit), Double or String.
// Numbers are held in binary form in one 64-bit value word.
//
// Ownership: a node built by q7::JsonReader lives in the reader's node pool
// and does not own its children (the pool frees every node at once). A copy
// owns every node below it and frees them when it is destroyed or released.
//
// Errors found while a tree is read are logged on ERROR and, when the node's
// use-exceptions flag is set, thrown: JsonRuntimeError for a value of the
// wrong kind, a missing key or the wrong container, JsonOutOfBoundsError for
// a number outside its type or bounds, or a forbidden empty string. Without
// exceptions the read goes on with what the failed conversion left.
//
// Thread safety: a tree is used by one thread at a time. The shared empty
// nodes are made during static initialisation and only read afterwards.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace q7 {

class JsonHandler;
class JsonReader;

class JsonRuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JsonOutOfBoundsError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class JsonNode {
public:
    enum Type : uint32_t {
        Undefined = 0,
        Mapping = 1,
        Sequence = 2,
        ScalarValue = 3,
    };

    enum ScalarValueTag : uint32_t {
        NotScalar = 0,
        Null = 1,
        Bool = 2,
        Integer = 3,
        UnsignedInteger = 4,
        Double = 5,
        String = 6,
    };

    enum ExceptionType : uint32_t {
        OutOfBounds = 0, // thrown as JsonOutOfBoundsError
        Runtime = 1,     // thrown as JsonRuntimeError
    };

    using Elements = std::vector<JsonNode*>;
    using Members = std::map<std::string, JsonNode*>;

    // Limits for value<T> and requiredValue<T>. Arithmetic types (bool
    // included) carry an inclusive range checked in T's own arithmetic; the
    // default is the whole range, unchecked. Other types carry a not-empty
    // flag, which only std::string honours.
    template <typename T, bool Arithmetic = std::is_arithmetic_v<T>>
    struct Bounds;

    JsonNode();
    explicit JsonNode(bool useExceptions);
    JsonNode(const JsonNode& other);
    JsonNode(JsonNode&& other) noexcept;
    JsonNode& operator=(const JsonNode& other) &;
    JsonNode& operator=(JsonNode&& other) & noexcept;
    ~JsonNode();

    static const char* typeName(Type type);
    static Type typeFromName(const char* name);
    static const char* scalarTagName(ScalarValueTag tag);
    static ScalarValueTag scalarTagFromName(const char* name);

    // Frees owned children and empties both containers; the node's own type,
    // tag, value and text stay.
    void release();
    // Makes target a free-standing deep copy of this node. The copy is made
    // before target is released, so target may be an ancestor of this node.
    void clone(JsonNode* target) const;
    void setUseExceptions(bool useExceptions);

    // Field access.
    Type type() const { return mType; }
    ScalarValueTag scalarTag() const { return mScalarTag; }
    const std::string& text() const { return mText; }
    bool boolValue() const { return (mValue & 0xff) != 0; }
    int64_t intValue() const { return static_cast<int64_t>(mValue); }
    uint64_t uintValue() const { return mValue; }
    double doubleValue() const;
    uint64_t valueWord() const { return mValue; }
    const Elements& elements() const { return mSequence; }
    const Members& members() const { return mMapping; }
    bool ownsChildren() const { return mOwnsChildren != 0; }
    bool useExceptions() const { return mUseExceptions; }

    // Members of a Mapping, elements of a Sequence, 0 for anything else.
    uint64_t size() const;
    // The member with exactly this key, or null (logged for a non-mapping).
    const JsonNode* find(const std::string& key) const;
    // Never throw: a miss gives the shared empty node of this node's mode.
    const JsonNode& operator[](const std::string& key) const;
    const JsonNode& operator[](unsigned long index) const;
    const JsonNode& emptyNode() const;
    bool isScalar() const { return mType == ScalarValue; }
    bool isNull() const { return mType == ScalarValue && mScalarTag == Null; }
    uint32_t asUInt() const;
    float asFloat() const;
    // Member keys separated by '/', empty segments kept.
    const JsonNode* findViaPath(const std::string& path) const;
    // Stops at the first missing key and reports it as a Runtime error.
    bool requiredKeys(const std::vector<std::string>& keys) const;
    // Logs the message on ERROR and throws when this node uses exceptions.
    void throwException(const std::string& message, ExceptionType type) const;

    std::string toString() const;
    void dump(int indent) const;
    void dump() const;

    // Reads member key into out. Absent: false, out unchanged, nothing
    // logged. Exceptions off: the member is read and the result is true
    // whatever the conversion reported; bounds are not checked. Exceptions
    // on: out-of-range errors keep their text, other failures are rethrown
    // as JsonRuntimeError naming the key.
    template <typename T>
    bool value(const std::string& key, T& out,
               const std::type_identity_t<Bounds<T>>& bounds = Bounds<T>()) const;
    // As value<T>, but an absent key is a Runtime error.
    template <typename T>
    bool requiredValue(const std::string& key, T& out,
                       const std::type_identity_t<Bounds<T>>& bounds = Bounds<T>()) const;
    // An integer (its low 32 bits, signed) or, with a converter, a string.
    // A value outside first..last gives false silently, out unchanged.
    template <typename E>
    bool enumValue(const std::string& key, E first, E last, E& out,
                   E (*fromString)(const std::string&) = nullptr) const;

private:
    friend class JsonHandler;
    friend class JsonReader;

    // The process-wide Undefined nodes, one per error mode.
    static const JsonNode& sharedEmpty(bool useExceptions);

    // The member with this key without any logging; null for a non-mapping.
    const JsonNode* member(const std::string& key) const;
    void resetToNew();
    void takeContents(JsonNode& source);

    template <typename T>
    void checkBounds(const T& out, const Bounds<T>& bounds) const;

    Type mType = Undefined;
    std::string mText;
    Elements mSequence;
    Members mMapping;
    int32_t mOwnsChildren = 1;
    bool mUseExceptions = false;
    ScalarValueTag mScalarTag = NotScalar;
    uint64_t mValue = 0;
};

template <typename T>
struct JsonNode::Bounds<T, true> {
    Bounds() = default;
    Bounds(T min, T max) : mMin(min), mMax(max), mUnbounded(false) {}

    T mMin = std::numeric_limits<T>::lowest();
    T mMax = std::numeric_limits<T>::max();
    bool mUnbounded = true;
};

template <typename T>
struct JsonNode::Bounds<T, false> {
    Bounds() = default;
    explicit Bounds(bool notEmpty) : mNotEmpty(notEmpty) {}

    bool mNotEmpty = false;
};

// Reading one node into one value. Scalars: see the conversion rules in the
// source; containers clear out and read every element with its own operator>>,
// so any type with an operator>> (records included, found by argument-
// dependent lookup) can be an element. Any other type rejects every value.
void operator>>(const JsonNode& node, bool& out);
void operator>>(const JsonNode& node, int& out);
void operator>>(const JsonNode& node, unsigned int& out);
void operator>>(const JsonNode& node, unsigned short& out);
void operator>>(const JsonNode& node, long& out);
void operator>>(const JsonNode& node, unsigned long& out);
void operator>>(const JsonNode& node, float& out);
void operator>>(const JsonNode& node, double& out);
void operator>>(const JsonNode& node, std::string& out);

template <typename T>
void operator>>(const JsonNode& node, T& out);
template <typename T>
void operator>>(const JsonNode& node, std::vector<T>& out);
template <typename T>
void operator>>(const JsonNode& node, std::set<T>& out);
template <typename T>
void operator>>(const JsonNode& node, std::map<std::string, T>& out);

namespace jsonInternal {
// Reports a node that cannot be read as a scalar at all (a container, an
// undefined node or null); true when the node holds a value.
bool checkScalar(const JsonNode& node);
// Reports a scalar whose tag the target does not take.
void reportUnexpectedType(const JsonNode& node);
} // namespace jsonInternal

template <typename T>
void operator>>(const JsonNode& node, T& out) {
    if (!jsonInternal::checkScalar(node)) return;
    out = T();
    jsonInternal::reportUnexpectedType(node);
}

template <typename T>
void operator>>(const JsonNode& node, std::vector<T>& out) {
    if (node.type() != JsonNode::Sequence) {
        node.throwException("Cannot store non-sequence value into a sequence type.", JsonNode::Runtime);
        return;
    }
    const JsonNode::Elements& elements = node.elements();
    out.clear();
    out.resize(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
        if constexpr (std::is_same_v<T, bool>) {
            bool flag = false;
            *elements[i] >> flag;
            out[i] = flag;
        } else {
            *elements[i] >> out[i];
        }
    }
}

template <typename T>
void operator>>(const JsonNode& node, std::set<T>& out) {
    if (node.type() != JsonNode::Sequence) {
        node.throwException("Cannot store non-sequence value into a sequence type.", JsonNode::Runtime);
        return;
    }
    out.clear();
    for (const JsonNode* element : node.elements()) {
        T item{};
        *element >> item;
        out.insert(std::move(item));
    }
}

template <typename T>
void operator>>(const JsonNode& node, std::map<std::string, T>& out) {
    if (node.type() != JsonNode::Mapping) {
        node.throwException("Cannot store non-mapping value into a mapping type.", JsonNode::Runtime);
        return;
    }
    out.clear();
    for (const auto& [key, child] : node.members()) {
        T item{};
        *child >> item;
        out.insert_or_assign(key, std::move(item));
    }
}

template <typename T>
void JsonNode::checkBounds(const T& out, const Bounds<T>& bounds) const {
    if constexpr (std::is_arithmetic_v<T>) {
        if (!bounds.mUnbounded && (out < bounds.mMin || out > bounds.mMax))
            throwException("Value out of range.", OutOfBounds);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (bounds.mNotEmpty && out.empty()) throwException("String must not be empty.", OutOfBounds);
    }
}

template <typename T>
bool JsonNode::value(const std::string& key, T& out, const std::type_identity_t<Bounds<T>>& bounds) const {
    const JsonNode* child = member(key);
    if (!child) return false;
    if (!mUseExceptions) {
        *child >> out;
        return true;
    }
    try {
        *child >> out;
        checkBounds(out, bounds);
        return true;
    } catch (const JsonOutOfBoundsError& error) {
        // Already logged where it was found; the text stays without the key.
        throw JsonOutOfBoundsError(error.what());
    } catch (const std::exception& error) {
        throwException("Failed to parse key: \"" + key + "\": " + error.what(), Runtime);
        return false;
    }
}

template <typename T>
bool JsonNode::requiredValue(const std::string& key, T& out,
                             const std::type_identity_t<Bounds<T>>& bounds) const {
    if (!member(key)) {
        throwException("Required key not found: " + key, Runtime);
        return false;
    }
    return value(key, out, bounds);
}

template <typename E>
bool JsonNode::enumValue(const std::string& key, E first, E last, E& out,
                         E (*fromString)(const std::string&)) const {
    const JsonNode* child = member(key);
    if (!child) return false;
    if (child->mType != ScalarValue) {
        throwException("Cannot store non-int value into an enum type.", Runtime);
        return false;
    }
    int32_t v = 0;
    switch (child->mScalarTag) {
    case Integer:
    case UnsignedInteger:
        // Only the low 32 bits count, as a signed number.
        v = static_cast<int32_t>(static_cast<uint32_t>(child->mValue));
        break;
    case String:
        if (fromString) {
            v = static_cast<int32_t>(fromString(child->mText));
        } else {
            throwException("Cannot store string value into an enum type", Runtime);
            v = 0;
        }
        break;
    default:
        throwException("Cannot store non-int value into an enum type", Runtime);
        return false;
    }
    if (v < static_cast<int64_t>(first) || v > static_cast<int64_t>(last)) return false;
    out = static_cast<E>(v);
    return true;
}

} // namespace q7
