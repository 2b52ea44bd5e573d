// A source file rewritten in place while its transfer is under way, sent to
// a real receive server. The transfer is held between two sessions (the
// driver stopped, the sub-transfer reinitialised as the send engine does
// when the transfer is queued again), the file is rewritten at its size,
// and the rest is sent: the receiver must never be left with a file that
// mixes both versions and a transfer that says complete.
#include "server/s3/filemanager.h"
#include "server/sender/sendertransfer.h"

#include "arch/File.h"
#include "tests/support/transfer/ReceiverServerFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kz {
namespace {

namespace fs = boost::filesystem;
using tw::test::EtcSandbox;
using tw::test::SubTransferDriver;

constexpr const char* kPassword = "Src-Chg-Pw-1";
EtcSandbox::Account sAccount;

const auto* const sEnvironment = ::testing::AddGlobalTestEnvironment(
    tw::test::transferTestEnvironment("sourcechange_test", "twsrcchg", kPassword, &sAccount));

class SourceChangeTest : public tw::test::ReceiverServerFixture {
protected:
    Account receivingAccount() const override { return {sAccount, kPassword}; }
};

// Without skipping file errors the transfer fails naming the file; with it,
// the file is reported as changed while read (0x20), its part file is never
// moved into place, and the other file arrives whole.
TEST_F(SourceChangeTest, FileRewrittenInPlaceMidTransferIsNeverDeliveredAsComplete) {
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skipping file errors" : "not skipping");
        const std::string dir = skip ? "skip" : "strict";
        const std::vector<Entry> entries = {{dir + "/big", 8u << 20}, {dir + "/small", 999}};
        const auto manifests = makeTransfer(entries, true,
                                            skip ? "0123456789abcdef0123456789abcd41"
                                                 : "0123456789abcdef0123456789abcd42",
                                            Manifest::OverwriteAlways, skip ? 4 | 0x100 : 4);
        ASSERT_EQ(1u, manifests.sets.size());
        const uint32_t flags = TransferFlag_FileData | (skip ? uint32_t(TransferFlag_SkipFileErrors) : 0u);
        SenderTransfer transfer(&mMapper, nullptr, manifests.sets[0], flags, 1, MinCipherAny, mSender);
        ASSERT_FALSE(transfer.hasError()) << transfer.lastErrorMessage();
        const NetAddress to = loopback(0x7F000001u, mPort);
        SubTransferDriver::Options options;
        options.budget = 16 * 1024;
        options.firstSession = skip ? 900 : 700;
        {
            SubTransferDriver driver(transfer, to, Clock::real(), options);
            ASSERT_TRUE(driver.start());
            ASSERT_TRUE(driver.waitCheckpoints(1, 30000));
            driver.stop();
            ASSERT_FALSE(driver.finished());
        }
        // Held before the big file's end was read.
        const uint32_t bigEnd = (8u << 20) / 256 - 1;
        ASSERT_LT(transfer.fileStreamData().blockState().currBlock(), bigEnd)
            << "the file is too small to be held mid-way";
        ASSERT_GT(transfer.fileStreamData().blockState().ackedBlockCount(), 0u);

        const fs::path big = src() / entries[0].name;
        uint64_t mtime = 0;
        ASSERT_TRUE(File::getModifiedTimeUsec(big, &mtime));
        const std::string newer = contentOf("another version", 8u << 20);
        const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ssize_t(newer.size()), ::pwrite(fd, newer.data(), newer.size(), 0));
        ::close(fd);
        // Timestamps move in clock ticks: make the new time certain.
        ASSERT_TRUE(File::setModifiedTimeUsec(big, mtime + 5'000'000));

        // Queued again, as the send engine does before a new session.
        transfer.reinitTransfer();
        ASSERT_EQ(SenderTransfer::State_Init, transfer.getState()) << transfer.lastErrorMessage();
        options.firstSession += 100;
        SubTransferDriver driver(transfer, to, Clock::real(), options);
        ASSERT_TRUE(driver.start());
        const bool finished = driver.waitFinished(300000);
        driver.stop();
        ASSERT_TRUE(finished) << "stalled in state " << transfer.getState();
        if (transfer.getState() == SenderTransfer::State_Complete) {
            // The completion manifest moves the part files into place. As
            // the sending transfer does when it skips file errors, it first
            // takes the set's per-file error words as its file flags.
            ManifestMaker::ManifestSet completion = manifests.completion;
            std::string words = "\"ff\":[";
            const std::vector<uint32_t> errors = transfer.fileErrorList();
            for (size_t i = 0; i < errors.size(); ++i) words += (i ? "," : "") + std::to_string(errors[i]);
            words += "]";
            for (std::string* text : {&completion.readManifest, &completion.writeManifest}) {
                const size_t begin = text->find("\"ff\":");
                ASSERT_NE(std::string::npos, begin);
                text->replace(begin, text->find(']', begin) + 1 - begin, words);
            }
            std::string error;
            EXPECT_EQ(SenderTransfer::State_Complete,
                      send(completion, to, options.firstSession + 50, true, &error,
                           flags & ~uint32_t(TransferFlag_FileData)))
                << error;
        }

        EXPECT_FALSE(fs::exists(dst() / entries[0].name)) << "a mix of both versions was delivered";
        if (!skip) {
            EXPECT_EQ(SenderTransfer::State_Error, transfer.getState());
            EXPECT_EQ("File changed while it was sent (file: " + big.string() + ")", transfer.lastErrorMessage());
            continue;
        }
        EXPECT_EQ(SenderTransfer::State_Complete, transfer.getState()) << transfer.lastErrorMessage();
        const std::vector<uint32_t> words = transfer.fileErrorList();
        ASSERT_EQ(2u, words.size());
        EXPECT_EQ(uint32_t(FileManager::FileChangedWhileRead), words[0] & FileManager::FileErrorMask);
        EXPECT_EQ(0u, words[1] & FileManager::FileErrorMask);
        EXPECT_TRUE(readFile(dst() / entries[1].name) == contentOf(entries[1].name, entries[1].size));
    }
}

} // namespace
} // namespace kz
