// The file handler over real manifests: the sub-transfers it gives a record,
// its states through the completion signals, the flags of the completion
// sub-transfer, and the merge of the data sub-transfers' per-file flags into
// the completion manifests.
#include "server/sender/filesubtransferhandler.h"
#include "server/sender/subtransferhandler.h"

#include "server/s3/filemanager.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/transferdata.h"

#include "arch/Mutex.h"
#include "tests/server/sender/transferdata_fixture.h"

#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Handler = kz::FileSubTransferHandler;
using kz::ManifestMaker;
using Record = boost::intrusive_ptr<kz::TransferData>;

// Reaches the concrete handler through the record. The static_cast is unchecked, so the record
// must have been built with a FileSubTransferHandler, as every record in these tests is.
Handler& handlerOf(const Record& record) {
    return *static_cast<Handler*>(record->subTransferHandler());
}

// Stores a word in one sub-transfer's per-file list, indexed by the file's position within that
// sub-transfer rather than its overall index. It holds the file manager's mutex while doing so. A
// failed ASSERT here returns only from this helper, not from the calling test.
void setFileWord(kz::SenderTransfer& transfer, size_t file, uint32_t word) {
    kz::SenderFileManager* files = transfer.fileManager();
    ASSERT_NE(files, nullptr);
    std::lock_guard<kz::Mutex> lock(files->mutex());
    ASSERT_LT(file, files->fileErrorList().size());
    // The cast keeps the bit pattern, so a small word such as 0x12 is stored as 18 and read back
    // unchanged.
    files->fileErrorList()[file] = static_cast<int32_t>(word);
}

// Returns the manifest's "ff" array as numbers. If the text does not parse or has no "ff" member,
// it returns an empty list, so comparing against a non-empty expected list fails the test instead
// of crashing it.
std::vector<uint64_t> fileFlags(const std::string& manifest) {
    rapidjson::Document doc;
    doc.Parse(manifest.c_str());
    std::vector<uint64_t> out;
    if (doc.HasParseError() || !doc.HasMember("ff")) return out;
    for (const auto& v : doc["ff"].GetArray()) out.push_back(v.GetUint64());
    return out;
}

// The manifest without its "ff" member, compactly written: everything the
// merge must leave alone.
std::string withoutFlags(const std::string& manifest) {
    rapidjson::Document doc;
    doc.Parse(manifest.c_str());
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_FALSE(doc.HasParseError());
    doc.RemoveMember("ff");
    rapidjson::StringBuffer buffer;
    // The compact writer drops the original spacing, so two texts compare equal when their members
    // and values match in the same order, whatever their layout.
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return buffer.GetString();
}

// Matches only on the error channel, and by substring, so the handler's message may carry further
// text around the searched phrase.
bool logged(const tw::test::DebugCapture& capture, const std::string& text) {
    for (const auto& entry : capture.entries())
        if (entry.channel == q7::Debug::ERROR_DEBUG && entry.text.find(text) != std::string::npos) return true;
    return false;
}

// Every test starts from one real tree of three files, split into two data sets plus a completion
// manifest.
class SubTransferHandlerTest : public tw::test::TransferRecordFixture {
protected:
    void SetUp() override {
        TransferRecordFixture::SetUp();
        // The three sizes together with the last argument must yield two sets, which the next
        // assertion checks; later tests index sets[0] and sets[1] directly.
        mManifests = makeManifests({{"a.bin", 3000}, {"b.bin", 5000}, {"c/d.bin", 100}}, 6000);
        ASSERT_EQ(mManifests.sets.size(), 2u);
        ASSERT_FALSE(mManifests.completion.readManifest.empty());
    }

    // Marks every file of every sub-transfer with a word of its own (0x10
    // and up by overall index) and returns the list the merge must write.
    std::vector<uint64_t> markFiles(const Record& record) {
        // Sized by the record's file count. Any overall index that no sub-transfer reports keeps
        // 0, and the merge is expected to write 0 there as well.
        std::vector<uint64_t> expected(record->fileCount(), 0);
        for (const auto& transfer : record->transfers()) {
            const std::vector<uint64_t> indexes = transfer->fileOverallIndexes();
            for (size_t i = 0; i < indexes.size(); ++i) {
                // The word is derived from the overall index, so a misplaced word is visible. For
                // example, the file at overall index 2 gets 0x12 even if it is the first file of
                // its sub-transfer.
                const uint32_t word = 0x10u + uint32_t(indexes[i]);
                setFileWord(*transfer, i, word);
                // Using at() means an overall index beyond the file count fails loudly here
                // instead of writing past the list.
                expected.at(indexes[i]) = word;
            }
        }
        return expected;
    }

    ManifestMaker::TransferManifest mManifests;
};

TEST_F(SubTransferHandlerTest, RunAddsOneSubTransferPerSetWithTheTransferFlags) {
    Record record = makeRecord(mManifests, kz::TransferFlag_FileData | kz::TransferFlag_SkipFileErrors);
    Handler& handler = handlerOf(record);
    EXPECT_EQ(handler.state(), Handler::State_SubTransfersAdded);
    // After run the handler holds no sets of its own; each set now lives in the data sub-transfer
    // built from it.
    EXPECT_TRUE(handler.manifestSets().empty());
    EXPECT_TRUE(record->signalOnComplete());
    ASSERT_EQ(record->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Each data sub-transfer carries the transfer's whole flag word; the two flags given above
        // compare as 3.
        EXPECT_EQ(record->transfers()[i]->transferFlags(), 3u);
        EXPECT_EQ(record->transfers()[i]->originalManifest().readManifest, mManifests.sets[i].readManifest);
    }
    // Adding sub-transfers does not start the transfer.
    EXPECT_EQ(record->progressState(), kz::TransferNotStarted);
}

TEST_F(SubTransferHandlerTest, RunWithoutSetsAddsNothing) {
    // No data sets, only a completion manifest, with a file count of 3. Run still reaches the same
    // state and adds nothing.
    Record record = makeRecord({{}, mManifests.completion}, kz::TransferFlag_FileData, 3);
    EXPECT_EQ(record->size(), 0u);
    EXPECT_EQ(handlerOf(record).state(), Handler::State_SubTransfersAdded);
}

TEST_F(SubTransferHandlerTest, ASetThatFailsToBuildFailsTheTransferAndKeepsWhatCameBefore) {
    // The middle set is not valid JSON, so building fails after the first set has already become a
    // sub-transfer.
    std::vector<ManifestMaker::ManifestSet> sets = {mManifests.sets[0], {"{broken", "{broken"}, mManifests.sets[1]};
    auto owned = std::make_unique<Handler>(std::move(sets), ManifestMaker::ManifestSet(mManifests.completion),
                                           kz::TransferFlag_FileData);
    Handler* handler = owned.get();
    Record record(new kz::TransferData(mDestination.get(), makeInfo(), std::move(owned), kz::MinCipherAny, 3, mUser,
                                       nullptr, mClock));
    handler->setTransfer(record.get());
    const kz::Response ran = handler->run();
    EXPECT_FALSE(ran.success());
    EXPECT_EQ(ran.errorType(), kz::OperationFailed);
    EXPECT_FALSE(ran.message().empty());
    EXPECT_EQ(record->progressState(), kz::TransferError);
    EXPECT_EQ(record->connectionErrorMessage(), ran.message());
    // A failed run leaves the handler in its first state with all three sets kept. The record
    // keeps the one sub-transfer built before the failure.
    EXPECT_EQ(handler->state(), Handler::State_Created);
    EXPECT_EQ(handler->manifestSets().size(), 3u);
    EXPECT_EQ(record->size(), 1u);
}

// Each completion signal moves the handler one step forward: the first adds the completion
// sub-transfer, the second finishes, and a third finds no state to handle.
TEST_F(SubTransferHandlerTest, CompletionSignalsAddTheCompletionSubTransferThenFinishThenFail) {
    struct Case {
        uint32_t flags;
        uint32_t completionFlags;
        bool merged;
    };
    // The completion sub-transfer's flag word is derived from the transfer's word: 3 gives 2 and 1
    // gives 0. Per-file flags are merged into the completion manifests only in the first case.
    const Case cases[] = {
        {3, 2, true},
        {1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Record record = makeRecord(mManifests, c.flags);
        // Marking happens before the first signal, because that signal is what reads the words and
        // merges them.
        const std::vector<uint64_t> expected = markFiles(record);
        Handler& handler = handlerOf(record);

        EXPECT_EQ(handler.allSubTransfersCompleteSignal(), 0);
        EXPECT_EQ(handler.state(), Handler::State_CompletionAdded);
        ASSERT_EQ(record->size(), 3u);
        EXPECT_EQ(record->transfers()[2]->transferFlags(), c.completionFlags);
        EXPECT_EQ(record->transfers()[0]->transferFlags(), c.flags);
        const ManifestMaker::ManifestSet& completion = handler.completionManifest();
        // The completion sub-transfer carries the manifests as they now are.
        EXPECT_EQ(record->transfers()[2]->originalManifest().writeManifest, completion.writeManifest);
        if (c.merged) {
            EXPECT_EQ(fileFlags(completion.readManifest), expected);
            EXPECT_EQ(fileFlags(completion.writeManifest), expected);
        } else {
            // Without the merge, both completion texts must stay byte for byte as made.
            EXPECT_EQ(completion.readManifest, mManifests.completion.readManifest);
            EXPECT_EQ(completion.writeManifest, mManifests.completion.writeManifest);
        }
        // Only the "ff" array changed; the arrays after it are intact.
        EXPECT_EQ(withoutFlags(completion.readManifest), withoutFlags(mManifests.completion.readManifest));
        EXPECT_EQ(withoutFlags(completion.writeManifest), withoutFlags(mManifests.completion.writeManifest));

        EXPECT_EQ(handler.allSubTransfersCompleteSignal(), 0);
        EXPECT_EQ(handler.state(), Handler::State_Finished);
        EXPECT_EQ(record->size(), 3u);
        // Finishing does not change progress; the transfer is still reported as not started.
        EXPECT_EQ(record->progressState(), kz::TransferNotStarted);

        EXPECT_EQ(handler.allSubTransfersCompleteSignal(), 0);
        EXPECT_EQ(handler.state(), Handler::State_Finished);
        EXPECT_EQ(record->progressState(), kz::TransferError);
        // The extra signal finds the handler already finished and fails the whole transfer with
        // this fixed message.
        EXPECT_EQ(record->connectionErrorMessage(), "Internal error: unknown transfer state.");
    }
}

// The handler is attached but never run, so it is still in its first state when the signal
// arrives.
TEST_F(SubTransferHandlerTest, ASignalBeforeRunFailsTheTransfer) {
    auto owned = std::make_unique<Handler>(std::vector<ManifestMaker::ManifestSet>(mManifests.sets),
                                           ManifestMaker::ManifestSet(mManifests.completion), 3);
    Handler* handler = owned.get();
    Record record(new kz::TransferData(mDestination.get(), makeInfo(), std::move(owned), kz::MinCipherAny, 3, mUser,
                                       nullptr, mClock));
    handler->setTransfer(record.get());
    // The signal returns 0 even though it fails the transfer; the failure shows only in the
    // record's state and message.
    EXPECT_EQ(handler->allSubTransfersCompleteSignal(), 0);
    EXPECT_EQ(handler->state(), Handler::State_Created);
    EXPECT_EQ(record->progressState(), kz::TransferError);
    EXPECT_EQ(record->connectionErrorMessage(), "Internal error: unknown transfer state.");
}

TEST_F(SubTransferHandlerTest, AnEmptyCompletionTextFinishesAtOnce) {
    for (bool emptyRead : {true, false}) {
        ManifestMaker::TransferManifest manifests = mManifests;
        (emptyRead ? manifests.completion.readManifest : manifests.completion.writeManifest).clear();
        Record record = makeRecord(manifests, 3);
        EXPECT_EQ(handlerOf(record).allSubTransfersCompleteSignal(), 0);
        EXPECT_EQ(handlerOf(record).state(), Handler::State_Finished);
        // Only the two data sub-transfers remain, and the transfer is not failed.
        EXPECT_EQ(record->size(), 2u);
        EXPECT_EQ(record->progressState(), kz::TransferNotStarted);
    }
}

TEST_F(SubTransferHandlerTest, ACompletionThatFailsToBuildFailsTheTransfer) {
    ManifestMaker::TransferManifest manifests = mManifests;
    // Valid JSON that has none of a manifest's members: the completion sub-transfer cannot be
    // built from it.
    manifests.completion = {"{\"x\": 1}", "{\"y\": 2}"};
    Record record = makeRecord(manifests, 1);
    EXPECT_EQ(handlerOf(record).allSubTransfersCompleteSignal(), 0);
    EXPECT_EQ(handlerOf(record).state(), Handler::State_Finished);
    // The failed build adds nothing. The handler still counts as finished, and the record carries
    // the error.
    EXPECT_EQ(record->size(), 2u);
    EXPECT_EQ(record->progressState(), kz::TransferError);
    EXPECT_FALSE(record->connectionErrorMessage().empty());
}

TEST_F(SubTransferHandlerTest, ALaterSubTransferWinsAnOverallIndexBothReport) {
    // The first set again, after the second: its files' indexes repeat.
    ManifestMaker::TransferManifest manifests = mManifests;
    // Appending the first set again means the third sub-transfer reports the same overall indexes
    // as the first. The file count of 3 keeps every index in range.
    manifests.sets.push_back(mManifests.sets[0]);
    Record record = makeRecord(manifests, 3, 3);
    ASSERT_EQ(record->size(), 3u);
    const std::vector<uint64_t> indexes = record->transfers()[0]->fileOverallIndexes();
    ASSERT_FALSE(indexes.empty());
    setFileWord(*record->transfers()[0], 0, 0x10);
    setFileWord(*record->transfers()[2], 0, 0x20);
    // Sub-transfers are merged in order, so the third one's 0x20 overwrites the first one's 0x10
    // for the shared index, in both texts.
    handlerOf(record).allSubTransfersCompleteSignal();
    EXPECT_EQ(fileFlags(handlerOf(record).completionManifest().readManifest).at(indexes[0]), 0x20u);
    EXPECT_EQ(fileFlags(handlerOf(record).completionManifest().writeManifest).at(indexes[0]), 0x20u);
}

// The completion manifest lists data files before empty files; the words
// come by overall index, which is the order of the scan. An empty file
// scanned first must not pass its word on to the data file after it.
TEST_F(SubTransferHandlerTest, EachCompletionEntryGetsTheWordOfItsOwnFile) {
    // Two empty files are scanned first and third, at overall indexes 0 and 2, between data files
    // at 1, 3 and 4.
    const ManifestMaker::TransferManifest manifests =
        makeManifests({{"e0.bin", 0}, {"a.bin", 3000}, {"e1.bin", 0}, {"b.bin", 5000}, {"c.bin", 100}}, 6000);
    ASSERT_EQ(manifests.sets.size(), 2u);
    Record record = makeRecord(manifests, 3, 5);
    // The sending side keeps words for its data files only; the empty files
    // keep 0.
    for (const auto& transfer : record->transfers()) {
        const std::vector<uint64_t> indexes = transfer->fileOverallIndexes();
        // The sender's list holds data files only, so at most this many positions receive a word.
        const size_t dataFiles = transfer->fileErrorList().size();
        for (size_t i = 0; i < dataFiles; ++i) setFileWord(*transfer, i, 0x10u + uint32_t(indexes.at(i)));
    }
    handlerOf(record).allSubTransfersCompleteSignal();
    for (const std::string& text :
         {handlerOf(record).completionManifest().readManifest, handlerOf(record).completionManifest().writeManifest}) {
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        ASSERT_FALSE(doc.HasParseError());
        std::vector<uint64_t> order;
        for (const auto& v : doc["fi"].GetArray()) order.push_back(v.GetUint64());
        // Data files first: the empty files were scanned at 0 and 2.
        ASSERT_EQ(order, (std::vector<uint64_t>{1, 3, 4, 0, 2}));
        const std::vector<uint64_t> words = fileFlags(text);
        ASSERT_EQ(words.size(), order.size());
        for (size_t p = 0; p < order.size(); ++p)
            EXPECT_EQ(words[p], p < 3 ? 0x10u + order[p] : 0u) << "entry " << p;
    }
}

TEST_F(SubTransferHandlerTest, SubTransfersThatDisagreeWithTheFileCountLeaveTheCompletionAsItWas) {
    // The largest set's file count drives both cases: one file count below it and one equal to it.
    size_t largest = 0;
    for (const auto& set : mManifests.sets) largest = std::max(largest, countFiles(set.readManifest));
    ASSERT_GE(largest, 2u);
    struct Case {
        uint64_t fileCount;
        const char* message;
    };
    const Case cases[] = {
        // A set holds more files than the whole transfer.
        {largest - 1, "Update completion manifest: subtransfer file count is bigger than overall file count."},
        // Every set fits, but the last file's overall index lies beyond the
        // list: nothing may be written outside it.
        {largest, "Update completion manifest: subtransfer file index is beyond overall file count."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileCount);
        Record record = makeRecord(mManifests, 3, c.fileCount);
        // Position 0 always exists, since every set holds at least one file, so the only thing
        // that varies is the file count.
        for (const auto& transfer : record->transfers()) setFileWord(*transfer, 0, 0x10);
        tw::test::DebugCapture capture;
        handlerOf(record).allSubTransfersCompleteSignal();
        EXPECT_TRUE(logged(capture, c.message));
        // A rejected merge leaves both texts as they were, not partly edited.
        EXPECT_EQ(handlerOf(record).completionManifest().readManifest, mManifests.completion.readManifest);
        EXPECT_EQ(handlerOf(record).completionManifest().writeManifest, mManifests.completion.writeManifest);
        // The completion sub-transfer is still sent.
        EXPECT_EQ(handlerOf(record).state(), Handler::State_CompletionAdded);
        EXPECT_EQ(record->size(), 3u);
    }
}

TEST_F(SubTransferHandlerTest, CompletionTextsTheMergeCannotEditAreSentAsTheyWere) {
    const std::string realRead = mManifests.completion.readManifest;
    const std::string realWrite = mManifests.completion.writeManifest;
    auto noFlags = [](const std::string& text) {
        rapidjson::Document doc;
        doc.Parse(text.c_str());
        // Removing the "ff" member gives a text that parses but has no flags for the merge to
        // find.
        doc.RemoveMember("ff");
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        return std::string(buffer.GetString());
    };
    // The "ff" array is never closed, so no end of the array can be found.
    const std::string unclosed = "{\"v\": 3, \"ff\": [0, 0, 0";
    // The first "]" after the key lies inside a string: the edited text no
    // longer parses.
    const std::string bracketInString = "{\"ff\": [0, \"]\", 0], \"fi\": [0, 1, 2]}";
    struct Case {
        const char* name;
        std::string read;
        std::string write;
        const char* message;
    };
    const Case cases[] = {
        {"read without flags", noFlags(realRead), realWrite, "Completion read manifest: cannot locate fileFlags."},
        {"read unclosed", unclosed, realWrite, "Completion read manifest: cannot locate fileFlags ending."},
        {"write without flags", realRead, noFlags(realWrite), "Completion write manifest: cannot locate fileFlags."},
        {"write unclosed", realRead, unclosed, "Completion write manifest: cannot locate fileFlags ending."},
        {"read bracket in a string", bracketInString, realWrite, "Failed to parse new read completion manifest."},
        {"write bracket in a string", realRead, bracketInString, "Failed to parse new write completion manifest."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestMaker::TransferManifest manifests = mManifests;
        manifests.completion = {c.read, c.write};
        // Each case replaces one text, or both, and keeps the real data sets so that the merge has
        // words to write.
        Record record = makeRecord(manifests, 3);
        markFiles(record);
        tw::test::DebugCapture capture;
        handlerOf(record).allSubTransfersCompleteSignal();
        EXPECT_TRUE(logged(capture, c.message));
        // Whatever the failure, the completion texts are sent exactly as they were given.
        EXPECT_EQ(handlerOf(record).completionManifest().readManifest, c.read);
        EXPECT_EQ(handlerOf(record).completionManifest().writeManifest, c.write);
    }
}

TEST_F(SubTransferHandlerTest, AnUnattachedHandlerIsAFatalError) {
    // The handler is run in a child process, because the failed check ends that process with a
    // signal that would otherwise end the test run.
    tw::test::ChildResult result = tw::test::runInChild([&] {
        // The handler is never given a transfer, so the first call that needs one hits the check
        // named below.
        Handler handler({}, {}, 3);
        handler.reserveSubTransfers(1);
        return 0;
    });
    EXPECT_TRUE(result.signalled());
    // The child's output must name the failed condition; it is printed if the check does not
    // match.
    EXPECT_NE(result.output.find("nullptr != mTransfer"), std::string::npos) << result.output;
}

} // namespace
