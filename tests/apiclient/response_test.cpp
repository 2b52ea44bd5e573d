/*
 * Checks how server replies are read. The Response envelope holds success, message, errorType and
 * the "return" member kept as a node. A file listing and its Stat entries are then read from that
 * node. Other tests cover how long the return node lives once its reader is gone, takeReply on
 * failed or malformed replies, error tables for replies and listings, and the rule that a
 * listing's entries are replaced while absent scalar members keep their values. A last test shows
 * that reportReadError throws only in exception mode but logs in both.
 */
#include "apiclient/response.h"
#include "tests/apiclient/apitypes_testing.h"
#include "tests/apiclient/golden.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using kz::Stat;
using kz::tidewheel::FileListing;
using kz::tidewheel::Response;
using namespace tw::test::apitypes;

// The parameters follow the Stat members one to one, feature included, though the reader ignores
// feature.
Stat entry(const std::string& name, const std::string& hash, uint16_t type, uint16_t feature, int32_t access,
           uint64_t size, int64_t mtime, uint64_t mtimeus) {
    Stat s;
    s.name = name;
    s.hash = hash;
    s.type = type;
    s.feature = feature;
    s.access = access;
    s.size = size;
    s.mtime = mtime;
    s.mtimeus = mtimeus;
    return s;
}

void expectEqual(const Stat& expected, const Stat& actual) {
    EXPECT_EQ(expected.name, actual.name);
    EXPECT_EQ(expected.hash, actual.hash);
    EXPECT_EQ(expected.type, actual.type);
    EXPECT_EQ(expected.feature, actual.feature);
    EXPECT_EQ(expected.access, actual.access);
    EXPECT_EQ(expected.size, actual.size);
    EXPECT_EQ(expected.mtime, actual.mtime);
    EXPECT_EQ(expected.mtimeus, actual.mtimeus);
}

TEST(ResponseTest, ReturnValueOutlivesTheReply) {
    Response response;
    {
        // The reader lives on the heap and in its own scope so it is destroyed before the response
        // is examined.
        auto reader = std::make_unique<q7::JsonReader>(kListingReply, false);
        reader->document() >> response;
    } // the reply's nodes are gone with the reader's pool
    EXPECT_TRUE(response.success);
    EXPECT_EQ("", response.message);
    EXPECT_EQ("", response.errorType);
    ASSERT_EQ(q7::JsonNode::Mapping, response.returnValue.type());

    FileListing listing;
    // The listing is read from the retained node after its reader is gone.
    response.returnValue >> listing;
    EXPECT_EQ("/data", listing.path);
    EXPECT_EQ("", listing.error);
    // The reply member "supportedHashType" fills supportedHashTypes.
    EXPECT_EQ((std::vector<std::string>{"md5", "s3"}), listing.supportedHashTypes);
    ASSERT_EQ(2u, listing.files.size());
    // "feature" travels but is not read.
    expectEqual(entry("a.txt", "md5:d41d8cd98f00b204e9800998ecf8427e", 4, 0, 6, 0, 1700000000, 1700000000000000),
                listing.files[0]);
    // A missing "hash" reads as "", the reply's feature 2 is not read, and the negative mtime -5
    // is kept.
    expectEqual(entry("sub", "", 2, 0, 7, 0, -5, 0), listing.files[1]);
}

// The client takes the reply's "return" over instead of copying it: the
// value must stay whole for as long as its record, and a copy of the value
// must stand on its own once every record is gone.
TEST(ResponseTest, ATakenReturnValueLivesWithItsRecordAndCopiesOwnTheirs) {
    const auto readListing = [](const q7::JsonNode& value) {
        FileListing listing;
        value >> listing;
        EXPECT_EQ("/data", listing.path);
        ASSERT_EQ(2u, listing.files.size());
        EXPECT_EQ("a.txt", listing.files[0].name);
        EXPECT_EQ("sub", listing.files[1].name);
    };
    q7::JsonNode copied;
    {
        Response moved;
        {
            Response taken;
            // The temporary shared pointer is the reader's only owner outside takeReply. Reading
            // taken.returnValue afterwards therefore depends on takeReply keeping the reader with
            // the response.
            kz::tidewheel::takeReply(std::make_shared<q7::JsonReader>(kListingReply, false), taken);
            EXPECT_TRUE(taken.success);
            ASSERT_EQ(q7::JsonNode::Mapping, taken.returnValue.type());
            readListing(taken.returnValue);
            // The return value moves along with its record, and the moved-from record is destroyed
            // when the block closes.
            moved = std::move(taken);
        }
        readListing(moved.returnValue);
        // The copy is taken here, and by the next read every Response has been destroyed.
        copied = moved.returnValue;
    }
    readListing(copied);

    struct Case {
        const char* text;
        bool success;
        const char* message;
        q7::JsonNode::Type type;
    };
    // No case throws. A failure reply, text that is not JSON and a top-level array all give
    // success false with an Undefined return. A scalar "return" is kept as a ScalarValue.
    const Case cases[] = {
        {kFailureReply, false, "File not found.", q7::JsonNode::Undefined},
        {R"({"success": true, "message": "m", "return": "text"})", true, "m", q7::JsonNode::ScalarValue},
        {"not json", false, "", q7::JsonNode::Undefined},
        {R"([true])", false, "", q7::JsonNode::Undefined},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Response response;
        kz::tidewheel::takeReply(std::make_shared<q7::JsonReader>(c.text, false), response);
        EXPECT_EQ(c.success, response.success);
        EXPECT_EQ(c.message, response.message);
        EXPECT_EQ(c.type, response.returnValue.type());
    }
}

TEST(ResponseTest, FailureReplyWithoutReturn) {
    q7::JsonReader reader(kFailureReply, false);
    Response response;
    // Starting from true shows that reading overwrites success with false.
    response.success = true;
    reader.document() >> response;
    EXPECT_FALSE(response.success);
    EXPECT_EQ("File not found.", response.message);
    EXPECT_EQ("InvalidParameter", response.errorType);
    EXPECT_EQ(q7::JsonNode::Undefined, response.returnValue.type());
}

TEST(ResponseTest, ReplyReadErrors) {
    // A missing "success" still lets "message" be read. With a missing "message", the one-element
    // return list is still kept. With two wrong-kind members, both are logged but only the first
    // is thrown. A top-level array logs both missing keys plus the non-mapping search.
    runErrorTable<Response>({
        {R"({"message": "m"})", Thrown::JsonRuntime, "Required key not found: success",
         {"Required key not found: success"},
         [](const Response& r) {
             EXPECT_FALSE(r.success);
             EXPECT_EQ("m", r.message);
         }},
        {R"({"success": true, "return": [1]})", Thrown::JsonRuntime, "Required key not found: message",
         {"Required key not found: message"},
         [](const Response& r) {
             EXPECT_TRUE(r.success);
             EXPECT_EQ("", r.message);
             EXPECT_EQ(1u, r.returnValue.size());
         }},
        {R"({"success": "yes", "message": "m", "errorType": 3})", Thrown::JsonRuntime,
         "Failed to parse key: \"success\": Failed to store value: unexpected String type.",
         {"Failed to store value: unexpected String type.", "Failed to store value: unexpected UnsignedInteger type."},
         [](const Response& r) {
             EXPECT_FALSE(r.success);
             EXPECT_EQ("m", r.message);
         }},
        {R"([true])", Thrown::JsonRuntime, "Required key not found: success",
         {"Required key not found: success", "Required key not found: message",
          "Trying to search in a node that's not a mapping."},
         nullptr},
    });
}

TEST(ResponseTest, ListingReplacesEntriesAndKeepsAbsentMembers) {
    FileListing listing;
    listing.path = "/old";
    listing.error = "old error";
    listing.supportedHashTypes = {"md5"};
    for (int i = 0; i < 5; ++i) listing.files.push_back(entry("old", "h", 4, 1, 7, 9, 9, 9));

    // "error" is present and overwrites the old text. "path" and "supportedHashType" are absent,
    // so their old values stay. "files" replaces all five old entries.
    q7::JsonReader reader(R"({"error": "", "files": [{"name": "n1", "size": 3}, {}]})", false);
    reader.document() >> listing;
    EXPECT_EQ("/old", listing.path);
    EXPECT_EQ("", listing.error);
    EXPECT_EQ((std::vector<std::string>{"md5"}), listing.supportedHashTypes);
    ASSERT_EQ(2u, listing.files.size());
    // Both read afresh from default entries: nothing of the old five stays.
    expectEqual(entry("n1", "", 0, 0, 0, 3, 0, 0), listing.files[0]);
    expectEqual(Stat(), listing.files[1]);

    FileListing fresh;
    q7::JsonReader empty("{}", false);
    // A fresh listing read from "{}" has no entries.
    empty.document() >> fresh;
    EXPECT_TRUE(fresh.files.empty());
}

TEST(ResponseTest, EntryKeepsAbsentMembersButNeverAStaleHash) {
    Stat used = entry("keep", "md5:old", 4, 2, 6, 10, 11, 12);
    q7::JsonReader reader(R"({"size": 20, "feature": 1})", true);
    reader.document() >> used;
    // Absent members keep their old values, with one exception: hash is cleared to "". The input's
    // feature 1 is not read, so feature stays 2.
    expectEqual(entry("keep", "", 4, 2, 6, 20, 11, 12), used);
}

TEST(ResponseTest, ListingReadErrors) {
    const std::string range = "Failed to store value: value out of range.";
    // Files given as an object leave the list empty. Type 70000 exceeds 16 bits, yet the entry is
    // kept with its name and type 0. A path read before a bad "supportedHashType" is kept.
    runErrorTable<FileListing>({
        {R"({"files": {"name": "x"}})", Thrown::JsonRuntime,
         "Failed to parse key: \"files\": Cannot store non-sequence value into a sequence type.",
         {"Cannot store non-sequence value into a sequence type."},
         [](const FileListing& l) { EXPECT_TRUE(l.files.empty()); }},
        {R"({"files": [{"name": "big", "type": 70000}]})", Thrown::JsonOutOfBounds, range, {range},
         [](const FileListing& l) {
             ASSERT_EQ(1u, l.files.size());
             EXPECT_EQ("big", l.files[0].name);
             EXPECT_EQ(0, l.files[0].type);
         }},
        {R"({"files": [{"size": -1}]})", Thrown::JsonOutOfBounds, range, {range}, nullptr},
        {R"({"path": "/p", "supportedHashType": "md5"})", Thrown::JsonRuntime,
         "Failed to parse key: \"supportedHashType\": Cannot store non-sequence value into a sequence type.",
         {"Cannot store non-sequence value into a sequence type."},
         [](const FileListing& l) { EXPECT_EQ("/p", l.path); }},
    });
}

TEST(ResponseTest, ReportReadErrorThrowsOnlyWithExceptions) {
    // The message contains '%' and "%s", and it appears unchanged both in the logged line and in
    // the thrown text.
    auto report = [](const q7::JsonNode& node) { kz::tidewheel::reportReadError(node, "bad % text %s"); };
    Outcome off = runReader("{}", false, report);
    EXPECT_EQ(Thrown::Nothing, off.thrown);
    EXPECT_EQ(std::vector<std::string>{"bad % text %s"}, off.errorLines);

    Outcome on = runReader("{}", true, report);
    // With exceptions on, the error is thrown as a plain runtime error rather than a JSON error
    // kind, and the line is logged as well.
    EXPECT_EQ(Thrown::PlainRuntime, on.thrown);
    EXPECT_EQ("bad % text %s", on.what);
    EXPECT_EQ(std::vector<std::string>{"bad % text %s"}, on.errorLines);
}

} // namespace
