// Shared fixtures of the API data type tests: running a reader in both
// error modes, checking written text with python3's json module, and the
// golden texts that the tests and the fuzz replay both use. Python decodes
// with surrogateescape: the writer copies bytes above 127 as they are,
// valid UTF-8 or not.
#pragma once

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace tw::test::apitypes {

enum class Thrown {
    Nothing,
    JsonRuntime,     // q7::JsonRuntimeError
    JsonOutOfBounds, // q7::JsonOutOfBoundsError
    PlainRuntime,    // exactly std::runtime_error, none of the JSON types
    Other,
};

inline const char* thrownName(Thrown thrown) {
    switch (thrown) {
    case Thrown::Nothing: return "nothing";
    case Thrown::JsonRuntime: return "JsonRuntimeError";
    case Thrown::JsonOutOfBounds: return "JsonOutOfBoundsError";
    case Thrown::PlainRuntime: return "std::runtime_error";
    default: return "other";
    }
}

struct Outcome {
    Thrown thrown = Thrown::Nothing;
    std::string what;
    std::vector<std::string> errorLines; // ERROR channel, line ends removed
};

// Parses text with the given exception mode and applies read to the root,
// catching whatever leaves it.
inline Outcome runReader(const std::string& text, bool exceptions,
                         const std::function<void(const q7::JsonNode&)>& read) {
    Outcome outcome;
    tw::test::DebugCapture capture;
    q7::JsonReader reader(exceptions);
    if (!reader.loadString(text, q7::JsonReader::Silent)) {
        ADD_FAILURE() << "fixture does not parse: " << text;
        return outcome;
    }
    try {
        read(reader.document());
    } catch (const q7::JsonRuntimeError& error) {
        outcome.thrown = Thrown::JsonRuntime;
        outcome.what = error.what();
    } catch (const q7::JsonOutOfBoundsError& error) {
        outcome.thrown = Thrown::JsonOutOfBounds;
        outcome.what = error.what();
    } catch (const std::runtime_error& error) {
        outcome.thrown = typeid(error) == typeid(std::runtime_error) ? Thrown::PlainRuntime : Thrown::Other;
        outcome.what = error.what();
    } catch (...) {
        outcome.thrown = Thrown::Other;
    }
    for (const auto& entry : capture.entries()) {
        if (entry.channel != q7::Debug::ERROR) continue;
        std::string line = entry.text;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        outcome.errorLines.push_back(line);
    }
    return outcome;
}

// One row of a read-error table. With exceptions on the reader must throw
// `thrown` with exactly `what`; with exceptions off it must throw nothing,
// log exactly `logged` on ERROR, and leave the record as `check` expects.
template <typename Record>
struct ErrorCase {
    const char* json;
    Thrown thrown;
    std::string what;
    std::vector<std::string> logged;
    std::function<void(const Record&)> check = nullptr;
};

template <typename Record>
void runErrorTable(const std::vector<ErrorCase<Record>>& cases,
                   const std::function<Record()>& fresh = [] { return Record(); }) {
    for (const ErrorCase<Record>& c : cases) {
        SCOPED_TRACE(c.json);
        Record strict = fresh();
        Outcome on = runReader(c.json, true, [&](const q7::JsonNode& node) { node >> strict; });
        EXPECT_EQ(thrownName(c.thrown), std::string(thrownName(on.thrown)));
        EXPECT_EQ(c.what, on.what);

        Record lax = fresh();
        Outcome off = runReader(c.json, false, [&](const q7::JsonNode& node) { node >> lax; });
        EXPECT_EQ(std::string("nothing"), thrownName(off.thrown)) << off.what;
        EXPECT_EQ(c.logged, off.errorLines);
        if (c.check) c.check(lax);
    }
}

template <typename T>
std::string written(const T& value) {
    q7::json::Writer writer;
    writer << value;
    return writer.string();
}

// Runs python3 on a script with the text in a file given as argv[1]; returns
// what the script prints. The script sees the parsed document as `doc`.
inline std::string python(const std::string& text, const std::string& script) {
    tw::test::TempDir dir;
    auto input = dir.write("input.json", text);
    auto program = dir.write("check.py",
                             "import json, sys\n"
                             "with open(sys.argv[1], 'rb') as f:\n"
                             "    doc = json.loads(f.read().decode('utf-8', 'surrogateescape'))\n" +
                                 script);
    std::string command = tw::test::pythonCommand() + " " + program.string() + " " + input.string() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// An S3 sandbox root with every field set to a value of its own (the
// server's and the client's root types alike).
template <typename Path>
Path s3RootSample() {
    Path path;
    path.type = Path::S3;
    path.path = "/incoming";
    auto& s3 = path.s3Bucket;
    s3.scheme = "https";
    s3.bucketName = "tw-bucket";
    s3.region = "eu-west-1";
    s3.endpointOverride = "s3.example.test";
    s3.accessKeyId = "AKIDEXAMPLE";
    s3.secretKey = "secret/key+1";
    s3.proxyScheme = "http";
    s3.proxyHost = "proxy.example.test";
    s3.proxyPort = 3128;
    s3.proxyUserName = "pu";
    s3.proxyPassword = "pp";
    s3.verifySSL = false;
    s3.caPath = "/etc/ssl/certs";
    return path;
}

} // namespace tw::test::apitypes
