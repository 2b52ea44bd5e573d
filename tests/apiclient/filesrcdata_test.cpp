/*
 * Checks how file source records and the destination-to-source mappings are read and written.
 * Writers emit three forms: a bare string, a scan source with patterns, and an explicit entry.
 * Readers accept a request form keyed by "src"/"size", a listing form keyed by
 * "srcPath"/"fileSize", and a bare string. The helpers build a record from all seven fields,
 * compare records field by field so a failure names the field, and read JSON into a record that
 * starts with non-default values. Further tests cover read errors, rwx text to access bits,
 * path-key merging, and the writers for string maps and small setting types.
 */
#include "apiclient/filesrcdata.h"
#include "tests/apiclient/apitypes_testing.h"
#include "tests/apiclient/golden.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using kz::tidewheel::FileMappings;
using kz::tidewheel::FileSrcData;
using namespace tw::test::apitypes;

// The arguments put mtimeus before access, which is not the order in which the golden text writes
// them.
FileSrcData record(std::string src, std::vector<std::string> include, std::vector<std::string> exclude,
                   uint16_t flags, uint64_t size, uint64_t mtimeus, int32_t access) {
    FileSrcData r;
    r.src = std::move(src);
    r.include = std::move(include);
    r.exclude = std::move(exclude);
    r.flags = flags;
    r.size = size;
    r.mtimeus = mtimeus;
    r.access = access;
    return r;
}

void expectEqual(const FileSrcData& expected, const FileSrcData& actual) {
    EXPECT_EQ(expected.src, actual.src);
    EXPECT_EQ(expected.include, actual.include);
    EXPECT_EQ(expected.exclude, actual.exclude);
    EXPECT_EQ(expected.flags, actual.flags);
    EXPECT_EQ(expected.size, actual.size);
    EXPECT_EQ(expected.mtimeus, actual.mtimeus);
    EXPECT_EQ(expected.access, actual.access);
}

FileSrcData readRecord(const std::string& json) {
    q7::JsonReader reader(json, true);
    // Start from a used record: every read begins from the defaults.
    FileSrcData out = record("old", {"i"}, {"e"}, 8, 9, 9, 9);
    reader.document() >> out;
    return out;
}

TEST(FileSrcDataTest, GoldenMappingsInAllThreeForms) {
    FileMappings mappings;
    // The entries are inserted as c, a, b, yet the golden text lists a, b, c, so the writer
    // follows the map's key order. Entry c has size, so it takes the explicit form, written as
    // src, flags, size, access, mtimeus.
    mappings["/dst/c"] = record("/src/c", {}, {}, 4, 1234, 1700000000000000ull, 1);
    // With no patterns, flags, size, time or access, the record is written as a bare source
    // string.
    mappings["/dst/a"] = record("/src/a", {}, {}, 0, 0, 0, 0);
    // Patterns without a size give the scan form: an object with src, include and exclude only.
    mappings["/dst/b"] = record("/src/b", {"*.txt", "*.md"}, {"tmp"}, 0, 0, 0, 0);
    const std::string text = written(mappings);
    EXPECT_EQ(kFileMappings, text);
    EXPECT_EQ("/src/a ['*.txt', '*.md'] 4 1234 1 1700000000000000\n",
              python(text, "c = doc['/dst/c']\n"
                           "print(doc['/dst/a'], doc['/dst/b']['include'], c['flags'], c['size'], c['access'],"
                           " c['mtimeus'])\n"));
}

TEST(FileSrcDataTest, RoundTrips) {
    // The cases cover an empty source, 64-bit extremes, negative access, an include list and a
    // source that needs escaping.
    const FileSrcData cases[] = {
        record("/src/plain", {}, {}, 0, 0, 0, 0),
        record("", {}, {}, 0, 0, 0, 0),
        record("/src/scan", {}, {"*.tmp", "cache/"}, 0, 0, 0, 0),
        record("/src/file", {}, {}, 4, 18446744073709551615ull, 18446744073709551615ull, 1),
        record("/src/dir", {"x"}, {}, 2, 0, 5, -1),
        record("quote\"and\\back\x01", {}, {}, 0, 0, 0, 0),
    };
    for (const FileSrcData& c : cases) {
        SCOPED_TRACE(c.src);
        expectEqual(c, readRecord(written(c)));
    }
    // A scan source keeps no size, time or access: they are not written.
    FileSrcData scan = record("/src/scan", {}, {}, 0, 10, 20, 1);
    // With flags 0 and no size read back, the size 10, time 20 and access 1 are dropped, leaving
    // the bare string form.
    EXPECT_EQ("\"/src/scan\"", written(scan));
    expectEqual(record("/src/scan", {}, {}, 0, 0, 0, 0), readRecord(written(scan)));
}

TEST(FileSrcDataTest, ReadsRequestAndListingForms) {
    struct Case {
        const char* json;
        FileSrcData expected;
    };
    // In the request form, "size" implies flags 4 unless "flags" is given, as with size 0 and
    // flags 2. Access is taken from rwx letters, so "rx" gives 5, while "RWX" and null give 0. The
    // integer 4294967297 keeps only its low 32 bits, giving 1. In the listing form, "isEmptyDir"
    // sets flags 2, "executable" sets access 1 and "modificationTime" fills mtimeus. "srcPath"
    // wins over "src".
    const Case cases[] = {
        // Request form: flags, time and access only beside "size".
        {R"({"src": "a", "size": 10})", record("a", {}, {}, 4, 10, 0, 0)},
        {R"({"src": "a", "flags": 4, "mtimeus": 5, "access": 1})", record("a", {}, {}, 0, 0, 0, 0)},
        {R"({"src": "a", "size": 0, "flags": 2})", record("a", {}, {}, 2, 0, 0, 0)},
        {R"({"src": "a", "size": 1, "access": "rx"})", record("a", {}, {}, 4, 1, 0, 5)},
        {R"({"src": "a", "size": 1, "access": "RWX"})", record("a", {}, {}, 4, 1, 0, 0)},
        {R"({"src": "a", "size": 1, "access": 7})", record("a", {}, {}, 4, 1, 0, 7)},
        {R"({"src": "a", "size": 1, "access": null})", record("a", {}, {}, 4, 1, 0, 0)},
        {R"({"src": "a", "size": 1, "access": 4294967297})", record("a", {}, {}, 4, 1, 0, 1)},
        {R"({"src": "a", "size": 1, "access": -1})", record("a", {}, {}, 4, 1, 0, -1)},
        {R"({"src": "", "include": [], "exclude": ["x"]})", record("", {}, {"x"}, 0, 0, 0, 0)},
        // Listing form: explicit only with "fileSize"; other keys ignored.
        {R"({"srcPath": "x"})", record("x", {}, {}, 0, 0, 0, 0)},
        {R"({"srcPath": "x", "fileSize": 0, "isEmptyDir": true})", record("x", {}, {}, 2, 0, 0, 0)},
        {R"({"srcPath": "x", "destPath": "y", "fileSize": 5, "executable": true, "modificationTime": 9})",
         record("x", {}, {}, 4, 5, 9, 1)},
        {R"({"srcPath": "", "src": "ignored", "fileSize": 3})", record("", {}, {}, 4, 3, 0, 0)},
        {R"("bare")", record("bare", {}, {}, 0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        expectEqual(c.expected, readRecord(c.json));
    }
}

TEST(FileSrcDataTest, ReadErrors) {
    // Builds a checker that holds its own copy of the expected record and compares it with the
    // record left after the failed read.
    auto fields = [](FileSrcData expected) {
        return [expected](const FileSrcData& actual) { expectEqual(expected, actual); };
    };
    const std::string range = "Failed to store value: value out of range.";
    // Each row gives the input, the exception kind and text, the error lines logged, and an
    // optional check of the record left behind. A wrong-kind access still leaves flags 4 and size
    // 1. A missing src leaves every field at its default. Flags 70000 do not fit 16 bits, and
    // because flags were present they stay 0 rather than taking the implied 4. Size -1 leaves size
    // 0 but flags 4.
    runErrorTable<FileSrcData>({
        {R"({"src": "a", "size": 1, "access": true})", Thrown::JsonRuntime, "Expected int or string",
         {"Expected int or string"}, fields(record("a", {}, {}, 4, 1, 0, 0))},
        {R"({"src": "a", "size": 1, "access": [1]})", Thrown::JsonRuntime, "Expected int or string",
         {"Expected int or string"}, nullptr},
        {R"({"include": ["a"]})", Thrown::JsonRuntime, "Required key not found: src",
         {"Required key not found: src"}, fields(record("", {}, {}, 0, 0, 0, 0))},
        {R"(5)", Thrown::JsonRuntime, "Required key not found: src", {"Required key not found: src"}, nullptr},
        // Flags out of range or of the wrong kind stay 0; they were present.
        {R"({"src": "a", "size": 1, "flags": 70000})", Thrown::JsonOutOfBounds, range, {range},
         fields(record("a", {}, {}, 0, 1, 0, 0))},
        {R"({"src": "a", "size": 1, "flags": "4"})", Thrown::JsonRuntime,
         "Failed to parse key: \"flags\": Failed to store value: unexpected String type.",
         {"Failed to store value: unexpected String type."}, fields(record("a", {}, {}, 0, 1, 0, 0))},
        {R"({"src": "a", "size": -1})", Thrown::JsonOutOfBounds, range, {range},
         fields(record("a", {}, {}, 4, 0, 0, 0))},
        {R"({"src": "a", "include": "x"})", Thrown::JsonRuntime,
         "Failed to parse key: \"include\": Cannot store non-sequence value into a sequence type.",
         {"Cannot store non-sequence value into a sequence type."}, nullptr},
        {R"({"srcPath": "x", "fileSize": "big"})", Thrown::JsonRuntime,
         "Failed to parse key: \"fileSize\": Failed to store value: unexpected String type.",
         {"Failed to store value: unexpected String type."}, fields(record("x", {}, {}, 4, 0, 0, 0))},
    });
}

TEST(FileSrcDataTest, RwxToAccess) {
    struct Case {
        const char* text;
        uint32_t access;
    };
    const Case cases[] = {
        {"", 0}, {"rwx", 7}, {"rrwwxx", 7}, {"RWX", 0}, {"r-x", 5}, {"-w-", 2}, {"x", 1}, {"rw-r--r--", 6},
    };
    // Each letter sets one bit (r 4, w 2, x 1) and the bits are OR-ed. Repeats therefore add
    // nothing ("rrwwxx" gives 7), and "rw-r--r--" gives 4|2|4|4 = 6. Uppercase letters and '-' add
    // nothing.
    for (const Case& c : cases) EXPECT_EQ(c.access, kz::tidewheel::rwxToAccess(c.text)) << c.text;
}

TEST(FileSrcDataTest, MappingReaderKeepsFirstKeyOfOnePath) {
    // "a/b" and "a//b" name the same path, so they become one entry. That entry holds the value
    // written under "a//b".
    q7::JsonReader reader(R"({"a/b": "second", "a//b": "first", "c": {"src": "cc", "size": 2}})", true);
    FileMappings mappings;
    mappings["stale"] = FileSrcData();
    reader.document() >> mappings;
    // Two entries remain: the duplicate path has been merged, and the "stale" entry that was there
    // before reading is gone.
    ASSERT_EQ(2u, mappings.size());
    EXPECT_EQ("first", mappings[boost::filesystem::path("a/b")].src);
    // Entry "c" has a size but no flags, so it gets the implied flags 4.
    EXPECT_EQ(4, mappings[boost::filesystem::path("c")].flags);

    q7::JsonReader list("[1]", true);
    // Input that is not an object empties the map without throwing.
    list.document() >> mappings;
    EXPECT_TRUE(mappings.empty());
}

TEST(FileSrcDataTest, StringMapsAndSettings) {
    // Found by ordinary lookup only: the map's namespace is std.
    using kz::tidewheel::operator<<;
    q7::json::Writer empty;
    empty << std::map<std::string, std::string>();
    // An empty map is written as "{}" on one line.
    EXPECT_STREQ("{}", empty.string());
    // Keys come out in byte order: "B" (0x42) before "a" (0x61), and both before the key whose
    // first byte is 0xc3.
    std::map<std::string, std::string> map{{"\xc3\xa9", "e"}, {"a", "1"}, {"B", "2"}};
    q7::json::Writer writer;
    writer << map;
    EXPECT_EQ("{\n \"B\": \"2\",\n \"a\": \"1\",\n \"\xc3\xa9\": \"e\"\n}", std::string(writer.string()));

    // The largest 32-bit value is written as a plain integer.
    EXPECT_EQ("4294967295", written(kz::tidewheel::OverwriteMode(4294967295u)));
    EXPECT_EQ("3", written(kz::tidewheel::MinCipher(3)));
    EXPECT_EQ("15", written(kz::tidewheel::TransferFlags(15)));
}

} // namespace
