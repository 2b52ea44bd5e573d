/*
 * Tests the JSON writer's output. It checks the pretty layout, number and string formatting,
 * sorted members when a node tree is written, inserting one writer into another, and how misuse is
 * reported. Reports are gathered with DebugCapture, and assertionLines and mentions search them
 * for the failed check. roundTrip parses text with JsonReader and writes the parsed document back,
 * so its result shows how a node tree is written. Output is also checked against rapidjson's own
 * PrettyWriter and against Python's json.tool parser.
 */
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
// After arch/JsonWriter.h, which configures the library.
#include <rapidjson/stringbuffer.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using q7::JsonNode;
using q7::JsonReader;
using q7::json::Writer;
using tw::test::DebugCapture;

// Keeps only the text of captured entries on the ERROR_DEBUG channel, which is where the writer's
// assertion messages appear.
std::vector<std::string> assertionLines(const DebugCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& entry : capture.entries()) {
        if (entry.channel == q7::Debug::ERROR_DEBUG) lines.push_back(entry.text);
    }
    return lines;
}

// Substring search over all lines; an empty list gives false.
bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A fresh Writer is used for each call, so nothing from earlier output leaks into the result.
std::string roundTrip(const std::string& text) {
    JsonReader reader(text, false);
    Writer writer;
    writer.write(reader.document());
    return writer.string();
}

// The expected text shows the layout: one space of indent per level, arrays on one line with ", "
// between items, and an object inside an array opening on the array's line with its members
// indented by depth (three spaces for "c"). Empty containers are written as {} and []. The round
// trip gives the same text because keys a to e are already in order.
TEST(JsonWriterTest, LayoutOfNestedValues) {
    Writer writer;
    writer.StartObject();
    writer.Key("a");
    writer.Int(1);
    writer.Key("b");
    writer.StartArray();
    writer.Int(1);
    writer.Int(2);
    writer.StartObject();
    writer.Key("c");
    writer.Bool(true);
    writer.EndObject();
    writer.EndArray();
    writer.Key("d");
    writer.StartObject();
    writer.EndObject();
    writer.Key("e");
    writer.StartArray();
    writer.EndArray();
    writer.EndObject();
    EXPECT_TRUE(writer.IsComplete());
    const std::string expected = "{\n"
                                 " \"a\": 1,\n"
                                 " \"b\": [1, 2, {\n"
                                 "   \"c\": true\n"
                                 "  }],\n"
                                 " \"d\": {},\n"
                                 " \"e\": []\n"
                                 "}";
    EXPECT_EQ(expected, writer.string());
    EXPECT_EQ(expected, roundTrip(expected));
}

// Whole values keep a trailing ".0". 1e20 is written in full while 1e21 switches to exponent form,
// and 0.000001 stays decimal while 1e-7 does not. The float 0.1 widened to double shows the digits
// of that double, not 0.1.
TEST(JsonWriterTest, Doubles) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {3.0, "3.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e20, "100000000000000000000.0"},
        {1e21, "1e21"},
        {1.5, "1.5"},
        {123.25, "123.25"},
        {-2.5, "-2.5"},
        {0.001, "0.001"},
        {0.000001, "0.000001"},
        {0.0000001, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {0.1, "0.1"},
    };
    for (const Case& c : cases) {
        Writer writer;
        EXPECT_TRUE(writer.Double(c.value));
        EXPECT_STREQ(c.text, writer.string());
    }
}

// Double returns false for NaN and both infinities but still writes null and lets writing
// continue.
TEST(JsonWriterTest, NonFiniteDoublesAreWrittenAsNull) {
    Writer writer;
    writer.StartObject();
    writer.Key("nan");
    EXPECT_FALSE(writer.Double(std::nan("")));
    writer.Key("inf");
    EXPECT_FALSE(writer.Double(std::numeric_limits<float>::infinity()));
    writer.Key("list");
    writer.StartArray();
    EXPECT_FALSE(writer.Double(-std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(writer.Double(2));
    writer.EndArray();
    writer.EndObject();
    // The round trip sorts keys (inf, list, nan), while the writer's own text keeps insertion
    // order.
    EXPECT_EQ("{\n \"inf\": null,\n \"list\": [null, 2.0],\n \"nan\": null\n}", roundTrip(writer.string()));
    EXPECT_EQ("{\n \"nan\": null,\n \"inf\": null,\n \"list\": [null, 2.0]\n}", std::string(writer.string()));
    // A literal that overflowed to infinity while it was read.
    EXPECT_EQ("[null, 1e308]", roundTrip("[1.8e308, 1e308]"));
}

TEST(JsonWriterTest, StringEscapes) {
    struct Case {
        std::string raw;
        const char* text;
    };
    const Case cases[] = {
        {"\t\"\x01", "\"\\t\\\"\\u0001\""},
        {"\\", "\"\\\\\""},
        {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
        {"\x0b\x1f", "\"\\u000B\\u001F\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"/ \xc3\xa9 \x7f", "\"/ \xc3\xa9 \x7f\""},
        {"\xff\x80", "\"\xff\x80\""},
        {"", "\"\""},
        {"QUJD+/9=", "\"QUJD+/9=\""},
        // Escapes within a whole eight bytes, and in the bytes after the
        // last whole eight.
        {"abc\"defghijk", "\"abc\\\"defghijk\""},
        {"abcdefg\\hij", "\"abcdefg\\\\hij\""},
        {"abcdefghijklmno\x1f", "\"abcdefghijklmno\\u001F\""},
        {"abcdefghijklmnopq\\", "\"abcdefghijklmnopq\\\\\""},
        {"\xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93 \x80\xff ", "\"\xe2\x9c\x93\xe2\x9c\x93\xe2\x9c\x93 \x80\xff \""},
    };
    for (const Case& c : cases) {
        Writer writer;
        writer.String(c.raw.data(), static_cast<unsigned>(c.raw.size()));
        EXPECT_EQ(c.text, std::string(writer.string()));
        Writer keyed;
        keyed.StartObject();
        keyed.Key(c.raw.data(), static_cast<unsigned>(c.raw.size()));
        keyed.Null();
        keyed.EndObject();
        EXPECT_EQ(std::string("{\n ") + c.text + ": null\n}", keyed.string());
    }
}

// Members come out sorted at every depth, for example z after a and m, with x before y inside z.
TEST(JsonWriterTest, NodeTreesAreWrittenWithSortedMembers) {
    EXPECT_EQ("{\n \"a\": 2,\n \"m\": [true, null, \"s\"],\n \"z\": {\n  \"x\": 0.5,\n  \"y\": -1\n }\n}",
              roundTrip("{\"z\": {\"y\": -1, \"x\": 0.5}, \"a\": 2, \"m\": [true, null, \"s\"]}"));

    // An Undefined node writes nothing, a node without a tag writes null.
    Writer writer;
    writer.StartArray();
    // A default JsonNode given to write adds nothing, while writeValue and a parsed null each add
    // null, hence two items from three calls.
    writer.write(JsonNode());
    writer.writeValue(JsonNode());
    JsonReader null("null", false);
    writer.write(null.document());
    writer.EndArray();
    EXPECT_STREQ("[null, null]", writer.string());

    Writer nothing;
    nothing.write(JsonNode());
    EXPECT_STREQ("", nothing.string());
    // Nothing was written, so there is no root and the writer is not complete.
    EXPECT_FALSE(nothing.IsComplete());
}

// Writing the first result again must give it back exactly; the texts include the uint64 maximum,
// the int64 minimum, a tiny double and a surrogate-pair escape.
TEST(JsonWriterTest, RoundTripIsStable) {
    const char* texts[] = {
        "{\"b\": [1, -2, 3.25e10, \"x\\u0001\", {\"k\": []}], \"a\": {\"\": null, \"t\": false}}",
        "[18446744073709551615, -9223372036854775808, 1e-300, 0.1, \"\\u00e9\\ud83d\\ude00\"]",
        "\"top\"",
        "[[[[{}]]]]",
    };
    for (const char* text : texts) {
        std::string first = roundTrip(text);
        EXPECT_EQ(first, roundTrip(first)) << text;
    }
}

// json.tool serves as an independent parser, and exit status 0 means it accepted the file.
// Inserted writers, an empty writer, NaN written as null and a parsed tree must together still
// form valid JSON.
TEST(JsonWriterTest, OutputIsValidForPython) {
    tw::test::TempDir dir;
    Writer inner;
    inner.StartArray();
    inner.Double(std::nan(""));
    inner.String("\x01\"\\");
    inner.EndArray();
    Writer outer;
    outer.StartObject();
    outer.Key("inserted");
    outer.write(inner);
    outer.Key("empty");
    outer.write(Writer());
    outer.Key("tree");
    JsonReader reader("{\"b\": [1, 2.5, {\"c\": \"\\u00e9\"}], \"a\": {}}", false);
    outer.write(reader.document());
    outer.EndObject();
    auto path = dir.write("out.json", outer.string());
    std::string command = tw::test::pythonCommand() + " -m json.tool " + path.string() + " > /dev/null 2>&1";
    EXPECT_EQ(0, std::system(command.c_str())) << outer.string();
}

// Inserted text is re-indented to the depth where it lands: "x" moves in from one space to two.
// The source writer is left unchanged and can be inserted twice.
TEST(JsonWriterTest, InsertingAnotherWriter) {
    Writer inner;
    inner.StartArray();
    inner.Int(1);
    inner.StartObject();
    inner.Key("x");
    inner.Int(2);
    inner.EndObject();
    inner.EndArray();
    const std::string innerText = inner.string();

    Writer outer;
    outer.StartObject();
    outer.Key("a");
    outer.write(inner);
    outer.Key("b");
    outer.write(inner);
    outer.EndObject();
    EXPECT_EQ("{\n \"a\": [1, {\n  \"x\": 2\n }],\n \"b\": [1, {\n  \"x\": 2\n }]\n}", std::string(outer.string()));
    EXPECT_EQ(innerText, inner.string());

    Writer list;
    list.StartArray();
    list.write(inner);
    // An empty writer carries no value, so null is written in its place.
    list.write(Writer()); // nothing to insert: null
    list.EndArray();
    EXPECT_STREQ("[[1, {\n  \"x\": 2\n }], null]", list.string());

    // Inserting into a writer with nothing open makes the inserted value its root, so the writer
    // is complete.
    Writer top;
    top.write(inner);
    EXPECT_EQ(innerText, top.string());
    EXPECT_TRUE(top.IsComplete());
}

// string() on an open container still returns the text so far but reports one assertion; the
// earlier call on the empty writer reported nothing, as the count of one shows.
TEST(JsonWriterTest, StringWithAnOpenContainerReportsAndReturnsTheText) {
    DebugCapture capture;
    Writer writer;
    EXPECT_STREQ("", writer.string());
    writer.StartObject();
    writer.Key("a");
    writer.Int(1);
    EXPECT_STREQ("{\n \"a\": 1", writer.string());
    auto lines = assertionLines(capture);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("ASSERTION FAILED (JsonWriter"));
    EXPECT_NE(std::string::npos,
              lines[0].find("0 == level_stack_.GetSize(). JSON document stack is not empty. Have you forgotten "
                            "an EndObject or EndArray directive?"));
}

// clear() drops only the text; the level stack and root state stay as they were.
TEST(JsonWriterTest, ClearEmptiesTheTextOnly) {
    Writer writer;
    writer.StartArray();
    writer.Int(5);
    writer.EndArray();
    writer.clear();
    EXPECT_STREQ("", writer.string());
    EXPECT_TRUE(writer.IsComplete());

    Writer open;
    open.StartObject();
    open.Key("dropped");
    open.clear();
    open.Int(1);
    open.EndObject();
    // The object and its pending key were still open after clear(), so the value and closing brace
    // carry on from there, giving ": 1\n}".
    EXPECT_STREQ(": 1\n}", open.string());
}

// Each case records what the closing calls return. The misplaced close fails and writes nothing,
// the matching close then succeeds, and any close beyond the open levels fails again.
TEST(JsonWriterTest, ClosingMisuseWritesNothing) {
    struct Case {
        const char* name;
        void (*steps)(Writer&, std::vector<bool>&);
        const char* text;
        const char* assertion;
    };
    const Case cases[] = {
        {"end object with nothing open",
         [](Writer& w, std::vector<bool>& r) { r.push_back(w.EndObject()); },
         "", "level_stack_.GetSize() >= sizeof(typename Base::Level)"},
        {"end array with nothing open",
         [](Writer& w, std::vector<bool>& r) { r.push_back(w.EndArray()); },
         "", "level_stack_.GetSize() >= sizeof(typename Base::Level)"},
        {"end array inside an object",
         [](Writer& w, std::vector<bool>& r) {
             w.StartObject();
             r.push_back(w.EndArray());
             r.push_back(w.EndObject());
         },
         "{}", ": Base::level_stack_.template Top<typename Base::Level>()->inArray."},
        {"end object inside an array",
         [](Writer& w, std::vector<bool>& r) {
             w.StartArray();
             w.Int(1);
             r.push_back(w.EndObject());
             r.push_back(w.EndArray());
             r.push_back(w.EndArray());
         },
         "[1]", ": !Base::level_stack_.template Top<typename Base::Level>()->inArray."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebugCapture capture;
        Writer writer;
        std::vector<bool> results;
        c.steps(writer, results);
        EXPECT_EQ(c.text, std::string(writer.string()));
        EXPECT_FALSE(results.front());
        // results[1] is the close that matches the open container.
        if (results.size() > 1) {
            EXPECT_TRUE(results[1]);
        }
        // Only the array case has a third result: an EndArray with nothing left open.
        if (results.size() > 2) {
            EXPECT_FALSE(results[2]);
        }
        // The captured assertion must name the check that failed.
        EXPECT_TRUE(mentions(assertionLines(capture), c.assertion));
    }
}

// Null string and key pointers return false without writing; a second value at the root is
// reported through the hasRoot_ check.
TEST(JsonWriterTest, OtherMisuseIsReported) {
    DebugCapture capture;
    Writer writer;
    EXPECT_FALSE(writer.String(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(writer.Key(static_cast<const char*>(nullptr)));
    EXPECT_STREQ("", writer.string());
    writer.Int(1);
    writer.Int(2); // a second root
    auto lines = assertionLines(capture);
    EXPECT_TRUE(mentions(lines, "str != 0"));
    EXPECT_TRUE(mentions(lines, "!Base::hasRoot_"));
}

// Inside an object a key must come first, so an Int there trips the check that the next item is a
// string.
TEST(JsonWriterTest, ValueWhereANameIsDueIsReported) {
    DebugCapture capture;
    Writer writer;
    writer.StartObject();
    writer.Int(1);
    EXPECT_TRUE(mentions(assertionLines(capture), "type == kStringType"));
}

// The flag starts at 0 and reads back what setTokenUserFlag stores. operator<< writes a uint32_t
// vector as a one-line array, up to 4294967295, and an empty vector as [].
TEST(JsonWriterTest, ListOfNumbersAndTokenUserFlag) {
    Writer writer;
    EXPECT_EQ(0u, writer.tokenUserFlag());
    writer.setTokenUserFlag(1);
    EXPECT_EQ(1u, writer.tokenUserFlag());
    writer.StartObject();
    writer.Key("ids");
    writer << std::vector<uint32_t>{1, 0, 4294967295u};
    writer.Key("none");
    writer << std::vector<uint32_t>{};
    writer.EndObject();
    EXPECT_STREQ("{\n \"ids\": [1, 0, 4294967295],\n \"none\": []\n}", writer.string());
}

// Strings with nothing to escape are copied in one piece: the text is the
// library's own, separators and indentation included, beside escaped
// strings, keys and numbers, and for texts of megabytes.
TEST(JsonWriterTest, UnescapedStringsAreTheLibrarysText) {
    // 3 << 20 is 3145728 bytes, filled by cycling twelve characters, none of which needs escaping.
    std::string longText(3 << 20, 'A');
    for (size_t i = 0; i < longText.size(); ++i) longText[i] = "ABCxyz019+/="[i % 12];
    const std::vector<std::string> values = {"", "plain", longText, "tab\there", "q\"uote", "\xc3\xa9\x7f",
                                             std::string("nul\0", 4), "back\\slash", "last"};
    // A generic lambda so that the same calls drive both rapidjson's PrettyWriter and Writer.
    auto writeAll = [&](auto& writer) {
        writer.StartObject();
        writer.Key("strings");
        writer.StartArray();
        for (const std::string& value : values) writer.String(value.data(), static_cast<unsigned>(value.size()));
        writer.EndArray();
        for (size_t i = 0; i < values.size(); ++i) {
            const std::string key = "k" + std::to_string(i);
            writer.Key(key.data(), static_cast<unsigned>(key.size()));
            writer.StartObject();
            writer.Key("v");
            writer.String(values[i].data(), static_cast<unsigned>(values[i].size()));
            writer.Key("n");
            writer.Int(static_cast<int>(i));
            writer.EndObject();
        }
        writer.EndObject();
    };
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> reference(buffer);
    // One-space indent and single-line arrays match Writer's layout, so the two texts can be
    // compared byte for byte.
    reference.SetIndent(' ', 1);
    reference.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    writeAll(reference);
    Writer writer;
    writeAll(writer);
    ASSERT_TRUE(writer.IsComplete());
    EXPECT_EQ(std::string(buffer.GetString(), buffer.GetSize()), std::string(writer.string()));
    // A lone string is a complete document.
    Writer lone;
    EXPECT_TRUE(lone.String("abc", 3));
    EXPECT_TRUE(lone.IsComplete());
    EXPECT_EQ("\"abc\"", std::string(lone.string()));
}

TEST(JsonWriterTest, LargeTextGrowsTheBuffer) {
    Writer writer;
    writer.StartArray();
    std::string expected = "[";
    // 100000 numbers make a text far larger than a small buffer; the expected string puts ", "
    // before every number but the first.
    for (int i = 0; i < 100000; ++i) {
        writer.Int(i);
        expected += (i ? ", " : "") + std::to_string(i);
    }
    writer.EndArray();
    expected += "]";
    EXPECT_EQ(expected, writer.string());
}

} // namespace
