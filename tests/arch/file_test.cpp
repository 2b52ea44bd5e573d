/*
 * Exercises the kz::File wrapper and the helpers around it on real files in per-test temporary
 * directories: open modes and the status each outcome leaves, reads, writes, seeks and sizes,
 * moves and hand-over to a stdio stream, modification times, private-file opening, renames with
 * and without a backup, directory and path helpers, and memory-mapped files. Most tests feed a
 * table of cases through a fresh File one by one. Checks that need another user's view run the
 * code in a child that drops to nobody when the test runs as root, so the test process keeps its
 * own ids.
 */
#include "arch/File.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;
using kz::File;
using tw::test::TempDir;

// Falls back to 65534 when the passwd database has no nobody entry.
uid_t nobodyUid() {
    const passwd* entry = getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

// Runs fn in a child whose ids are those of nobody; returns its exit code.
int asNobody(const std::function<int()>& fn) {
    auto result = tw::test::runInChild([&] {
        uid_t uid = nobodyUid();
        // Only root can switch ids; the group is dropped before the user, because once the uid is
        // no longer root setresgid would be refused. Unprivileged runs execute fn under their own
        // ids, and exit code 100 reports a failed switch.
        if (getuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(uid, uid, uid) != 0)) return 100;
        return fn();
    });
    // -1 stands for a child that did not exit normally, such as one killed by a signal.
    return result.exited() ? result.exitCode() : -1;
}

TEST(File, OpenStatuses) {
    TempDir dir;
    fs::path existing = dir.write("existing.txt", "data");
    fs::create_directory(dir / "subdir");
    struct Case {
        fs::path path;
        File::Access access;
        File::OpenMode mode;
        bool ok;
        int status;
    };
    // Each row gives the path, access and mode asked for, whether open should succeed, and the
    // status it must leave. A missing parent directory reports kNotFound just like a missing file,
    // and read access with kCreateTruncate is refused as an invalid request.
    const Case cases[] = {
        {dir / "missing", File::kRead, File::kOpenExisting, false, File::kNotFound},
        {existing, File::kWrite, File::kCreateNew, false, File::kExists},
        {existing, File::kRead, File::kCreateTruncate, false, File::kInvalidRequest},
        {dir / "subdir", File::kWrite, File::kOpenExisting, false, File::kOtherError}, // EISDIR
        {dir / "missing/deeper", File::kWrite, File::kOpenOrCreate, false, File::kNotFound},
        {existing, File::kRead, File::kOpenExisting, true, File::kOpen},
        {dir / "new", File::kWrite, File::kCreateNew, true, File::kOpen},
        {dir / "created", File::kReadWrite, File::kOpenOrCreate, true, File::kOpen},
        {existing, File::kRead, static_cast<File::OpenMode>(9), true, File::kOpen}, // acts as 2
        {dir / "missing2", File::kRead, static_cast<File::OpenMode>(9), false, File::kNotFound},
    };
    for (const auto& c : cases) {
        File file;
        // A fresh File reports kNotOpened before any open.
        EXPECT_EQ(File::kNotOpened, file.openStatus());
        EXPECT_EQ(c.ok, file.open(c.path, c.access, c.mode)) << c.path;
        EXPECT_EQ(c.status, file.openStatus()) << c.path;
        EXPECT_EQ(c.ok, file.isOpen());
    }
    EXPECT_EQ("data", tw::test::readFile(existing)) << "a refused truncate must not touch the file";
}

TEST(File, AccessDeniedForAnotherUser) {
    TempDir dir;
    fs::path secret = dir.write("secret", "x", 0600);
    ::chmod(dir.path().c_str(), 0755);
    int code = asNobody([&] {
        File file;
        bool opened = file.open(secret, File::kRead, File::kOpenExisting);
        // The child's exit code carries the open status, or 1 if the open wrongly succeeded, so
        // the parent can compare it with kAccessDenied.
        return opened ? 1 : file.openStatus();
    });
    EXPECT_EQ(File::kAccessDenied, code);
}

TEST(File, CloseAndReopen) {
    TempDir dir;
    File file;
    EXPECT_TRUE(file.close()) << "closing a closed file succeeds";
    ASSERT_TRUE(file.open(dir / "a", File::kWrite, File::kCreateNew));
    EXPECT_GE(file.handle(), 0);
    EXPECT_TRUE(file.close());
    // close puts the handle back to -1 and the status to kNotOpened, so the same object can be
    // opened again.
    EXPECT_EQ(-1, file.handle());
    EXPECT_EQ(File::kNotOpened, file.openStatus());
    // Close-on-exec is always set.
    ASSERT_TRUE(file.open(dir / "a", File::kRead, File::kOpenExisting));
    EXPECT_TRUE(fcntl(file.handle(), F_GETFD) & FD_CLOEXEC);
}

TEST(File, SequentialReadsAndEndOfFile) {
    TempDir dir;
    fs::path path = dir.write("four", "abcd");
    File file;
    ASSERT_TRUE(file.open(path, File::kRead, File::kOpenExisting));
    char buffer[10] = {0};
    // The size_t overload demands the whole length: asking for 10 bytes of a 4-byte file fails and
    // sets the EOF flag.
    EXPECT_FALSE(file.read(buffer, size_t{10}));
    EXPECT_TRUE(file.wasLastReadEOF());
    // From offset 1, two bytes are "bc", leaving the offset at 3.
    ASSERT_TRUE(file.seek(1, File::kFromStart));
    EXPECT_TRUE(file.read(buffer, size_t{2}));
    EXPECT_FALSE(file.wasLastReadEOF()) << "a successful whole read clears the flag";
    EXPECT_EQ(0, std::memcmp(buffer, "bc", 2));
    uint64_t offset = 0;
    EXPECT_TRUE(file.tell(&offset));
    EXPECT_EQ(3u, offset);
    uint64_t size = 0;
    EXPECT_TRUE(file.size(&size));
    EXPECT_EQ(4u, size);
    EXPECT_TRUE(file.tell(&offset));
    EXPECT_EQ(3u, offset) << "size restores the offset";
    unsigned count = 99;
    // The overload with a count may return fewer bytes than asked: from offset 3 only "d" remains,
    // so count is 1.
    EXPECT_TRUE(file.read(buffer, 10u, &count));
    EXPECT_EQ(1u, count);
    EXPECT_TRUE(file.read(buffer, 10u, &count));
    EXPECT_EQ(0u, count) << "a single read at the end succeeds with 0 bytes";
    // A zero-length whole read succeeds even at the end of the file.
    EXPECT_TRUE(file.read(buffer, size_t{0}));

    // Reading the whole text from a fresh open, and of an empty file.
    File whole;
    ASSERT_TRUE(whole.open(path, File::kRead, File::kOpenExisting));
    std::string text;
    // The string overload reads the whole 4-byte file from a fresh open.
    EXPECT_TRUE(whole.read(&text));
    EXPECT_EQ("abcd", text);
    // A null string pointer is refused.
    EXPECT_FALSE(whole.read(static_cast<std::string*>(nullptr)));
    File empty;
    ASSERT_TRUE(empty.open(dir.write("empty", ""), File::kRead, File::kOpenExisting));
    text = "stale";
    // An empty file replaces stale contents with an empty string rather than leaving them.
    EXPECT_TRUE(empty.read(&text));
    EXPECT_EQ("", text);
}

TEST(File, WritesTruncationAndPositionedIo) {
    TempDir dir;
    fs::path path = dir.write("data", "old content that is long");
    {
        File file;
        // Truncation on open drops the 24 bytes of old content, and leaving the scope closes the
        // file before readFile checks it.
        ASSERT_TRUE(file.open(path, File::kWrite, File::kCreateTruncate));
        EXPECT_TRUE(file.write(std::string("hello")));
    }
    EXPECT_EQ("hello", tw::test::readFile(path));

    File file;
    ASSERT_TRUE(file.open(path, File::kReadWrite, File::kOpenExisting));
    unsigned count = 0;
    // Writing 2 bytes at offset 10 of a 5-byte file extends it to 12 bytes.
    EXPECT_TRUE(file.writeAtPosition(10, "XY", 2, &count));
    EXPECT_EQ(2u, count);
    uint64_t offset = 99;
    file.tell(&offset);
    EXPECT_EQ(0u, offset) << "positioned writes leave the offset alone";
    char buffer[12] = {0};
    // Reading 12 bytes from 0 returns "hello", five zero bytes for offsets 5 to 9, then "XY".
    EXPECT_TRUE(file.readAtPosition(0, buffer, sizeof buffer, &count));
    EXPECT_EQ(12u, count);
    EXPECT_EQ(std::string("hello\0\0\0\0\0XY", 12), std::string(buffer, 12)) << "the gap reads as zeros";
    // A positioned read past the end succeeds with a count of 0.
    EXPECT_TRUE(file.readAtPosition(100, buffer, 4, &count));
    EXPECT_EQ(0u, count);

    // Shrinking to 3 keeps "hel"; growing back to 8 adds five zero bytes instead of restoring the
    // old text.
    EXPECT_TRUE(file.resizeFile(3));
    EXPECT_TRUE(file.flush());
    uint64_t size = 0;
    file.size(&size);
    EXPECT_EQ(3u, size);
    EXPECT_TRUE(file.resizeFile(8));
    EXPECT_EQ(std::string("hel\0\0\0\0\0", 8), tw::test::readFile(path));
    // Seeking -2 from the end of the 8-byte file lands at 6; -100 from there would go before the
    // start and is refused.
    EXPECT_TRUE(file.seek(-2, File::kFromEnd));
    file.tell(&offset);
    EXPECT_EQ(6u, offset);
    EXPECT_FALSE(file.seek(-100, File::kFromCurrent));
}

TEST(File, StandardStreamsAreNotClosed) {
    File file;
    // kStdErr wraps descriptor 2 with write access instead of opening a path.
    ASSERT_TRUE(file.open(File::kStdErr));
    EXPECT_EQ(2, file.handle());
    EXPECT_EQ(File::kWrite, file.access());
    // close reports success but leaves the standard descriptor open, as the fcntl check confirms.
    EXPECT_TRUE(file.close());
    EXPECT_NE(-1, fcntl(2, F_GETFD)) << "stderr must stay open";
}

TEST(File, MoveTransfersTheDescriptor) {
    TempDir dir;
    File a;
    ASSERT_TRUE(a.open(dir / "m", File::kWrite, File::kCreateNew));
    int fd = a.handle();
    // Move construction leaves the source with handle -1 while the new object holds the same
    // descriptor.
    File b(std::move(a));
    EXPECT_EQ(-1, a.handle());
    EXPECT_EQ(fd, b.handle());
    File c;
    ASSERT_TRUE(c.open(dir / "n", File::kWrite, File::kCreateNew));
    // Move assignment hands c the moved descriptor and leaves b not open.
    c = std::move(b);
    EXPECT_EQ(fd, c.handle());
    EXPECT_FALSE(b.isOpen());
}

TEST(File, ToStdFileHandsOverTheDescriptor) {
    TempDir dir;
    File file;
    // With no file open there is nothing to hand over.
    EXPECT_EQ(nullptr, file.toStdFile());
    ASSERT_TRUE(file.open(dir / "log", File::kWrite, File::kCreateNew));
    // After conversion the File is no longer open and the stream owns the descriptor, so fclose is
    // what closes it.
    FILE* stream = file.toStdFile();
    ASSERT_NE(nullptr, stream);
    EXPECT_FALSE(file.isOpen());
    fputs("line\n", stream);
    fclose(stream);
    EXPECT_EQ("line\n", tw::test::readFile(dir / "log"));
    // Called with -1, closeAndConvert yields no stream.
    EXPECT_EQ(nullptr, file.closeAndConvert(-1, File::kRead));
}

TEST(File, ModifiedTimes) {
    TempDir dir;
    fs::path path = dir.write("timed", "x");
    // 1500000 microseconds is 1 s plus 500000 µs; the stat below sees the access time as tv_sec 1
    // and tv_nsec 500000000, so it is set along with the modified time.
    EXPECT_TRUE(File::setModifiedTimeUsec(path, 1500000));
    uint64_t usec = 0;
    EXPECT_TRUE(File::getModifiedTimeUsec(path, &usec));
    EXPECT_EQ(1500000u, usec);
    struct stat status {};
    ::stat(path.c_str(), &status);
    EXPECT_EQ(1, status.st_atim.tv_sec);
    EXPECT_EQ(500000000, status.st_atim.tv_nsec);

    // Works on a read-only file the process owns, where opening it for
    // writing would have failed for an unprivileged user.
    fs::path readOnly = dir.write("ro", "x", 0444);
    ::chown(dir.path().c_str(), nobodyUid(), 65534);
    ::chown(readOnly.c_str(), nobodyUid(), 65534);
    // The child, running as nobody, owns the 0444 file and sets its time; the parent then reads
    // 2000000 back.
    EXPECT_EQ(0, asNobody([&] { return File::setModifiedTimeUsec(readOnly, 2000000) ? 0 : 1; }));
    EXPECT_TRUE(File::getModifiedTimeUsec(readOnly, &usec));
    EXPECT_EQ(2000000u, usec);

    // A missing file makes both the set and the get fail.
    EXPECT_FALSE(File::setModifiedTimeUsec(dir / "missing", 1));
    EXPECT_FALSE(File::getModifiedTimeUsec(dir / "missing", &usec));
}

TEST(PrivateFile, AcceptsOnlyPrivateRegularFilesOfOurUser) {
    TempDir dir;
    fs::path privateFile = dir.write("private.json", "{}", 0600);
    fs::path openFile = dir.write("open.json", "{}", 0644);
    fs::path foreign = dir.write("foreign.json", "{}", 0600);
    ASSERT_EQ(0, ::chown(foreign.c_str(), nobodyUid(), 65534));
    fs::create_symlink(privateFile, dir / "link.json");
    fs::path executable = dir.write("exec.json", "{}", 0700);

    struct Case {
        fs::path path;
        int expected;
        int openStatus;
    };
    // Only a regular file of our own user with mode 0600 is accepted. The status column shows
    // where each refusal happens: kNotOpened for files rejected without being opened, kNotFound
    // for a missing file, and kOtherError for the link, which points at the accepted private file
    // yet is refused, so the open does not go through the link.
    const Case cases[] = {
        {privateFile, kz::kPrivateFileOpen, File::kOpen},
        {openFile, kz::kPrivateFileNotPrivate, File::kNotOpened},
        {foreign, kz::kPrivateFileNotPrivate, File::kNotOpened},
        {dir / "link.json", kz::kPrivateFileNotPrivate, File::kOtherError},
        {executable, kz::kPrivateFileNotPrivate, File::kNotOpened},
        {dir / "missing.json", kz::kPrivateFileCannotOpen, File::kNotFound},
    };
    for (const auto& c : cases) {
        File file;
        EXPECT_EQ(c.expected, kz::openPrivateFile(&file, c.path, File::kRead, File::kOpenExisting)) << c.path;
        // The File is left open only when the file is accepted.
        EXPECT_EQ(c.expected == kz::kPrivateFileOpen, file.isOpen()) << c.path;
        EXPECT_EQ(c.openStatus, file.openStatus()) << c.path;
    }
}

TEST(PrivateFile, SaveCreatesAFreshPrivateFileWhateverTheUmask) {
    TempDir dir;
    // 0077 ^ 0777 is 0700, so every owner bit is masked; the old mask is put back right after the
    // open.
    mode_t savedMask = ::umask(0077 ^ 0777); // a umask that would strip owner bits
    File file;
    int rc = kz::openPrivateFile(&file, dir / "state.json.tmp", File::kWrite, File::kCreateTruncate);
    ::umask(savedMask);
    ASSERT_EQ(kz::kPrivateFileOpen, rc);
    EXPECT_TRUE(file.write(std::string("{\"a\": 1}")));
    struct stat status {};
    ASSERT_EQ(0, ::stat((dir / "state.json.tmp").c_str(), &status));
    // The file must still come out regular with exactly mode 0600.
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), status.st_mode);

    // A stale temporary file of the wrong mode is replaced, not reused.
    fs::path stale = dir.write("stale.tmp", "old secret", 0644);
    File again;
    // A leftover 0644 file under the temporary name comes back empty and with mode 0600.
    ASSERT_EQ(kz::kPrivateFileOpen, kz::openPrivateFile(&again, stale, File::kWrite, File::kCreateTruncate));
    ::stat(stale.c_str(), &status);
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), status.st_mode);
    EXPECT_EQ("", tw::test::readFile(stale));
}

TEST(PrivateFile, SaveNeverFollowsAPlantedLink) {
    TempDir dir;
    fs::path victim = dir.write("victim", "precious", 0644);
    // A symlink sits where the temporary file is to be created, pointing at a 0644 file.
    fs::create_symlink(victim, dir / "state.json.tmp");
    File file;
    ASSERT_EQ(kz::kPrivateFileOpen,
              kz::openPrivateFile(&file, dir / "state.json.tmp", File::kWrite, File::kCreateTruncate));
    file.write(std::string("new"));
    file.close();
    // The victim keeps its contents, and the link is replaced by a regular file holding the new
    // data.
    EXPECT_EQ("precious", tw::test::readFile(victim));
    EXPECT_FALSE(fs::is_symlink(dir / "state.json.tmp"));
    EXPECT_EQ("new", tw::test::readFile(dir / "state.json.tmp"));

    // Opening an existing file must not truncate a non-private one either.
    fs::path shared = dir.write("shared", "keep me", 0644);
    File other;
    // kOpenOrCreate on an existing 0644 file is refused as kPrivateFileNotPrivate.
    EXPECT_EQ(kz::kPrivateFileNotPrivate, kz::openPrivateFile(&other, shared, File::kReadWrite, File::kOpenOrCreate));
    EXPECT_EQ("keep me", tw::test::readFile(shared));
    // Create-or-open makes a missing file private.
    EXPECT_EQ(kz::kPrivateFileOpen, kz::openPrivateFile(&other, dir / "fresh", File::kReadWrite, File::kOpenOrCreate));
}

TEST(Renames, ReplaceSafeAndBackup) {
    TempDir dir;
    std::string error;

    fs::path from = dir.write("from", "new");
    fs::path to = dir.write("to", "old");
    // safeRenameFile refuses an existing target; the error text starts with the hex code in
    // parentheses, and both files keep their contents.
    EXPECT_FALSE(kz::safeRenameFile(from, to, error));
    EXPECT_EQ(kz::File::getLastErrorMsg().empty(), false);
    EXPECT_EQ(0u, error.find("(Error code 0x11) ")) << error; // EEXIST
    EXPECT_EQ("new", tw::test::readFile(from));
    EXPECT_EQ("old", tw::test::readFile(to));

    error.clear();
    EXPECT_TRUE(kz::safeRenameFile(from, dir / "fresh", error));
    // On success the error string stays empty.
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ("new", tw::test::readFile(dir / "fresh"));

    // The old target moves to the backup path and the source takes its place.
    EXPECT_TRUE(kz::safeRenameAndBackupFile(dir / "fresh", to, dir / "to.bak", error));
    EXPECT_EQ("new", tw::test::readFile(to));
    EXPECT_EQ("old", tw::test::readFile(dir / "to.bak"));
    EXPECT_FALSE(fs::exists(dir / "fresh"));

    // The backup rename fails (its directory is missing): nothing moves.
    fs::path source = dir.write("source", "s");
    EXPECT_FALSE(kz::safeRenameAndBackupFile(source, to, dir / "nodir/to.bak", error));
    // The hex code 0x2 is ENOENT; neither the source nor the target has moved.
    EXPECT_EQ(0u, error.find("(Error code 0x2) ")) << error;
    EXPECT_EQ("s", tw::test::readFile(source));
    EXPECT_EQ("new", tw::test::readFile(to));

    // renameAndReplaceFile overwrites an existing target; a missing source makes it fail.
    EXPECT_TRUE(kz::renameAndReplaceFile(source, to, error));
    EXPECT_EQ("s", tw::test::readFile(to));
    EXPECT_FALSE(kz::renameAndReplaceFile(dir / "missing", to, error));
}

TEST(Paths, DirectoriesDeletionStatAndAccess) {
    TempDir dir;
    // Captures debug output so the one message from the failed create can be checked word for
    // word.
    tw::test::DebugCapture capture;
    EXPECT_TRUE(kz::ensureDirectoryExists(dir / "a/b/c"));
    // Calling it again on an existing tree still succeeds.
    EXPECT_TRUE(kz::ensureDirectoryExists(dir / "a/b/c"));
    fs::path file = dir.write("plain", "x");
    // A plain file in the middle of the path makes creation fail.
    EXPECT_FALSE(kz::ensureDirectoryExists(file / "sub"));
    ASSERT_EQ(1u, capture.texts().size());
    EXPECT_EQ("Could not create directory: " + (file / "sub").string() + ".\n", capture.texts()[0]);

    // Only an empty directory is deleted; a non-empty one is refused.
    EXPECT_FALSE(kz::deleteDirectory(dir / "a/b")) << "not empty";
    EXPECT_TRUE(kz::deleteDirectory(dir / "a/b/c"));
    EXPECT_TRUE(kz::deleteFile(file));
    // A second delete of the same file fails.
    EXPECT_FALSE(kz::deleteFile(file));

    struct stat status {};
    // fileStat and fileAccess return 0 on success and non-zero otherwise.
    EXPECT_EQ(0, kz::fileStat(dir / "a", &status));
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_NE(0, kz::fileStat(dir / "missing", &status));
    EXPECT_EQ(0, kz::fileAccess(dir / "a", R_OK | W_OK));
    EXPECT_NE(0, kz::fileAccess(dir / "missing", F_OK));

    ASSERT_EQ(1u, kz::rootPaths().size());
    EXPECT_EQ("/", kz::rootPaths()[0].string());
    // Only called; no effect of it is checked.
    kz::setFilesystemPathUTF8();
}

TEST(Paths, ExecutablePathSearch) {
    TempDir dir;
    std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
    // Results are compared in canonical form, as executablePath returns them.
    fs::path sh = fs::canonical("/bin/sh");

    setenv("PATH", "/usr/bin:/bin", 1);
    fs::path found = kz::executablePath("sh");
    // Whichever of /usr/bin and /bin first holds sh decides the result.
    EXPECT_TRUE(found == fs::canonical("/usr/bin/sh") || found == sh) << found;
    // An absolute name comes back in canonical form.
    EXPECT_EQ(sh, kz::executablePath("/bin/sh"));
    EXPECT_TRUE(kz::executablePath("").empty());
    EXPECT_TRUE(kz::executablePath("no-such-program-tw").empty());

    // An empty entry stands for the current directory.
    dir.write("localtool", "#!/bin/sh\n", 0755);
    fs::path savedCwd = fs::current_path();
    fs::current_path(dir.path());
    // "/nonexistent:" ends in an empty entry, so the search falls through to the temporary
    // directory made current above.
    setenv("PATH", "/nonexistent:", 1);
    EXPECT_EQ(fs::canonical(dir / "localtool"), kz::executablePath("localtool"));
    // A relative name with a slash resolves against the current directory.
    EXPECT_EQ(fs::canonical(dir / "localtool"), kz::executablePath("./localtool"));
    fs::current_path(savedCwd);

    // With PATH unset even sh is not found; the saved PATH is restored afterwards.
    unsetenv("PATH");
    EXPECT_TRUE(kz::executablePath("sh").empty());
    setenv("PATH", savedPath.c_str(), 1);
}

TEST(MemoryMappedFile, MapWriteFlushAndClose) {
    TempDir dir;
    // 10000 bytes of 'a', so a 5000-byte mapping at offset 0 lies wholly inside the file.
    fs::path path = dir.write("mapped", std::string(10000, 'a'));
    File file;
    ASSERT_TRUE(file.open(path, File::kReadWrite, File::kOpenExisting));

    kz::MemoryMappedFile mapped;
    ASSERT_TRUE(mapped.mapFile(std::move(file), kz::MemoryMappedFile::kReadWrite, 0, 5000));
    EXPECT_FALSE(file.isOpen()) << "the mapping takes the file over";
    EXPECT_EQ(5000u, mapped.length()) << "the size as asked, not rounded";
    auto* bytes = static_cast<char*>(mapped.address());
    std::memcpy(bytes, "MAPPED", 6);
    EXPECT_TRUE(mapped.flush());
    // A sub-range flush must lie within the recorded 5000 bytes: 100 bytes passes, while 6000
    // bytes or a range starting a page before the address fails.
    EXPECT_TRUE(mapped.flush(bytes, 100));
    EXPECT_FALSE(mapped.flush(bytes, 6000)) << "beyond the recorded size";
    EXPECT_FALSE(mapped.flush(bytes - 4096, 10)) << "before the mapping";
    EXPECT_EQ("MAPPEDaaaa", tw::test::readFile(path).substr(0, 10));

    // After the move the source's address is null while moved keeps the length.
    kz::MemoryMappedFile moved(std::move(mapped));
    EXPECT_EQ(nullptr, mapped.address());
    EXPECT_EQ(5000u, moved.length());
    // close clears the address and length; flush then fails, while a second close still succeeds.
    EXPECT_TRUE(moved.close());
    EXPECT_EQ(nullptr, moved.address());
    EXPECT_EQ(0u, moved.length());
    EXPECT_FALSE(moved.flush());
    EXPECT_TRUE(moved.close());

    // A read-only mapping at a page offset.
    File again;
    ASSERT_TRUE(again.open(path, File::kRead, File::kOpenExisting));
    kz::MemoryMappedFile readOnly;
    // Offset 4096 is a page multiple, and the bytes there are still 'a', since only the first 6
    // were changed.
    ASSERT_TRUE(readOnly.mapFile(std::move(again), kz::MemoryMappedFile::kReadOnly, 4096, 100));
    EXPECT_EQ('a', static_cast<const char*>(readOnly.address())[0]);
}

TEST(MemoryMappedFile, RefusedMappingLeavesItEmpty) {
    TempDir dir;
    File file;
    ASSERT_TRUE(file.open(dir.write("small", "abc"), File::kReadWrite, File::kOpenExisting));
    kz::MemoryMappedFile mapped;
    // A zero length is refused: the mapping stays empty, the file is not kept open, and an error
    // message is recorded.
    EXPECT_FALSE(mapped.mapFile(std::move(file), kz::MemoryMappedFile::kReadWrite, 0, 0));
    EXPECT_EQ(nullptr, mapped.address());
    EXPECT_EQ(0u, mapped.length());
    EXPECT_FALSE(mapped.file().isOpen());
    EXPECT_FALSE(kz::MemoryMappedFile::getLastErrorMsg().empty());

    File unaligned;
    ASSERT_TRUE(unaligned.open(dir / "small", File::kRead, File::kOpenExisting));
    EXPECT_FALSE(mapped.mapFile(std::move(unaligned), kz::MemoryMappedFile::kReadOnly, 100, 10))
        << "offsets must be page multiples";
}

} // namespace
