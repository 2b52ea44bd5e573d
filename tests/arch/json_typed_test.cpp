/*
 * Exercises conversion of parsed nodes into C++ values through operator>>, value, requiredValue
 * and enumValue, for integers, bools, floats, strings, user records, enums and standard
 * containers. runCases parses each literal in both error modes, converts the root, and checks the
 * resulting output, the kind and text of any exception, and the single logged line. The remaining
 * tests cover bound checks, failure text that names the key, absent keys and non-mappings,
 * container kind mismatches, partial results after a failing element, and enum conversion with and
 * without a name converter.
 */
#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using q7::JsonNode;
using q7::JsonReader;
using tw::test::DebugCapture;

// Keeps only ERROR-channel entries so each case can demand exactly its one failure line.
std::vector<std::string> errorLines(const DebugCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& entry : capture.entries()) {
        if (entry.channel == q7::Debug::ERROR) lines.push_back(entry.text);
    }
    return lines;
}

// Which exception kind a read threw; None when it returned normally.
enum class Failure { None, Runtime, OutOfBounds };

// One conversion case: the literal, the initial output value, the expected failure, the expected
// output afterwards and the failure text.
template <typename T>
struct Case {
    const char* json;
    T before;
    Failure failure;
    T after;
    const char* message; // logged (and thrown) text of the failure
};

// Reads each literal in both error modes: with exceptions the failure kind
// and text are thrown; without, the same text is logged. out ends the same
// either way.
template <typename T>
void runCases(const std::vector<Case<T>>& cases) {
    // Both modes must leave out with the same value, and both must log the message exactly once.
    // Only the strict run may throw, and it must throw the expected kind with that text.
    for (const Case<T>& c : cases) {
        SCOPED_TRACE(c.json);
        for (bool exceptions : {true, false}) {
            SCOPED_TRACE(exceptions ? "exceptions on" : "exceptions off");
            DebugCapture capture;
            JsonReader reader(c.json, exceptions);
            // A parse failure would make the conversion checks meaningless, so the case stops
            // here.
            ASSERT_NE(JsonNode::Undefined, reader.document().type());
            T out = c.before;
            Failure thrown = Failure::None;
            std::string what;
            try {
                reader.document() >> out;
            } catch (const q7::JsonRuntimeError& error) {
                thrown = Failure::Runtime;
                what = error.what();
            } catch (const q7::JsonOutOfBoundsError& error) {
                thrown = Failure::OutOfBounds;
                what = error.what();
            }
            // Compared in both modes: a failing conversion changes or keeps out the same way
            // whether it throws or only logs.
            EXPECT_EQ(c.after, out);
            if (exceptions) {
                EXPECT_EQ(c.failure, thrown);
                if (c.failure != Failure::None) {
                    EXPECT_EQ(c.message, what);
                }
            } else {
                EXPECT_EQ(Failure::None, thrown);
            }
            if (c.failure == Failure::None) {
                EXPECT_TRUE(errorLines(capture).empty());
            } else {
                EXPECT_EQ(std::vector<std::string>{std::string(c.message) + "\n"}, errorLines(capture));
            }
        }
    }
}

constexpr const char* kRange = "Failed to store value: value out of range.";
constexpr const char* kNull = "Cannot store NULL type.";

// Out-of-range integers fail as OutOfBounds and leave out untouched. A scalar of the wrong kind
// fails as Runtime and sets out to 0, while null and containers fail as Runtime and leave out
// alone. "-0" is an Integer 0, which fits unsigned, and a value above 2^64 - 1 is a Double, so it
// fails on kind rather than range.
TEST(JsonTypedTest, Integers) {
    runCases<int>({
        {"2147483647", 7, Failure::None, 2147483647, ""},
        {"-2147483648", 7, Failure::None, -2147483647 - 1, ""},
        {"2147483648", 7, Failure::OutOfBounds, 7, kRange},
        {"-2147483649", 7, Failure::OutOfBounds, 7, kRange},
        {"3.0", 7, Failure::Runtime, 0, "Failed to store value: unexpected Double type."},
        {"\"5\"", 7, Failure::Runtime, 0, "Failed to store value: unexpected String type."},
        {"true", 7, Failure::Runtime, 0, "Failed to store value: unexpected Bool type."},
        {"null", 7, Failure::Runtime, 7, kNull},
        {"[1]", 7, Failure::Runtime, 7, "Cannot store a sequence into a scalar type."},
        {"{\"a\": 1}", 7, Failure::Runtime, 7, "Cannot store a mapping into a scalar type."},
    });
    runCases<unsigned int>({
        {"4294967295", 7, Failure::None, 4294967295u, ""},
        {"4294967296", 7, Failure::OutOfBounds, 7, kRange},
        {"-1", 7, Failure::OutOfBounds, 7, kRange},
        {"-0", 7, Failure::None, 0, ""},
    });
    runCases<unsigned short>({
        {"65535", 7, Failure::None, 65535, ""},
        {"70000", 7, Failure::OutOfBounds, 7, kRange},
        {"-1", 7, Failure::OutOfBounds, 7, kRange},
    });
    runCases<long>({
        {"-9223372036854775808", 7, Failure::None, std::numeric_limits<long>::min(), ""},
        {"9223372036854775807", 7, Failure::None, std::numeric_limits<long>::max(), ""},
        {"9223372036854775808", 7, Failure::OutOfBounds, 7, kRange},
    });
    runCases<unsigned long>({
        {"18446744073709551615", 7, Failure::None, std::numeric_limits<unsigned long>::max(), ""},
        {"-1", 7, Failure::OutOfBounds, 7, kRange},
        {"18446744073709551616", 7, Failure::Runtime, 0, "Failed to store value: unexpected Double type."},
    });
}

// A bool accepts any integer, nonzero as true, but not a Double or a string. A double accepts
// integers, and a float narrows: 16777217 is 2^24 + 1, which rounds to 16777216, and 1e300 becomes
// infinity. A string rejects every number and is cleared to "".
TEST(JsonTypedTest, BoolsFloatsAndStrings) {
    runCases<bool>({
        {"true", false, Failure::None, true, ""},
        {"false", true, Failure::None, false, ""},
        {"1", false, Failure::None, true, ""},
        {"-3", false, Failure::None, true, ""},
        {"0", true, Failure::None, false, ""},
        {"\"true\"", true, Failure::Runtime, false, "Failed to store value: unexpected String type."},
        {"1.0", true, Failure::Runtime, false, "Failed to store value: unexpected Double type."},
    });
    runCases<double>({
        {"1", 7, Failure::None, 1.0, ""},
        {"-2", 7, Failure::None, -2.0, ""},
        {"2.5e-3", 7, Failure::None, 2.5e-3, ""},
        {"18446744073709551615", 7, Failure::None, 18446744073709551615.0, ""},
        {"\"1\"", 7, Failure::Runtime, 0, "Failed to store value: unexpected String type."},
    });
    runCases<float>({
        {"0.1", 7, Failure::None, 0.1f, ""},
        {"16777217", 7, Failure::None, 16777216.0f, ""},
        {"-1", 7, Failure::None, -1.0f, ""},
        {"1e300", 7, Failure::None, std::numeric_limits<float>::infinity(), ""},
        {"-1e300", 7, Failure::None, -std::numeric_limits<float>::infinity(), ""},
        {"3.4028235e38", 7, Failure::None, std::numeric_limits<float>::max(), ""},
        {"false", 7, Failure::Runtime, 0, "Failed to store value: unexpected Bool type."},
    });
    runCases<std::string>({
        {"\"abc\"", "old", Failure::None, "abc", ""},
        {"\"\"", "old", Failure::None, "", ""},
        {"5", "old", Failure::Runtime, "", "Failed to store value: unexpected UnsignedInteger type."},
        {"-5", "old", Failure::Runtime, "", "Failed to store value: unexpected Integer type."},
        {"null", "old", Failure::Runtime, "old", kNull},
    });
}

// A type without an operator>> of its own falls to the template that
// rejects every value.
struct Opaque {
    // Opaque has no reader, so a failed read of a scalar resets it to Opaque{0}, while null and
    // containers leave Opaque{4}.
    int x = 0;
    bool operator==(const Opaque&) const = default;
};

TEST(JsonTypedTest, TypesWithoutAReaderRejectEveryValue) {
    runCases<Opaque>({
        {"1", Opaque{4}, Failure::Runtime, Opaque{0}, "Failed to store value: unexpected UnsignedInteger type."},
        {"\"s\"", Opaque{4}, Failure::Runtime, Opaque{0}, "Failed to store value: unexpected String type."},
        {"null", Opaque{4}, Failure::Runtime, Opaque{4}, kNull},
        {"[]", Opaque{4}, Failure::Runtime, Opaque{4}, "Cannot store a sequence into a scalar type."},
    });
}

// Bounds are checked only when exceptions are on. A failed bound leaves the value already read,
// 30, in place. A range error from the conversion itself is reported in both modes and keeps the
// old value.
TEST(JsonTypedTest, ValueChecksBoundsOnlyWithExceptions) {
    const char* json = "{\"intervalSeconds\": 30, \"port\": 70000, \"name\": \"\", \"ratio\": 0.5}";
    {
        DebugCapture capture;
        JsonReader reader(json, true);
        unsigned interval = 99;
        try {
            // The braces give the lower and upper bound; 30 is below 60.
            reader.document().value("intervalSeconds", interval, {60, 4294967295u});
            FAIL() << "no exception";
        } catch (const q7::JsonOutOfBoundsError& error) {
            EXPECT_STREQ("Value out of range.", error.what());
        }
        EXPECT_EQ(30u, interval); // keeps the value read

        // An out-of-range conversion keeps its own text, without the key.
        unsigned short port = 9;
        try {
            reader.document().value("port", port);
            FAIL() << "no exception";
        } catch (const q7::JsonOutOfBoundsError& error) {
            EXPECT_STREQ(kRange, error.what());
        }
        EXPECT_EQ(9, port);

        std::string name = "x";
        // Bounds<std::string>(true) demands a non-empty string, so "" fails with its own message.
        EXPECT_THROW(reader.document().value("name", name, JsonNode::Bounds<std::string>(true)),
                     q7::JsonOutOfBoundsError);
        EXPECT_TRUE(reader.document().value("name", name));
        EXPECT_EQ("", name);

        double ratio = 0;
        EXPECT_TRUE(reader.document().value("ratio", ratio, {0.0, 1.0}));
        // 0.5 lies below the lower bound 0.75, so this check fails.
        EXPECT_THROW(reader.document().value("ratio", ratio, {0.75, 1.0}), q7::JsonOutOfBoundsError);
        // Each failure is logged once, where it was found.
        EXPECT_EQ((std::vector<std::string>{"Value out of range.\n", std::string(kRange) + "\n",
                                            "String must not be empty.\n", "Value out of range.\n"}),
                  errorLines(capture));
    }
    {
        DebugCapture capture;
        JsonReader reader(json, false);
        unsigned interval = 99;
        EXPECT_TRUE(reader.document().value("intervalSeconds", interval, {60, 4294967295u}));
        EXPECT_EQ(30u, interval);
        std::string name = "x";
        EXPECT_TRUE(reader.document().value("name", name, JsonNode::Bounds<std::string>(true)));
        EXPECT_TRUE(errorLines(capture).empty());
        // The conversion still reports, and the result is still true.
        unsigned short port = 9;
        // In lenient mode value still returns true after the conversion has logged its range
        // error, so the return value does not signal that failure.
        EXPECT_TRUE(reader.document().value("port", port));
        EXPECT_EQ(9, port);
        EXPECT_EQ(std::vector<std::string>{std::string(kRange) + "\n"}, errorLines(capture));
    }
}

// value catches a runtime failure and rethrows it with "Failed to parse key" and the key in front.
// Both texts are logged, the inner one first, and the failed conversion has already set out to 0.
TEST(JsonTypedTest, ValueNamesTheKeyOfARuntimeFailure) {
    DebugCapture capture;
    JsonReader reader("{\"a\": \"text\"}", true);
    int out = 5;
    try {
        reader.document().value("a", out);
        FAIL() << "no exception";
    } catch (const q7::JsonRuntimeError& error) {
        EXPECT_STREQ("Failed to parse key: \"a\": Failed to store value: unexpected String type.", error.what());
    }
    EXPECT_EQ(0, out);
    EXPECT_EQ((std::vector<std::string>{
                  "Failed to store value: unexpected String type.\n",
                  "Failed to parse key: \"a\": Failed to store value: unexpected String type.\n",
              }),
              errorLines(capture));
}

// An absent key or a non-mapping makes value and enumValue return false without logging or
// touching out. requiredValue also logs, and it throws in strict mode or returns false in lenient
// mode.
TEST(JsonTypedTest, AbsentKeysAndNonMappings) {
    for (bool exceptions : {true, false}) {
        DebugCapture capture;
        JsonReader mapping("{\"a\": 1}", exceptions);
        JsonReader sequence("[1]", exceptions);
        int out = 3;
        EXPECT_FALSE(mapping.document().value("b", out));
        EXPECT_FALSE(sequence.document().value("a", out));
        EXPECT_FALSE(sequence.document().enumValue("a", 0, 3, out));
        EXPECT_EQ(3, out);
        EXPECT_TRUE(errorLines(capture).empty());

        if (exceptions) {
            try {
                mapping.document().requiredValue("b", out);
                FAIL() << "no exception";
            } catch (const q7::JsonRuntimeError& error) {
                EXPECT_STREQ("Required key not found: b", error.what());
            }
        } else {
            EXPECT_FALSE(mapping.document().requiredValue("b", out));
        }
        EXPECT_EQ(std::vector<std::string>{"Required key not found: b\n"}, errorLines(capture));
        EXPECT_TRUE(mapping.document().requiredValue("a", out));
        EXPECT_EQ(1, out);
    }
}

// A small record with its own reader, found by argument-dependent lookup.
struct Record {
    std::string name;
    unsigned size = 0;
    bool operator==(const Record&) const = default;
    bool operator<(const Record& other) const { return name < other.name; }
};

// Counts reader calls to show that only the parsed elements are converted.
int sRecordReads = 0;

// The name is required and the size optional, so a record without a size keeps its default 0.
void operator>>(const JsonNode& node, Record& out) {
    ++sRecordReads;
    node.requiredValue("name", out.name);
    node.value("size", out.size);
}

enum class State { Idle = 0, Queued = 1, Running = 2, Done = 3 };

// Reads through the unsigned reader, then refuses values above Done, the largest enumerator, with
// a range failure that leaves out unchanged.
void operator>>(const JsonNode& node, State& out) {
    unsigned value = 0;
    node >> value;
    if (value > 3) node.throwException("Failed to store value: value out of range.", JsonNode::OutOfBounds);
    else out = static_cast<State>(value);
}

// Container reads replace the whole content. Each element goes through its own reader, so records,
// enums, nested maps and bools all work.
TEST(JsonTypedTest, ContainersReadEachElementWithItsOwnReader) {
    JsonReader reader(R"({
        "records": [{"name": "b", "size": 2}, {"name": "a"}],
        "byName": {"x": {"name": "x", "size": 1}},
        "states": [0, 3, 2],
        "stateSet": [2, 2, 1],
        "nested": {"one": {"r": {"name": "r"}}, "two": {}},
        "flags": [true, false, true],
        "deep": [[1, 2], [], [3]]
    })",
                         true);
    const JsonNode& root = reader.document();

    sRecordReads = 0;
    // The three old records are replaced by the two parsed ones, which start fresh: "a" has no
    // size, so it ends with size 0 rather than 9.
    std::vector<Record> records{{"old", 9}, {"old", 9}, {"old", 9}};
    root["records"] >> records;
    EXPECT_EQ((std::vector<Record>{{"b", 2}, {"a", 0}}), records);
    EXPECT_EQ(2, sRecordReads);

    // The set orders by name, so "a" comes first.
    std::set<Record> recordSet;
    root["records"] >> recordSet;
    EXPECT_EQ(2u, recordSet.size());
    EXPECT_EQ("a", recordSet.begin()->name);

    // The map is cleared first, so "gone" does not survive.
    std::map<std::string, Record> byName{{"gone", {}}};
    root["byName"] >> byName;
    EXPECT_EQ((std::map<std::string, Record>{{"x", {"x", 1}}}), byName);

    std::vector<State> states;
    root["states"] >> states;
    EXPECT_EQ((std::vector<State>{State::Idle, State::Done, State::Running}), states);
    std::set<State> stateSet;
    // Duplicate 2s collapse, giving a set of two states.
    root["stateSet"] >> stateSet;
    EXPECT_EQ((std::set<State>{State::Queued, State::Running}), stateSet);

    std::map<std::string, std::map<std::string, Record>> nested;
    root["nested"] >> nested;
    EXPECT_EQ(2u, nested.size());
    EXPECT_EQ("r", nested["one"]["r"].name);
    EXPECT_TRUE(nested["two"].empty());

    std::vector<bool> flags;
    root["flags"] >> flags;
    EXPECT_EQ((std::vector<bool>{true, false, true}), flags);

    std::vector<std::vector<unsigned long>> deep;
    EXPECT_TRUE(root.value("deep", deep));
    EXPECT_EQ((std::vector<std::vector<unsigned long>>{{1, 2}, {}, {3}}), deep);
}

// A container that meets the wrong kind, or null, logs and keeps its old content. Inside nested,
// "b" holds a sequence: its inner read fails with the mapping message but still leaves an empty
// entry under "b". The six expected lines follow the order of the reads.
TEST(JsonTypedTest, ContainerKindMismatches) {
    DebugCapture capture;
    JsonReader reader("{\"m\": {\"a\": 1}, \"s\": [1], \"n\": null, \"mm\": {\"a\": {}, \"b\": [1]}}", false);
    const JsonNode& root = reader.document();
    std::vector<int> vector{5};
    std::set<std::string> set{"kept"};
    std::map<std::string, float> map{{"kept", 1}};
    root["m"] >> vector;
    root["s"] >> map;
    root["n"] >> vector;
    root["n"] >> set;
    root["n"] >> map;
    EXPECT_EQ(std::vector<int>{5}, vector);
    EXPECT_EQ(std::set<std::string>{"kept"}, set);
    EXPECT_EQ((std::map<std::string, float>{{"kept", 1}}), map);

    std::map<std::string, std::map<std::string, int>> nested;
    root["mm"] >> nested;
    EXPECT_EQ(2u, nested.size());
    EXPECT_TRUE(nested["b"].empty());

    const std::string sequence = "Cannot store non-sequence value into a sequence type.\n";
    const std::string mapping = "Cannot store non-mapping value into a mapping type.\n";
    EXPECT_EQ((std::vector<std::string>{sequence, mapping, sequence, sequence, mapping, mapping}),
              errorLines(capture));
}

// A strict read stops at the first failing element. In the vector the "x" was set to 0 by its
// conversion and the unread 3 stays 0, so the vector was sized before the elements were read. In
// the map "b" is never inserted.
TEST(JsonTypedTest, ContainersWithAFailingElement) {
    const char* json = "{\"v\": [1, \"x\", 3], \"m\": {\"a\": 1, \"b\": -1, \"c\": 2}}";
    {
        // With exceptions the first failure ends the read.
        JsonReader reader(json, true);
        DebugCapture capture;
        std::vector<int> vector;
        EXPECT_THROW(reader.document()["v"] >> vector, q7::JsonRuntimeError);
        EXPECT_EQ((std::vector<int>{1, 0, 0}), vector);
        std::map<std::string, unsigned> map;
        EXPECT_THROW(reader.document()["m"] >> map, q7::JsonOutOfBoundsError);
        EXPECT_EQ((std::map<std::string, unsigned>{{"a", 1}}), map);
    }
    {
        // Without, every element is read; a failed one keeps what the
        // conversion left.
        JsonReader reader(json, false);
        DebugCapture capture;
        std::vector<int> vector;
        reader.document()["v"] >> vector;
        EXPECT_EQ((std::vector<int>{1, 0, 3}), vector);
        std::map<std::string, unsigned> map;
        reader.document()["m"] >> map;
        EXPECT_EQ((std::map<std::string, unsigned>{{"a", 1}, {"b", 0}, {"c", 2}}), map);
        EXPECT_EQ(2u, errorLines(capture).size());
    }
}

// Standard containers of scalars read through value and requiredValue, and the set removes the
// repeated "b".
TEST(JsonTypedTest, ScalarContainersOfTheSystem) {
    JsonReader reader(R"({"paths": ["/a", "/b"], "keys": ["b", "a", "b"],
                          "userData": {"k": "v"}, "lanes": {"x": 1, "y": 2.5},
                          "sizes": [0, 18446744073709551615], "flags": [-1, 2]})",
                      true);
    const JsonNode& root = reader.document();
    std::vector<std::string> paths{"old"};
    std::set<std::string> keys;
    std::map<std::string, std::string> userData;
    std::map<std::string, float> lanes;
    std::vector<unsigned long> sizes;
    std::vector<int> flags;
    EXPECT_TRUE(root.value("paths", paths));
    EXPECT_TRUE(root.value("keys", keys));
    EXPECT_TRUE(root.value("userData", userData));
    EXPECT_TRUE(root.value("lanes", lanes));
    EXPECT_TRUE(root.requiredValue("sizes", sizes));
    EXPECT_TRUE(root.value("flags", flags));
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), paths);
    EXPECT_EQ((std::set<std::string>{"a", "b"}), keys);
    EXPECT_EQ((std::map<std::string, std::string>{{"k", "v"}}), userData);
    EXPECT_EQ((std::map<std::string, float>{{"x", 1.0f}, {"y", 2.5f}}), lanes);
    EXPECT_EQ((std::vector<unsigned long>{0, 18446744073709551615ul}), sizes);
    EXPECT_EQ((std::vector<int>{-1, 2}), flags);
}

// A failure inside a record inside a vector is rewrapped with the outer key "r", not with the
// record's own field.
TEST(JsonTypedTest, RecordFailuresInsideValueAreRewrappedWithTheKey) {
    DebugCapture capture;
    JsonReader reader("{\"r\": [{\"size\": 1}]}", true);
    std::vector<Record> records;
    try {
        reader.document().value("r", records);
        FAIL() << "no exception";
    } catch (const q7::JsonRuntimeError& error) {
        EXPECT_STREQ("Failed to parse key: \"r\": Required key not found: name", error.what());
    }
}

// Any name other than "running" maps to the value 9, which lies outside Idle to Done.
State stateFromName(const std::string& name) {
    return name == "running" ? State::Running : static_cast<State>(9);
}

// enumValue accepts an integer between the given first and last enumerator. 4294967298 is 2^32 +
// 2, keeps its low 32 bits and gives Running. 7 and -1 return false and leave out unchanged. A
// string needs a converter, whose result is range-checked the same way. Other kinds throw in
// strict mode.
TEST(JsonTypedTest, EnumValue) {
    const char* json = R"({"two": 2, "seven": 7, "wrapped": 4294967298, "negative": -1,
                           "name": "running", "unknown": "paused", "flag": true,
                           "object": {"a": 1}, "null": null, "real": 1.0})";
    enum Expect { True, False, Throws };
    struct Row {
        const char* key;
        bool converter;
        Expect expect;
        State after;
        const char* message;
    };
    const Row rows[] = {
        {"two", false, True, State::Running, ""},
        {"seven", false, False, State::Queued, ""},
        {"wrapped", false, True, State::Running, ""},
        {"negative", false, False, State::Queued, ""},
        {"name", true, True, State::Running, ""},
        {"unknown", true, False, State::Queued, ""},
        {"missing", false, False, State::Queued, ""},
        {"name", false, Throws, State::Queued, "Cannot store string value into an enum type"},
        {"flag", false, Throws, State::Queued, "Cannot store non-int value into an enum type"},
        {"null", false, Throws, State::Queued, "Cannot store non-int value into an enum type"},
        {"real", false, Throws, State::Queued, "Cannot store non-int value into an enum type"},
        {"object", false, Throws, State::Queued, "Cannot store non-int value into an enum type."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        DebugCapture capture;
        JsonReader reader(json, true);
        State out = State::Queued;
        // Passes the converter only for rows that ask for it, otherwise nullptr.
        auto read = [&] {
            return reader.document().enumValue(row.key, State::Idle, State::Done, out,
                                               row.converter ? &stateFromName : nullptr);
        };
        if (row.expect == Throws) {
            try {
                read();
                FAIL() << "no exception";
            } catch (const q7::JsonRuntimeError& error) {
                EXPECT_EQ(row.message, std::string(error.what()));
            }
            EXPECT_EQ(std::vector<std::string>{std::string(row.message) + "\n"}, errorLines(capture));
        } else {
            EXPECT_EQ(row.expect == True, read());
            EXPECT_TRUE(errorLines(capture).empty());
        }
        EXPECT_EQ(row.after, out);
    }

    // Without exceptions a string without a converter counts as 0.
    DebugCapture capture;
    // Lenient mode: with no converter a string counts as 0, giving Idle and true. A bool still
    // fails, logs and returns false, so two lines are logged.
    JsonReader lenient(json, false);
    State out = State::Done;
    EXPECT_TRUE(lenient.document().enumValue("name", State::Idle, State::Done, out));
    EXPECT_EQ(State::Idle, out);
    EXPECT_FALSE(lenient.document().enumValue("flag", State::Idle, State::Done, out));
    EXPECT_EQ(2u, errorLines(capture).size());
}

} // namespace
