// Reading manifest texts without sandbox checks: every refusal with its
// status and text, the stream layout and its position lookups, part-file
// write paths and the completion rules.
#include "server/manifest/manifest.h"

#include "arch/Base64.h"
#include "arch/Strings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using kz::Manifest;

// A sound single-set manifest as raw JSON values by key; cases change or
// drop keys of it.
using Fields = std::map<std::string, std::optional<std::string>>;

// A single data file `/d/a` of 10 bytes, read from offset 0, with total size 10 as set 0 of a set
// of 1. Every value is raw JSON text, so string values carry their own quotes.
Fields baseFields() {
    return {{"v", "3"},  {"g", "32"}, {"id", "\"t1\""}, {"u", "\"someone\""}, {"p", "\"secret\""},
            {"i", "0"},  {"ss", "1"}, {"s", "10"},      {"o", "0"},           {"fp", "[\"/d/a\"]"},
            {"fs", "[10]"}};
}

// Overlays `changes` on the base fields, then writes the surviving keys as one JSON object. A
// `nullopt` value removes the key. Because `std::map` is sorted, keys come out in alphabetical
// order, not in the order given. For example, `text({{"v", drop}})` yields the base object without
// `"v"`.
std::string text(const Fields& changes) {
    Fields fields = baseFields();
    for (const auto& [key, value] : changes) fields[key] = value;
    std::string out = "{";
    for (const auto& [key, value] : fields) {
        if (!value) continue;
        // The size is above 1 only once a pair follows the opening brace. Dropped keys are skipped
        // before this check, so no leading or doubled comma appears.
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + *value;
    }
    return out + "}";
}

// Named so that a case reads as "drop this key" rather than as a bare `nullopt`.
const std::nullopt_t drop = std::nullopt;

// One refusal case; `status` and `message` are what the parse must report for `text`.
struct Refusal {
    std::string name;
    std::string text;
    uint32_t status;
    std::string message;
};

// Each case names its own text, the status `initNoChecks` must return and the exact
// `lastErrorMessage` text. Only the two unknown-version cases expect status 2; every other refusal
// expects 1.
TEST(Manifest, MalformedTextsAreRefusedWithTheirStatusAndText) {
    // Derived cases: with sizes [10,5] the stream positions are 0 and 10, so `s` of 10 ends
    // exactly where `/d/b` starts and gives it no bytes. Offset 10 on a 10-byte file leaves
    // nothing to read. A first size of the largest 64-bit value plus 2 wraps the running position.
    const std::vector<Refusal> cases = {
        {"not json", "{\"v\":3,", 1, "Failed to load manifest."},
        {"trailing garbage", text({}) + "x", 1, "Failed to load manifest."},
        {"array root", "[1,2]", 1, "Invalid manifest format - root type should be a map."},
        {"no version", text({{"v", drop}}), 1, "Failed to retrieve version."},
        {"version 2", text({{"v", "2"}}), 2, "Unknown manifest version."},
        {"version 4", text({{"v", "4"}}), 2, "Unknown manifest version."},
        {"type 2", text({{"t", "2"}}), 1, "Unknown manifest type."},
        {"no flags", text({{"g", drop}}), 1, "Failed to retrieve flags."},
        {"no id", text({{"id", drop}}), 1, "Failed to retrieve transfer id."},
        {"empty id", text({{"id", "\"\""}}), 1, "Invalid transfer id."},
        {"id climbing out", text({{"id", "\"../../x\""}}), 1, "Invalid transfer id."},
        {"id with slash", text({{"id", "\"a/b\""}}), 1, "Invalid transfer id."},
        {"no user", text({{"u", drop}}), 1, "Failed to retrieve user name."},
        {"no password", text({{"p", drop}}), 1, "Failed to retrieve user password."},
        {"rpc without command", text({{"t", "1"}, {"cp", "{}"}}), 1,
         "Invalid manifest: bad RPC command parameters."},
        {"rpc without parameters", text({{"t", "1"}, {"c", "\"x\""}}), 1,
         "Invalid manifest: bad RPC command parameters."},
        {"no set index", text({{"i", drop}}), 1, "Failed to retrieve set index."},
        {"no set size", text({{"ss", drop}}), 1, "Failed to retrieve set size."},
        {"no size", text({{"s", drop}}), 1, "Failed to retrieve size."},
        {"completion with size", text({{"g", "48"}}), 1, "Invalid manifest size."},
        {"no offset", text({{"o", drop}}), 1, "Failed to retrieve offset."},
        {"root type 2", text({{"ft", "2"}}), 1, "Invalid file type."},
        {"overwrite 4", text({{"ow", "4"}}), 1, "Invalid overwrite mode."},
        {"part files, overwrite absent", text({{"pf", "1"}}), 1,
         "Incompatible overwrite mode: cannot use overwrite same size with part files."},
        {"part files, overwrite 1", text({{"pf", "1"}, {"ow", "1"}}), 1,
         "Incompatible overwrite mode: cannot use overwrite same size with part files."},
        {"bi without bn", text({{"bi", "7"}, {"by", "{\"size\":0}"}}), 1, "Initial block ranges partially provided."},
        {"bi without by", text({{"bi", "7"}, {"bn", "{\"size\":0}"}}), 1, "Initial block ranges partially provided."},
        {"undecodable ranges", text({{"bi", "7"}, {"by", "{\"size\":1,\"list\":\"@@\"}"}, {"bn", "{\"size\":0}"}}),
         1, "Failed to retreive initial block ranges."},
        {"ranges not a map", text({{"bi", "7"}, {"by", "{\"size\":0}"}, {"bn", "[]"}}), 1,
         "Failed to retreive initial block ranges."},
        {"eft shorter than ef", text({{"ef", "[\"/d/e1\",\"/d/e2\"]"}, {"eft", "[5]"}}), 1,
         "Number of elements in emptyFiles and emptyFileMtimes are not the same."},
        {"no fp", text({{"fp", drop}}), 1, "Failed to retrieve non-empty files."},
        {"no fs", text({{"fs", drop}}), 1, "Failed to retrieve file sizes."},
        {"fs longer", text({{"fs", "[10,5]"}}), 1,
         "Number of elements in filePaths, fileSizes and fileMtimes are not the same."},
        {"mt longer", text({{"mt", "[1,2]"}}), 1,
         "Number of elements in filePaths, fileSizes and fileMtimes are not the same."},
        {"ff shorter than entries", text({{"ed", "[\"/d/x\"]"}, {"ff", "[0]"}}), 1, "Incorrect number of file flags."},
        {"fi shorter than entries", text({{"ef", "[\"/d/x\"]"}, {"fi", "[0]"}}), 1, "Incorrect number of file flags."},
        {"backup of a split file without part files", text({{"ow", "2"}, {"ff", "[2]"}}), 1,
         "File backup is not supported with large files unless part files are used."},
        {"data file of size 0", text({{"fs", "[0]"}, {"s", "0"}}), 1,
         "Invalid manifest: start position of file /d/a is bigger than the file."},
        {"offset at the file's end", text({{"o", "10"}}), 1,
         "Invalid manifest: start position of file /d/a is bigger than the file."},
        {"size past the last file", text({{"s", "11"}}), 1,
         "Invalid manifest: file sizes do not match the total manifest size."},
        {"size 0 with a data file", text({{"s", "0"}}), 1,
         "Invalid manifest: file sizes do not match the total manifest size."},
        {"size ends at the last file's start", text({{"fp", "[\"/d/a\",\"/d/b\"]"}, {"fs", "[10,5]"}, {"s", "10"}}),
         1, "Invalid manifest: file sizes do not match the total manifest size."},
        // Without data files a size would send block lookups past the list.
        {"size without data files", text({{"fp", "[]"}, {"fs", "[]"}, {"ef", "[\"/d/e\"]"}, {"s", "1000"}}), 1,
         "Invalid manifest: file sizes do not match the total manifest size."},
        {"stream positions wrapping",
         text({{"fp", "[\"/d/a\",\"/d/b\"]"}, {"fs", "[18446744073709551615,2]"}, {"s", "1"}}), 1,
         "Invalid manifest: file sizes do not match the total manifest size."},
    };
    // A fresh `Manifest` per case keeps an earlier refusal's state and message from leaking into
    // the next check.
    for (const Refusal& c : cases) {
        Manifest manifest;
        // The case name is streamed so that a failing expectation says which text broke.
        EXPECT_EQ(manifest.initNoChecks(c.text, nullptr), c.status) << c.name;
        EXPECT_EQ(manifest.lastErrorMessage(), c.message) << c.name;
    }
}

// JSON that parses but holds a value of the wrong kind for its key, such as a string version, a
// negative size or a flag above 32 bits, is refused with status 1.
TEST(Manifest, ValuesOfTheWrongKindAreParseFailures) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"version as text", text({{"v", "\"3\""}})},
        {"negative size", text({{"fs", "[-1]"}})},
        {"flags beyond 32 bits", text({{"g", "4294967296"}})},
        {"path not a string", text({{"fp", "[7]"}})},
        {"user data not strings", text({{"ud", "{\"a\":[1]}"}})},
        {"ff not an array", text({{"ff", "3"}})},
    };
    for (const auto& [name, input] : cases) {
        Manifest manifest;
        EXPECT_EQ(manifest.initNoChecks(input, nullptr), 1u) << name;
        // `rfind` with start 0 can only match at position 0, so this tests that the message begins
        // with the prefix. The rest of the message is not pinned and is printed on failure.
        EXPECT_EQ(manifest.lastErrorMessage().rfind("Failed to parse manifest: ", 0), 0u)
            << name << ": " << manifest.lastErrorMessage();
    }
}

// Texts at the edges of the refusal rules that must still parse. One `s` of 11 over sizes [10,5]
// gives the last file 1 byte, and `ff`/`fi` may be longer than the entry list, though not shorter.
TEST(Manifest, SoundTextsAndTheirDefaults) {
    struct Accepted {
        std::string name;
        std::string text;
    };
    const std::vector<Accepted> cases = {
        {"ends exactly at the last file's end", text({{"fp", "[\"/d/a\",\"/d/b\"]"}, {"fs", "[10,5]"}, {"s", "15"}})},
        {"one byte into the last file", text({{"fp", "[\"/d/a\",\"/d/b\"]"}, {"fs", "[10,5]"}, {"s", "11"}})},
        {"completion lists data with size 0", text({{"g", "48"}, {"s", "0"}})},
        {"ff and fi longer than the entries", text({{"ff", "[1,0,0]"}, {"fi", "[4,5,6]"}})},
        {"backup of a split file with part files", text({{"ow", "2"}, {"ff", "[2]"}, {"pf", "1"}})},
        {"by and bn without bi are ignored", text({{"by", "3"}, {"bn", "\"x\""}})},
        {"only empty directories", text({{"fp", "[]"}, {"fs", "[]"}, {"s", "0"}, {"ed", "[\"/d/x\"]"}})},
    };
    for (const Accepted& c : cases) {
        Manifest manifest;
        // The error text is printed too, so an unexpected refusal shows its reason.
        EXPECT_EQ(manifest.initNoChecks(c.text, nullptr), 0u) << c.name << ": " << manifest.lastErrorMessage();
        EXPECT_TRUE(manifest.isValid()) << c.name;
    }

    Manifest manifest;
    // With two empty files and no `eft`, each empty file gets mtime 0. Without `mt` the data
    // file's mtime is also 0. Without `ow` the overwrite mode is 1, and without `pf` the suffix is
    // empty.
    ASSERT_EQ(manifest.initNoChecks(text({{"ef", "[\"/d/e1\",\"/d/e2\"]"}}), nullptr), 0u);
    EXPECT_EQ(manifest.emptyFileMtimeList(), (std::vector<uint64_t>{0, 0}));
    ASSERT_EQ(manifest.fileDataList().size(), 1u);
    EXPECT_EQ(manifest.fileDataList()[0].mtime, 0u);
    EXPECT_EQ(manifest.overwriteMode(), 1u);
    // Index 2 is the second empty file. With `ff` absent, every entry's flags are 0.
    EXPECT_EQ(manifest.fileFlagsFromIndex(2), 0u) << "no ff: every entry 0";
    EXPECT_EQ(manifest.partFileSuffix(), "");
    EXPECT_FALSE(manifest.hasInitialBlockRanges());

    // "f" stands in for "g" only when "g" is absent.
    ASSERT_EQ(manifest.initNoChecks(text({{"g", drop}, {"f", "1"}}), nullptr), 0u);
    // `g` was dropped, so the value of `f` is used.
    EXPECT_EQ(manifest.flags(), 1u);
    ASSERT_EQ(manifest.initNoChecks(text({{"g", "64"}, {"f", "1"}}), nullptr), 0u);
    // With both keys present, `g` wins and `f` is ignored.
    EXPECT_EQ(manifest.flags(), 64u);

    // A type-0 manifest without entries parses but is not valid.
    ASSERT_EQ(manifest.initNoChecks(text({{"fp", "[]"}, {"fs", "[]"}, {"s", "0"}}), nullptr), 0u);
    // Status 0 and `isValid` are separate checks: parsing succeeds, yet a transfer with no entries
    // at all is not valid.
    EXPECT_FALSE(manifest.isValid());
}

// One text setting every optional key, each checked through its accessor. `i` of 2 and `ss` of 3
// mark the last of three sets, and the total size stays the base 10.
TEST(Manifest, EveryFieldIsStored) {
    Manifest manifest;
    const std::string input = text({{"g", "352"},
                                    {"ud", "{\"k1\":\"v1\"}"},
                                    {"su", "\"sender\""},
                                    {"sk", "\"stok\""},
                                    {"sm", "123456"},
                                    {"ct", "\"cancel\""},
                                    {"r", "\"/dst\""},
                                    {"i", "2"},
                                    {"ss", "3"},
                                    {"mt", "[99]"},
                                    {"ff", "[1,0,0]"},
                                    {"fi", "[7,8,9]"},
                                    {"ef", "[\"  /e\\t \"]"},
                                    {"eft", "[55]"},
                                    {"ed", "[\"/dir\"]"},
                                    {"fr", "2000000"},
                                    {"ow", "3"}});
    // `ASSERT` stops the test here, because the accessors below are meaningless after a refusal.
    ASSERT_EQ(manifest.initNoChecks(input, nullptr), 0u) << manifest.lastErrorMessage();
    EXPECT_EQ(manifest.flags(), 352u);
    EXPECT_EQ(manifest.transferId(), "t1");
    EXPECT_EQ(manifest.transferUserData(), (std::map<std::string, std::string>{{"k1", "v1"}}));
    EXPECT_EQ(manifest.getSenderUser(), "sender");
    EXPECT_EQ(manifest.getSenderToken(), "stok");
    EXPECT_EQ(manifest.getTimestamp(), 123456u);
    EXPECT_EQ(manifest.cancelToken(), "cancel");
    EXPECT_EQ(manifest.rootDir(), "/dst");
    EXPECT_EQ(manifest.getSetIndex(), 2u);
    EXPECT_EQ(manifest.getSetSize(), 3u);
    EXPECT_EQ(manifest.size(), 10u);
    EXPECT_EQ(manifest.fileDataList()[0].mtime, 99u);
    EXPECT_EQ(manifest.fileFlagList(), (std::vector<uint32_t>{1, 0, 0}));
    EXPECT_EQ(manifest.fileOverallIndexes(), (std::vector<uint64_t>{7, 8, 9}));
    EXPECT_EQ(manifest.fileFlagsFromIndex(0), 1u);
    EXPECT_EQ(manifest.emptyFileMtimeList(), (std::vector<uint64_t>{55}));
    EXPECT_EQ(manifest.fileTimeResolutionMicroseconds(), 2000000u);
    EXPECT_EQ(manifest.overwriteMode(), 3u);
    EXPECT_EQ(manifest.type(), 0u);

    // Entry order: data files, empty files, empty directories. Empty
    // entries lose surrounding white space; data paths are kept as written.
    ASSERT_NE(manifest.pathFromIndex(0), nullptr);
    // The resolved path is the root directory `/dst` followed by the user path `/d/a`.
    EXPECT_EQ(manifest.pathFromIndex(0)->resolvedPath.string(), "/dst/d/a");
    // The empty file written as `"  /e\t "` is stored trimmed to `/e`.
    EXPECT_EQ(manifest.pathFromIndex(1)->userPath.string(), "/e");
    EXPECT_EQ(manifest.pathFromIndex(1)->resolvedPath.string(), "/dst/e");
    EXPECT_EQ(manifest.pathFromIndex(2)->resolvedPath.string(), "/dst/dir");
    // One index past the three entries gives a null pointer rather than a failure.
    EXPECT_EQ(manifest.pathFromIndex(3), nullptr);

    // The same object is reused. A data path with spaces must keep them.
    ASSERT_EQ(manifest.initNoChecks(text({{"fp", "[\" /d/a \"]"}}), nullptr), 0u);
    EXPECT_EQ(manifest.fileDataList()[0].path.userPath.string(), " /d/a ");

    // A second parse starts from the defaults.
    ASSERT_EQ(manifest.initNoChecks(text({}), nullptr), 0u);
    // After a parse without `ud`, `r`, `ow` or `ef`, the earlier values are gone: user data empty,
    // root empty, overwrite back to 1, no empty files.
    EXPECT_TRUE(manifest.transferUserData().empty());
    EXPECT_EQ(manifest.rootDir(), "");
    EXPECT_EQ(manifest.overwriteMode(), 1u);
    EXPECT_TRUE(manifest.emptyFileList().empty());
}

TEST(Manifest, RpcCommandAndInitialBlockRanges) {
    Manifest rpc;
    // A type-1 text carries `c` and `cp` and no `fp`, `fs`, `s` or set keys, and is still accepted
    // and valid. `cp` must be a map of strings, which becomes the command parameters.
    ASSERT_EQ(rpc.initNoChecks("{\"v\":3,\"g\":8,\"id\":\"r1\",\"u\":\"a\",\"p\":\"\",\"k\":\"\",\"t\":1,"
                               "\"c\":\"mkdir\",\"cp\":{\"path\":\"/x\"}}",
                               nullptr),
              0u)
        << rpc.lastErrorMessage();
    EXPECT_EQ(rpc.type(), 1u);
    EXPECT_EQ(rpc.rpcCommand().command, "mkdir");
    EXPECT_EQ(rpc.rpcCommand().parameters, (std::map<std::string, std::string>{{"path", "/x"}}));
    EXPECT_EQ(rpc.transferId(), "r1");
    EXPECT_EQ(rpc.flags(), 8u);
    EXPECT_TRUE(rpc.isValid());

    // Acknowledged ranges belong to the receiver named by "bi"; any other
    // receiver starts from the flushed ones.
    auto list = [](std::vector<uint32_t> words) {
        std::string encoded;
        EXPECT_TRUE(q7::base64_compress(reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4, encoded));
        return "{\"size\":" + std::to_string(words.size() / 2) + ",\"list\":\"" + encoded + "\"}";
    };
    Manifest resumed;
    ASSERT_EQ(resumed.initNoChecks(text({{"bi", "42"}, {"by", list({0, 3})}, {"bn", list({0, 1})}}), nullptr), 0u)
        << resumed.lastErrorMessage();
    EXPECT_TRUE(resumed.hasInitialBlockRanges());
    // Receiver 42 matches `bi`, so it gets the `by` list: blocks 0 to 3, count 4.
    EXPECT_EQ(resumed.initialBlockRanges(42).calculateBlockCount(), 4u);
    // Any other receiver, here 41, gets the `bn` list: blocks 0 to 1, count 2.
    EXPECT_EQ(resumed.initialBlockRanges(41).calculateBlockCount(), 2u);

    // A range whose start lies past its end is refused, not kept.
    Manifest reversed;
    // The pair {5,2} starts after it ends. The whole parse fails with the same message as an
    // undecodable list.
    EXPECT_EQ(reversed.initNoChecks(text({{"bi", "42"}, {"by", list({5, 2})}, {"bn", list({0, 1})}}), nullptr), 1u);
    EXPECT_EQ(reversed.lastErrorMessage(), "Failed to retreive initial block ranges.");
}

// Offset 100 into a 300-byte file leaves 200 stream bytes from `/d/a`. `/d/b` then starts at
// stream position 200 with offset 0, and its 50 bytes bring the total to the declared 250.
TEST(Manifest, StreamPositionsMapToTheirFiles) {
    Manifest manifest;
    ASSERT_EQ(manifest.initNoChecks(text({{"o", "100"},
                                          {"fp", "[\"/d/a\",\"/d/b\"]"},
                                          {"fs", "[300,50]"},
                                          {"ff", "[2,0]"},
                                          {"s", "250"}}),
                                    nullptr),
              0u)
        << manifest.lastErrorMessage();
    const auto& files = manifest.fileDataList();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].startOffset, 100u);
    EXPECT_EQ(files[0].streamPosition, 0u);
    EXPECT_EQ(files[1].startOffset, 0u);
    EXPECT_EQ(files[1].streamPosition, 200u);
    // Every position is checked, so the edge between 199 (file 0) and 200 (file 1) is covered. The
    // reference lookup is compared by address to prove it returns the stored entry, not a copy.
    for (uint64_t p = 0; p < 250; ++p) {
        const size_t expected = p < 200 ? 0 : 1;
        ASSERT_EQ(manifest.fileDataIndexFromPosition(p), expected) << p;
        ASSERT_EQ(&manifest.fileDataFromPosition(p), &files[expected]) << p;
    }

    // Many one-byte files: every position is its own file.
    std::string paths = "[", sizes = "[";
    // One hundred one-byte files make every position a file boundary, so position p must map to
    // index p.
    for (int i = 0; i < 100; ++i) {
        paths += std::string(i ? "," : "") + "\"/f" + std::to_string(i) + "\"";
        sizes += std::string(i ? "," : "") + "1";
    }
    ASSERT_EQ(manifest.initNoChecks(text({{"fp", paths + "]"}, {"fs", sizes + "]"}, {"s", "100"}}), nullptr), 0u);
    for (uint64_t p = 0; p < 100; ++p) EXPECT_EQ(manifest.fileDataIndexFromPosition(p), p);
}

// `setSize` alone, without any parse, drives `sizeOfBlock`. The cases show 256-byte blocks: 512
// gives two full blocks and 513 adds a third of 1 byte. Size 0 has no blocks, and size 1 has one
// block of 1 byte.
TEST(Manifest, BlockSizes) {
    struct Case {
        uint64_t size;
        std::vector<uint32_t> blocks; // then 0 for every later block
    };
    const std::vector<Case> cases = {{512, {256, 256}}, {513, {256, 256, 1}}, {0, {}}, {1, {1}}};
    for (const Case& c : cases) {
        Manifest manifest;
        manifest.setSize(c.size);
        // The size is streamed so a failure shows which case it came from.
        for (size_t b = 0; b < c.blocks.size(); ++b) EXPECT_EQ(manifest.sizeOfBlock(b), c.blocks[b]) << c.size;
        // The first block past the end and the largest 32-bit index both report 0 rather than a
        // size.
        EXPECT_EQ(manifest.sizeOfBlock(c.blocks.size()), 0u) << c.size;
        EXPECT_EQ(manifest.sizeOfBlock(4294967295u), 0u) << c.size;
    }
}

// With part files, the write path puts a directory named by the suffix between the file's parent
// directory and its name. The suffix is `.qivpart_` followed by the transfer id. A relative path
// such as `top` resolves under the root, so it becomes `/dst/.qivpart_abc/top`. `ow` is 3 because
// part files are refused with an absent overwrite mode or with mode 1.
TEST(Manifest, PartFileWritePathsAndHashes) {
    Manifest manifest;
    ASSERT_EQ(manifest.initNoChecks(text({{"id", "\"abc\""},
                                          {"r", "\"/dst\""},
                                          {"pf", "1"},
                                          {"ow", "3"},
                                          {"fp", "[\"d/name\",\"top\"]"},
                                          {"fs", "[10,4]"},
                                          {"s", "14"}}),
                                    nullptr),
              0u)
        << manifest.lastErrorMessage();
    EXPECT_EQ(manifest.partFileSuffix(), ".qivpart_abc");
    const auto& files = manifest.fileDataList();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path.resolvedPath.string(), "/dst/d/name");
    EXPECT_EQ(files[0].writePath, "/dst/d/.qivpart_abc/name");
    EXPECT_EQ(files[1].writePath, "/dst/.qivpart_abc/top");
    // Both hashes use `stringHash64` with the same seed, one over the resolved path and one over
    // the write path.
    EXPECT_EQ(files[0].pathHash, kz::stringHash64("/dst/d/name", 0xcbf29ce484222325ull));
    EXPECT_EQ(files[0].writePathHash, kz::stringHash64("/dst/d/.qivpart_abc/name", 0xcbf29ce484222325ull));

    // Without `pf`, the write path is the resolved path itself, so the two hashes are equal.
    ASSERT_EQ(manifest.initNoChecks(text({{"r", "\"/dst\""}}), nullptr), 0u);
    EXPECT_EQ(manifest.fileDataList()[0].writePath, "/dst/d/a");
    EXPECT_EQ(manifest.fileDataList()[0].writePathHash, manifest.fileDataList()[0].pathHash);
    EXPECT_EQ(manifest.fileDataList()[0].pathHash, kz::stringHash64("/dst/d/a", 0xcbf29ce484222325ull));
}

// Each row gives the flag value and set size, whether the text carries data and uses part files,
// and the expected `isFinalTransfer` and `shouldHandlePartFiles`. For example, a single set
// without part files under flag 32 is final, but with part files it is not.
TEST(Manifest, WhichSubTransferCompletesTheTransfer) {
    struct Case {
        std::string name;
        std::string flags;
        std::string setSize;
        bool withData;
        bool partFiles;
        bool final;
        bool handlesPartFiles;
    };
    const std::vector<Case> cases = {
        {"completion manifest", "48", "2", false, true, true, true},
        {"rule, data set of several", "32", "2", true, true, false, false},
        {"rule, single set without data", "32", "1", false, true, true, false},
        {"rule, single set, no part files", "32", "1", true, false, true, false},
        {"rule, single set with part files", "32", "1", true, true, false, false},
        {"no rule, single set", "0", "1", true, true, true, true},
        {"no rule, several sets", "0", "2", true, false, false, false},
        {"no rule, completion flag", "16", "2", false, false, true, false},
    };
    for (const Case& c : cases) {
        // Only the keys a case needs are set here; `text` fills in the rest from the base fields.
        Fields fields = {{"g", c.flags}, {"ss", c.setSize}};
        if (!c.withData) {
            // Without data the total size is 0. A data file with size 0 is refused for ordinary
            // flags, so for those its lists are swapped for one empty file. Flag values 48 and 16
            // keep `/d/a` listed with size 0, which the completion cases accept.
            fields["s"] = "0";
            if (c.flags != "48" && c.flags != "16") {
                fields["fp"] = "[]";
                fields["fs"] = "[]";
                fields["ef"] = "[\"/d/e\"]";
            }
        }
        if (c.partFiles) {
            // `ow` 3 goes with `pf`, because part files with overwrite mode 1 or absent are
            // refused.
            fields["pf"] = "1";
            fields["ow"] = "3";
        }
        Manifest manifest;
        // Every row must parse first, so a wrong answer below cannot come from a refused text.
        ASSERT_EQ(manifest.initNoChecks(text(fields), nullptr), 0u) << c.name << ": " << manifest.lastErrorMessage();
        EXPECT_EQ(manifest.isFinalTransfer(), c.final) << c.name;
        EXPECT_EQ(manifest.shouldHandlePartFiles(), c.handlesPartFiles) << c.name;
    }
}

TEST(Manifest, WhenPathsAreValidated) {
    // mask bit 0x1 asks for it, 0x2 insists, manifest flag 0x1 declines.
    EXPECT_FALSE(Manifest::shouldValidatePaths(0, 0));
    // Insisting without asking is not enough: mask 2 alone gives false.
    EXPECT_FALSE(Manifest::shouldValidatePaths(2, 0));
    EXPECT_TRUE(Manifest::shouldValidatePaths(1, 0));
    EXPECT_FALSE(Manifest::shouldValidatePaths(1, 1));
    // Mask 3 asks and insists, which overrides the manifest's decline.
    EXPECT_TRUE(Manifest::shouldValidatePaths(3, 1));
    // 61 has bit 0x1 set and 0x2 clear, so it asks without insisting, and the manifest does not
    // decline.
    EXPECT_TRUE(Manifest::shouldValidatePaths(61, 0));
    // `53 & ~1u` is 52, with both bits 0x1 and 0x2 clear, so nothing asks for validation.
    EXPECT_FALSE(Manifest::shouldValidatePaths(53 & ~1u, 0));
}

TEST(ManifestDeath, LookupsPastTheStreamAreFatal) {
    // The threadsafe style runs each death statement in a freshly started copy of the test binary,
    // so no threads or state of this test can interfere.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Manifest manifest;
    ASSERT_EQ(manifest.initNoChecks(text({}), nullptr), 0u);
    // The base stream holds positions 0 to 9, so 10 is one past its end and must end the process.
    // The empty pattern accepts any dying output.
    EXPECT_DEATH(manifest.fileDataIndexFromPosition(10), "");
    Manifest empty;
    // A never-parsed manifest has no files, so even position 0 has no file to map to.
    EXPECT_DEATH(empty.fileDataIndexFromPosition(0), "");
}

} // namespace
