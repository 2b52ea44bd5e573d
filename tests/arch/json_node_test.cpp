/*
 * Exercises the JsonNode tree: the state of a new node, lookup by key, index and slash path,
 * member order, error reporting by log or by exception, and the copying, moving and releasing of
 * pool-owned and self-owned trees. Most tests parse a literal with JsonReader and inspect
 * document(), whose nodes live in the reader's pool. DebugCapture collects log entries, and
 * errorLines keeps only the ERROR lines, so the expected text can be compared in order. Logged
 * lines end with a newline that the matching thrown text lacks.
 */
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using q7::JsonNode;
using q7::JsonReader;
using tw::test::DebugCapture;

// Keeps only ERROR-channel entries, in capture order; entries on other channels, such as
// ERROR_DEBUG, are dropped, so tests that need those read capture.entries() directly.
std::vector<std::string> errorLines(const DebugCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& entry : capture.entries()) {
        if (entry.channel == q7::Debug::ERROR) lines.push_back(entry.text);
    }
    return lines;
}

// Serializes through json::Writer; the expected strings below show its layout: one extra space of
// indent per level, with sequences of scalars kept on one line.
std::string written(const JsonNode& node) {
    q7::json::Writer writer;
    writer.write(node);
    return writer.string();
}

// A default node is Undefined with no scalar tag, a zero value word and no children; it owns its
// (absent) children and does not throw. Only the bool constructor turns exception mode on.
TEST(JsonNodeTest, NewNodeIsUndefinedWithoutExceptions) {
    JsonNode node;
    EXPECT_EQ(JsonNode::Undefined, node.type());
    EXPECT_EQ(JsonNode::NotScalar, node.scalarTag());
    EXPECT_TRUE(node.ownsChildren());
    EXPECT_FALSE(node.useExceptions());
    EXPECT_EQ(0u, node.valueWord());
    EXPECT_EQ(0u, node.size());
    EXPECT_TRUE(JsonNode(true).useExceptions());
}

// Misses never yield a null reference: find returns nullptr, while operator[] returns the tree's
// shared emptyNode and logs why. The four expected lines come, in order, from find("a"), ["a"],
// [3] and the mapping's [0]; the valid [2] logs nothing.
TEST(JsonNodeTest, LookupMissesGiveTheEmptyNodeAndLogTheReason) {
    DebugCapture capture;
    JsonReader reader("[1, 2, 3]", false);
    const JsonNode& sequence = reader.document();

    // find on a sequence logs the same message as operator[] does, which is why that line appears
    // twice.
    EXPECT_EQ(nullptr, sequence.find("a"));
    const JsonNode& byKey = sequence["a"];
    EXPECT_EQ(&sequence.emptyNode(), &byKey);
    EXPECT_EQ(JsonNode::Undefined, byKey.type());
    // Index 3 is one past the last element of a three-element sequence, so the valid range is 0 to
    // 2.
    EXPECT_EQ(&sequence.emptyNode(), &sequence[3]);
    EXPECT_EQ(3u, sequence[2].uintValue());

    JsonReader mapping("{\"a\": 1}", false);
    EXPECT_EQ(&mapping.document().emptyNode(), &mapping.document()[0]);

    EXPECT_EQ((std::vector<std::string>{
                  "Trying to search in a node that's not a mapping.\n",
                  "Trying to search in a node that's not a mapping.\n",
                  "Index into sequence out of range.\n",
                  "Trying to index into non-sequence node.\n",
              }),
              errorLines(capture));
}

// The empty node returned for a missing key carries the mode of the tree it came from, so in a
// strict tree reading it still throws.
TEST(JsonNodeTest, MissingMemberKeepsTheParentsErrorMode) {
    DebugCapture capture;
    JsonReader strict("{\"a\": 1}", true);
    const JsonNode& missing = strict.document()["b"];
    EXPECT_TRUE(missing.useExceptions());
    EXPECT_EQ(JsonNode::Undefined, missing.type());
    std::string out = "kept";
    try {
        // Undefined has no scalar tag, so the conversion fails before assigning and out keeps
        // "kept".
        missing >> out;
        FAIL() << "no exception";
    } catch (const q7::JsonRuntimeError& error) {
        EXPECT_STREQ("Cannot store a value with an unrecognized type.", error.what());
    }
    EXPECT_EQ("kept", out);

    JsonReader lenient("{\"a\": 1}", false);
    const JsonNode& missingLenient = lenient.document()["b"];
    EXPECT_FALSE(missingLenient.useExceptions());
    // In lenient mode the same read only logs, and out is again left untouched.
    EXPECT_NO_THROW(missingLenient >> out);
}

// Each '/'-separated segment names a member, and an empty segment names the member whose key is
// empty. For example "a//x" walks "a", then "", then "x". "/a" fails because root[""] is the
// scalar 5, and "s/0" fails because a segment never indexes a sequence.
TEST(JsonNodeTest, FindViaPathNamesMembersOnly) {
    DebugCapture capture;
    JsonReader reader("{\"a\": {\"b\": 1, \"\": {\"x\": 2}}, \"\": 5, \"s\": [{\"b\": 1}]}", false);
    const JsonNode& root = reader.document();
    struct Case {
        const char* path;
        const JsonNode* expected;
    };
    const JsonNode* a = root.find("a");
    ASSERT_NE(nullptr, a);
    const Case cases[] = {
        {"a/b", a->find("b")},
        {"a", a},
        {"a/c", nullptr},
        {"a//b", nullptr},
        {"/a", nullptr},
        {"a/", a->find("")},
        {"a//x", a->find("")->find("x")},
        {"", root.find("")},
        {"s/0", nullptr},
        {"a/b/c", nullptr},
    };
    // The streamed path labels any failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(c.expected, root.findViaPath(c.path)) << c.path;
    EXPECT_EQ(1u, root.findViaPath("a/b")->uintValue());
    EXPECT_EQ(2u, root.findViaPath("a//x")->uintValue());
}

// size counts direct children only; a scalar reports 0, as does an empty sequence.
TEST(JsonNodeTest, SizeAndMemberOrder) {
    JsonReader scalar("5", false);
    JsonReader mapping("{\"x\": 1, \"y\": 2}", false);
    JsonReader empty("[]", false);
    EXPECT_EQ(0u, scalar.document().size());
    EXPECT_EQ(2u, mapping.document().size());
    EXPECT_EQ(0u, empty.document().size());

    // Byte-wise order: upper case before lower case, a prefix first, bytes
    // above 0x7f after ASCII.
    JsonReader ordered("{\"b\": 1, \"a\": 2, \"B\": 3, \"\xc3\xa9\": 4, \"ab\": 5}", false);
    std::vector<std::string> keys;
    // members() yields the mapping's entries in key order, not in the order they were written.
    for (const auto& member : ordered.document().members()) keys.push_back(member.first);
    EXPECT_EQ((std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}), keys);
}

// Keys are checked in the order given, and checking stops at the first absent one: "b" is reported
// and "c" is never looked at.
TEST(JsonNodeTest, RequiredKeysStopsAtTheFirstMissingKey) {
    {
        DebugCapture capture;
        JsonReader reader("{\"a\": 1}", false);
        EXPECT_FALSE(reader.document().requiredKeys({"a", "b", "c"}));
        EXPECT_EQ(std::vector<std::string>{"Required key not found: b\n"}, errorLines(capture));
        // A successful check logs nothing, so the capture still holds only the earlier line.
        EXPECT_TRUE(reader.document().requiredKeys({"a"}));
    }
    {
        DebugCapture capture;
        JsonReader reader("{\"a\": 1}", true);
        try {
            reader.document().requiredKeys({"a", "b"});
            FAIL() << "no exception";
        } catch (const q7::JsonRuntimeError& error) {
            // The thrown text is the logged line without its newline.
            EXPECT_STREQ("Required key not found: b", error.what());
        }
    }
}

// throwException always logs a known kind, in either mode, and throws only when exceptions are on.
// OutOfBounds maps to JsonOutOfBoundsError and Runtime to JsonRuntimeError.
TEST(JsonNodeTest, ThrowExceptionLogsAndThrowsByType) {
    DebugCapture capture;
    JsonNode lenient;
    JsonNode strict(true);

    lenient.throwException("x", JsonNode::OutOfBounds);
    lenient.throwException("y", JsonNode::Runtime);
    EXPECT_THROW(strict.throwException("z", JsonNode::Runtime), q7::JsonRuntimeError);
    try {
        strict.throwException("x", JsonNode::OutOfBounds);
        FAIL() << "no exception";
    } catch (const q7::JsonOutOfBoundsError& error) {
        EXPECT_STREQ("x", error.what());
    }
    // An unknown type neither logs nor throws.
    strict.throwException("ignored", static_cast<JsonNode::ExceptionType>(7));
    // Four lines, one per known-kind call in either mode; the value-7 call adds none.
    EXPECT_EQ((std::vector<std::string>{"x\n", "y\n", "z\n", "x\n"}), errorLines(capture));

    // The two kinds derive from different standard bases.
    EXPECT_TRUE((std::is_base_of_v<std::runtime_error, q7::JsonRuntimeError>));
    EXPECT_TRUE((std::is_base_of_v<std::logic_error, q7::JsonOutOfBoundsError>));
}

// Copy construction from a pool root builds a tree that owns every node and keeps the source's
// exception mode, so it stays readable after the reader and its pool are destroyed.
TEST(JsonNodeTest, CopyOutlivesTheReaderAndOwnsItsNodes) {
    std::unique_ptr<JsonNode> copy;
    {
        auto reader = std::make_unique<JsonReader>("{\"a\": [1, {\"b\": \"text\"}], \"c\": -2.5}", true);
        // A reader's root does not own its children; the reader's pool does.
        EXPECT_FALSE(reader->document().ownsChildren());
        copy = std::make_unique<JsonNode>(reader->document());
    }
    EXPECT_TRUE(copy->ownsChildren());
    EXPECT_TRUE(copy->useExceptions());
    EXPECT_TRUE((*copy)["a"].ownsChildren());
    EXPECT_EQ("text", (*copy)["a"][1]["b"].text());
    EXPECT_EQ(-2.5, (*copy)["c"].doubleValue());
    JsonNode second;
    // Copy assignment also deep-copies, so destroying the first copy leaves second intact, as the
    // written text shows.
    second = *copy;
    copy.reset(); // frees every node of the first copy
    EXPECT_EQ("{\n \"a\": [1, {\n   \"b\": \"text\"\n  }],\n \"c\": -2.5\n}", written(second));
}

// release on a pool root drops its child list but keeps its Mapping type. The inner node stays
// valid because the pool, not the root, holds it.
TEST(JsonNodeTest, ReleasingAPoolNodeFreesNothing) {
    JsonReader reader("{\"a\": {\"b\": [1, 2]}}", false);
    const JsonNode* inner = reader.document().find("a");
    ASSERT_NE(nullptr, inner);
    // The pool owns the children: releasing the root only forgets them, and
    // the reader later frees each node exactly once.
    const_cast<JsonNode&>(reader.document()).release();
    EXPECT_EQ(0u, reader.document().size());
    EXPECT_EQ(JsonNode::Mapping, reader.document().type());
    // The inner node still reaches its two-element sequence after the root has been released.
    EXPECT_EQ(2u, (*inner)["b"].size());
}

// A move hands the whole tree and exception mode to the target and resets the source to a default
// node: Undefined, not throwing, owning, empty.
TEST(JsonNodeTest, MoveLeavesTheSourceAsANewNode) {
    JsonReader reader("{\"a\": [1, 2], \"s\": \"x\"}", true);
    JsonNode source(reader.document());
    ASSERT_TRUE(source.useExceptions());

    JsonNode target(std::move(source));
    EXPECT_EQ(JsonNode::Undefined, source.type());
    EXPECT_FALSE(source.useExceptions());
    EXPECT_TRUE(source.ownsChildren());
    EXPECT_EQ(0u, source.size());
    EXPECT_EQ(2u, target["a"].size());
    EXPECT_TRUE(target.useExceptions());

    JsonNode assigned;
    // Move assignment resets the source the same way that the move constructor does.
    assigned = std::move(target);
    EXPECT_EQ(JsonNode::Undefined, target.type());
    EXPECT_EQ("x", assigned["s"].text());

    // A pool tree moved into a free-standing node stays a pool tree.
    JsonReader pool("[\"p\"]", false);
    // Ownership moves with the tree: the target still does not own the pool's nodes, so the pool
    // frees them later.
    JsonNode fromPool(std::move(const_cast<JsonNode&>(pool.document())));
    EXPECT_FALSE(fromPool.ownsChildren());
    EXPECT_EQ("p", fromPool[0].text());
}

// Assignment, move and clone all accept a source inside the target's own tree; the subtree is
// taken before the old contents go. The written output shows only the chosen subtree is left.
TEST(JsonNodeTest, AssignmentFromADescendant) {
    JsonReader reader("{\"a\": {\"b\": {\"c\": [1, 2, 3]}}, \"z\": 1}", false);
    JsonNode copied(reader.document());
    copied = copied["a"];
    EXPECT_EQ("{\n \"b\": {\n  \"c\": [1, 2, 3]\n }\n}", written(copied));

    JsonNode moved(reader.document());
    moved = std::move(const_cast<JsonNode&>(moved["a"]["b"]));
    EXPECT_EQ("{\n \"c\": [1, 2, 3]\n}", written(moved));

    JsonNode cloned(reader.document());
    // clone writes a deep copy of this node into the given target, here the tree's own root.
    cloned["a"]["b"]["c"].clone(&cloned);
    EXPECT_EQ("[1, 2, 3]", written(cloned));
    // Cloning a node into itself leaves it unchanged.
    cloned.clone(&cloned);
    EXPECT_EQ("[1, 2, 3]", written(cloned));

    JsonNode self(reader.document());
    JsonNode& alias = self;
    // Self-assignment, both copy and move, leaves both members a and z in place.
    self = alias;
    self = std::move(alias);
    EXPECT_EQ(2u, self.size());
}

// setUseExceptions recurses into every descendant, and the empty node returned for a missing key
// follows as well.
TEST(JsonNodeTest, SetUseExceptionsReachesEveryDescendant) {
    JsonReader reader("{\"a\": [{\"b\": 1}], \"c\": {\"d\": null}}", false);
    JsonNode tree(reader.document());
    tree.setUseExceptions(true);
    EXPECT_TRUE(tree.useExceptions());
    EXPECT_TRUE(tree["a"].useExceptions());
    EXPECT_TRUE(tree["a"][0]["b"].useExceptions());
    EXPECT_TRUE(tree["c"]["d"].useExceptions());
    EXPECT_TRUE(tree["missing"].useExceptions());
    tree.setUseExceptions(false);
    EXPECT_FALSE(tree["a"][0]["b"].useExceptions());
}

// Containers give only their kind, and numbers are printed at full precision, so 0.1 shows 17
// significant digits. String escapes are decoded and the text is wrapped in quotes without
// re-escaping inner ones, and an Undefined node gives an empty string.
TEST(JsonNodeTest, ToString) {
    struct Case {
        const char* json;
        const char* expected;
    };
    const Case cases[] = {
        {"[1]", "array"},
        {"{}", "object"},
        {"null", "null"},
        {"true", "true"},
        {"false", "false"},
        {"-5", "-5"},
        {"18446744073709551615", "18446744073709551615"},
        {"0.1", "0.10000000000000001"},
        {"\"a\\\"b\"", "\"a\"b\""},
    };
    for (const Case& c : cases) {
        JsonReader reader(c.json, false);
        EXPECT_EQ(c.expected, reader.document().toString()) << c.json;
    }
    EXPECT_EQ("", JsonNode().toString());
}

// Name lookups are case-sensitive. An unknown name logs and returns Undefined or NotScalar, and
// each unknown name yields one of the two expected lines.
TEST(JsonNodeTest, NamesOfTypesAndTags) {
    DebugCapture capture;
    EXPECT_STREQ("Undefined", JsonNode::typeName(JsonNode::Undefined));
    EXPECT_STREQ("ScalarValue", JsonNode::typeName(JsonNode::ScalarValue));
    EXPECT_STREQ("UnsignedInteger", JsonNode::scalarTagName(JsonNode::UnsignedInteger));
    EXPECT_EQ(JsonNode::Mapping, JsonNode::typeFromName("Mapping"));
    EXPECT_EQ(JsonNode::Undefined, JsonNode::typeFromName("mapping"));
    EXPECT_EQ(6u, JsonNode::scalarTagFromName("String"));
    EXPECT_EQ(JsonNode::NotScalar, JsonNode::scalarTagFromName("string"));
    EXPECT_EQ((std::vector<std::string>{"Unrecognized type: mapping\n", "Unrecognized scalar tag: string\n"}),
              errorLines(capture));
}

// asUInt keeps the low 32 bits of an integer: 4294967297 gives 1 and -1 gives 4294967295. asFloat
// narrows a Double, so 1e300 becomes infinity. None of these log.
TEST(JsonNodeTest, AsUIntAndAsFloat) {
    DebugCapture capture;
    JsonReader reader("[4294967297, -1, 0.1, \"s\", 1e300]", false);
    const JsonNode& root = reader.document();
    EXPECT_EQ(1u, root[0].asUInt());
    EXPECT_EQ(4294967295u, root[1].asUInt());
    EXPECT_EQ(0.1f, root[2].asFloat());
    EXPECT_EQ(std::numeric_limits<float>::infinity(), root[4].asFloat());
    EXPECT_TRUE(capture.entries().empty());

    // A tag mismatch returns 0 and logs on ERROR_DEBUG rather than ERROR, so entries are read
    // directly instead of through errorLines.
    EXPECT_EQ(0u, root[3].asUInt());
    (void)root[0].asFloat();
    auto entries = capture.entries();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(q7::Debug::ERROR_DEBUG, entries[0].channel);
    EXPECT_NE(std::string::npos, entries[0].text.find("Integer == mScalarTag || UnsignedInteger == mScalarTag. "
                                                      "Json::asUInt(): Value type mismatch."));
    EXPECT_NE(std::string::npos, entries[1].text.find("Double == mScalarTag. Json::asFloat(): Value type mismatch."));
}

TEST(JsonNodeTest, DumpPrintsTheTree) {
    // dump prints to stdout, so it runs in a child whose output is captured.
    auto result = tw::test::runInChild([] {
        JsonReader reader("{\"b\": null, \"a\": [1, \"x\"]}", false);
        reader.document().dump();
        JsonNode().dump();
        // Flushing makes buffered stdout reach the captured output before the child returns.
        std::fflush(stdout);
        return 0;
    });
    ASSERT_TRUE(result.exited());
    // Keys print sorted, nested entries are indented, and an Undefined node prints "undefined".
    EXPECT_EQ("\n{\n   a: \n   [ 1\n\"x\"\n   ]\n   b: null\n}\nundefined\n", result.output);
}

} // namespace
