// Runs tests/support/crypto_oracle.py, an independent Python implementation
// of the stored-text and password encryption, as a child process. Requests
// go through a file (so large ones cannot fill a pipe while the answers wait)
// and answers come back one line per request: "ok <value>" or "fail <why>".
#pragma once

#include "arch/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tw::test {

inline std::string cryptoOracleScript() {
    return std::string(TW_TEST_SUPPORT_DIR) + "/crypto_oracle.py";
}

// Lower-case hex, "-" for no bytes (the oracle's field form).
inline std::string oracleHex(const void* data, size_t size) {
    if (size == 0) return "-";
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}
inline std::string oracleHex(const std::string& bytes) { return oracleHex(bytes.data(), bytes.size()); }
inline std::string oracleHex(const std::vector<unsigned char>& bytes) { return oracleHex(bytes.data(), bytes.size()); }

inline std::string oracleUnhex(const std::string& hex) {
    std::string out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// One answer per request, in order. Records a test failure (and returns
// fewer answers) when the oracle cannot be run or answers short.
inline std::vector<std::string> runCryptoOracle(const std::vector<std::string>& requests) {
    TempDir dir;
    std::string input;
    for (const std::string& request : requests) input += request + "\n";
    const auto requestFile = dir.write("requests", input);

    q7::Process process;
    const std::string command = tw::test::pythonCommand() + " " + q7::quoteCommandLineArg(cryptoOracleScript()) + " < " +
                                q7::quoteCommandLineArg(requestFile.string());
    std::vector<std::string> answers;
    if (!process.start(command.c_str(), q7::Process::Flag_StdOut, {})) {
        ADD_FAILURE() << "cannot start " << command;
        return answers;
    }
    std::string output;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, process.getStream(q7::Process::Stream_StdOut))) > 0) {
        output.append(buffer, n);
    }
    process.closeStream(q7::Process::Stream_StdOut);
    process.waitForCompletion();
    EXPECT_EQ(process.getExitCode(), 0) << command;

    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) answers.push_back(line);
    EXPECT_EQ(answers.size(), requests.size()) << output;
    return answers;
}

// The answer's value when it is "ok <value>", else records a failure.
inline std::string oracleValue(const std::string& answer) {
    if (answer.rfind("ok ", 0) != 0) {
        ADD_FAILURE() << "oracle refused: " << answer;
        return {};
    }
    return answer.substr(3);
}

} // namespace tw::test
