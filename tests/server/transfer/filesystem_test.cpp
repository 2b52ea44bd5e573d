/*
 * Tests two groups of server transfer helpers. The first is the whole-file hash, an md5 or a
 * multipart "s3" entity tag chosen by a bit mask, together with its chunked reader. The second is
 * the private JSON state files, which load only when owner-only and save through a temporary name.
 * Hash results are checked against fixed digests of zero-filled sparse files and against one
 * python hashlib run that recomputes the tag from its definition. The state-file tests plant
 * files, links, pipes and devices at the paths involved, then check the returned status, the log
 * entries and what is left on disk. Tests needing root skip themselves otherwise, and those
 * changing the umask or resource limits run in a child process so the change cannot leak into
 * other tests.
 */
#include "server/transfer/filesystem.h"
#include "server/transfer/filesystem_internal.h"

#include "arch/File.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/TestSupport.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

namespace fs = boost::filesystem;

// 5 * 1024 * 1024 bytes: the multipart part size the oracle uses, and the boundary the hash tests
// straddle on both sides.
constexpr uint64_t kMiB5 = 5242880;

// Runs python3 and returns what it printed, without the final newline.
std::string python(const std::string& script) {
    // The script is wrapped in single quotes for the shell, so neither it nor any path spliced
    // into it may contain a single quote; the scripts here use only double quotes for that reason.
    const std::string command = tw::test::pythonCommand() + " -c '" + script + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // A popen failure returns a text that no hash line can equal, so the comparison fails instead
    // of the test crashing.
    if (!pipe) return "popen failed";
    std::string out;
    char buffer[4096];
    // Reads the whole output, then drops trailing newlines so that one line, or several joined
    // lines, compare directly with strings built without a final line end.
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The oracle: MD5 and the multipart entity tag computed by hashlib from the
// definition (5 MiB parts until 10000 of them would not be enough), one line
// "md5:... s3:..." per file. One python run for all: starting it is slow.
std::string pythonHashes(const std::vector<fs::path>& paths) {
    // Each path becomes a quoted element of a python list literal; the trailing comma after the
    // last element is legal in python.
    std::string list;
    for (const fs::path& path : paths) list += "\"" + path.string() + "\", ";
    // Part size traced for n = 3*5 MiB + 12345: ceil(n/10000) is a few thousand bytes, which
    // rounds up to one 5 MiB multiple, so ps = 5 MiB and count = ceil(n/ps) = 4, giving a tag
    // ending "-4". An empty or single-part file gets count 1, and its tag is the plain md5 with no
    // suffix.
    return python(
        "import hashlib\n"
        "for path in [" + list + "]:\n"
        "    data = open(path, \"rb\").read()\n"
        "    n = len(data); C = 5242880\n"
        "    ps = -(-(-(-n // 10000)) // C) * C\n"
        "    count = -(-n // ps) if n else 1\n"
        "    md5 = hashlib.md5(data).hexdigest()\n"
        "    if count == 1:\n"
        "        tag = md5\n"
        "    else:\n"
        "        parts = b\"\".join(hashlib.md5(data[i * ps:(i + 1) * ps]).digest() for i in range(count))\n"
        "        tag = hashlib.md5(parts).hexdigest() + \"-\" + str(count)\n"
        "    print(\"md5:\" + md5 + \" s3:\" + tag)\n");
}

// Resizing an empty file writes no data, so all size bytes read back as zeros. EXPECT is used
// rather than ASSERT because gtest ASSERT macros need a function returning void.
fs::path sparseFile(const tw::test::TempDir& dir, const std::string& name, uint64_t size) {
    const fs::path path = dir / name;
    File file;
    EXPECT_TRUE(file.open(path, File::kWrite, File::kCreateTruncate));
    EXPECT_TRUE(file.resizeFile(size));
    return path;
}

// Each call gets a fresh cancel flag, already set when cancelled is true, and its own buffer of
// kHashChunkBytes.
std::string hashOf(const fs::path& path, uint32_t mask, bool cancelled = false) {
    std::atomic<bool> cancel{cancelled};
    std::vector<uint8_t> buffer(kHashChunkBytes);
    return computeFileHash(path, mask, cancel, buffer);
}

TEST(FileHashType, NamesAndMasks) {
    // Names match regardless of case and duplicates collapse: MD5 is 2 and S3 is 8, so {"MD5",
    // "S3"} gives 10, and "Sha1" (4) with md5 twice gives 6.
    EXPECT_EQ(FileHashType::stringsToHashType({"MD5", "S3"}), 10u);
    EXPECT_EQ(FileHashType::stringsToHashType({"Sha1", "md5", "md5"}), 6u);
    // Names are not trimmed and unknown ones add nothing, so "sha256", "md5 " with its space, and
    // the empty name together give 0.
    EXPECT_EQ(FileHashType::stringsToHashType({"sha256", "md5 ", ""}), 0u);
    EXPECT_EQ(FileHashType::stringsToHashType({}), 0u);

    // Names come out in bit order md5, sha1, s3. Bits without a name, the value 1 and every bit
    // above 8, are dropped, so 0xffffffff gives the same three as 14.
    EXPECT_EQ(FileHashType::hashTypeToStrings(14), (std::vector<std::string>{"md5", "sha1", "s3"}));
    EXPECT_EQ(FileHashType::hashTypeToStrings(0xffffffff), (std::vector<std::string>{"md5", "sha1", "s3"}));
    EXPECT_EQ(FileHashType::hashTypeToStrings(8), (std::vector<std::string>{"s3"}));
    EXPECT_TRUE(FileHashType::hashTypeToStrings(1).empty());

    // Only a single known bit has a name.
    const std::vector<std::pair<uint32_t, std::string>> prefixes = {
        {2, "md5:ab"}, {4, "sha1:ab"}, {8, "s3:ab"}, {6, ":ab"}, {10, ":ab"}, {1, ":ab"}, {0, ":ab"}};
    // Combined masks such as 6 and 10, the nameless value 1 and 0 all fall back to a bare colon
    // before the hash.
    for (const auto& [type, text] : prefixes) EXPECT_EQ(FileHashType::prefixHash(type, "ab"), text) << type;
}

// Zero-filled sparse files sit on both sides of the 5 MiB part size, so the exact boundary and the
// first size needing a second part are pinned to fixed digests.
TEST(ComputeFileHash, ZeroFilesAroundOnePart) {
    tw::test::TempDir dir;
    const fs::path onePart = sparseFile(dir, "one", kMiB5);
    const fs::path twoParts = sparseFile(dir, "two", kMiB5 + 1);
    const fs::path empty = sparseFile(dir, "empty", 0);

    // Exactly 5 MiB fits in one part, so the s3 tag equals the md5 and has no part-count suffix.
    EXPECT_EQ(hashOf(onePart, FileHashType::S3), "s3:5f363e0e58a95f06cbe9bbc662c5dfb6");
    EXPECT_EQ(hashOf(onePart, FileHashType::MD5), "md5:5f363e0e58a95f06cbe9bbc662c5dfb6");
    // One byte more needs two parts, hence the "-2" suffix.
    EXPECT_EQ(hashOf(twoParts, FileHashType::S3), "s3:92f3a08aa3b1d7eb318ab9c2fc4a6ec3-2");
    // md5 wins when both are asked for.
    EXPECT_EQ(hashOf(twoParts, FileHashType::MD5 | FileHashType::S3), "md5:8ab420d03f1bad39feb6b4794f695e88");
    EXPECT_EQ(hashOf(empty, FileHashType::MD5), "md5:d41d8cd98f00b204e9800998ecf8427e");
    // An empty file still counts as one part, so its tag is again the plain md5.
    EXPECT_EQ(hashOf(empty, FileHashType::S3), "s3:d41d8cd98f00b204e9800998ecf8427e");
}

// Random content whose parts differ, so a part read twice, skipped or hashed
// in the wrong order changes the tag.
TEST(ComputeFileHash, AgreesWithHashlib) {
    tw::test::TempDir dir;
    // A fixed seed keeps the content, and so any failure, reproducible.
    std::mt19937_64 random(16);
    std::vector<fs::path> paths;
    std::string ours;
    // The sizes are: below one part, one byte under the boundary, just over it, and four parts
    // with a short last one (three parts plus 12345 bytes).
    for (uint64_t size : {uint64_t{1}, uint64_t{1000}, kMiB5 - 1, kMiB5 + 7, 3 * kMiB5 + 12345}) {
        std::string content(size, '\0');
        for (char& c : content) c = static_cast<char>(random());
        paths.push_back(dir.write("f" + std::to_string(size), content));
        // Lines are joined with newlines and no final one, the same shape python() returns for the
        // oracle's printed lines.
        ours += (ours.empty() ? "" : "\n") + hashOf(paths.back(), FileHashType::MD5) + " " +
                hashOf(paths.back(), FileHashType::S3);
    }
    // md5 and s3 come from separate hashOf calls per file, so a mismatch in either shows up in
    // this single comparison.
    EXPECT_EQ(ours, pythonHashes(paths));
}

TEST(ComputeFileHash, FailuresTakeThePlaceOfTheHash) {
    tw::test::TempDir dir;
    const fs::path missing = dir / "missing";
    // Neither md5 nor s3: no hash, and the file is not even opened.
    EXPECT_EQ(hashOf(missing, FileHashType::SHA1), "");
    EXPECT_EQ(hashOf(missing, 0), "");
    EXPECT_EQ(hashOf(missing, 1), "");

    // The error text starts with a fixed prefix and carries the system's description of the
    // missing file's error.
    const std::string failed = hashOf(missing, FileHashType::MD5);
    EXPECT_EQ(failed.rfind("Failed to open file: ", 0), 0u) << failed;
    EXPECT_NE(failed.find("No such file or directory"), std::string::npos) << failed;

    const fs::path big = sparseFile(dir, "big", 2 * kMiB5 + 1);
    // A set cancel flag replaces the hash with the abort message for both md5 and s3.
    EXPECT_EQ(hashOf(big, FileHashType::MD5, true), "Failed to read file: connection aborted");
    EXPECT_EQ(hashOf(big, FileHashType::S3, true), "Failed to read file: connection aborted");
    const fs::path small = dir.write("small", "abc");
    // Even a 3-byte file that fits in one chunk reports the abort, so the flag is checked after a
    // read and not only between chunks.
    EXPECT_EQ(hashOf(small, FileHashType::S3, true), "Failed to read file: connection aborted");
}

TEST(HashFileBytes, ReadsExactlyTheCountFromThePosition) {
    tw::test::TempDir dir;
    // Two parts plus 100 random bytes, so a read starting at offset 50 can span two chunks and
    // still leave data behind it.
    std::string content(2 * kMiB5 + 100, '\0');
    std::mt19937 random(3);
    for (char& c : content) c = static_cast<char>(random());
    const fs::path path = dir.write("data", content);
    std::vector<uint8_t> buffer(kHashChunkBytes);
    std::atomic<bool> cancel{false};

    // A one-shot digest of a byte string: the reference that the incremental hash fed by
    // hashFileBytes must equal.
    auto md5 = [](const std::string& bytes) {
        CryptoPP::Weak::MD5 hash;
        uint8_t digest[16];
        hash.CalculateDigest(digest, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return std::string(reinterpret_cast<char*>(digest), 16);
    };
    // Finishes an incremental hash and returns its raw 16-byte digest.
    auto digestOf = [](CryptoPP::Weak::MD5& hash) {
        uint8_t digest[16];
        hash.Final(digest);
        return std::string(reinterpret_cast<char*>(digest), 16);
    };

    File file;
    ASSERT_TRUE(file.open(path, File::kRead, File::kOpenExisting));
    ASSERT_TRUE(file.seek(50, File::kFromStart));
    CryptoPP::Weak::MD5 hash;
    const uint64_t count = kMiB5 + 10; // two chunks
    // hashFileBytes reads from the file's current position, here 50, and feeds exactly count bytes
    // into the caller's hash, which only the caller finalises.
    ASSERT_TRUE(hashFileBytes(file, count, cancel, buffer, hash).success());
    EXPECT_EQ(digestOf(hash), md5(content.substr(50, count)));
    uint64_t position = 0;
    ASSERT_TRUE(file.tell(&position));
    // The file is left just after the last hashed byte, so successive calls continue where the
    // previous one stopped.
    EXPECT_EQ(position, 50 + count);

    // Nothing to read: success, and the file stays where it was.
    CryptoPP::Weak::MD5 none;
    EXPECT_TRUE(hashFileBytes(file, 0, cancel, buffer, none).success());
    ASSERT_TRUE(file.tell(&position));
    EXPECT_EQ(position, 50 + count);

    // Past the end: the file shrank since its size was taken.
    CryptoPP::Weak::MD5 tooMuch;
    // From offset 50 + count only kMiB5 + 40 bytes remain, fewer than the content.size() asked
    // for, so the short read fails with OperationFailed and the read-failure prefix.
    const Response shrunk = hashFileBytes(file, content.size(), cancel, buffer, tooMuch);
    EXPECT_FALSE(shrunk.success());
    EXPECT_EQ(shrunk.errorType(), OperationFailed);
    EXPECT_EQ(shrunk.message().rfind("Failed to read file: ", 0), 0u) << shrunk.message();

    // Cancelled: the first chunk is still read, then the hash stops.
    ASSERT_TRUE(file.seek(0, File::kFromStart));
    cancel = true;
    CryptoPP::Weak::MD5 cancelled;
    const Response aborted = hashFileBytes(file, content.size(), cancel, buffer, cancelled);
    EXPECT_EQ(aborted.message(), "Failed to read file: connection aborted");
    EXPECT_EQ(aborted.errorType(), OperationFailed);
    ASSERT_TRUE(file.tell(&position));
    // The position stops after one chunk, so this test relies on kHashChunkBytes being 5 MiB and
    // on the flag being checked after each chunk is read.
    EXPECT_EQ(position, kMiB5);
}

// ---- Private JSON state files -------------------------------------------

uid_t nobodyUid() {
    // Falls back to a fixed uid when the system has no "nobody" entry; either way the uid is not
    // root's uid 0.
    const passwd* entry = ::getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

bool present(const fs::path& path) {
    struct stat status {};
    // lstat does not follow links, so a dangling link at a path still counts as present.
    return ::lstat(path.c_str(), &status) == 0;
}

// Builds one complete object with escapes, a UTF-8 character, the largest uint64, a negative
// number and null. entries sets the list length and so the document size.
void writeDocument(q7::json::Writer& writer, int entries) {
    writer.StartObject();
    writer.Key("name");
    writer.String("caf\xc3\xa9 \"quoted\"\n\ttab \\ slash");
    writer.Key("count");
    writer.Uint64(18446744073709551615ull);
    writer.Key("negative");
    writer.Int(-5);
    writer.Key("list");
    writer.StartArray();
    for (int i = 0; i < entries; ++i) writer.Uint(static_cast<unsigned>(i));
    writer.EndArray();
    writer.Key("none");
    writer.Null();
    writer.EndObject();
}

TEST(PrivateJsonFile, StatusTexts) {
    // Each status maps to a fixed text; values outside the named ones, such as 5 and 0xffffffff,
    // give "unknown error".
    const std::vector<std::pair<uint32_t, std::string>> texts = {
        {0, "success"},
        {1, "file does not exist"},
        {2, "file i/o error"},
        {3, "invalid permissions"},
        {4, "data is incomplete or cannot be parsed"},
        {5, "unknown error"},
        {0xffffffff, "unknown error"},
    };
    for (const auto& [status, text] : texts)
        EXPECT_EQ(PrivateJsonFile::errorToString(static_cast<PrivateJsonFile::Status>(status)), text) << status;
}

TEST(PrivateJsonFile, LoadAcceptsOnlyPrivateParsableFiles) {
    // Giving a file to another user needs root, so unprivileged runs skip the whole case.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    tw::test::TempDir dir;
    const std::string good = "{\"a\": 1}";
    dir.write("private", good, 0600);
    dir.write("public", good, 0644);
    dir.write("group", good, 0640);
    dir.write("foreign", good, 0600);
    // A gid of -1 leaves the group unchanged and only gives the file to the other user.
    ASSERT_EQ(::chown((dir / "foreign").c_str(), nobodyUid(), static_cast<gid_t>(-1)), 0);
    dir.write("executable", good, 0700);
    dir.write("empty", "", 0600);
    dir.write("truncated", "{\"a\": ", 0600);
    dir.write("trailing", "{\"a\": 1} x", 0600);
    dir.write("regular", "x", 0600);
    // The directory is then given mode 0600, so it looks private by its bits alone; its refusal
    // shows the file type is checked too.
    fs::create_directory(dir / "directory");
    ::chmod((dir / "directory").c_str(), 0600);
    // The link points at a valid private file, so only the refusal to follow links can make
    // loading it fail.
    fs::create_symlink(dir / "private", dir / "link");

    struct Case {
        const char* name;
        PrivateJsonFile::Status expected;
    };
    // "regular/below" passes through a regular file and fails as an I/O error rather than
    // not-found. "executable" shows that only read and write for the owner are accepted. "empty",
    // "truncated" and "trailing" are permitted files whose contents fail to parse.
    const std::vector<Case> cases = {
        {"private", PrivateJsonFile::Success},
        {"missing", PrivateJsonFile::FileNotFound},
        {"regular/below", PrivateJsonFile::FileIOError},
        {"link", PrivateJsonFile::InvalidPermissions}, // links are never followed
        {"public", PrivateJsonFile::InvalidPermissions},
        {"group", PrivateJsonFile::InvalidPermissions},
        {"executable", PrivateJsonFile::InvalidPermissions},
        {"foreign", PrivateJsonFile::InvalidPermissions},
        {"directory", PrivateJsonFile::InvalidPermissions},
        {"empty", PrivateJsonFile::InvalidData},
        {"truncated", PrivateJsonFile::InvalidData},
        {"trailing", PrivateJsonFile::InvalidData},
    };
    tw::test::DebugCapture quiet(0);
    for (const Case& c : cases) {
        q7::JsonReader reader(false);
        EXPECT_EQ(PrivateJsonFile::load(dir / c.name, reader), c.expected) << c.name;
        // On success the parsed document must be left in the reader, holding the single key with
        // its value.
        if (c.expected == PrivateJsonFile::Success) {
            const q7::JsonNode* a = reader.document().find("a");
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->uintValue(), 1u);
        }
    }
}

// A named pipe or a device at a state file's path is refused as not private,
// and loading it does not wait for a writer (a pipe would otherwise hold up
// start-up for ever).
TEST(PrivateJsonFile, LoadRefusesAFifoOrDeviceWithoutWaiting) {
    // Making a character device needs root, so the test skips otherwise.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make a device node";
    tw::test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((dir / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // a null device
    ::chmod((dir / "fifo").c_str(), 0600);
    ::chmod((dir / "device").c_str(), 0600);
    for (const char* name : {"fifo", "device"}) {
        SCOPED_TRACE(name);
        const fs::path path = dir / name;
        // load runs on its own thread so that a load blocked opening the pipe cannot hang the
        // test. status starts at -1, which is no status, so a load that never finished cannot
        // pass.
        std::atomic<bool> done{false};
        std::atomic<int> status{-1};
        std::thread loader([&] {
            q7::JsonReader reader(false);
            status = PrivateJsonFile::load(path, reader);
            done = true;
        });
        // The wait is bounded. If it times out, the failure is recorded and the thread is then
        // unblocked so that join can return.
        const bool returned = tw::test::waitFor([&] { return done.load(); }, 10000);
        EXPECT_TRUE(returned) << "load waited for a writer";
        if (!returned) {
            // Release the blocked open: a writer that comes and goes.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        loader.join();
        // Both are refused with the permissions status, like the other non-regular files.
        EXPECT_EQ(status.load(), PrivateJsonFile::InvalidPermissions);
    }
}

TEST(PrivateJsonFile, SaveWritesTheWriterTextAndReadsBack) {
    tw::test::TempDir dir;
    const fs::path path = dir / "state.json";
    // An older state file is present, so the save must replace it rather than merge into it.
    dir.write("state.json", "{\"old\": true}", 0600);
    q7::json::Writer writer;
    writeDocument(writer, 3);

    // Capturing debug output checks that a successful save logs nothing.
    tw::test::DebugCapture capture;
    ASSERT_EQ(PrivateJsonFile::save(path, writer), PrivateJsonFile::Success);
    EXPECT_TRUE(capture.texts().empty());
    // Byte for byte, no line end added.
    EXPECT_EQ(tw::test::readFile(path), std::string(writer.string()));
    // The temporary file is named as the path plus ".tmp" and must be gone once it has been
    // renamed into place.
    EXPECT_FALSE(present(dir / "state.json.tmp"));

    q7::JsonReader reader(false);
    ASSERT_EQ(PrivateJsonFile::load(path, reader), PrivateJsonFile::Success);
    // Reading back checks that the escapes and the largest uint64 survive the round trip; the
    // missing "old" key shows the old file was replaced.
    EXPECT_EQ(reader.document().find("name")->text(), "caf\xc3\xa9 \"quoted\"\n\ttab \\ slash");
    EXPECT_EQ(reader.document().find("count")->uintValue(), 18446744073709551615ull);
    EXPECT_EQ(reader.document().find("list")->size(), 3u);
    EXPECT_EQ(reader.document().find("old"), nullptr);
}

TEST(PrivateJsonFile, SaveCreatesExactly0600WhateverTheUmask) {
    tw::test::TempDir dir;
    const fs::path path = dir / "state.json";
    // The umask change happens in a child so it cannot affect later tests. Umask 0277 would strip
    // the owner's write bit, so an exact 0600 shows save sets the mode itself.
    const auto child = tw::test::runInChild([&] {
        ::umask(0277);
        q7::json::Writer writer;
        writeDocument(writer, 1);
        // The status becomes the exit code, and Success is 0, which the exit-code check relies on.
        return static_cast<int>(PrivateJsonFile::save(path, writer));
    });
    ASSERT_TRUE(child.exited()) << child.output;
    ASSERT_EQ(child.exitCode(), 0) << child.output;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // The saved file belongs to the user who ran the save.
    EXPECT_EQ(status.st_uid, ::getuid());
}

TEST(PrivateJsonFile, SaveRefusesAnIncompleteDocument) {
    tw::test::TempDir dir;
    const fs::path path = dir / "state.json";
    q7::json::Writer nothing;
    // A writer with nothing written and one with an object left open are both refused as
    // incomplete.
    EXPECT_EQ(PrivateJsonFile::save(path, nothing), PrivateJsonFile::InvalidData);
    q7::json::Writer open;
    open.StartObject();
    open.Key("a");
    open.Uint(1);
    EXPECT_EQ(PrivateJsonFile::save(path, open), PrivateJsonFile::InvalidData);
    EXPECT_FALSE(present(path));
    // A refused save creates neither the final file nor the temporary one.
    EXPECT_FALSE(present(dir / "state.json.tmp"));
}

// Whatever was left at the temporary name (a stale file of another owner or
// mode, a link planted towards another file) is replaced by a fresh private
// file; only something the server cannot remove blocks the save.
TEST(PrivateJsonFile, SaveReplacesWhatIsLeftAtTheTemporaryName) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    tw::test::TempDir dir;
    const fs::path path = dir / "state.json";
    const fs::path temporary = dir / "state.json.tmp";
    // A public file that a planted link points at. It must still read "keep" after every save,
    // which shows the link is never written through.
    const fs::path target = dir.write("target", "keep", 0644);

    struct Case {
        const char* what;
        std::function<void()> plant;
        PrivateJsonFile::Status expected;
    };
    const std::vector<Case> cases = {
        {"stale private file", [&] { dir.write("state.json.tmp", "stale", 0600); }, PrivateJsonFile::Success},
        {"public file", [&] { dir.write("state.json.tmp", "stale", 0644); }, PrivateJsonFile::Success},
        {"foreign file",
         [&] {
             dir.write("state.json.tmp", "stale", 0600);
             // ASSERT here leaves only the lambda, so a failed chown is recorded while the case
             // still runs.
             ASSERT_EQ(::chown(temporary.c_str(), nobodyUid(), static_cast<gid_t>(-1)), 0);
         },
         PrivateJsonFile::Success},
        {"link to another file", [&] { fs::create_symlink(target, temporary); }, PrivateJsonFile::Success},
        {"dangling link", [&] { fs::create_symlink(dir / "nowhere", temporary); }, PrivateJsonFile::Success},
        {"directory", [&] { fs::create_directory(temporary); }, PrivateJsonFile::InvalidPermissions},
    };
    for (const Case& c : cases) {
        // Each case starts clean: whatever the previous case left at the temporary and final names
        // is removed first.
        fs::remove_all(temporary);
        fs::remove(path);
        c.plant();
        q7::json::Writer writer;
        writeDocument(writer, 2);
        EXPECT_EQ(PrivateJsonFile::save(path, writer), c.expected) << c.what;
        EXPECT_EQ(tw::test::readFile(target), "keep") << c.what;
        // Writing must not create the dangling link's target.
        EXPECT_FALSE(present(dir / "nowhere")) << c.what;
        if (c.expected == PrivateJsonFile::Success) {
            EXPECT_EQ(tw::test::readFile(path), std::string(writer.string())) << c.what;
            EXPECT_FALSE(present(temporary)) << c.what;
            q7::JsonReader reader(false);
            EXPECT_EQ(PrivateJsonFile::load(path, reader), PrivateJsonFile::Success) << c.what;
        } else {
            // When a directory blocks the temporary name, nothing reaches the final path either.
            EXPECT_FALSE(present(path)) << c.what;
        }
    }
}

TEST(PrivateJsonFile, SaveIntoAMissingDirectoryIsAPermissionsFailure) {
    tw::test::TempDir dir;
    q7::json::Writer writer;
    writeDocument(writer, 1);
    // Save does not create missing parent directories, and the failure is reported as permissions,
    // not I/O.
    EXPECT_EQ(PrivateJsonFile::save(dir / "missing" / "state.json", writer), PrivateJsonFile::InvalidPermissions);
    EXPECT_FALSE(present(dir / "missing"));
}

TEST(PrivateJsonFile, FailedRenameLogsAndRemovesTheTemporaryFile) {
    tw::test::TempDir dir;
    const fs::path path = dir / "state.json";
    // The final path is a non-empty directory, so renaming the written temporary file onto it
    // fails.
    fs::create_directory(path);
    dir.write("state.json/inside", "x");
    q7::json::Writer writer;
    writeDocument(writer, 1);

    tw::test::DebugCapture capture;
    EXPECT_EQ(PrivateJsonFile::save(path, writer), PrivateJsonFile::FileIOError);
    const auto entries = capture.entries();
    // Exactly one error entry is logged, and its text names both ends of the rename followed by
    // the system error.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].channel, q7::Debug::ERROR);
    const std::string prefix = "Failed to rename file " + path.string() + ".tmp->" + path.string() + ": ";
    EXPECT_NE(entries[0].text.find(prefix), std::string::npos) << entries[0].text;
    // The temporary file is removed after the failed rename, and the directory's contents are
    // untouched.
    EXPECT_FALSE(present(dir / "state.json.tmp"));
    EXPECT_EQ(tw::test::readFile(dir / "state.json" / "inside"), "x");
}

TEST(PrivateJsonFile, FailedWriteLogsAndKeepsTheOldFile) {
    tw::test::TempDir dir;
    const fs::path path = dir / "state.json";
    dir.write("state.json", "{\"old\": true}", 0600);
    // The file-size limit and the ignored signal are set in a child, so they do not outlast this
    // test.
    const auto child = tw::test::runInChild([&] {
        // Writes beyond 1000 bytes fail with EFBIG instead of killing us.
        ::signal(SIGXFSZ, SIG_IGN);
        // A 1000-entry list makes the document far longer than 1000 bytes, so writing the
        // temporary file fails part-way.
        const rlimit limit{1000, 1000};
        // 100 marks a failed setrlimit, as distinct from a save result.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
        q7::json::Writer writer;
        writeDocument(writer, 1000);
        tw::test::DebugCapture capture;
        const int status = PrivateJsonFile::save(path, writer);
        // Log entries are printed as channel number and text, because the parent sees only the
        // child's output and exit code.
        for (const auto& entry : capture.entries())
            std::printf("%u %s\n", static_cast<unsigned>(entry.channel), entry.text.c_str());
        return status;
    });
    ASSERT_TRUE(child.exited()) << child.output;
    EXPECT_EQ(child.exitCode(), PrivateJsonFile::FileIOError) << child.output;
    // The parent looks for the expected channel number, the failing temporary path and the
    // system's text for the size error in that output.
    EXPECT_NE(child.output.find("8 "), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("Failed to write to file " + path.string() + ".tmp: "), std::string::npos)
        << child.output;
    EXPECT_NE(child.output.find("File too large"), std::string::npos) << child.output;
    // The old state file is unchanged and the temporary file is removed, so a failed write leaves
    // the previous state in place.
    EXPECT_EQ(tw::test::readFile(path), "{\"old\": true}");
    EXPECT_FALSE(present(dir / "state.json.tmp"));
}

} // namespace
} // namespace kz
