// What "getRequestStatus" and "getRequestResult" write for each result type,
// and the garbage-collection settings' JSON form.
#include "server/api/apimanager.h"

#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "server/receiver/receivertransfer.h"
#include "server/transfer/filelisting.h"
#include "server/transfer/transferinfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kz::APIManager;
using kz::RequestData;
using kz::RequestDataBase;

// One value per writer; compact text makes the goldens readable.
std::string compactText(const q7::json::Writer& writer) {
    // Copies the writer's text, dropping spaces and newlines that fall outside string literals;
    // characters inside a string are always kept. For example, `{ "a": "x y" }` becomes `{"a":"x
    // y"}`. Tabs and carriage returns are not dropped, so a golden would have to include them.
    std::string out;
    bool inString = false;
    bool escaped = false;
    // Reads up to the first NUL, so the writer's string() has to be NUL-terminated.
    for (const char* p = writer.string(); *p; ++p) {
        const char c = *p;
        if (inString) {
            out += c;
            // The character after a backslash is taken as it stands. So in "Disk \"full\".", the
            // escaped quote does not end the string, and the space inside it is kept.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
            out += c;
        } else if (c != ' ' && c != '\n') {
            out += c;
        }
    }
    return out;
}

// The security context is set up once, before the first test of the suite, and ended after the
// last. It therefore exists before any fixture's manager member is built. Each test gets a fresh
// manager with encryption available and instance id 1.
class APIManagerEmitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2); }
    static void TearDownTestSuite() { kz::APISecurityContext::term(); }

    APIManager manager{APIManager::EncryptionAvailable, 1};
};

// "processing" is true for init and pending and false for complete and error. errorMessage stays
// empty unless setError was called, and then it is written with its quotes escaped.
TEST_F(APIManagerEmitTest, StatusReportsTheStateAndTheErrorOnlyOnceFailed) {
    struct StatusCase {
        std::function<void(RequestDataBase&)> drive;
        std::string golden;
    };
    const std::vector<StatusCase> cases = {
        {[](RequestDataBase&) {}, R"({"status":"init","processing":true,"errorMessage":""})"},
        {[](RequestDataBase& d) { d.setState(RequestDataBase::State_Pending); },
         R"({"status":"pending","processing":true,"errorMessage":""})"},
        {[](RequestDataBase& d) { d.setState(RequestDataBase::State_Complete); },
         R"({"status":"complete","processing":false,"errorMessage":""})"},
        {[](RequestDataBase& d) { d.setError("Disk \"full\".", kz::FileSystemError); },
         R"({"status":"error","processing":false,"errorMessage":"Disk \"full\"."})"},
    };
    // Each case starts from a fresh void request, so no state carries over from the case before.
    for (const StatusCase& c : cases) {
        auto data = RequestData<void>::create();
        c.drive(*data);
        q7::json::Writer writer;
        manager.emitStatus(data, writer);
        EXPECT_EQ(compactText(writer), c.golden);
    }
}

// Moves the value into a new typed request, marks it complete, and emits it under the given key.
// It returns the compacted JSON, so each golden is a single object.
template <typename T>
std::string emitted(APIManager& manager, T value, const std::string& key) {
    auto data = RequestData<T>::create();
    data->value() = std::move(value);
    data->setState(RequestDataBase::State_Complete);
    q7::json::Writer writer;
    manager.emitResult<T>(data, writer, key);
    return compactText(writer);
}

TEST_F(APIManagerEmitTest, ValueResultsAreOneObjectWithTheBoundKey) {
    EXPECT_EQ(emitted<bool>(manager, true, "discoverPacketSent"), R"({"discoverPacketSent":true})");
    EXPECT_EQ(emitted<unsigned short>(manager, 65535, "idle_recv_port"), R"({"idle_recv_port":65535})");
    // The golden 18446744073709551615 is the maximum only where unsigned long is 64 bits wide.
    EXPECT_EQ(emitted<unsigned long>(manager, std::numeric_limits<unsigned long>::max(), "du"),
              R"({"du":18446744073709551615})");
    // The quote inside the value comes back escaped.
    EXPECT_EQ(emitted<std::string>(manager, "a\"b", "transferId"), R"({"transferId":"a\"b"})");
    EXPECT_EQ(emitted<std::vector<std::string>>(manager, {"k2", "k1"}, "clientPublicKey"),
              R"({"clientPublicKey":["k2","k1"]})");
    // An empty vector still produces the key, with an empty array.
    EXPECT_EQ(emitted<std::vector<std::string>>(manager, {}, "clientPublicKey"), R"({"clientPublicKey":[]})");
    EXPECT_EQ(emitted<std::vector<bool>>(manager, {true, false}, "onlyAuthorizedClientsAllowed"),
              R"({"onlyAuthorizedClientsAllowed":[true,false]})");
    EXPECT_EQ(emitted<std::vector<kz::FileListing>>(manager, {}, "lsList"), R"({"lsList":[]})");
    EXPECT_EQ(emitted<std::vector<kz::ReceiverTransfer::TransferState>>(manager, {}, "transfers"),
              R"({"transfers":[]})");

    // The lanes go in as a shared pointer to a const vector. They come out as an object whose keys
    // keep the vector's order (zeta before alpha, not sorted). Whole floats keep a fraction digit,
    // for example 2.0.
    auto lanes = std::make_shared<std::vector<kz::PriorityLane>>();
    lanes->push_back(kz::PriorityLane{"zeta", 2.0f});
    lanes->push_back(kz::PriorityLane{"alpha", 0.5f});
    EXPECT_EQ((emitted<std::shared_ptr<const std::vector<kz::PriorityLane>>>(manager, lanes, "priorityLanes")),
              R"({"priorityLanes":{"zeta":2.0,"alpha":0.5}})");
}

TEST_F(APIManagerEmitTest, VoidAddressAndRateResults) {
    {
        auto data = RequestData<void>::create();
        data->setState(RequestDataBase::State_Complete);
        q7::json::Writer writer;
        // A void result is the bare JSON null, with no key and no wrapping object.
        manager.emitResultVoid(data, writer);
        EXPECT_EQ(compactText(writer), "null");
    }
    {
        auto data = RequestData<kz::NetAddress>::create();
        data->value() = kz::NetAddress(0x0a010203, 4001, kz::NetAddress::kHostOrder);
        data->setState(RequestDataBase::State_Complete);
        q7::json::Writer writer;
        manager.emitAddressResult(data, writer, "address", "port");
        EXPECT_EQ(compactText(writer), R"({"address":"10.1.2.3","port":4001})");
    }
    struct RateCase {
        float bytesPerSec;
        std::string golden;
    };
    // The stored value is bytes per second and the output is value * 8 / 1000: 125000 gives 1000.0
    // and 1000 gives 8.0. Negative, infinite and NaN inputs all give null, while zero stays 0.0.
    const std::vector<RateCase> rates = {
        {125000.0f, R"({"sendRateMax":1000.0})"},
        {-1.0f, R"({"sendRateMax":null})"},
        {0.0f, R"({"sendRateMax":0.0})"},
        {std::numeric_limits<float>::infinity(), R"({"sendRateMax":null})"},
        {std::nanf(""), R"({"sendRateMax":null})"},
        {1000.0f, R"({"sendRateMax":8.0})"},
    };
    for (const RateCase& c : rates) {
        // Prints the input, so a failing case (including the NaN one) can be told apart from the
        // others.
        SCOPED_TRACE(c.bytesPerSec);
        auto data = RequestData<float>::create();
        data->value() = c.bytesPerSec;
        data->setState(RequestDataBase::State_Complete);
        q7::json::Writer writer;
        manager.emitSendRateResult(data, writer, "sendRateMax");
        EXPECT_EQ(compactText(writer), c.golden);
    }
}

// Reading overlays only the keys that are present onto the settings already held. intervalSeconds
// is accepted from 60 to 4294967, so 59 and 4294968 are rejected. 4294967296 fails earlier, when
// the value is stored. On any throw, the settings keep {100, 200}, even when a valid
// intervalSeconds came first in the same object.
TEST(GarbageCollectSettingsJsonTest, WrittenAsTwoNumbersAndReadWithTheIntervalBounded) {
    q7::json::Writer writer;
    kz::writeGarbageCollectSettings(writer, APIManager::GarbageCollectSettings{3600, 172800});
    EXPECT_EQ(compactText(writer), R"({"intervalSeconds":3600,"timeLimitSeconds":172800})");

    struct ReadCase {
        std::string text;
        APIManager::GarbageCollectSettings expected;  // from {100, 200}
        std::string error;                           // what is thrown; the settings stay
    };
    const std::vector<ReadCase> cases = {
        {R"({})", {100, 200}, ""},
        {R"({"intervalSeconds":60})", {60, 200}, ""},
        {R"({"timeLimitSeconds":0})", {100, 0}, ""},
        {R"({"intervalSeconds":4294967,"timeLimitSeconds":4294967295})", {4294967, 4294967295u}, ""},
        {R"({"intervalSeconds":59})", {100, 200}, "Value out of range."},
        {R"({"intervalSeconds":4294968})", {100, 200}, "Value out of range."},
        {R"({"intervalSeconds":4294967296})", {100, 200}, "Failed to store value: value out of range."},
        {R"({"intervalSeconds":120,"timeLimitSeconds":"x"})", {100, 200},
         "Failed to parse key: \"timeLimitSeconds\": Failed to store value: unexpected String type."},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        q7::JsonReader reader(true);
        ASSERT_TRUE(reader.loadString(c.text, q7::JsonReader::Report));
        // Reset for every case, so the expected value shows exactly which fields that read
        // changed.
        APIManager::GarbageCollectSettings settings{100, 200};
        std::string error;
        try {
            kz::readGarbageCollectSettings(reader.document(), settings);
        } catch (const std::exception& e) {
            // error stays empty when nothing is thrown, and the empty string is the golden for a
            // successful read.
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(settings, c.expected);
    }
}

} // namespace
