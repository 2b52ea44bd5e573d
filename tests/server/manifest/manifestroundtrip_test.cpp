// From a real tree to the bytes of every set and back: a sandboxed user's
// tree is scanned, split into sets, and each set's read manifest is parsed
// as the sending side does (paths resolved in the user's sandbox) and its
// write manifest as the sender reads it (no checks). Moving every stream
// byte from where the read manifest says to where the write manifest says
// must rebuild every file exactly, with each byte moved once.
//
// The test runs in a private copy of /etc inside its own mount namespace
// (see EtcSandbox), set up before any thread exists.
#include "server/manifest/manifest.h"
#include "server/manifest/manifestmaker.h"
#include "server/runtime/atrest.h"
#include "server/users/user.h"

#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "arch/Strings.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

namespace fs = boost::filesystem;
using tw::test::EtcSandbox;
using Type = SandboxMapping::Path::Type;

EtcSandbox::Account sUser;

// The accounts are added once the private /etc is up, before any test.
const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(new tw::test::EtcSandboxEnvironment([] {
    sUser = EtcSandbox::addUser("twroundtrip", "round-Pw-3");
    initUser("", {}, {});
    return std::string();
}));

std::string threadUid() {
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) return line.substr(4);
    }
    return "?";
}

// Byte k of a file: differs between files and between nearby offsets, so a
// byte taken from the wrong file or the wrong offset shows.
char contentByte(const std::string& name, size_t k) {
    const uint64_t h = stringHash64(name, Manifest::kPathHashSeed);
    return static_cast<char>((h >> (k % 7 * 8)) + k * 131 + k / 256);
}

// Files chosen around the block size and the split sizes: one byte, a
// block and either side of it, either side of 1000, a file over two
// splits, and small files that pack together; with an empty file, an empty
// directory, a hidden file and a part file that the scan leaves out.
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"a/one", 1},      {"a/block", 256},      {"a/block-1", 255},  {"a/block+1", 257},
    {"b/999", 999},    {"b/1000", 1000},      {"b/1001", 1001},    {"b/c/big", 2500},
    {"b/c/small", 3},  {"d/seven", 7},        {"top", 600},
};

class ManifestRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        TW_REQUIRE_ETC_SANDBOX();
        fs::permissions(mDir.path(), fs::perms(0755));
        mRoot = mDir / "root";
        const fs::path src = mRoot / "src";
        for (const char* d : {"a", "b/c", "d", "emptydir"}) fs::create_directories(src / d);
        for (const auto& [name, size] : kFiles) {
            std::string content(size, '\0');
            for (size_t k = 0; k < size; ++k) content[k] = contentByte(name, k);
            std::ofstream((src / name).string(), std::ios::binary) << content;
            mContents[name] = content;
        }
        std::ofstream((src / "a/empty").string());
        std::ofstream((src / ".hidden").string()) << "h";
        std::ofstream((src / "x.qivpart_1").string()) << "p";
        for (fs::recursive_directory_iterator it(mRoot), end; it != end; ++it) {
            ASSERT_EQ(lchown(it->path().c_str(), sUser.uid, sUser.gid), 0);
        }
        ASSERT_EQ(chown(mRoot.c_str(), sUser.uid, sUser.gid), 0);
        SandboxMapping mapping;
        mapping.userName = sUser.name;
        mapping.sandboxRoots[""] = SandboxMapping::Path(mRoot.string());
        std::string error;
        ASSERT_TRUE(setSandboxMapping(mapping, &error)) << error;
        mUser = User::createAsUserNoPassword(sUser.name, sUser.uid);
        ASSERT_TRUE(mUser->auth(""));
    }

    tw::test::TempDir mDir;
    fs::path mRoot;
    std::map<std::string, std::string> mContents;
    boost::intrusive_ptr<User> mUser;
};

TEST_F(ManifestRoundTrip, EveryStreamByteReachesItsFileAndOffset) {
    TW_REQUIRE_ETC_SANDBOX();
    std::thread worker([&] {
        User::allowDowngrade();
        ASSERT_TRUE(mUser->downgradePrivilege());
        ManifestMaker maker;
        std::string error;
        ASSERT_TRUE(maker.addFileMappings({ManifestMaker::FileMapping("/src", "dst")}, mUser, 1, 0, &error))
            << error;
        User::upgradeThread();
        ASSERT_EQ(maker.fileCount(Type::File), kFiles.size() + 2); // with the empty file and directory

        const std::string canonicalSrc = fs::canonical(mRoot / "src").string() + "/";
        for (uint64_t split : {uint64_t(1), uint64_t(1000), uint64_t(0xFFFFFFFF) * 256}) {
            SCOPED_TRACE("split size " + std::to_string(split));
            const auto generated =
                maker.generateManifests("/recv", "bob", "pw", "", sUser.name, "", 0x8, 1, Manifest::OverwriteBackup,
                                        0, "0123456789abcdef0123456789abcdef", {}, "", split);
            ASSERT_TRUE(generated.success()) << generated.message();
            const auto& sets = generated.value().sets;

            // Destination path → bytes written, and how often each was.
            std::map<std::string, std::string> written;
            std::map<std::string, std::vector<int>> writes;
            std::vector<std::string> emptyFiles, emptyDirs;
            for (const auto& set : sets) {
                Manifest read;
                Manifest write;
                ASSERT_EQ(read.initWithUser(set.readManifest, mUser), 0u) << read.lastErrorMessage();
                ASSERT_EQ(threadUid(), "\t0\t0\t0\t0");
                ASSERT_EQ(write.initNoChecks(set.writeManifest, mUser), 0u) << write.lastErrorMessage();
                ASSERT_EQ(read.size(), write.size());
                ASSERT_EQ(read.fileDataList().size(), write.fileDataList().size());
                for (uint64_t p = 0; p < read.size(); ++p) {
                    const size_t index = read.fileDataIndexFromPosition(p);
                    ASSERT_EQ(write.fileDataIndexFromPosition(p), index) << p;
                    const Manifest::FileData& from = read.fileDataFromPosition(p);
                    const Manifest::FileData& to = write.fileDataFromPosition(p);
                    const uint64_t fromOffset = from.startOffset + (p - from.streamPosition);
                    const uint64_t toOffset = to.startOffset + (p - to.streamPosition);
                    ASSERT_EQ(fromOffset, toOffset);
                    const std::string source = from.path.resolvedPath.string();
                    ASSERT_EQ(source.rfind(canonicalSrc, 0), 0u) << source;
                    const std::string& content = mContents.at(source.substr(canonicalSrc.size()));
                    ASSERT_LT(fromOffset, content.size());
                    const std::string dest = to.path.resolvedPath.string();
                    std::string& out = written[dest];
                    std::vector<int>& count = writes[dest];
                    if (out.size() < to.size) {
                        out.resize(to.size, '\0');
                        count.resize(to.size, 0);
                    }
                    out[toOffset] = content[fromOffset];
                    ++count[toOffset];
                }
                for (const auto& path : write.emptyFileList()) emptyFiles.push_back(path.resolvedPath.string());
                for (const auto& path : write.emptyDirList()) emptyDirs.push_back(path.resolvedPath.string());
            }
            ASSERT_EQ(written.size(), kFiles.size());
            for (const auto& [name, content] : mContents) {
                const std::string dest = "/recv/dst/" + name;
                ASSERT_EQ(written.count(dest), 1u) << dest;
                EXPECT_TRUE(written[dest] == content) << dest;
                EXPECT_EQ(writes[dest], std::vector<int>(content.size(), 1)) << dest;
            }
            EXPECT_EQ(emptyFiles, std::vector<std::string>{"/recv/dst/a/empty"});
            EXPECT_EQ(emptyDirs, std::vector<std::string>{"/recv/dst/emptydir"});

            // Several sets, or part files on: the completion pair lists
            // every entry and reads with the user's paths too.
            const auto& completion = generated.value().completion;
            Manifest last;
            ASSERT_EQ(last.initWithUser(completion.readManifest, mUser), 0u) << last.lastErrorMessage();
            EXPECT_EQ(last.fileDataList().size(), kFiles.size());
            EXPECT_TRUE(last.isFinalTransfer());
            EXPECT_EQ(last.getSetIndex(), sets.size());
        }
    });
    worker.join();
}

// A set whose texts are longer than one sealed piece is stored as pieces
// and read back whole: the transfer record of a large transfer restores.
TEST(ManifestRoundTripStoring, ASetOverOneMebibyteIsStoredAndReadBack) {
    ManifestMaker maker;
    std::vector<ManifestMaker::FileData> records;
    const std::string padding(90, 'p');
    for (size_t i = 0; i < 12000; ++i) {
        records.push_back({"/src/" + padding + "/" + std::to_string(i), "dst/" + padding + "/" + std::to_string(i),
                           1 + i % 700, 1700000000000000ull + i, false, 0});
    }
    auto user = User::createAsLocalNoPassword({});
    std::string error;
    ASSERT_TRUE(maker.addFileData(records, user, &error)) << error;
    const auto generated = maker.generateManifests("/recv", "bob", "pw", "", "", "", 0x8, 0, Manifest::OverwriteAlways,
                                                   0, "0123456789abcdef0123456789abcdef", {}, "",
                                                   uint64_t(0xFFFFFFFF) * 256);
    ASSERT_TRUE(generated.success()) << generated.message();
    ASSERT_EQ(generated.value().sets.size(), 1u);
    const ManifestMaker::ManifestSet& set = generated.value().sets[0];
    ASSERT_GT(set.readManifest.size(), kMaxAtRestPlaintextBytes);
    ASSERT_GT(set.writeManifest.size(), kMaxAtRestPlaintextBytes);

    q7::json::Writer writer;
    writer << set;
    const std::string stored = writer.string();
    EXPECT_EQ(stored.find(padding), std::string::npos) << "never in clear";
    q7::JsonReader reader(stored, true);
    EXPECT_EQ(reader.document()["readManifest"].type(), q7::JsonNode::Sequence);
    EXPECT_EQ(reader.document()["writeManifest"].type(), q7::JsonNode::Sequence);
    ManifestMaker::ManifestSet back;
    reader.document() >> back;
    EXPECT_TRUE(back.readManifest == set.readManifest);
    EXPECT_TRUE(back.writeManifest == set.writeManifest);

    Manifest parsed;
    ASSERT_EQ(parsed.initNoChecks(back.writeManifest, nullptr), 0u) << parsed.lastErrorMessage();
    ASSERT_EQ(parsed.fileDataList().size(), records.size());
    EXPECT_EQ(parsed.fileDataList().back().path.resolvedPath.string(), "/recv/" + records.back().dest);
    EXPECT_EQ(parsed.size(), maker.calculateSize());
}

} // namespace
} // namespace kz
