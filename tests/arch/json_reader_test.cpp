/*
 * Exercises JsonReader parsing from strings and files. It covers the messages of parse failures
 * under Report, Silent and exception modes, the scalar tag and value word given to each number,
 * string escapes, duplicate names, the 512-level nesting limit, and which root survives a failed
 * load. File tests write documents into a per-test TempDir and check that chunked file reads parse
 * like in-memory text. They also check the byte offsets in file errors, the handling of empty,
 * missing and zero-byte input and of short reads, and loading into a caller's pool.
 */
#include "arch/File.h"
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using q7::JsonNode;
using q7::JsonReader;
using tw::test::DebugCapture;
using tw::test::TempDir;

// Keeps only ERROR-channel entries, in capture order, so log assertions ignore other channels.
std::vector<std::string> errorLines(const DebugCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& entry : capture.entries()) {
        if (entry.channel == q7::Debug::ERROR) lines.push_back(entry.text);
    }
    return lines;
}

// Serializes a node with json::Writer so two trees can be compared as text.
std::string written(const JsonNode& node) {
    q7::json::Writer writer;
    writer.write(node);
    return writer.string();
}

// Each parse failure is logged as "rapidjson: " plus the message in Report mode and logs nothing
// in Silent mode. A strict reader throws it as a plain std::runtime_error with the same text minus
// the newline. Errors from in-memory text carry no byte offset.
TEST(JsonReaderTest, ParseErrors) {
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"", "The document is empty."},
        {" \t\r\n ", "The document is empty."},
        {"{\"a\": 1}x", "The document root must not be followed by other values."},
        {"{} // comment", "The document root must not be followed by other values."},
        {"1 2", "The document root must not be followed by other values."},
        {"[1, ]", "Invalid value."},
        {"NaN", "Invalid value."},
        {"Infinity", "Invalid value."},
        {"{'a': 1}", "Missing a name for object member."},
        {"{\"a\" 1}", "Missing a colon after a name of object member."},
        {"{\"a\": 1 \"b\": 2}", "Missing a comma or '}' after an object member."},
        {"[1 2]", "Missing a comma or ']' after an array element."},
        {"\"\\u12g4\"", "Incorrect hex digit after \\u escape in string."},
        {"\"\\ud800x\"", "The surrogate pair in string is invalid."},
        {"\"\\q\"", "Invalid escape character in string."},
        {"\"abc", "Missing a closing quotation mark in string."},
        {"1e400", "Number too big to be stored in double."},
        {"1.", "Miss fraction part in number."},
        {"1e", "Miss exponent in number."},
        {std::string("[1, \0 2]", 8), "Invalid value."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DebugCapture capture;
        // Constructed without text the reader has no document yet, and each loadString call
        // chooses its own report mode.
        JsonReader reader(false);
        EXPECT_FALSE(reader.loadString(c.text, JsonReader::Report));
        EXPECT_EQ(std::vector<std::string>{std::string("rapidjson: ") + c.message + "\n"}, errorLines(capture));

        capture.clear();
        EXPECT_FALSE(reader.loadString(c.text, JsonReader::Silent));
        EXPECT_TRUE(capture.entries().empty());

        JsonReader strict(true);
        try {
            strict.loadString(c.text, JsonReader::Report);
            FAIL() << "no exception";
        } catch (const q7::JsonRuntimeError&) {
            FAIL() << "a parse error is a plain runtime error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string("rapidjson: ") + c.message, error.what());
        }
    }
}

// When trailing text follows a complete root, the load reports failure but the root is kept and
// readable. In strict mode it is kept even though the load throws.
TEST(JsonReaderTest, TrailingTextKeepsTheCompleteRoot) {
    DebugCapture capture;
    JsonReader reader(false);
    EXPECT_FALSE(reader.loadString("{\"a\": 1}x", JsonReader::Report));
    EXPECT_EQ(1u, reader.document()["a"].uintValue());

    JsonReader strict(true);
    EXPECT_THROW(strict.loadString("[true] false", JsonReader::Report), std::runtime_error);
    EXPECT_TRUE(strict.document()[0].boolValue());

    // The constructor's load throws out of the constructor, freeing the pool.
    EXPECT_THROW(JsonReader("[{\"a\": [1, 2]}, {", true), std::runtime_error);

    // An incomplete document leaves no root.
    EXPECT_FALSE(reader.loadString("{\"a\": [1, 2", JsonReader::Silent));
    EXPECT_EQ(JsonNode::Undefined, reader.document().type());
}

// Integers that fit in 64 bits unsigned are UnsignedInteger, and negative ones that fit int64 are
// Integer, stored as their two's-complement word, so -9223372036854775808 has word
// 9223372036854775808. Anything larger becomes Double, with the raw bits as the word. "-0" is
// Integer 0 while "-0.0" is Double, and Bool stores 1 or 0.
TEST(JsonReaderTest, ScalarsGetTheirTags) {
    struct Case {
        const char* text;
        JsonNode::ScalarValueTag tag;
        uint64_t word;
    };
    // Gives the raw 64-bit pattern of a double, which is what valueWord holds for a Double.
    auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
    const Case cases[] = {
        {"0", JsonNode::UnsignedInteger, 0},
        {"-0", JsonNode::Integer, 0},
        {"-1", JsonNode::Integer, static_cast<uint64_t>(-1)},
        {"4294967296", JsonNode::UnsignedInteger, 4294967296u},
        {"18446744073709551615", JsonNode::UnsignedInteger, 18446744073709551615u},
        {"18446744073709551616", JsonNode::Double, bits(18446744073709551616.0)},
        {"-9223372036854775808", JsonNode::Integer, 9223372036854775808u},
        {"-9223372036854775809", JsonNode::Double, bits(-9223372036854775809.0)},
        {"1.0", JsonNode::Double, bits(1.0)},
        {"1e2", JsonNode::Double, bits(100.0)},
        {"-0.0", JsonNode::Double, bits(-0.0)},
        // Only an exponent above 308 is refused; a literal just beyond the
        // range overflows to infinity.
        {"1.8e308", JsonNode::Double, bits(std::numeric_limits<double>::infinity())},
        {"-17976931348623159e292", JsonNode::Double, bits(-std::numeric_limits<double>::infinity())},
        {"true", JsonNode::Bool, 1},
        {"false", JsonNode::Bool, 0},
        {"null", JsonNode::Null, 0},
        {" \"s\" ", JsonNode::String, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case runs in both modes: every node takes the reader's exception flag, and reader
        // nodes never own children.
        for (bool exceptions : {false, true}) {
            JsonReader reader(c.text, exceptions);
            const JsonNode& node = reader.document();
            EXPECT_EQ(JsonNode::ScalarValue, node.type());
            EXPECT_EQ(c.tag, node.scalarTag());
            EXPECT_EQ(c.word, node.valueWord());
            EXPECT_EQ(exceptions, node.useExceptions());
            EXPECT_FALSE(node.ownsChildren());
        }
    }
}

TEST(JsonReaderTest, StringValuesEndAtAZeroCharacterButNamesKeepIt) {
    JsonReader reader("{\"a\\u0000b\": \"a\\u0000b\", \"esc\": \"\\t\\\"\\u00e9\\/\"}", false);
    const JsonNode& root = reader.document();
    ASSERT_EQ(2u, root.size());
    const std::string key("a\0b", 3);
    ASSERT_NE(nullptr, root.find(key));
    EXPECT_EQ("a", root.find(key)->text());
    EXPECT_EQ("\t\"\xc3\xa9/", root["esc"].text());
}

// A repeated name keeps the later value and the member count stays at 2, with one logged error.
TEST(JsonReaderTest, DuplicateMemberNames) {
    const char* text = "{\"a\": 1, \"b\": {\"c\": true}, \"a\": 2}";
    {
        DebugCapture capture;
        JsonReader reader(text, false);
        EXPECT_EQ(2u, reader.document()["a"].uintValue());
        EXPECT_EQ(2u, reader.document().size());
        EXPECT_EQ(std::vector<std::string>{"Mapping already contains key \"a\".\n"}, errorLines(capture));
    }
    {
        DebugCapture capture;
        JsonReader reader(false);
        ASSERT_TRUE(reader.loadString("[0]", JsonReader::Report));
        // Changing the reader's mode after a load does not alter nodes already built: the old root
        // still reports false.
        reader.setUseExceptions(true);
        try {
            reader.loadString(text, JsonReader::Report);
            FAIL() << "no exception";
        } catch (const q7::JsonRuntimeError& error) {
            EXPECT_STREQ("Mapping already contains key \"a\".", error.what());
        }
        // The earlier document is still the root.
        EXPECT_EQ(JsonNode::Sequence, reader.document().type());
        EXPECT_FALSE(reader.document().useExceptions());
    }
}

// Builds depth nested containers, sequences at even levels and {"k": ...} mappings at odd ones,
// closed in reverse. For example nested(3) gives [{"k": [1]}].
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 ? "{\"k\": " : "[";
    text += "1";
    for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
    return text;
}

// Concatenates count copies of unit, used to make a deep run of unclosed mappings.
std::string repeated(const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += unit;
    return text;
}

// A depth of 512 parses with no log; one more level makes the handler refuse. Inputs that are
// merely opened, a megabyte of '[' or 200000 mapping openers, fail at the same limit with the same
// two lines and no root.
TEST(JsonReaderTest, NestingIsBoundedAt512Levels) {
    {
        DebugCapture capture;
        JsonReader reader(nested(512), false);
        ASSERT_EQ(JsonNode::Sequence, reader.document().type());
        EXPECT_TRUE(capture.entries().empty());
        // The bound makes every walk over the tree safe: copy, write, reread.
        JsonNode copy(reader.document());
        std::string text = written(copy);
        JsonReader again(text, false);
        EXPECT_EQ(text, written(again.document()));
    }
    for (const std::string& text : {nested(513), std::string(1 << 20, '['), repeated("{\"a\": ", 200000)}) {
        DebugCapture capture;
        JsonReader reader(false);
        EXPECT_FALSE(reader.loadString(text, JsonReader::Report));
        EXPECT_EQ(JsonNode::Undefined, reader.document().type());
        EXPECT_EQ((std::vector<std::string>{
                      "JsonHandler: This document nests deeper than 512 levels. This is not supported.\n",
                      "rapidjson: Terminate parsing due to Handler error.\n",
                  }),
                  errorLines(capture));
        // In strict mode only the handler-error text is thrown; the depth message is the logged
        // reason.
        JsonReader strict(true);
        try {
            strict.loadString(text, JsonReader::Report);
            FAIL() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ("rapidjson: Terminate parsing due to Handler error.", error.what());
        }
    }
}

// A node from an earlier load stays valid after the next load, since the reader keeps every
// document it parsed until it is destroyed.
TEST(JsonReaderTest, EveryLoadKeepsItsDocumentAliveUntilTheReaderGoes) {
    JsonReader reader(false);
    EXPECT_EQ(JsonNode::Undefined, reader.document().type());
    EXPECT_FALSE(reader.document().useExceptions());
    ASSERT_TRUE(reader.loadString("{\"first\": [\"one\"]}", JsonReader::Silent));
    const JsonNode& first = reader.document()["first"][0];
    ASSERT_TRUE(reader.loadString("{\"second\": 2}", JsonReader::Silent));
    EXPECT_EQ("one", first.text());
    EXPECT_EQ(2u, reader.document()["second"].uintValue());
}

// Files

class JsonReaderFileTest : public ::testing::Test {
protected:
    // Temporary directory for the test's files, one per test.
    TempDir mDir;
};

// 512 KiB, the chunk size that the cases below place their values around.
constexpr size_t kChunk = 512 * 1024;

// A document of exactly size bytes whose string value "s" starts at byte
// stringAt and whose number "n" starts at byte numberAt.
std::string layout(size_t size, size_t stringAt, size_t numberAt) {
    // The 7-byte opening plus filler plus the 9-byte `", "s": "` puts the string's first content
    // byte at stringAt. For example stringAt 100 takes 84 filler bytes. Spaces pad up to the
    // 13-byte number and then to the closing brace, which is always the last byte.
    std::string text = "{\"p\": \"";
    text += std::string(stringAt - text.size() - 9, 'p');
    text += "\", \"s\": \"";
    EXPECT_EQ(stringAt, text.size());
    text += std::string(64, 'x');
    text += "\", \"n\":";
    text += std::string(numberAt - text.size(), ' ');
    text += "-1234.5678e-3";
    text += std::string(size - text.size() - 1, ' ') + "}";
    EXPECT_EQ(size, text.size());
    return text;
}

// Each case places a value at a chunk edge, and the file result must write out the same as a parse
// of the same text from memory.
TEST_F(JsonReaderFileTest, ChunkBoundariesParseLikeMemory) {
    struct Case {
        size_t size;
        size_t stringAt;
        size_t numberAt;
    };
    const Case cases[] = {
        {kChunk, kChunk - 120, kChunk - 20},        // the last byte fills the first chunk
        {kChunk + 1, kChunk - 100, kChunk - 13},    // the number ends the first chunk, "}" alone after it
        {2 * kChunk + 100, kChunk - 32, 2 * kChunk - 5}, // string across one boundary, number across the next
        {kChunk - 1, 100, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string text = layout(c.size, c.stringAt, c.numberAt);
        auto path = mDir.write("doc.json", text);
        DebugCapture capture;
        JsonReader fromFile(false);
        ASSERT_TRUE(fromFile.load(path.string()));
        JsonReader fromMemory(text, false);
        EXPECT_EQ(written(fromMemory.document()), written(fromFile.document()));
        EXPECT_EQ(std::string(64, 'x'), fromFile.document()["s"].text());
        // -1234.5678e-3 is -1.2345678.
        EXPECT_EQ(-1.2345678, fromFile.document()["n"].doubleValue());
        EXPECT_TRUE(capture.entries().empty());
    }
}

// File errors include the byte offset where parsing stopped. In {"a": [1, 2,]} that is 12, the ']'
// found where a value was expected.
TEST_F(JsonReaderFileTest, FileErrorsNameTheByteOffset) {
    auto path = mDir.write("bad.json", "{\"a\": [1, 2,]}");
    DebugCapture capture;
    JsonReader reader(false);
    EXPECT_FALSE(reader.load(path.string()));
    EXPECT_EQ(std::vector<std::string>{"rapidjson: Parse error at byte 12: Invalid value.\n"}, errorLines(capture));

    // Past the first chunk the offset counts every byte taken so far.
    std::string big = "[" + std::string(600000, ' ') + "x]";
    auto bigPath = mDir.write("big.json", big);
    capture.clear();
    EXPECT_FALSE(reader.load(bigPath.string()));
    EXPECT_EQ(std::vector<std::string>{"rapidjson: Parse error at byte 600001: Invalid value.\n"},
              errorLines(capture));

    JsonReader strict(true);
    try {
        strict.load(path.string());
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ("rapidjson: Parse error at byte 12: Invalid value.", error.what());
    }
}

// An empty file logs "No bytes available" and fails. A missing file fails without any log. Either
// way the earlier root stays.
TEST_F(JsonReaderFileTest, EmptyMissingAndZeroBytes) {
    DebugCapture capture;
    JsonReader reader(false);
    ASSERT_TRUE(reader.loadString("[\"before\"]", JsonReader::Silent));

    auto empty = mDir.write("empty.json", "");
    EXPECT_FALSE(reader.load(empty.string()));
    EXPECT_EQ(std::vector<std::string>{"json: No bytes available in stream.\n"}, errorLines(capture));
    EXPECT_EQ("before", reader.document()[0].text()); // root unchanged

    capture.clear();
    EXPECT_FALSE(reader.load((mDir / "missing.json").string()));
    EXPECT_TRUE(capture.entries().empty());
    EXPECT_EQ("before", reader.document()[0].text());

    // A zero byte ends the input; what follows is not read.
    auto zero = mDir.write("zero.json", std::string("[1, 2]\0 garbage", 15));
    // Parsing stops at the zero byte, so "[1, 2]" loads and the garbage after it is never read.
    EXPECT_TRUE(reader.load(zero.string()));
    EXPECT_EQ(2u, reader.document().size());
    auto cut = mDir.write("cut.json", std::string("[1, \0 2]", 8));
    EXPECT_FALSE(reader.load(cut.string()));
    // Here the zero comes where a value is expected, at byte 4, so the load fails there.
    EXPECT_EQ("rapidjson: Parse error at byte 4: Invalid value.\n", errorLines(capture).back());

    JsonReader strict(true);
    EXPECT_THROW(strict.load(empty.string()), std::runtime_error);
}

// The file is opened by the caller and moved to byte 2 before load. The reader's read comes back
// short, which it logs, and then it parses what it got: here nothing, so parsing reports an empty
// document at byte 0.
TEST_F(JsonReaderFileTest, ShortReadIsLoggedThenParsedAsTheEndOfInput) {
    auto path = mDir.write("doc.json", "{\"a\": 1}");
    kz::File file;
    ASSERT_TRUE(file.open(path, kz::File::kRead, kz::File::kOpenExisting));
    ASSERT_TRUE(file.seek(2, kz::File::kFromStart));
    DebugCapture capture;
    JsonReader reader(false);
    EXPECT_FALSE(reader.load(file));
    auto lines = errorLines(capture);
    ASSERT_EQ(2u, lines.size());
    // rfind from position 0 tests only the prefix; the rest of the line is system error text.
    EXPECT_EQ(0u, lines[0].rfind("Failed to read from JSON file: ", 0)) << lines[0];
    EXPECT_EQ("rapidjson: Parse error at byte 0: The document is empty.\n", lines[1]);
}

// load with a pool puts the nodes in that pool, so they outlive the reader and keep its exception
// mode.
TEST_F(JsonReaderFileTest, LoadIntoAnotherPool) {
    auto path = mDir.write("doc.json", "{\"a\": [1, \"x\"]}");
    q7::JsonNodePool pool;
    kz::File file;
    ASSERT_TRUE(file.open(path, kz::File::kRead, kz::File::kOpenExisting));
    const JsonNode* root = nullptr;
    {
        JsonReader reader(true);
        ASSERT_TRUE(reader.load(file, &pool));
        root = &reader.document();
    }
    // The nodes belong to the caller's pool and outlive the reader.
    EXPECT_TRUE((*root)["a"][1].useExceptions());
    EXPECT_EQ("x", (*root)["a"][1].text());
}

} // namespace
