// Helpers for the tests of the encrypted transport: the settable clock, hex
// conversion, the Python reference script, and fixed ephemeral keys.
#pragma once

#include "server/transport/securekeys.h"
#include "tests/support/FakeClock.h"

#include <crypto++/eccrypto.h>
#include <crypto++/oids.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tw::test {

// Each byte becomes two lowercase digits, high half first, so 0xA5 gives "a5" and n of 0 gives an
// empty text.
inline std::string toHex(const uint8_t* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Takes any container with data() and size() over bytes, such as the fixed arrays used for keys.
template <typename A>
std::string toHex(const A& array) {
    return toHex(array.data(), array.size());
}

inline std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Reads the text two digits at a time, and a trailing odd digit is dropped: "abc" gives
    // {0xab}. A pair that std::stoul cannot parse throws.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string oraclePath() {
    return std::string(TW_TEST_SUPPORT_DIR) + "/secure_oracle.py";
}

// Runs the reference script in "packets" mode with key=value lines in and out.
inline std::map<std::string, std::string> runOracle(const std::map<std::string, std::string>& input) {
    // mkstemp fills in the XXXXXX in place, so inputPath then names the new file that the shell
    // feeds to the script's standard input.
    char inputPath[] = "/tmp/tw_oracle_XXXXXX";
    const int fd = mkstemp(inputPath);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    std::string text;
    for (const auto& [k, v] : input) text += k + "=" + v + "\n";
    if (write(fd, text.data(), text.size()) != ssize_t(text.size())) throw std::runtime_error("write failed");
    close(fd);
    const std::string command = "/usr/bin/python3 " + oraclePath() + " packets < " + inputPath;
    FILE* pipe = popen(command.c_str(), "r");
    std::map<std::string, std::string> out;
    char line[8192];
    while (pipe && fgets(line, sizeof(line), pipe)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        const auto eq = s.find('=');
        // Lines without '=' are skipped, and a key printed twice keeps its last value.
        if (eq != std::string::npos) out[s.substr(0, eq)] = s.substr(eq + 1);
    }
    // A failed popen or a nonzero exit throws, but only after the input file has been removed.
    const int status = pipe ? pclose(pipe) : -1;
    unlink(inputPath);
    if (status != 0) throw std::runtime_error("oracle failed: " + command);
    return out;
}

// A fixed ephemeral private exponent (below the group order) and its point.
inline void fixedEphemeralKey(uint8_t seed, kz::SecArray<66>& priv, kz::secure::PublicKey& pub) {
    // The bytes follow a fixed pattern that wraps at 256; seed 3 gives 3, 10, 17 and so on.
    for (size_t i = 0; i < 66; ++i) priv[i] = uint8_t(i * 7 + seed);
    // A zero top byte keeps the value below 2^520, under the curve's 521-bit group order.
    priv[0] = 0;
    CryptoPP::ECDH<CryptoPP::ECP>::Domain domain(CryptoPP::ASN1::secp521r1());
    kz::secure::SeededRandomPool rng;
    // Derives the matching public point on secp521r1 from the given exponent.
    domain.GeneratePublicKey(rng, priv.data(), pub.data());
}

} // namespace tw::test
