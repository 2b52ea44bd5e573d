// The transfer record file: records written through the private state-file
// writer into a temporary directory, read back into a new record as a
// restart does, the keys and their order, the sealed token texts, and every
// way a file is refused.
#include "server/sender/transferdata.h"

#include "server/runtime/atrest.h"
#include "server/sender/sendertransfer.h"
#include "server/transfer/filesystem.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/server/sender/transferdata_fixture.h"

#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kz {

// Gives a sub-transfer checkpoint values that a new one does not have.
struct SenderTransferTestAccess {
    // Sets the sub-transfer's last error message and packet count directly on its members. Its
    // checkpoint text then differs from a freshly built sub-transfer's. Without this, comparing
    // restored and saved checkpoints would pass even if checkpoints were never read from the file.
    static void markCheckpoint(SenderTransfer& t) {
        t.mLastErrorMessage = "disk gone";
        t.mFileStreamData.packetsSent = 17;
    }
};

} // namespace kz

namespace {

using kz::TransferData;
using kz::TransferInfo;
using kz::tidewheel::SendRate;
using Record = boost::intrusive_ptr<TransferData>;
using Edit = std::function<void(rapidjson::Document&)>;

// Distinct texts that can be searched for in the raw saved file: finding either there would mean
// the token or session was stored in clear.
const char kToken[] = "TOKEN-bearer-3f9a1c";
const char kSession[] = "SESSION-77e0b2d4";

// Serializes the record for the given transfer info and returns the text. serialize must return
// true here, yet the text can be empty: a record that has not changed since its last write writes
// nothing, as the unchanged-record test shows.
std::string written(const Record& record, const TransferInfo& info) {
    q7::json::Writer writer;
    EXPECT_TRUE(record->serialize(writer, info));
    return writer.string();
}

// The members of the top-level object in the order written: the writer
// indents them by one blank, and every nested member by more.
std::vector<std::string> topLevelKeys(const std::string& text) {
    std::vector<std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A top-level member line starts with exactly one blank and then a quote; nested members
        // are indented further and fail the second test. For the line  "lane": "low" the search
        // from position 2 finds the closing quote at 6, so the key is the four characters from 2,
        // lane.
        if (line.size() < 2 || line[0] != ' ' || line[1] != '"') continue;
        const size_t end = line.find("\": ", 2);
        if (end != std::string::npos) keys.push_back(line.substr(2, end - 2));
    }
    return keys;
}

// Parses writer text into a rapidjson document, lets the case remove or retype members, and writes
// it back without indentation. topLevelKeys cannot walk that output, but the JSON reader parses
// it.
std::string edited(const std::string& text, const Edit& edit) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    EXPECT_FALSE(doc.HasParseError());
    edit(doc);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return buffer.GetString();
}

// Streams one sub-transfer's checkpoint through the writer, so two checkpoints can be compared as
// whole texts.
std::string checkpointText(const kz::SenderTransfer& transfer) {
    q7::json::Writer writer;
    writer << transfer;
    return writer.string();
}

class TransferRecordFileTest : public tw::test::TransferRecordFixture {
protected:
    void SetUp() override {
        TransferRecordFixture::SetUp();
        // Two data sets, so that checkpoints pair with their sub-transfers.
        mManifests = makeManifests({{"a.bin", 3000}, {"b.bin", 5000}, {"c/d.bin", 100}}, 6000);
        // Later tests index sets[0], sets[1] and transfers()[1], so the manifests must come out as
        // exactly two data sets; stop here otherwise.
        ASSERT_EQ(mManifests.sets.size(), 2u);
    }

    // Saved the way the destination manager saves, then loaded with the
    // reader the restore uses (exceptions on).
    const q7::JsonNode& saveAndLoad(const Record& record, const TransferInfo& info = makeInfo()) {
        q7::json::Writer writer;
        EXPECT_TRUE(record->serialize(writer, info));
        // The file goes to transfers/<transferId>.json under the fixture's directory; the parent
        // directory is created before the save.
        const boost::filesystem::path path = mDir / "transfers" / (info.transferId + ".json");
        boost::filesystem::create_directories(path.parent_path());
        EXPECT_EQ(kz::PrivateJsonFile::save(path, writer), kz::PrivateJsonFile::Success);
        struct stat st{};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        // Only the owner's read and write bits may be set on the saved file: 0600 leaves group and
        // others with no access.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The raw bytes are kept so tests can search the file text itself, not just the parsed
        // values, for clear token texts.
        mFileText = tw::test::readFile(path);
        // The reader is owned by the fixture because the returned node lives inside its document.
        // The next saveAndLoad or parse replaces the reader, so a node from an earlier call must
        // not be used after that.
        mReader = std::make_unique<q7::JsonReader>(true);
        EXPECT_EQ(kz::PrivateJsonFile::load(path, *mReader), kz::PrivateJsonFile::Success);
        return mReader->document();
    }

    // Parses text into a new fixture-owned reader. useExceptions picks whether read errors throw
    // or are only logged. The returned node stays valid until the next parse or saveAndLoad.
    const q7::JsonNode& parse(const std::string& text, bool useExceptions = true) {
        mReader = std::make_unique<q7::JsonReader>(useExceptions);
        EXPECT_TRUE(mReader->loadString(text, q7::JsonReader::Report));
        return mReader->document();
    }

    // A record whose state differs from a new one's in every saved value.
    Record busyRecord() {
        TransferInfo info = makeInfo();
        // A timeout unlike the default, so the restore test can show the value came from the file.
        info.timeout = 9'000'000;
        Record record = makeRecord(mManifests, kz::TransferFlag_FileData, 0, info);
        record->setPriority(9);
        record->setLane("low");
        record->setSendRateMax(SendRate(800, SendRate::KbitPerSec));
        record->setConnectionErrorMessage("peer went away");
        // Three times, each 10 microseconds after the one before, so request, queue and start
        // carry distinct values that the restore must reproduce.
        record->setTime(mClock.nowUs() - 50, kz::TransferTimes::Request);
        record->setTime(mClock.nowUs() - 40, kz::TransferTimes::Queue);
        record->setTime(mClock.nowUs() - 30, kz::TransferTimes::Start);
        // Sending is saved as not started, so a restored record reads back TransferNotStarted
        // rather than this state.
        record->setProgressState(kz::TransferSending);
        // One of the two sub-transfers counted as complete: 1 is accepted with two sub-transfers,
        // while 3 is refused in the refused-file test.
        record->setCompletedTransferCount(1);
        // A checkpoint unlike a new sub-transfer's, so that reading it shows.
        kz::SenderTransferTestAccess::markCheckpoint(*record->transfers()[0]);
        return record;
    }

    // The two data sets and the completion manifest built in SetUp; records made from them have
    // two sub-transfers.
    kz::ManifestMaker::TransferManifest mManifests;
    // Owns the document behind the node last returned by parse or saveAndLoad.
    std::unique_ptr<q7::JsonReader> mReader;
    // Raw text of the file most recently saved by saveAndLoad.
    std::string mFileText;
};

TEST_F(TransferRecordFileTest, ARecordReadBackIntoANewRecordHasItsSavedState) {
    Record saved = busyRecord();
    TransferInfo info = makeInfo();
    info.timeout = 9'000'000;
    // serialize also writes the transferInfo passed in, which is read back separately below, so
    // this info carries the same timeout.
    const q7::JsonNode& root = saveAndLoad(saved, info);
    // A successful write clears the record's changed mark.
    EXPECT_FALSE(saved->changed());

    // The restore rebuilds the record from the file's own manifests.
    std::vector<kz::ManifestMaker::ManifestSet> sets;
    root["manifests"] >> sets;
    kz::ManifestMaker::ManifestSet completion;
    root["completionManifest"] >> completion;
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].readManifest, mManifests.sets[0].readManifest);
    EXPECT_EQ(sets[1].writeManifest, mManifests.sets[1].writeManifest);
    EXPECT_EQ(completion.readManifest, mManifests.completion.readManifest);
    TransferInfo restoredInfo;
    kz::readStoredTransferInfo(root["transferInfo"], restoredInfo);
    EXPECT_EQ(restoredInfo.transferId, info.transferId);
    EXPECT_EQ(restoredInfo.timeout, 9'000'000u);

    // Built with a fresh makeInfo() rather than the saved info, so the values checked below can
    // only come from the file.
    Record restored = makeRecord({sets, completion}, kz::TransferFlag_FileData, 0, makeInfo());
    // A request time of now differs from the saved one, so equal times below must come from the
    // file.
    restored->setTime(mClock.nowUs(), kz::TransferTimes::Request);
    ASSERT_TRUE(restored->deserialize(root));
    // Reading a file does not mark the record changed, since it then matches what is on disk.
    EXPECT_FALSE(restored->changed());
    EXPECT_EQ(restored->completedTransferCount(), 1u);
    // Sending comes back as not started: the first send sets it again.
    EXPECT_EQ(restored->progressState(), kz::TransferNotStarted);
    EXPECT_EQ(restored->priority(), 9u);
    EXPECT_EQ(restored->lane(), "low");
    EXPECT_EQ(restored->sendRateMax(), SendRate(800, SendRate::KbitPerSec));
    EXPECT_EQ(restored->connectionErrorMessage(), "peer went away");
    EXPECT_EQ(restored->times(), saved->times());
    // The timeout comes from the file's own timeout member, not from the info the record was built
    // with.
    EXPECT_EQ(restored->timeout(), 9'000'000u);
    EXPECT_EQ(restored->fileCount(), saved->fileCount());
    ASSERT_EQ(restored->size(), 2u);
    // Both checkpoints, including the one marked in busyRecord, must read back to the same text.
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(checkpointText(*restored->transfers()[i]), checkpointText(*saved->transfers()[i]));
}

TEST_F(TransferRecordFileTest, KeysAreWrittenInTheirOrderAndOnlyWhenTheyApply) {
    // Every member the writer can emit, in the order it writes them; each case expects this list,
    // or part of it, in the same order.
    const std::vector<std::string> all = {"transferInfo",
                                          "completedTransferCount",
                                          "checkpointFrequencySeconds",
                                          "priority",
                                          "lane",
                                          "sendRateMax",
                                          "minCipher",
                                          "timeout",
                                          "fileCount",
                                          "manifests",
                                          "completionManifest",
                                          "transfers",
                                          "userName",
                                          "userId",
                                          "userTokenSessionId",
                                          "progressState",
                                          "times",
                                          "connectionErrorMessage"};
    // Drops the named keys while keeping the order of the rest.
    auto without = [&](std::vector<std::string> gone) {
        std::vector<std::string> keys;
        for (const std::string& key : all)
            if (std::find(gone.begin(), gone.end(), key) == gone.end()) keys.push_back(key);
        return keys;
    };

    // A user holding a token and session, the only kind that writes userTokenSessionId.
    auto tokenUser = kz::User::createAsUserWithToken("tok", 4321, {kToken, kSession}, {}, 0);
    struct Case {
        const char* name;
        Record record;
        std::vector<std::string> keys;
    };
    // A plain user omits the token member. A record without sub-transfers also omits
    // completionManifest and transfers. A missing user omits userName and userId as well.
    // transferInfo is written in every case.
    const Case cases[] = {
        {"file transfer of a plain user", makeRecord(mManifests), without({"userTokenSessionId"})},
        {"token user", makeRecord(mManifests, 0, 0, makeInfo(), tokenUser), all},
        {"no handler, no sub-transfers",
         Record(new TransferData(mDestination.get(), makeInfo(), nullptr, kz::MinCipherAny, 0, mUser, nullptr,
                                 mClock)),
         without({"completionManifest", "transfers", "userTokenSessionId"})},
        {"no user",
         Record(new TransferData(mDestination.get(), makeInfo(), nullptr, kz::MinCipherAny, 0, nullptr, nullptr,
                                 mClock)),
         without({"completionManifest", "transfers", "userName", "userId", "userTokenSessionId"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The writer's indented text, which topLevelKeys can walk line by line.
        const std::string text = written(c.record, makeInfo());
        EXPECT_EQ(topLevelKeys(text), c.keys);
        // The walk above saw every member the parser sees.
        EXPECT_EQ(parse(text).size(), c.keys.size());
    }
}

TEST_F(TransferRecordFileTest, ProgressStateSendingIsWrittenAsNotStarted) {
    // TransferNotStarted and TransferSending are both stored as 0; complete and error keep their
    // own numbers, 2 and 3.
    const std::pair<kz::TransferProgressState, uint64_t> cases[] = {
        {kz::TransferNotStarted, 0}, {kz::TransferSending, 0}, {kz::TransferComplete, 2}, {kz::TransferError, 3}};
    for (const auto& [state, expected] : cases) {
        Record record = makeRecord(mManifests);
        record->setProgressState(state);
        EXPECT_EQ(parse(written(record, makeInfo()))["progressState"].uintValue(), expected) << state;
        // Writing changes only the stored value; the record's own state stays as set.
        EXPECT_EQ(record->progressState(), state);
    }
}

TEST_F(TransferRecordFileTest, AnUnchangedRecordWritesNothingAndAWrongRecordNeverWrites) {
    Record record = makeRecord(mManifests);
    // A new record counts as changed, so the first write has content. The second write finds
    // nothing changed and writes an empty text. A setter such as setPriority marks the record
    // changed again.
    EXPECT_FALSE(written(record, makeInfo()).empty());
    EXPECT_EQ(written(record, makeInfo()), "");
    record->setPriority(1);
    EXPECT_FALSE(written(record, makeInfo()).empty());

    struct Case {
        const char* name;
        std::function<void(TransferInfo&)> change;
    };
    // Info whose destination id or transfer id does not match the record's.
    const Case cases[] = {
        {"other destination", [](TransferInfo& i) { i.destinationId = "dest-other"; }},
        {"other transfer", [](TransferInfo& i) { i.transferId = "ffffffffffffffffffffffffffffffff"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferInfo info = makeInfo();
        c.change(info);
        // Marked changed first, so an empty text can come only from the mismatch, not from the
        // record having nothing new.
        record->markChanged();
        q7::json::Writer writer;
        // A refused write returns false, leaves the writer empty and keeps the changed mark, so a
        // later write with the right info still saves the record.
        EXPECT_FALSE(record->serialize(writer, info));
        EXPECT_EQ(std::string(writer.string()), "");
        EXPECT_TRUE(record->changed());
    }

    // Built with no destination: it can neither write nor read, even a file text the record above
    // writes with matching info.
    Record orphan(new TransferData(nullptr, makeInfo(), nullptr, kz::MinCipherAny, 0, mUser, nullptr, mClock));
    q7::json::Writer writer;
    EXPECT_FALSE(orphan->serialize(writer, makeInfo()));
    EXPECT_EQ(std::string(writer.string()), "");
    EXPECT_FALSE(orphan->deserialize(parse(written(record, makeInfo()))));
}

TEST_F(TransferRecordFileTest, ATokenUsersTokenAndSessionNeverReachTheFileInClear) {
    auto tokenUser = kz::User::createAsUserWithToken("tok", 4321, {kToken, kSession}, {}, 0);
    TransferInfo info = makeInfo();
    // The info carries the same token and session, so they are stored both under
    // userTokenSessionId and inside transferInfo.
    info.userName = "tok";
    info.userId = 4321;
    info.tokenSessionId = {kToken, kSession};
    Record record = makeRecord(mManifests, 0, 0, info, tokenUser);
    const q7::JsonNode& root = saveAndLoad(record, info);

    // Searched in the raw file bytes: neither text appears in clear anywhere in the file.
    EXPECT_EQ(mFileText.find(kToken), std::string::npos);
    EXPECT_EQ(mFileText.find(kSession), std::string::npos);
    kz::SharedTokenSessionId session;
    // The stored reader turns the sealed member back into the original token and session.
    kz::readStoredTokenSessionId(root["userTokenSessionId"], session);
    EXPECT_EQ(session, kz::SharedTokenSessionId(kToken, kSession));
    TransferInfo restoredInfo;
    kz::readStoredTransferInfo(root["transferInfo"], restoredInfo);
    EXPECT_EQ(restoredInfo.tokenSessionId, kz::SharedTokenSessionId(kToken, kSession));
    // In memory nothing is sealed.
    EXPECT_EQ(tokenUser->getTokenSessionId().token, kToken);

    Record restored = makeRecord(mManifests, 0, 0, info, tokenUser);
    // A record can be rebuilt from a file with the sealed texts in it.
    EXPECT_TRUE(restored->deserialize(root));
}

TEST_F(TransferRecordFileTest, AnOlderFileWithClearTokenTextsStillReads) {
    auto tokenUser = kz::User::createAsUserWithToken("tok", 4321, {kToken, kSession}, {}, 0);
    TransferInfo info = makeInfo();
    info.tokenSessionId = {kToken, kSession};
    Record record = makeRecord(mManifests, 0, 0, info, tokenUser);
    // As a server that kept them in clear wrote it.
    const std::string older = edited(written(record, info), [](rapidjson::Document& d) {
        // Both places that hold a token and session are overwritten with clear texts, in the
        // compact form that edited() produces.
        for (rapidjson::Value* session : {&d["userTokenSessionId"], &d["transferInfo"]["tokenSessionId"]}) {
            (*session)["token"].SetString(kToken, d.GetAllocator());
            (*session)["session"].SetString(kSession, d.GetAllocator());
        }
    });
    const q7::JsonNode& root = parse(older);
    kz::SharedTokenSessionId session;
    // The stored readers also accept clear texts and return them unchanged, so a file holding
    // clear texts still restores.
    kz::readStoredTokenSessionId(root["userTokenSessionId"], session);
    EXPECT_EQ(session, kz::SharedTokenSessionId(kToken, kSession));
    TransferInfo restoredInfo;
    kz::readStoredTransferInfo(root["transferInfo"], restoredInfo);
    EXPECT_EQ(restoredInfo.tokenSessionId, kz::SharedTokenSessionId(kToken, kSession));
    Record restored = makeRecord(mManifests, 0, 0, info, tokenUser);
    EXPECT_TRUE(restored->deserialize(root));
}

TEST_F(TransferRecordFileTest, EmptyTokenTextsStayEmpty) {
    // A plain user's record: its token and session are empty and are written as empty texts.
    const q7::JsonNode& root = parse(written(makeRecord(mManifests), makeInfo()));
    const q7::JsonNode& session = root["transferInfo"]["tokenSessionId"];
    EXPECT_EQ(session["token"].text(), "");
    EXPECT_EQ(session["session"].text(), "");
    // A sealed text of nothing is not empty: the empty value really was
    // written as it is.
    std::string sealedNothing;
    ASSERT_TRUE(kz::encryptAtRest("", sealedNothing));
    EXPECT_FALSE(sealedNothing.empty());
}

TEST_F(TransferRecordFileTest, EachRefusedFileFailsTheLoad) {
    struct Case {
        std::string name;
        Edit edit;
        const char* logged = nullptr; // on ERROR, when the case has its own text
    };
    std::vector<Case> cases;
    // Each of these members is required: removing any one of them makes the load fail.
    for (const char* key : {"transfers", "completedTransferCount", "progressState", "checkpointFrequencySeconds",
                            "priority", "lane", "sendRateMax"})
        cases.push_back({std::string("missing ") + key, [key](rapidjson::Document& d) { d.RemoveMember(key); }});
    // Builds an edit that changes one top-level member in place. The key is a string literal, so
    // capturing the pointer is enough.
    auto set = [](const char* key, std::function<void(rapidjson::Value&, rapidjson::Document&)> change) {
        return [key, change](rapidjson::Document& d) { change(d[key], d); };
    };
    // Stored states use 0, 2 and 3, as the progress test shows, so 4 and -1 fall outside. A text
    // or a fractional number is refused even when it could read as a valid state.
    cases.push_back({"progressState 4", set("progressState", [](auto& v, auto&) { v.SetInt(4); })});
    cases.push_back({"progressState -1", set("progressState", [](auto& v, auto&) { v.SetInt(-1); })});
    cases.push_back({"progressState as text",
                     set("progressState", [](auto& v, auto& d) { v.SetString("1", d.GetAllocator()); })});
    cases.push_back({"progressState 1.5", set("progressState", [](auto& v, auto&) { v.SetDouble(1.5); })});
    cases.push_back({"completedTransferCount negative",
                     set("completedTransferCount", [](auto& v, auto&) { v.SetInt(-1); })});
    // 2^32 is one past the largest 32-bit value, so the frequency must fit a 32-bit unsigned
    // number.
    cases.push_back({"checkpointFrequencySeconds above 32 bits",
                     set("checkpointFrequencySeconds", [](auto& v, auto&) { v.SetUint64(uint64_t(1) << 32); })});
    cases.push_back(
        {"priority as text", set("priority", [](auto& v, auto& d) { v.SetString("9", d.GetAllocator()); })});
    cases.push_back({"lane a number", set("lane", [](auto& v, auto&) { v.SetInt(5); })});
    cases.push_back({"sendRateMax as text",
                     set("sendRateMax", [](auto& v, auto& d) { v.SetString("fast", d.GetAllocator()); })});
    cases.push_back({"sendRateMax an object", set("sendRateMax", [](auto& v, auto&) { v.SetObject(); })});
    cases.push_back({"transfers an object", set("transfers", [](auto& v, auto&) { v.SetObject(); })});
    // Only the second of the two checkpoints is broken, so the first must still be untouched after
    // the failure.
    cases.push_back({"a checkpoint unreadable", [](rapidjson::Document& d) { d["transfers"][1].SetObject(); }});
    // Cases that name a logged text must also put that text on the ERROR channel.
    cases.push_back({"missing transferInfo", [](rapidjson::Document& d) { d.RemoveMember("transferInfo"); },
                     "Required key not found: transferInfo"});
    // The ids stored in the file must match the record's, as they must on writing.
    cases.push_back({"other destination", [](rapidjson::Document& d) {
                         d["transferInfo"]["destinationId"].SetString("dest-other", d.GetAllocator());
                     }});
    cases.push_back({"other transfer", [](rapidjson::Document& d) {
                         d["transferInfo"]["transferId"].SetString("00000000000000000000000000000000",
                                                                   d.GetAllocator());
                     }});
    // Appending a copy of the first checkpoint gives three checkpoints for two sub-transfers;
    // popping one below gives one for two.
    cases.push_back({"one checkpoint too many",
                     [](rapidjson::Document& d) {
                         rapidjson::Value extra(d["transfers"][0], d.GetAllocator());
                         d["transfers"].PushBack(extra, d.GetAllocator());
                     },
                     "transfers size mismatch"});
    cases.push_back({"one checkpoint too few", [](rapidjson::Document& d) { d["transfers"].PopBack(); },
                     "transfers size mismatch"});
    // A completed count of three with only two sub-transfers is refused.
    cases.push_back({"completed count above the sub-transfers",
                     set("completedTransferCount", [](auto& v, auto&) { v.SetUint(3); }),
                     "completed transfer count mismatch"});

    // The base text comes from busyRecord. Its completed count of 1 and its marked first
    // checkpoint would show if a failed load took any value.
    const std::string good = written(busyRecord(), makeInfo());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = edited(good, c.edit);
        // Each broken file is read in both reader modes. With exceptions on, deserialize still
        // reports the failure by returning false.
        for (bool useExceptions : {true, false}) {
            SCOPED_TRACE(useExceptions ? "exceptions" : "no exceptions");
            Record record = makeRecord(mManifests);
            // The fresh record's first checkpoint text before the load, to show that the load left
            // it unchanged.
            const std::string before0 = checkpointText(*record->transfers()[0]);
            // Collects debug output during the load, for the logged-text check.
            tw::test::DebugCapture capture;
            EXPECT_FALSE(record->deserialize(parse(text, useExceptions)));
            if (c.logged != nullptr) {
                bool found = false;
                for (const auto& entry : capture.entries())
                    if (entry.channel == q7::Debug::ERROR && entry.text.find(c.logged) != std::string::npos)
                        found = true;
                EXPECT_TRUE(found) << c.logged;
            }
            // Every check comes before the first value is taken.
            EXPECT_EQ(record->completedTransferCount(), 0u);
            EXPECT_EQ(checkpointText(*record->transfers()[0]), before0);
            // A new record starts changed, and a refused load leaves it changed.
            EXPECT_TRUE(record->changed());
        }
    }
    // The good file loads, so each case above failed for its own change.
    Record record = makeRecord(mManifests);
    // The unedited text loads into a new record, and the static deserializeTest check accepts it
    // as well.
    EXPECT_TRUE(record->deserialize(parse(good)));
    EXPECT_TRUE(TransferData::deserializeTest(parse(good)));
}

TEST_F(TransferRecordFileTest, OptionalKeysTakeTheirDefaultsOrKeepTheRecordsValues) {
    const std::string good = written(busyRecord(), makeInfo());
    struct Case {
        const char* name;
        Edit edit;
        std::function<void(const TransferData&)> check;
    };
    // A minCipher of 3 is taken. A value of 7 is ignored, and MinCipherAny from construction
    // stays. A missing minCipher sets MinCipherEncrypted instead. Missing times reset all times,
    // clearing the request time set below. A missing connectionErrorMessage empties the "old"
    // text. A stored rate of 8.0 reads back as 8 kbit/s.
    const Case cases[] = {
        {"minCipher 3 is taken", [](rapidjson::Document& d) { d["minCipher"].SetUint(3); },
         [](const TransferData& r) { EXPECT_EQ(r.minCipher(), kz::MinCipherAES256); }},
        {"minCipher above 3 is ignored", [](rapidjson::Document& d) { d["minCipher"].SetUint(7); },
         [](const TransferData& r) { EXPECT_EQ(r.minCipher(), kz::MinCipherAny); }},
        {"no minCipher gives 2", [](rapidjson::Document& d) { d.RemoveMember("minCipher"); },
         [](const TransferData& r) { EXPECT_EQ(r.minCipher(), kz::MinCipherEncrypted); }},
        {"no times clears the request time", [](rapidjson::Document& d) { d.RemoveMember("times"); },
         [](const TransferData& r) { EXPECT_EQ(r.times(), kz::TransferTimes()); }},
        {"no connectionErrorMessage empties it",
         [](rapidjson::Document& d) { d.RemoveMember("connectionErrorMessage"); },
         [](const TransferData& r) { EXPECT_EQ(r.connectionErrorMessage(), ""); }},
        {"no timeout or fileCount keeps them",
         [](rapidjson::Document& d) {
             d.RemoveMember("timeout");
             d.RemoveMember("fileCount");
         },
         [](const TransferData& r) {
             // Without these members the values from construction stay: a timeout of 0, and a file
             // count of 3 for the three files in the manifests.
             EXPECT_EQ(r.timeout(), 0u);
             EXPECT_EQ(r.fileCount(), 3u);
         }},
        {"a stored rate below the clamp stays as stored",
         [](rapidjson::Document& d) { d["sendRateMax"].SetDouble(8.0); },
         [](const TransferData& r) { EXPECT_EQ(r.sendRateMax(), SendRate(8, SendRate::KbitPerSec)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record record = makeRecord(mManifests);
        // A request time and an error text set before the load, so cases can show that missing
        // members clear them.
        record->setTime(mClock.nowUs(), kz::TransferTimes::Request);
        record->setConnectionErrorMessage("old");
        ASSERT_TRUE(record->deserialize(parse(edited(good, c.edit))));
        c.check(*record);
        // A successful load leaves the record unchanged, whichever optional members were missing.
        EXPECT_FALSE(record->changed());
    }
}

} // namespace
