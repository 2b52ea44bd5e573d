// The receiving-transfer records: the TransferInfo JSON in its API and
// stored forms (key order checked on the text with python's json module,
// round trips, every key required, sealed credentials, older clear files)
// and the TransferState JSON with its time conversion and status texts.
#include "server/receiver/receivertransfer.h"

#include "arch/JsonReader.h"
#include "server/runtime/atrest.h"
#include "tests/apiclient/apitypes_testing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace tw::test::apitypes;
using Info = kz::ReceiverTransfer::TransferInfo;
using State = kz::ReceiverTransfer::TransferState;

// Both writers emit these keys in this order; python's json.loads keeps document order, so
// comparing joined keys checks order as well as the set, and the required-key test relies on this
// list's size and order.
const std::vector<std::string> kInfoKeys{
    "transferId", "sourceAddr", "sourcePort", "sessionId", "tokenUser", "user", "userId",
    "token", "receivingUser", "senderUser", "senderToken", "startTime", "endTime", "destPath",
    "subtransferCount", "size", "filePaths", "fileSizes", "fileErrors", "fileOverallIndexes", "userData"};

class ReceiverTransferTest : public ::testing::Test {
protected:
    // One at-rest secret is generated for the whole suite before any test, so stored() can seal
    // credentials; the ASSERT stops the suite setup if the secret cannot be set.
    static void SetUpTestSuite() { ASSERT_TRUE(kz::setAtRestSecret(kz::generateAtRestSecret())); }
};

// Runs a python script over the text (parsed as `doc`) and returns what it
// printed without the last newline. The system interpreter starts far
// faster than a version-manager shim.
std::string py(const std::string& text, const std::string& script) {
    tw::test::TempDir dir;
    auto input = dir.write("input.json", text);
    auto program = dir.write("check.py",
                             "import json, sys\n"
                             "with open(sys.argv[1], 'rb') as f:\n"
                             "    doc = json.loads(f.read().decode('utf-8'))\n" +
                                 script);
    // Falls back to whatever python3 the PATH finds when /usr/bin/python3 is not executable.
    const char* interpreter = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // stderr is joined to stdout, so a python traceback becomes the returned text and shows up in
    // the failing comparison.
    const std::string command = std::string(interpreter) + " " + program.string() + " " + input.string() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    // Returns a text no test expects, so a failed popen fails the comparison instead of passing
    // silently.
    if (!pipe) return "popen failed";
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    // Only the newline of the last print is dropped; a script printing several lines keeps the
    // inner ones for lines() to split.
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Values sit at the edges: the largest 16-bit port, a size of 2^32 + 1 = 4294967297, the largest
// uint32 error and uint64 index, non-ASCII bytes in the id, quotes in a name, and userData with an
// empty key and keys out of order. A token user carries the same text in user and token and no
// userId; a system user has a name and userId and no token.
Info fullInfo(bool tokenUser) {
    Info info;
    info.transferId = "tid-\xC3\xA9-1";
    info.sourceAddr = "127.0.0.1";
    info.sourcePort = 65535;
    info.sessionId = 4321;
    info.tokenUser = tokenUser;
    info.user = tokenUser ? "TOKENSESSIONTEXT" : "alice";
    info.userId = tokenUser ? "" : "1000";
    info.token = tokenUser ? "TOKENSESSIONTEXT" : "";
    info.receivingUser = "1000";
    info.senderUser = "bob \"quoted\"";
    info.senderToken = "SENDERTOKENSECRET";
    info.startTime = 1700000000000000;
    info.endTime = 1700000005000000;
    info.destPath = "/srv/in/dir";
    info.subtransferCount = 3;
    info.size = 0x1'0000'0001ull;
    info.filePaths = {"a/data.bin", "a/empty.txt", "a/emptydir"};
    info.fileSizes = {0x1'0000'0001ull, 0, 0};
    info.fileErrors = {0, 0x10, 0xFFFFFFFFu};
    info.fileOverallIndexes = {0, 1, std::numeric_limits<uint64_t>::max()};
    info.userData = {{"b", "2"}, {"a", "1"}, {"", "empty key"}};
    return info;
}

// Compares field by field so a failure names the field that differs.
void expectSame(const Info& e, const Info& a) {
    EXPECT_EQ(e.transferId, a.transferId);
    EXPECT_EQ(e.sourceAddr, a.sourceAddr);
    EXPECT_EQ(e.sourcePort, a.sourcePort);
    EXPECT_EQ(e.sessionId, a.sessionId);
    EXPECT_EQ(e.tokenUser, a.tokenUser);
    EXPECT_EQ(e.user, a.user);
    EXPECT_EQ(e.userId, a.userId);
    EXPECT_EQ(e.token, a.token);
    EXPECT_EQ(e.receivingUser, a.receivingUser);
    EXPECT_EQ(e.senderUser, a.senderUser);
    EXPECT_EQ(e.senderToken, a.senderToken);
    EXPECT_EQ(e.startTime, a.startTime);
    EXPECT_EQ(e.endTime, a.endTime);
    EXPECT_EQ(e.destPath, a.destPath);
    EXPECT_EQ(e.subtransferCount, a.subtransferCount);
    EXPECT_EQ(e.size, a.size);
    EXPECT_EQ(e.filePaths, a.filePaths);
    EXPECT_EQ(e.fileSizes, a.fileSizes);
    EXPECT_EQ(e.fileErrors, a.fileErrors);
    EXPECT_EQ(e.fileOverallIndexes, a.fileOverallIndexes);
    EXPECT_EQ(e.userData, a.userData);
}

// The stored form, whose credentials are sealed with the suite's at-rest secret.
std::string stored(const Info& info) {
    q7::json::Writer writer;
    kz::writeStoredTransferInfo(writer, info);
    return writer.string();
}

// Reads with exceptions on; fails the test on a throw.
Info readInfo(const std::string& text) {
    Info info;
    Outcome outcome = runReader(text, true, [&](const q7::JsonNode& node) { node >> info; });
    EXPECT_EQ("nothing", std::string(thrownName(outcome.thrown))) << outcome.what;
    return info;
}

// Splits on newlines, keeping a final piece that has none; a trailing newline adds no empty entry,
// so a, newline, b, newline gives two entries.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// path is a python expression naming the object whose keys are printed, such as doc['info'].
std::string keysOf(const std::string& text, const std::string& path = "doc") {
    return py(text, "print(','.join(" + path + ".keys()))\n");
}

// Joins with commas, as keysOf prints keys: {a, b} gives a,b.
std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : ",") + k;
    return out;
}

TEST_F(ReceiverTransferTest, InfoRoundTripsInBothForms) {
    for (bool tokenUser : {false, true}) {
        SCOPED_TRACE(tokenUser ? "token user" : "system user");
        const Info info = fullInfo(tokenUser);
        const std::string clear = written(info);
        const std::string sealed = stored(info);
        EXPECT_EQ(joined(kInfoKeys), keysOf(clear));
        EXPECT_EQ(joined(kInfoKeys), keysOf(sealed));
        expectSame(info, readInfo(clear));
        expectSame(info, readInfo(sealed));
        // Written again after reading, the API form is the same text.
        EXPECT_EQ(clear, written(readInfo(clear)));

        // The API form carries the credentials as they are.
        EXPECT_NE(std::string::npos, clear.find("SENDERTOKENSECRET"));
        // The stored form carries none of them; a system user's name stays.
        EXPECT_EQ(std::string::npos, sealed.find("SENDERTOKENSECRET"));
        EXPECT_EQ(std::string::npos, sealed.find("TOKENSESSIONTEXT"));
        // A system user's stored user is the plain name alice; a token user's user, which holds
        // the session text, is not stored in clear.
        EXPECT_EQ(tokenUser ? "False" : "True", py(sealed, "print(doc['user'] == 'alice')\n"));
        // Sealing is fresh every time.
        EXPECT_NE(sealed, stored(info));
    }
}

TEST_F(ReceiverTransferTest, StoredFormKeepsEmptyCredentialsAndUnsetTimes) {
    Info info; // a transfer that never completed, no credentials
    const std::string text = stored(info);
    // A default Info writes all three credentials as empty strings and both times as
    // 18446744073709551615, the largest uint64, which reading restores unchanged.
    EXPECT_EQ("|||18446744073709551615|18446744073709551615",
              py(text, "print('|'.join(str(doc[k]) for k in ['user','token','senderToken','startTime','endTime']))\n"));
    const Info back = readInfo(text);
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), back.startTime);
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), back.endTime);
    EXPECT_EQ("", back.token);
}

TEST_F(ReceiverTransferTest, OlderClearRecordStillReads) {
    // Written by hand, as a server before sealing would have.
    const std::string older = R"({"transferId":"t","sourceAddr":"10.0.0.1","sourcePort":33001,"sessionId":7,
        "tokenUser":true,"user":"tok123","userId":"","token":"tok123","receivingUser":"0",
        "senderUser":"s","senderToken":"st","startTime":1,"endTime":18446744073709551615,
        "destPath":"/d","subtransferCount":1,"size":5,"filePaths":["f"],"fileSizes":[5],
        "fileErrors":[0],"fileOverallIndexes":[0],"userData":{}})";
    const Info info = readInfo(older);
    EXPECT_EQ("tok123", info.user);
    EXPECT_EQ("tok123", info.token);
    EXPECT_EQ("st", info.senderToken);
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), info.endTime);
    EXPECT_TRUE(info.userData.empty());
    // Stored again, the credentials are sealed.
    const std::string again = stored(info);
    // Storing a record read from clear text seals tok123 out of it, and reading it back gives the
    // same fields.
    EXPECT_EQ(std::string::npos, again.find("tok123"));
    expectSame(info, readInfo(again));
}

TEST_F(ReceiverTransferTest, EveryInfoKeyIsRequired) {
    const std::string full = written(fullInfo(true));
    // One document per key, each without that key, in one python run.
    const std::vector<std::string> texts = lines(py(
        full, "for k in list(doc.keys()):\n    d = dict(doc)\n    del d[k]\n    print(json.dumps(d))\n"));
    ASSERT_EQ(kInfoKeys.size(), texts.size());
    for (size_t i = 0; i < kInfoKeys.size(); ++i) {
        SCOPED_TRACE(kInfoKeys[i]);
        Info info;
        Outcome outcome = runReader(texts[i], true, [&](const q7::JsonNode& node) { node >> info; });
        // A missing key throws JsonRuntimeError naming that key.
        EXPECT_EQ("JsonRuntimeError", std::string(thrownName(outcome.thrown)));
        EXPECT_EQ("Required key not found: " + kInfoKeys[i], outcome.what);
    }
}

TEST_F(ReceiverTransferTest, InfoValuesOfTheWrongType) {
    const std::string full = written(fullInfo(false));
    const struct {
        const char* key;
        const char* value; // JSON
        const char* expected; // a part of the report
    } cases[] = {
        {"filePaths", "\"x\"", "Cannot store non-sequence value into a sequence type."},
        {"fileSizes", "{}", "Cannot store non-sequence value into a sequence type."},
        {"fileErrors", "7", "Cannot store non-sequence value into a sequence type."},
        {"fileOverallIndexes", "null", "Cannot store non-sequence value into a sequence type."},
        {"userData", "[]", "Cannot store non-mapping value into a mapping type."},
        {"sourcePort", "65536", "value out of range"},
        {"sessionId", "-1", "value out of range"},
        {"size", "\"5\"", "size"},
        {"tokenUser", "1.5", "tokenUser"},
        {"fileErrors", "[4294967296]", "value out of range"},
    };
    // All cases go into one python list so the interpreter starts once; each value sits in a raw
    // triple-quoted literal, is parsed with json.loads, and replaces its key in a copy of the
    // document.
    std::string script = "for k, v in [";
    for (const auto& c : cases) script += std::string("('") + c.key + "', r'''" + c.value + "'''),";
    script += "]:\n    d = dict(doc)\n    d[k] = json.loads(v)\n    print(json.dumps(d))\n";
    const std::string printed = py(full, script);
    const std::vector<std::string> texts = lines(printed);
    // On a count mismatch the printed text, possibly a python error, is shown.
    ASSERT_EQ(std::size(cases), texts.size()) << printed;
    for (size_t i = 0; i < texts.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        Info info;
        Outcome outcome = runReader(texts[i], true, [&](const q7::JsonNode& node) { node >> info; });
        // Only some exception and part of its text are required; for size and tokenUser only the
        // key name is looked for in the message.
        EXPECT_NE("nothing", std::string(thrownName(outcome.thrown)));
        EXPECT_NE(std::string::npos, outcome.what.find(c.expected)) << outcome.what;
    }
    // An empty "userData" object is fine.
    EXPECT_TRUE(readInfo(lines(py(full, "doc['userData'] = {}\nprint(json.dumps(doc))\n")).at(0)).userData.empty());
}

TEST_F(ReceiverTransferTest, CompletedTransferState) {
    Info info = fullInfo(false);
    kz::CompletedReceiverTransfer completed(info);
    State state;
    state.lastSendTime = 9;
    state.lastErrorMsg = "old";
    // With info requested, a completed record sets status 2, full progress and zero rate, and
    // clears lastSendTime and lastErrorMsg from the values set above.
    completed.getTransferState(&state, true);
    EXPECT_EQ(2u, state.status);
    EXPECT_EQ(1.0, state.progress);
    EXPECT_EQ(0.0, state.rate);
    EXPECT_EQ(0u, state.totalSize); // left as the caller set it
    EXPECT_EQ(0u, state.lastSendTime);
    EXPECT_EQ("", state.lastErrorMsg);
    ASSERT_TRUE(state.info);
    expectSame(info, *state.info);
    state.info->transferId = "changed"; // a copy, not the stored record
    EXPECT_EQ(info.transferId, completed.info().transferId);
    // Restored so the text written below carries the original id.
    state.info->transferId = info.transferId;

    const std::string text = written(state);
    EXPECT_EQ("transferId,sourceIP,sourcePort,destinationPath,totalSize,info,status,progress,rate,"
              "recvStartTime,recvEndTime",
              keysOf(text));
    // Checked on the raw text because python's parse would hide whether the writer kept the .0 on
    // a whole double.
    EXPECT_NE(std::string::npos, text.find("\"progress\": 1.0"));
    EXPECT_NE(std::string::npos, text.find("\"rate\": 0.0"));
    // status is written as text, totalSize is the info's size 4294967297, and the receive times
    // are the info's start and end, unconverted.
    EXPECT_EQ("complete 4294967297 1700000000000000 1700000005000000 " + joined(kInfoKeys),
              py(text, "print(doc['status'], doc['totalSize'], doc['recvStartTime'], doc['recvEndTime'],"
                           " ','.join(doc['info'].keys()))\n"));
    // The info inside the API answer keeps its credentials in clear.
    EXPECT_EQ("SENDERTOKENSECRET", py(text, "print(doc['info']['senderToken'])\n"));

    // Without info requested, the state carries no info key.
    completed.getTransferState(&state, false);
    EXPECT_EQ("False", py(written(state), "print('info' in doc)\n"));
}

TEST_F(ReceiverTransferTest, TransferStateJson) {
    // As the expected texts below show, a state time t is written as t - 1000 + 5000000:
    // lastSendTime 2000 gives 5001000, and lastErrorTime 0 gives 4999000.
    const kz::EpochTime epoch(1000, 5000000);
    auto write = [&](const State& state) -> std::string {
        q7::json::Writer writer;
        kz::writeTransferState(writer, state, epoch);
        return writer.string();
    };

    // Still reading its manifest: no info, even when asked for.
    State manifestMode;
    manifestMode.status = 1;
    // includeInfo is set but no info is attached, so no info key appears.
    manifestMode.includeInfo = true;
    manifestMode.lastSendTime = 2000;
    manifestMode.lastRecvTime = 3000;
    manifestMode.lastErrorTime = 0;
    manifestMode.lastErrorMsg = "err \"x\"";
    const std::string text = write(manifestMode);
    EXPECT_EQ("transferId,sourceIP,sourcePort,destinationPath,totalSize,status,progress,rate,"
              "lastSendTime,lastRecvTime,lastErrorTime,lastErrorMsg",
              keysOf(text));
    // With no info, the id, address and path are empty, and the port and size are 0.
    EXPECT_EQ("|||0|0|receiving|5001000|5002000|4999000|err \"x\"",
              py(text, "print('|'.join(str(doc[k]) for k in ['transferId','sourceIP','destinationPath',"
                           "'sourcePort','totalSize','status','lastSendTime','lastRecvTime','lastErrorTime',"
                           "'lastErrorMsg']))\n"));

    const struct {
        uint32_t status;
        const char* text;
    } statuses[] = {{0, "stalled"}, {1, "receiving"}, {2, "complete"}, {3, "error"}, {4, "canceled"},
                    {5, "suspended"}, {6, "deleted"}, {7, ""}, {0xFFFFFFFF, ""}};
    for (const auto& s : statuses) {
        State state;
        state.status = s.status;
        // Complete without info has no times at all.
        const std::string expected = std::string(s.text) + (s.status == 2 ? "|False" : "|True");
        EXPECT_EQ(expected, py(write(state), "print(doc['status'] + '|' + str('lastSendTime' in doc))\n"))
            << s.status;
    }

    // A rate or progress that is not finite is written as 0.
    const struct {
        double progress;
        double rate;
        const char* expected;
    } numbers[] = {
        {NAN, INFINITY, "0.0 0.0"},
        {-INFINITY, NAN, "0.0 0.0"},
        {0.25, 1234.5, "0.25 1234.5"},
        {0.1, 1e300, "0.1 1e+300"},
    };
    std::string numbersJson = "[";
    std::string expectedNumbers;
    for (const auto& n : numbers) {
        State state;
        state.progress = n.progress;
        state.rate = n.rate;
        // The writes are joined into one JSON array so a single python run checks them all; a
        // comma goes before every element after the opening bracket.
        numbersJson += std::string(numbersJson.size() > 1 ? "," : "") + write(state);
        expectedNumbers += std::string(n.expected) + "\n";
    }
    numbersJson += "]";
    EXPECT_EQ(expectedNumbers + "end",
              py(numbersJson, "for d in doc:\n    print(repr(d['progress']), repr(d['rate']))\nprint('end')\n"));

    // With info, receiving: the info's identity and size, and the info
    // itself only when asked for.
    State receiving;
    receiving.status = 1;
    // A token-user info, with includeInfo left at its default.
    receiving.info = std::make_shared<Info>(fullInfo(true));
    // Only the first character of the id is printed, which keeps the non-ASCII bytes out of
    // python's output; port, path and size come from the info, and no info key is written.
    EXPECT_EQ("t|127.0.0.1|65535|/srv/in/dir|4294967297|False",
              py(write(receiving), "print('|'.join(str(x) for x in [doc['transferId'][:1], doc['sourceIP'],"
                                       " doc['sourcePort'], doc['destinationPath'], doc['totalSize'],"
                                       " 'info' in doc]))\n"));
}

} // namespace
