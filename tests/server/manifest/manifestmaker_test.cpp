/*
 * Tests ManifestMaker in four areas: reading and writing the encrypted ManifestSet pair, packing
 * appended entries into sets of a given split size with generateManifests, the exact keys and
 * values of the generated texts, and adding initial block ranges to a written text for a resume.
 * Small helpers build FileData with predictable paths and times, call generateManifests with fixed
 * arguments, and read single keys back out of the generated JSON. keysInOrder relies on the writer
 * putting each top-level member on its own line with one blank of indentation. The maker's own
 * stored form is round-tripped, and malformed stored forms are matched against the reader's error
 * messages.
 */
#include "server/manifest/manifestmaker.h"

#include "server/runtime/atrest.h"
#include "server/transfer/block.h"

#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kz {
namespace {

// Seals the text with encryptAtRest and records a test failure if sealing fails, so each case
// below starts from real ciphertext.
std::string sealed(const std::string& text) {
    std::string out;
    EXPECT_TRUE(encryptAtRest(text, out));
    return out;
}

// A pair survives reading only when the node is an object with both members present and both
// decrypting to non-empty text; every other shape or decryption failure leaves both members empty
// rather than keeping one.
TEST(ManifestSetReading, KeepsThePairOnlyWhenBothTextsDecrypt) {
    const std::string read = sealed("{\"t\": 0, \"fp\": [\"/a\"]}");
    const std::string write = sealed("{\"t\": 0, \"fp\": [\"/b\"]}");
    const std::string empty = sealed("");
    std::string damaged = read;
    // Changes one character in the middle of the ciphertext, choosing 'B' when it was already 'A',
    // so the text always differs from the sealed one.
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';

    struct Case {
        const char* what;
        std::string json;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"both", "{\"readManifest\": \"" + read + "\", \"writeManifest\": \"" + write + "\"}", true},
        {"null", "null", false},
        {"sequence", "[\"" + read + "\", \"" + write + "\"]", false},
        {"string", "\"" + read + "\"", false},
        {"empty write text", "{\"readManifest\": \"" + read + "\", \"writeManifest\": \"" + empty + "\"}", false},
        {"damaged read text", "{\"readManifest\": \"" + damaged + "\", \"writeManifest\": \"" + write + "\"}", false},
        {"not encrypted", "{\"readManifest\": \"plain\", \"writeManifest\": \"plain\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        q7::JsonReader reader(c.json, true);
        // Both members start as "stale" so each expectation proves that the reader overwrote them,
        // including with an empty string.
        ManifestMaker::ManifestSet set{"stale", "stale"};
        reader.document() >> set;
        EXPECT_EQ(set.readManifest, c.kept ? "{\"t\": 0, \"fp\": [\"/a\"]}" : "");
        EXPECT_EQ(set.writeManifest, c.kept ? "{\"t\": 0, \"fp\": [\"/b\"]}" : "");
    }
}

// With a throwing reader, a missing member or a member of the wrong type raises JsonRuntimeError,
// and the pair is still found empty after the exception.
TEST(ManifestSetReading, MissingOrMistypedMembersAreReported) {
    tw::test::DebugCapture capture;
    struct Case {
        std::string json;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"{\"writeManifest\": \"x\"}", "Required key not found: readManifest"},
        {"{\"readManifest\": \"x\"}", "Required key not found: writeManifest"},
        {"{\"readManifest\": 5, \"writeManifest\": \"x\"}", "Failed to parse key: \"readManifest\": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        q7::JsonReader reader(c.json, true);
        ManifestMaker::ManifestSet set{"stale", "stale"};
        try {
            reader.document() >> set;
            ADD_FAILURE() << "no error";
        } catch (const q7::JsonRuntimeError& error) {
            // rfind(message, 0) == 0 checks the expected text as a prefix, because the parse error
            // goes on with further detail.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
        EXPECT_EQ(set.readManifest, "");
        EXPECT_EQ(set.writeManifest, "");
    }
    // Without exceptions the read goes on and the pair stays empty.
    q7::JsonReader quiet("{\"writeManifest\": \"x\"}", false);
    ManifestMaker::ManifestSet set{"stale", "stale"};
    quiet.document() >> set;
    // The reader built with false does not throw, so the read returns normally and still leaves
    // readManifest empty.
    EXPECT_EQ(set.readManifest, "");
}

// ---- Generation ------------------------------------------------------------

using Type = SandboxMapping::Path::Type;

// A data file under /src and dst whose mtime is 1000 + size, so a 5-byte file gets mtime 1005, the
// value the stored-form test checks.
ManifestMaker::FileData data(const std::string& name, uint64_t size, uint32_t flags = 0) {
    return ManifestMaker::FileData{"/src/" + name, "dst/" + name, size, 1000 + size, false, flags};
}
// An empty file with mtime 77, the value expected back in the "eft" list.
ManifestMaker::FileData emptyFile(const std::string& name) {
    return ManifestMaker::FileData{"/src/" + name, "dst/" + name, 0, 77, false, 0};
}
// An empty directory with mtime 88; the emptyDir flag is what separates it from emptyFile.
ManifestMaker::FileData emptyDir(const std::string& name) {
    return ManifestMaker::FileData{"/src/" + name, "dst/" + name, 0, 88, true, 0};
}

// Every argument except split, part-file count and flags is fixed: root "/root", OverwriteBackup,
// 5 and user data given as b before a, which the key-order test reads back as "r", "ow", "fr" and
// "ud". A failed result is recorded as a test failure before value() is read.
ManifestMaker::TransferManifest generate(const ManifestMaker& maker, uint64_t split, unsigned partFiles = 0,
                                         unsigned flags = 0x8) {
    const auto result = maker.generateManifests("/root", "bob", "pw", "", "alice", "ak", flags, partFiles, Manifest::OverwriteBackup, 5,
                                                "0123456789abcdef0123456789abcdef", {{"b", "2"}, {"a", "1"}},
                                                "", split);
    EXPECT_TRUE(result.success()) << result.message();
    return result.value();
}

// What a test checks of one set.
struct SetView {
    uint64_t s = 0;
    uint64_t o = 0;
    std::vector<std::string> fp;
    // The defaulted comparison lets EXPECT_EQ compare whole vectors of views, and the stream
    // operator below lets gtest print a mismatch readably.
    bool operator==(const SetView& other) const = default;
};
std::ostream& operator<<(std::ostream& out, const SetView& v) {
    out << "{s " << v.s << ", o " << v.o << ", fp";
    for (const auto& p : v.fp) out << " " << p;
    return out << "}";
}

// The reader throws on any missing key, so a set text without s, o or fp fails the test instead of
// yielding zeros.
SetView view(const std::string& text) {
    q7::JsonReader reader(text, true);
    SetView v;
    reader.document().requiredValue("s", v.s);
    reader.document().requiredValue("o", v.o);
    reader.document().requiredValue("fp", v.fp);
    return v;
}

template <typename T>
T member(const std::string& text, const std::string& key) {
    q7::JsonReader reader(text, true);
    T out{};
    reader.document().requiredValue(key, out);
    return out;
}

// The top-level keys of a written text, in the order written.
std::vector<std::string> keysInOrder(const std::string& text) {
    // Top-level members start a line with one blank of indentation.
    std::vector<std::string> keys;
    // Each match of newline, one blank and a quote is a candidate key; at + 3 skips those three
    // characters to the first letter. Nested members are indented further, so the character after
    // the single blank is not a quote and they never match.
    for (size_t at = text.find("\n \""); at != std::string::npos; at = text.find("\n \"", at + 1)) {
        const size_t close = text.find('"', at + 3);
        // A quoted string is taken as a key only when a colon follows its closing quote directly;
        // string values at that indentation are skipped.
        if (close == std::string::npos || text.compare(close + 1, 1, ":") != 0) continue;
        keys.push_back(text.substr(at + 3, close - at - 3));
    }
    return keys;
}

TEST(ManifestGeneration, PacksFilesIntoSetsFirstFitWithSplits) {
    struct Case {
        const char* what;
        std::vector<uint64_t> sizes;
        uint64_t split;
        std::vector<SetView> sets;
    };
    // First fit with splits, traced: for sizes 600, 600, 300 and split 1000, f0 opens set 0, f1
    // does not fit its remaining 400 and opens set 1, and f2 (300) goes back into set 0 for 900.
    // For 400 then 2500, f1 fills set 0 with 600 bytes, then continues at offset 600 for 1000
    // bytes and at offset 1600 for the last 900. An exact fit (300 + 700) closes the set.
    const std::vector<Case> cases = {
        {"third file fills the first set", {600, 600, 300}, 1000,
         {{900, 0, {"/src/f0", "/src/f2"}}, {600, 0, {"/src/f1"}}}},
        {"one file over three sets", {2500}, 1000,
         {{1000, 0, {"/src/f0"}}, {1000, 1000, {"/src/f0"}}, {500, 2000, {"/src/f0"}}}},
        {"a file of exactly the split size, last", {1000}, 1000, {{1000, 0, {"/src/f0"}}}},
        {"exact fit in the middle starts a new set", {300, 700, 500}, 1000,
         {{1000, 0, {"/src/f0", "/src/f1"}}, {500, 0, {"/src/f2"}}}},
        {"large file fills the rest of a set", {400, 2500}, 1000,
         {{1000, 0, {"/src/f0", "/src/f1"}}, {1000, 600, {"/src/f1"}}, {900, 1600, {"/src/f1"}}}},
        {"split of one byte", {2, 1}, 1, {{1, 0, {"/src/f0"}}, {1, 1, {"/src/f0"}}, {1, 0, {"/src/f1"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManifestMaker maker;
        for (size_t i = 0; i < c.sizes.size(); ++i) maker.appendFile(Type::File, data("f" + std::to_string(i), c.sizes[i]));
        const auto manifest = generate(maker, c.split);
        std::vector<SetView> got;
        for (size_t i = 0; i < manifest.sets.size(); ++i) {
            const auto& set = manifest.sets[i];
            got.push_back(view(set.readManifest));
            // Both texts describe the same stream.
            EXPECT_EQ(member<uint64_t>(set.writeManifest, "s"), got.back().s);
            EXPECT_EQ(member<uint64_t>(set.writeManifest, "o"), got.back().o);
            // i is the set's index and ss the total number of sets, written into every set.
            EXPECT_EQ(member<uint32_t>(set.readManifest, "i"), i);
            EXPECT_EQ(member<uint32_t>(set.readManifest, "ss"), manifest.sets.size());
            // Full sizes and the split flag travel with every piece.
            const auto fs = member<std::vector<uint64_t>>(set.readManifest, "fs");
            const auto ff = member<std::vector<uint32_t>>(set.readManifest, "ff");
            ASSERT_EQ(fs.size(), got.back().fp.size());
            ASSERT_EQ(ff.size(), fs.size());
            // Only files larger than the split get flag 2; a file of exactly 1000 bytes with split
            // 1000 stays in one set and gets 0.
            for (size_t k = 0; k < fs.size(); ++k) EXPECT_EQ(ff[k], fs[k] > c.split ? 2u : 0u) << fs[k];
        }
        EXPECT_EQ(got, c.sets);
        // With part files off, a completion pair appears only when there are several sets, and its
        // i equals the set count, one past the last data set's index.
        EXPECT_EQ(manifest.completion.readManifest.empty(), c.sets.size() == 1);
        if (c.sets.size() > 1) {
            EXPECT_EQ(member<uint32_t>(manifest.completion.readManifest, "i"), c.sets.size());
            EXPECT_EQ(member<uint32_t>(manifest.completion.readManifest, "ss"), c.sets.size());
        }
    }
}

TEST(ManifestGeneration, EmptyEntriesSourceTypesAndTheCompletionPair) {
    // File entries first, S3 after; empty entries go into their type's first
    // set after its data files.
    ManifestMaker maker;
    maker.appendFile(Type::File, data("a", 700, 1));
    maker.appendFile(Type::File, emptyDir("d"));
    maker.appendFile(Type::File, data("b", 700));
    maker.appendFile(Type::File, emptyFile("e"));
    maker.appendFile(Type::S3, data("s", 10));
    maker.appendFile(Type::S3, emptyDir("sd"));
    // With split 1000 and part files on, files a and b (700 each) cannot share a set, so set 0
    // holds a with the File type's empty entries, set 1 holds b, and set 2 holds the S3 file with
    // its empty directory.
    const auto m = generate(maker, 1000, 1);
    ASSERT_EQ(m.sets.size(), 3u);
    // ft is each set's source type, 0 for the two File sets and 1 for the S3 set.
    const std::vector<uint32_t> types = {0, 0, 1};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(member<uint32_t>(m.sets[i].readManifest, "ft"), types[i]);
    const std::string& first = m.sets[0].writeManifest;
    EXPECT_EQ(member<std::vector<std::string>>(first, "fp"), std::vector<std::string>{"dst/a"});
    EXPECT_EQ(member<std::vector<std::string>>(first, "ef"), std::vector<std::string>{"dst/e"});
    EXPECT_EQ(member<std::vector<uint64_t>>(first, "eft"), std::vector<uint64_t>{77});
    EXPECT_EQ(member<std::vector<std::string>>(first, "ed"), std::vector<std::string>{"dst/d"});
    EXPECT_EQ(member<std::vector<uint32_t>>(first, "ff"), (std::vector<uint32_t>{1, 0, 0}));
    // fi numbers entries in append order across both types (a 0, d 1, b 2, e 3, s 4, sd 5); set 0
    // lists its data file, then the empty file, then the empty directory, giving 0, 3, 1, and ff
    // lines up with that order: a's flag 1, then 0 and 0.
    EXPECT_EQ(member<std::vector<uint64_t>>(first, "fi"), (std::vector<uint64_t>{0, 3, 1}));
    EXPECT_EQ(member<std::vector<uint64_t>>(m.sets[1].readManifest, "fi"), std::vector<uint64_t>{2});
    EXPECT_EQ(member<std::vector<uint64_t>>(m.sets[2].readManifest, "fi"), (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(member<std::vector<std::string>>(m.sets[2].writeManifest, "ed"), std::vector<std::string>{"dst/sd"});

    // The completion pair lists everything, carries no data and names no
    // single source type.
    const std::string& cr = m.completion.readManifest;
    const std::string& cw = m.completion.writeManifest;
    // The completion's g adds both 0x10 and 0x20 to the flags passed in, while an ordinary set in
    // the key-order test carries 0x28.
    EXPECT_EQ(member<uint32_t>(cr, "g"), 0x8u | 0x10 | 0x20);
    EXPECT_EQ(member<uint64_t>(cr, "s"), 0u);
    EXPECT_EQ(member<uint64_t>(cr, "o"), 0u);
    EXPECT_EQ(member<uint32_t>(cr, "ft"), 4294967295u);
    EXPECT_EQ(member<std::vector<std::string>>(cr, "fp"), (std::vector<std::string>{"/src/a", "/src/b", "/src/s"}));
    EXPECT_EQ(member<std::vector<uint64_t>>(cw, "fs"), (std::vector<uint64_t>{700, 700, 10}));
    // The completion orders data files first (0, 2, 4), then empty files (3), then empty
    // directories (1, 5), across both types; fs lists only the three data files.
    EXPECT_EQ(member<std::vector<uint64_t>>(cw, "fi"), (std::vector<uint64_t>{0, 2, 4, 3, 1, 5}));
    EXPECT_EQ(member<std::vector<uint32_t>>(cw, "ff"), (std::vector<uint32_t>{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(member<std::vector<std::string>>(cw, "ed"), (std::vector<std::string>{"dst/d", "dst/sd"}));

    // When a completion pair is made at all.
    struct Case {
        const char* what;
        std::vector<ManifestMaker::FileData> local, s3;
        unsigned partFiles;
        size_t sets;
        bool completion;
    };
    // A completion pair exists when there are several sets, or with part files on for a single set
    // holding data; a single set of only empty entries gets none even then, and empty entries of
    // both types make two sets.
    const std::vector<Case> cases = {
        {"one set, part files off", {data("a", 5)}, {}, 0, 1, false},
        {"one set, part files on", {data("a", 5)}, {}, 1, 1, true},
        {"only empty entries, part files on", {emptyFile("e"), emptyDir("d")}, {}, 1, 1, false},
        {"empty entries of both types", {emptyFile("e")}, {emptyDir("d")}, 0, 2, true},
        {"only S3", {}, {data("s", 5)}, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManifestMaker one;
        for (const auto& f : c.local) one.appendFile(Type::File, f);
        for (const auto& f : c.s3) one.appendFile(Type::S3, f);
        const auto got = generate(one, 1000, c.partFiles);
        ASSERT_EQ(got.sets.size(), c.sets);
        EXPECT_EQ(!got.completion.readManifest.empty(), c.completion);
        EXPECT_EQ(!got.completion.writeManifest.empty(), c.completion);
        // The first set's ft is 1 only when there are no File entries at all.
        EXPECT_EQ(member<uint32_t>(got.sets[0].readManifest, "ft"), c.local.empty() ? 1u : 0u);
        uint64_t dataTotal = 0;
        uint64_t streamTotal = 0;
        for (const auto& f : c.local) dataTotal += f.size;
        for (const auto& f : c.s3) dataTotal += f.size;
        for (const auto& set : got.sets) streamTotal += member<uint64_t>(set.readManifest, "s");
        // The s values of all sets add up to the data bytes, so empty entries add nothing and no
        // byte is counted twice.
        EXPECT_EQ(streamTotal, dataTotal);
    }
}

TEST(ManifestGeneration, WritesTheKeysInTheirOrderAndFfFirst) {
    ManifestMaker maker;
    // A source path and user data that look like the "ff" key must not be
    // found before it.
    maker.appendFile(Type::File, ManifestMaker::FileData{"/src/\"ff\": [9]", "d/\"ff\":", 2000, 5, false, 1});
    maker.appendFile(Type::File, emptyFile("e"));
    // The 2000-byte file with flags 1 spans two sets of 1000, so its ff value becomes 3, its own
    // flag 1 plus the split flag 2.
    const auto m = generate(maker, 1000);
    ASSERT_EQ(m.sets.size(), 2u);
    // The same key lists are expected for set 1 and the completion too, so ef, eft and ed are
    // written even for a set with no empty entries.
    const std::vector<std::string> common = {"v", "f", "g", "id", "u", "p", "k", "t", "i", "ss",
                                             "s", "o", "fs", "mt", "ff", "fi", "ud", "ct"};
    std::vector<std::string> read = common;
    read.insert(read.end(), {"fp", "ft"});
    std::vector<std::string> write = common;
    write.insert(write.end(), {"fp", "r", "su", "sk", "sm", "ef", "eft", "ed", "st", "ow", "fr", "pf"});
    std::vector<const ManifestMaker::ManifestSet*> pairs = {&m.sets[0], &m.sets[1], &m.completion};
    for (const auto* pair : pairs) {
        EXPECT_EQ(keysInOrder(pair->readManifest), read) << pair->readManifest;
        EXPECT_EQ(keysInOrder(pair->writeManifest), write) << pair->writeManifest;
        for (const std::string* text : {&pair->readManifest, &pair->writeManifest}) {
            // The first "ff": opens the flags array, on one line.
            const size_t at = text->find("\"ff\":");
            ASSERT_NE(at, std::string::npos);
            const size_t close = text->find(']', at);
            const std::string array = text->substr(at, close + 1 - at);
            // The flags array must sit on one line; the rebuilt string below expects values joined
            // by a comma and a blank, as in [3, 0].
            EXPECT_EQ(array.find('\n'), std::string::npos) << array;
            const std::vector<uint32_t> ff = member<std::vector<uint32_t>>(*text, "ff");
            std::string expected = "\"ff\": [";
            for (size_t k = 0; k < ff.size(); ++k) expected += (k ? ", " : "") + std::to_string(ff[k]);
            EXPECT_EQ(array, expected + "]");
        }
    }
    // Set 1 holds only a piece of the data file: no empty entries, "ff" still there.
    EXPECT_NE(m.sets[1].readManifest.find("\"ff\": [3]"), std::string::npos);
    // The completion lists the split data file with 3 and the empty file with 0.
    EXPECT_NE(m.completion.writeManifest.find("\"ff\": [3, 0]"), std::string::npos);

    // The values of the fixed keys.
    const std::string& w = m.sets[0].writeManifest;
    EXPECT_EQ(member<uint32_t>(w, "v"), 3u);
    EXPECT_EQ(member<uint32_t>(w, "f"), 0u);
    EXPECT_EQ(member<uint32_t>(w, "g"), 0x28u);
    EXPECT_EQ(member<std::string>(w, "r"), "/root");
    EXPECT_EQ(member<std::string>(w, "su"), "alice");
    // OverwriteBackup is written as 2, and the user data read back as a map holds both pairs.
    EXPECT_EQ(member<uint32_t>(w, "ow"), 2u);
    EXPECT_EQ(member<uint64_t>(w, "fr"), 5u);
    EXPECT_EQ((member<std::map<std::string, std::string>>(w, "ud")),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    // Passing flags 0x9 instead of 0x8 turns f from 0 into 1.
    EXPECT_EQ(member<uint32_t>(generate(maker, 1000, 0, 0x9).sets[0].readManifest, "f"), 1u);
}

TEST(ManifestGeneration, OneCancelTokenAndTimeStampPerCall) {
    ManifestMaker maker;
    maker.appendFile(Type::File, data("a", 2500));
    const auto first = generate(maker, 1000);
    const auto second = generate(maker, 1000);
    const std::string token = member<std::string>(first.sets[0].readManifest, "ct");
    const uint64_t stamp = member<uint64_t>(first.sets[0].writeManifest, "sm");
    // The token is 44 characters and the timestamp nonzero; both are made once per
    // generateManifests call and repeated in every set and the completion pair, while a second
    // call draws a new token.
    EXPECT_EQ(token.size(), 44u);
    EXPECT_NE(stamp, 0u);
    std::vector<const ManifestMaker::ManifestSet*> pairs;
    for (const auto& s : first.sets) pairs.push_back(&s);
    pairs.push_back(&first.completion);
    for (const auto* pair : pairs) {
        EXPECT_EQ(member<std::string>(pair->readManifest, "ct"), token);
        EXPECT_EQ(member<std::string>(pair->writeManifest, "ct"), token);
        EXPECT_EQ(member<uint64_t>(pair->writeManifest, "sm"), stamp);
    }
    EXPECT_NE(member<std::string>(second.sets[0].readManifest, "ct"), token);
}

TEST(ManifestResume, AddsInitialBlockRangesAfterTheSortedKeys) {
    ManifestMaker maker;
    maker.appendFile(Type::File, data("a", 700));
    maker.appendFile(Type::File, data("b", 900));
    // With split 1000 the 700- and 900-byte files land in different sets; only set 0's write text
    // is resumed here.
    const std::string original = generate(maker, 1000).sets[0].writeManifest;
    BlockRangeList acknowledged;
    acknowledged.addRange(0, 2);
    acknowledged.addRange(5, 6);
    BlockRangeList flushed;
    flushed.addRange(0, 1);

    std::string resumed;
    // The resumed text keeps the original keys, now sorted, and appends bi, by and bn after them;
    // reading it back, initialBlockRanges(77) gives the acknowledged list and
    // initialBlockRanges(78) the flushed one.
    ASSERT_TRUE(ManifestMaker::addInitialBlockRanges(&resumed, original, 77, acknowledged, flushed));
    std::vector<std::string> keys = keysInOrder(original);
    std::sort(keys.begin(), keys.end());
    keys.insert(keys.end(), {"bi", "by", "bn"});
    EXPECT_EQ(keysInOrder(resumed), keys);

    // The receiver reads the same set, now starting from the given blocks.
    Manifest before;
    Manifest after;
    // initNoChecks returns 0 on success, and lastErrorMessage explains any other result.
    ASSERT_EQ(before.initNoChecks(original, nullptr), 0u) << before.lastErrorMessage();
    ASSERT_EQ(after.initNoChecks(resumed, nullptr), 0u) << after.lastErrorMessage();
    EXPECT_FALSE(before.hasInitialBlockRanges());
    ASSERT_TRUE(after.hasInitialBlockRanges());
    EXPECT_EQ(after.initialBlockRanges(77).getRanges(), acknowledged.getRanges());
    EXPECT_EQ(after.initialBlockRanges(78).getRanges(), flushed.getRanges());
    // Apart from the ranges, everything the receiver reads from the set is unchanged by the
    // rewrite.
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.fileDataList().size(), before.fileDataList().size());
    EXPECT_EQ(after.cancelToken(), before.cancelToken());
    EXPECT_EQ(after.transferUserData(), before.transferUserData());
    EXPECT_EQ(after.fileFlagList(), before.fileFlagList());

    // Resumed again: the older ranges give way to the new ones.
    BlockRangeList more;
    more.addRange(0, 9);
    std::string again;
    // Resuming an already resumed text replaces its ranges instead of merging them: 78 now holds
    // the new list, 77 is empty, and bi is written once.
    ASSERT_TRUE(ManifestMaker::addInitialBlockRanges(&again, resumed, 78, more, BlockRangeList()));
    Manifest twice;
    ASSERT_EQ(twice.initNoChecks(again, nullptr), 0u) << twice.lastErrorMessage();
    EXPECT_EQ(twice.initialBlockRanges(78).getRanges(), more.getRanges());
    EXPECT_TRUE(twice.initialBlockRanges(77).empty());
    const std::vector<std::string> againKeys = keysInOrder(again);
    EXPECT_EQ(std::count(againKeys.begin(), againKeys.end(), std::string("bi")), 1);

    // A null output pointer still returns true for valid input.
    EXPECT_TRUE(ManifestMaker::addInitialBlockRanges(nullptr, original, 1, acknowledged, flushed));
    // Empty text, an array, a string, a truncated object and null are each refused, and the output
    // string is left as it was.
    for (const std::string bad : {"", "[1, 2]", "\"text\"", "{\"v\": 3", "null"}) {
        SCOPED_TRACE(bad);
        std::string out = "untouched";
        EXPECT_FALSE(ManifestMaker::addInitialBlockRanges(&out, bad, 1, acknowledged, flushed));
        EXPECT_EQ(out, "untouched");
    }
}

TEST(ManifestGeneration, AnEmptyMakerFails) {
    ManifestMaker maker;
    // With no files appended, generation fails with OperationFailed and a fixed message instead of
    // producing an empty manifest.
    const auto result = maker.generateManifests("/", "u", "", "", "", "", 0, 0, Manifest::OverwriteSameSize, 0, "id", {}, "", 1000);
    EXPECT_FALSE(result.success());
    EXPECT_EQ(result.message(), "Cannot generate manifest: no files specified.");
    EXPECT_EQ(result.errorType(), OperationFailed);
}

// ---- Stored forms ----------------------------------------------------------

std::string write(const ManifestMaker::ManifestSet& set) {
    // The writer seals each member; a pair with either member empty is written as null, which
    // reads back as an empty pair.
    q7::json::Writer writer;
    writer << set;
    return writer.string();
}

ManifestMaker::ManifestSet readPair(const std::string& json) {
    q7::JsonReader reader(json, true);
    ManifestMaker::ManifestSet set{"stale", "stale"};
    reader.document() >> set;
    return set;
}

TEST(ManifestSetStoring, RoundTripsSmallAndPiecewiseSealedPairs) {
    EXPECT_EQ(write({"", "x"}), "null");
    EXPECT_EQ(write({"x", ""}), "null");
    const auto empty = readPair(write({"x", ""}));
    EXPECT_EQ(empty.readManifest, "");

    const ManifestMaker::ManifestSet small{"{\"a\": 1}", "{\"b\": 2}"};
    const std::string smallJson = write(small);
    // The clear text of a member never appears in the written JSON.
    EXPECT_EQ(smallJson.find("{\"a\""), std::string::npos) << "never in clear";
    EXPECT_EQ(readPair(smallJson).readManifest, small.readManifest);
    EXPECT_EQ(readPair(smallJson).writeManifest, small.writeManifest);

    // Longer than one sealed piece: an array of pieces, read back whole.
    std::string big(kMaxAtRestPlaintextBytes * 2 + 17, 'x');
    // Every 4096th byte changes letter, so the pieces differ and joining them in another order
    // would not give back the same text.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + (i / 4096) % 26);
    std::string exact(kMaxAtRestPlaintextBytes, 'y');
    const std::string bigJson = write({big, exact});
    q7::JsonReader reader(bigJson, true);
    EXPECT_EQ(reader.document()["readManifest"].type(), q7::JsonNode::Sequence);
    EXPECT_EQ(reader.document()["readManifest"].size(), 3u);
    EXPECT_EQ(reader.document()["writeManifest"].type(), q7::JsonNode::ScalarValue);
    const auto back = readPair(bigJson);
    EXPECT_EQ(back.readManifest, big);
    EXPECT_EQ(back.writeManifest, exact);

    // A damaged piece leaves the pair empty.
    std::string damaged = bigJson;
    // Picks a character inside the ciphertext of readManifest, ten before a quote found past the
    // array's opening bracket, and flips it as in the first test.
    const size_t at = damaged.find('"', damaged.find('[') + 2) - 10;
    damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
    const auto broken = readPair(damaged);
    // One damaged piece of the read text empties the write text too.
    EXPECT_EQ(broken.readManifest, "");
    EXPECT_EQ(broken.writeManifest, "");
}

ManifestMaker readMaker(const std::string& json) {
    q7::JsonReader reader(json, true);
    ManifestMaker maker;
    reader.document() >> maker;
    return maker;
}

// Round-trips a maker with two File entries and one S3 entry through the writer and reader,
// keeping per-type order and every field.
TEST(ManifestMakerStoring, RoundTripsEntriesAndRefusesMalformedOnes) {
    ManifestMaker maker;
    maker.appendFile(Type::File, data("a", 5, 3));
    maker.appendFile(Type::File, emptyDir("d"));
    maker.appendFile(Type::S3, data("s", 9));
    q7::json::Writer writer;
    writer << maker;
    const ManifestMaker back = readMaker(writer.string());
    ASSERT_EQ(back.fileCount(Type::File), 2u);
    ASSERT_EQ(back.fileCount(Type::S3), 1u);
    const auto& a = back.getFiles(Type::File)[0];
    EXPECT_EQ(a.src, "/src/a");
    EXPECT_EQ(a.dest, "dst/a");
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.mtime, 1005u);
    EXPECT_EQ(a.flags, 3u);
    EXPECT_TRUE(back.getFiles(Type::File)[1].emptyDir);
    EXPECT_EQ(back.getFiles(Type::S3)[0].dest, "dst/s");
    // calculateSize adds only data sizes: 5 + 0 + 9 = 14, with the empty directory counting
    // nothing.
    EXPECT_EQ(back.calculateSize(), 14u);

    // Optional arrays absent: File entries with time and flags 0; an empty
    // directory ignores a stored size and flags.
    const ManifestMaker old = readMaker(
        "{\"src\": [\"/a\", \"/d\"], \"dest\": [\"a\", \"d\"], \"size\": [4, 7], \"emptyDir\": [0, 1]}");
    ASSERT_EQ(old.fileCount(Type::File), 2u);
    EXPECT_EQ(old.getFiles(Type::File)[0].mtime, 0u);
    EXPECT_EQ(old.getFiles(Type::File)[0].flags, 0u);
    // The stored size 7 of the directory entry is read back as 0.
    EXPECT_EQ(old.getFiles(Type::File)[1].size, 0u);

    tw::test::DebugCapture capture;
    struct Case {
        std::string json;
        std::string message;
    };
    // Each refusal throws with a message beginning with the given text: one per missing required
    // array, a non-string src, arrays of unequal length (the optional flags array included), and a
    // fileTypes value of 2.
    const std::vector<Case> cases = {
        {"{\"dest\": [], \"size\": [], \"emptyDir\": []}", "Required key not found: src"},
        {"{\"src\": [], \"size\": [], \"emptyDir\": []}", "Required key not found: dest"},
        {"{\"src\": [], \"dest\": [], \"emptyDir\": []}", "Required key not found: size"},
        {"{\"src\": [], \"dest\": [], \"size\": []}", "Required key not found: emptyDir"},
        {"{\"src\": [1], \"dest\": [\"a\"], \"size\": [1], \"emptyDir\": [0]}", "Failed to parse key: \"src\""},
        {"{\"src\": [\"/a\"], \"dest\": [\"a\"], \"size\": [1, 2], \"emptyDir\": [0]}", "mismatched sequence lengths"},
        {"{\"src\": [\"/a\"], \"dest\": [\"a\"], \"size\": [1], \"emptyDir\": [0], \"flags\": []}",
         "mismatched sequence lengths"},
        {"{\"src\": [\"/a\"], \"dest\": [\"a\"], \"size\": [1], \"emptyDir\": [0], \"fileTypes\": [2]}",
         "invalid file type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            readMaker(c.json);
            ADD_FAILURE() << "no error";
        } catch (const q7::JsonRuntimeError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

} // namespace
} // namespace kz
