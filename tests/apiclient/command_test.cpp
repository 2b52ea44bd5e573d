/*
 * Checks the request envelope writer. Two envelopes are compared byte for byte with golden texts.
 * Another test checks member order, number forms and the escaping of the request name. Two more
 * check that the text can be taken only once, so later writes leave it unchanged, and that an
 * array left open is reported on the error debug channel.
 */
#include "apiclient/command.h"
#include "apiclient/filesrcdata.h"
#include "apiclient/sendrate.h"
#include "tests/apiclient/apitypes_testing.h"
#include "tests/apiclient/golden.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using kz::tidewheel::Command;
using namespace tw::test::apitypes;

TEST(CommandTest, GoldenEnvelopes) {
    Command manifest("send.createManifest", false);
    manifest.Key("mappings");
    // The call names its namespace because the map's type lives in std, so argument-dependent
    // lookup would not find this operator.
    kz::tidewheel::operator<<(manifest, std::map<std::string, std::string>{{"/dst/a", "/src/a"}});
    EXPECT_EQ(kEnvelopeOneParameter, manifest.string());

    // Passing true adds "compressResponse": true between "apiVersion" and "parameters", and a
    // request with no parameters still writes "parameters": {}.
    Command info("getServerInfo", true);
    EXPECT_EQ(kEnvelopeCompressedEmpty, info.string());
}

TEST(CommandTest, MembersInOrderAndParametersAsWritten) {
    Command command("send.createTransfer", false);
    // Deliberately not in key order: parameters keep the caller's order.
    command.Key("zeta");
    // The largest 64-bit value must come out as an exact integer, not a rounded double.
    command.Uint64(18446744073709551615ull);
    command.Key("alpha");
    command.Int(-5);
    command.Key("rate");
    // The rate is written as the floating-point number 2000.0 for the 2 given here, a factor of
    // 1000, and keeps its ".0" even when whole.
    command << kz::tidewheel::SendRate(2, kz::tidewheel::SendRate::MbitPerSec);
    command.Key("flags");
    command << kz::tidewheel::TransferFlags(7);
    command.Key("empty");
    command.String("");
    std::string text = command.string();
    // The envelope ends at its closing brace with no final line end.
    EXPECT_EQ('}', text.back());
    EXPECT_EQ("['request', 'apiVersion', 'parameters']\n"
              "['zeta', 'alpha', 'rate', 'flags', 'empty']\n"
              "18446744073709551615 -5 2000.0 7 ''\n",
              python(text, "print(list(doc))\n"
                           "p = doc['parameters']\n"
                           "print(list(p))\n"
                           "print(p['zeta'], p['alpha'], p['rate'], p['flags'], repr(p['empty']))\n"));
}

TEST(CommandTest, RequestNameIsEscaped) {
    // The name holds a quote, a backslash, the control byte 0x01, a line end and a two-byte UTF-8
    // sequence.
    const std::string name = "a\"b\\c\x01\n\xc3\xa9";
    Command command(name, false);
    std::string text = command.string();
    EXPECT_NE(std::string::npos, text.find("\n \"request\": \"a\\\"b\\\\c\\u0001\\n\xc3\xa9\",\n")) << text;
    EXPECT_EQ("True\n", python(text, "print(doc['request'] == 'a\"b\\\\c\\x01\\n\\u00e9')\n"));
}

TEST(CommandTest, TextIsTakenOnce) {
    Command command("getStatus", false);
    command.Key("id");
    command.Uint(1);
    EXPECT_FALSE(command.finished());
    const std::string first = command.string();
    // The first call to string() closes the document and sets the finished flag.
    EXPECT_TRUE(command.finished());

    // A careless writer that ignores the flag cannot change the envelope.
    tw::test::DebugCapture capture;
    command.Key("late");
    command.String("x");
    // Writes made after the text was taken are ignored, and a second call returns the same text.
    EXPECT_EQ(first, command.string());
    EXPECT_EQ(std::string::npos, first.find("late"));
}

TEST(CommandTest, OpenContainerIsReported) {
    tw::test::DebugCapture capture;
    Command command("broken", false);
    command.Key("list");
    command.StartArray();
    // The text is still produced and its result is ignored here. The open array shows up only as a
    // logged error entry.
    command.string();
    bool reported = false;
    for (const auto& entry : capture.entries()) {
        if (entry.channel == q7::Debug::ERROR_DEBUG &&
            entry.text.find("JSON document stack is not empty. Have you forgotten an EndObject or EndArray "
                            "directive?") != std::string::npos)
            reported = true;
    }
    EXPECT_TRUE(reported);
}

} // namespace
