/*
 * Holds a tree of JSON values: each node is Undefined, a Mapping of string keys to child pointers,
 * a Sequence of child pointers, or a ScalarValue whose tag says how mText or the 64-bit mValue is
 * read. Copying builds a deep clone through clone; moving takes the fields and resets the source,
 * and release frees children only when the node owns them. Lookups answer a miss with null or a
 * shared empty node; errors go through throwException, which logs and throws only when
 * mUseExceptions is set. The operator>> overloads convert a scalar into a C++ type with range
 * checks, reporting a mismatch through the same path.
 */
#include "arch/JsonNode.h"

#include "arch/Debug.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace q7 {
namespace {

// typeName and scalarTagName index these by enum value, so their order must follow the enums.
const char* const kTypeNames[] = {"Undefined", "Mapping", "Sequence", "ScalarValue"};
const char* const kTagNames[] = {"NotScalar", "Null", "Bool", "Integer", "UnsignedInteger", "Double", "String"};

// Rounds to the nearest float the way the hardware does, without the
// undefined behaviour of converting a double beyond the float range.
float toFloat(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    // Half a unit in the last place above the largest float: from there on
    // round-to-nearest-even gives infinity.
    constexpr double kOverflow = kMax + 0x1p103;
    // Infinity and NaN skip this branch and convert directly.
    if (std::isfinite(d) && std::fabs(d) > kMax) {
        // Float max is about 3.40282347e38; a value up to about 3.40282357e38 rounds down to it,
        // and 1e39 becomes infinity.
        float limit = std::fabs(d) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                : std::numeric_limits<float>::max();
        return d < 0 ? -limit : limit;
    }
    return static_cast<float>(d);
}

// Forces both shared empty nodes into existence during static
// initialisation, before any thread can ask for them.
struct SharedEmptyInit {
    // Temporaries are built only to call emptyNode, which reaches the function-local statics in
    // sharedEmpty.
    SharedEmptyInit() {
        (void)JsonNode().emptyNode();
        (void)JsonNode(true).emptyNode();
    }
} sSharedEmptyInit;

} // namespace

JsonNode::JsonNode() = default;

JsonNode::JsonNode(bool useExceptions) : mUseExceptions(useExceptions) {}

JsonNode::JsonNode(const JsonNode& other) {
    // Members start at their defaults and clone fills them.
    other.clone(this);
}

JsonNode::JsonNode(JsonNode&& other) noexcept
    : mType(other.mType),
      mText(std::move(other.mText)),
      mSequence(std::move(other.mSequence)),
      mMapping(std::move(other.mMapping)),
      mOwnsChildren(other.mOwnsChildren),
      mUseExceptions(other.mUseExceptions),
      mScalarTag(other.mScalarTag),
      mValue(other.mValue) {
    // The source becomes a fresh Undefined node that owns nothing.
    other.resetToNew();
}

JsonNode& JsonNode::operator=(const JsonNode& other) & {
    // The ref-qualifier permits assignment only to lvalues.
    if (this != &other) other.clone(this);
    return *this;
}

JsonNode& JsonNode::operator=(JsonNode&& other) & noexcept {
    if (this == &other) return *this;
    // Take the source over before releasing: it may be one of our own
    // descendants, which the release frees.
    JsonNode taken(std::move(other));
    release();
    takeContents(taken);
    return *this;
}

JsonNode::~JsonNode() {
    release();
}

const JsonNode& JsonNode::sharedEmpty(bool useExceptions) {
    // Both are Undefined nodes returned by operator[] and find misses; only the exception setting
    // differs.
    static const JsonNode sWithout(false);
    static const JsonNode sWith(true);
    return useExceptions ? sWith : sWithout;
}

const char* JsonNode::typeName(Type type) {
    // An out-of-range value yields "Unknown" instead of reading past the array.
    return type < std::size(kTypeNames) ? kTypeNames[type] : "Unknown";
}

JsonNode::Type JsonNode::typeFromName(const char* name) {
    // A null name skips the loop, is logged as empty and yields Undefined.
    for (uint32_t i = 0; name && i < std::size(kTypeNames); ++i) {
        if (std::strcmp(name, kTypeNames[i]) == 0) return static_cast<Type>(i);
    }
    Q7_ERROR("Unrecognized type: %s", name ? name : "");
    return Undefined;
}

const char* JsonNode::scalarTagName(ScalarValueTag tag) {
    return tag < std::size(kTagNames) ? kTagNames[tag] : "Unknown";
}

JsonNode::ScalarValueTag JsonNode::scalarTagFromName(const char* name) {
    for (uint32_t i = 0; name && i < std::size(kTagNames); ++i) {
        if (std::strcmp(name, kTagNames[i]) == 0) return static_cast<ScalarValueTag>(i);
    }
    Q7_ERROR("Unrecognized scalar tag: %s", name ? name : "");
    return NotScalar;
}

void JsonNode::resetToNew() {
    mType = Undefined;
    mText.clear();
    mSequence.clear();
    mMapping.clear();
    mOwnsChildren = 1;
    // The exception setting is reset too, unlike in takeContents.
    mUseExceptions = false;
    mScalarTag = NotScalar;
    mValue = 0;
}

// Moves source's fields into this node, whose containers must be empty;
// source ends with empty containers so that destroying it frees nothing.
void JsonNode::takeContents(JsonNode& source) {
    mType = source.mType;
    mText.swap(source.mText);
    mSequence.swap(source.mSequence);
    mMapping.swap(source.mMapping);
    mOwnsChildren = source.mOwnsChildren;
    mUseExceptions = source.mUseExceptions;
    mScalarTag = source.mScalarTag;
    mValue = source.mValue;
}

void JsonNode::release() {
    // A node whose mOwnsChildren is not 1 only drops its pointers, leaving the children alive.
    if (mOwnsChildren == 1) {
        for (JsonNode* element : mSequence) delete element;
        for (auto& entry : mMapping) delete entry.second;
    }
    mSequence.clear();
    mMapping.clear();
}

void JsonNode::clone(JsonNode* target) const {
    if (!target) return;
    // Build the copy completely before touching target, which may be this
    // node's ancestor (or this node itself).
    JsonNode copy;
    copy.mType = mType;
    copy.mUseExceptions = mUseExceptions;
    copy.mText = mText;
    copy.mScalarTag = mScalarTag;
    copy.mValue = mValue;
    copy.mSequence.reserve(mSequence.size());
    // new JsonNode(*element) recurses through the copy constructor, so the whole subtree is
    // duplicated.
    for (const JsonNode* element : mSequence) copy.mSequence.push_back(new JsonNode(*element));
    for (const auto& [key, child] : mMapping)
        copy.mMapping.emplace_hint(copy.mMapping.end(), key, new JsonNode(*child));
    // Target's old children are freed only once the copy holds its own.
    target->release();
    target->mText.clear();
    target->takeContents(copy);
    // The clone always owns its children, even when the source did not.
    target->mOwnsChildren = 1;
}

void JsonNode::setUseExceptions(bool useExceptions) {
    mUseExceptions = useExceptions;
    // Applied to every descendant recursively.
    for (JsonNode* element : mSequence) element->setUseExceptions(useExceptions);
    for (auto& entry : mMapping) entry.second->setUseExceptions(useExceptions);
}

double JsonNode::doubleValue() const {
    // For the Double tag mValue holds the double's bit pattern.
    return std::bit_cast<double>(mValue);
}

uint64_t JsonNode::size() const {
    switch (mType) {
    case Mapping: return mMapping.size();
    case Sequence: return mSequence.size();
    default: return 0;
    }
}

const JsonNode* JsonNode::member(const std::string& key) const {
    if (mType != Mapping) return nullptr;
    auto it = mMapping.find(key);
    return it == mMapping.end() ? nullptr : it->second;
}

const JsonNode* JsonNode::find(const std::string& key) const {
    if (mType != Mapping) {
        // Unlike member, a non-mapping is logged as an error.
        Q7_ERROR("Trying to search in a node that's not a mapping.");
        return nullptr;
    }
    return member(key);
}

const JsonNode& JsonNode::operator[](const std::string& key) const {
    const JsonNode* child = find(key);
    // A miss returns the shared empty node with this node's exception setting, so node["a"]["b"]
    // yields a node instead of crashing.
    return child ? *child : emptyNode();
}

const JsonNode& JsonNode::operator[](unsigned long index) const {
    if (mType == Sequence) {
        if (index < mSequence.size()) return *mSequence[index];
        Q7_ERROR("Index into sequence out of range.");
    } else {
        Q7_ERROR("Trying to index into non-sequence node.");
    }
    return emptyNode();
}

const JsonNode& JsonNode::emptyNode() const {
    return sharedEmpty(mUseExceptions);
}

uint32_t JsonNode::asUInt() const {
    Q7_DEBUG_ASSERT_MSG(Integer == mScalarTag || UnsignedInteger == mScalarTag,
                        "Json::asUInt(): Value type mismatch.");
    // Only the low 32 bits of mValue are kept; the range is not checked.
    return static_cast<uint32_t>(mValue);
}

float JsonNode::asFloat() const {
    Q7_DEBUG_ASSERT_MSG(Double == mScalarTag, "Json::asFloat(): Value type mismatch.");
    return toFloat(doubleValue());
}

const JsonNode* JsonNode::findViaPath(const std::string& path) const {
    const JsonNode* current = this;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        // "a/b" looks up "a", then "b" in it; an empty path or a trailing slash looks up the key
        // "".
        std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        current = current->find(segment);
        if (!current || slash == std::string::npos) return current;
        start = slash + 1;
    }
}

bool JsonNode::requiredKeys(const std::vector<std::string>& keys) const {
    for (const std::string& key : keys) {
        if (!find(key)) {
            // With exceptions enabled this throws, so false is only returned when they are off.
            throwException("Required key not found: " + key, Runtime);
            return false;
        }
    }
    return true;
}

void JsonNode::throwException(const std::string& message, ExceptionType type) const {
    // Other exception types are neither logged nor thrown.
    if (type != OutOfBounds && type != Runtime) return;
    Q7_ERROR("%s", message.c_str());
    if (!mUseExceptions) return;
    if (type == OutOfBounds) throw JsonOutOfBoundsError(message);
    throw JsonRuntimeError(message);
}

std::string JsonNode::toString() const {
    switch (mType) {
    case Sequence: return "array";
    case Mapping: return "object";
    case ScalarValue: break;
    default: return std::string();
    }
    switch (mScalarTag) {
    case Null: return "null";
    case Bool: return boolValue() ? "true" : "false";
    case Integer: return std::to_string(intValue());
    case UnsignedInteger: return std::to_string(uintValue());
    case Double: {
        char buffer[64];
        // 17 significant digits reproduce any double exactly when read back.
        std::snprintf(buffer, sizeof buffer, "%.*g", 17, doubleValue());
        return buffer;
    }
    case String: return "\"" + mText + "\"";
    default: return std::string();
    }
}

void JsonNode::dump(int indent) const {
    switch (mType) {
    case Undefined:
        std::printf("undefined");
        break;
    case Mapping:
        // Each nesting level indents by three more spaces.
        std::printf("\n%*s{\n", indent, "");
        for (const auto& [key, child] : mMapping) {
            std::printf("%*s%s: ", indent + 3, "", key.c_str());
            child->dump(indent + 3);
            std::printf("\n");
        }
        std::printf("%*s}", indent, "");
        break;
    case Sequence:
        std::printf("\n%*s[ ", indent, "");
        for (const JsonNode* element : mSequence) {
            element->dump(indent + 3);
            std::printf("\n");
        }
        std::printf("%*s]", indent, "");
        break;
    default:
        std::printf("%s", toString().c_str());
        break;
    }
}

void JsonNode::dump() const {
    dump(0);
    std::printf("\n");
}

// Typed reading of scalars.

namespace jsonInternal {

bool checkScalar(const JsonNode& node) {
    switch (node.type()) {
    case JsonNode::Sequence:
        node.throwException("Cannot store a sequence into a scalar type.", JsonNode::Runtime);
        return false;
    case JsonNode::Mapping:
        node.throwException("Cannot store a mapping into a scalar type.", JsonNode::Runtime);
        return false;
    case JsonNode::ScalarValue:
        // Only tagged, non-null scalars pass.
        if (node.scalarTag() == JsonNode::Null || node.scalarTag() == JsonNode::NotScalar) {
            node.throwException("Cannot store NULL type.", JsonNode::Runtime);
            return false;
        }
        return true;
    default:
        node.throwException("Cannot store a value with an unrecognized type.", JsonNode::Runtime);
        return false;
    }
}

void reportUnexpectedType(const JsonNode& node) {
    node.throwException(std::string("Failed to store value: unexpected ") +
                            JsonNode::scalarTagName(node.scalarTag()) + " type.",
                        JsonNode::Runtime);
}

} // namespace jsonInternal

namespace {

template <typename T>
void wrongType(const JsonNode& node, T& out) {
    // out is reset to its default before the error is reported.
    out = T();
    jsonInternal::reportUnexpectedType(node);
}

void outOfRange(const JsonNode& node) {
    node.throwException("Failed to store value: value out of range.", JsonNode::OutOfBounds);
}

// Integers of either sign into an integer type whose full range is allowed.
template <typename T>
void readInteger(const JsonNode& node, T& out) {
    if (!jsonInternal::checkScalar(node)) return;
    switch (node.scalarTag()) {
    case JsonNode::Integer:
        // std::in_range compares across signedness without conversion: Integer -1 into unsigned,
        // or UnsignedInteger 3000000000 into int, is out of range and leaves out unchanged.
        if (std::in_range<T>(node.intValue())) out = static_cast<T>(node.intValue());
        else outOfRange(node);
        break;
    case JsonNode::UnsignedInteger:
        if (std::in_range<T>(node.uintValue())) out = static_cast<T>(node.uintValue());
        else outOfRange(node);
        break;
    default:
        wrongType(node, out);
        break;
    }
}

template <typename T>
void readFloating(const JsonNode& node, T& out) {
    if (!jsonInternal::checkScalar(node)) return;
    switch (node.scalarTag()) {
    // Integers convert without a range check and may round, as 2^53+1 does into double.
    case JsonNode::Integer: out = static_cast<T>(node.intValue()); break;
    case JsonNode::UnsignedInteger: out = static_cast<T>(node.uintValue()); break;
    case JsonNode::Double:
        if constexpr (std::is_same_v<T, float>) out = toFloat(node.doubleValue());
        else out = node.doubleValue();
        break;
    default: wrongType(node, out); break;
    }
}

} // namespace

void operator>>(const JsonNode& node, bool& out) {
    if (!jsonInternal::checkScalar(node)) return;
    switch (node.scalarTag()) {
    case JsonNode::Bool: out = node.boolValue(); break;
    case JsonNode::Integer:
    // Both integer tags are read through uintValue; any nonzero value is true.
    case JsonNode::UnsignedInteger: out = node.uintValue() != 0; break;
    default: wrongType(node, out); break;
    }
}

void operator>>(const JsonNode& node, int& out) { readInteger(node, out); }
void operator>>(const JsonNode& node, unsigned int& out) { readInteger(node, out); }
void operator>>(const JsonNode& node, unsigned short& out) { readInteger(node, out); }
void operator>>(const JsonNode& node, long& out) { readInteger(node, out); }
void operator>>(const JsonNode& node, unsigned long& out) { readInteger(node, out); }
void operator>>(const JsonNode& node, float& out) { readFloating(node, out); }
void operator>>(const JsonNode& node, double& out) { readFloating(node, out); }

void operator>>(const JsonNode& node, std::string& out) {
    if (!jsonInternal::checkScalar(node)) return;
    // Only String passes; numbers are not turned into text.
    if (node.scalarTag() == JsonNode::String) out = node.text();
    else wrongType(node, out);
}

} // namespace q7
