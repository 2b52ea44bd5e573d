/*
 * Small string helpers: a bounded copy that reports the full source length, and a lookup from a
 * byte to one of 256 short syllables. There are 32- and 64-bit FNV-1a-style hashes that chain a
 * running value through each character, so a string can be hashed in pieces. There are also
 * lowercase random strings drawn from one process-wide Mersenne Twister shared under a mutex.
 */
#include "arch/Strings.h"

#include "arch/Mutex.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <unistd.h>

namespace kz {
namespace {

// Indexed directly by a byte value, so it must keep exactly 256 entries; the entries are two or
// three letters long.
constexpr const char* kSyllables[256] = {
    "BA",  "BE",  "BI",  "BO",  "BU",  "BOO", "BEE", "BOY", "BOW", "BAY", "CA",  "CE",  "CI",  "CO",  "CU",  "COO",
    "COW", "DA",  "DE",  "DI",  "DO",  "DU",  "DOO", "DEE", "DOW", "FA",  "FE",  "FI",  "FO",  "FU",  "FOO", "FEE",
    "FOY", "FOW", "GA",  "GE",  "GI",  "GO",  "GU",  "GOO", "GEE", "GOY", "GOW", "HA",  "HE",  "HI",  "HO",  "HU",
    "HOO", "HEE", "HOW", "HAY", "JA",  "JE",  "JI",  "JO",  "JU",  "JOO", "JEE", "JOY", "JOW", "KA",  "KE",  "KI",
    "KO",  "KU",  "KOO", "KEE", "KOY", "KOW", "LA",  "LE",  "LI",  "LO",  "LU",  "LOO", "LEE", "LOY", "LOW", "LY",
    "MA",  "ME",  "MI",  "MO",  "MU",  "MOO", "MEE", "MOY", "MOW", "MAY", "NA",  "NE",  "NI",  "NO",  "NU",  "NOO",
    "NEE", "NOW", "PA",  "PE",  "PI",  "PO",  "PU",  "POY", "POW", "PY",  "RA",  "RE",  "RI",  "RO",  "RU",  "ROO",
    "REE", "ROY", "ROW", "SA",  "SE",  "SI",  "SO",  "SU",  "SOO", "SEE", "SOY", "SOW", "SAY", "TA",  "TE",  "TI",
    "TO",  "TU",  "TOO", "TEE", "TOY", "TOW", "TAY", "VA",  "VE",  "VI",  "VO",  "VU",  "VOO", "VEE", "VOY", "VOW",
    "WA",  "WE",  "WI",  "WO",  "WU",  "WOO", "WEE", "WOW", "ZA",  "ZE",  "ZI",  "ZO",  "ZU",  "ZOO", "ZEE", "ZOY",
    "ZOW", "THA", "THE", "THI", "THO", "THU", "CHA", "CHE", "CHI", "CHO", "CHU", "SHA", "SHE", "SHO", "SHU", "PHA",
    "PHE", "PHI", "PHO", "PHU", "BLA", "BLE", "BLI", "BLO", "BLU", "CLA", "CLE", "CLI", "CLO", "CLU", "FLA", "FLE",
    "FLI", "FLO", "FLU", "GLA", "GLE", "GLI", "GLO", "GLU", "PLA", "PLE", "PLI", "PLO", "PLU", "BRA", "BRE", "BRI",
    "BRO", "BRU", "CRA", "CRE", "CRI", "CRO", "CRU", "DRA", "DRE", "DRI", "DRO", "DRU", "FRA", "FRE", "FRI", "FRO",
    "FRU", "GRA", "GRE", "GRI", "GRO", "GRU", "PRA", "PRE", "PRI", "PRO", "PRU", "TRA", "TRE", "TRI", "TRO", "TRU",
    "SKA", "SKE", "SKI", "SKO", "SKU", "SMA", "SME", "SMI", "SMO", "SMU", "STA", "STE", "STI", "STO", "STU", "SLO",
};

uint32_t seedFromDevice() {
    try {
        // The "default" token is implementation-defined, and either the constructor or the draw
        // may throw; the catch below absorbs that.
        std::random_device device("default");
        return device();
    } catch (...) {
        // randomString must not throw; without a random device the seed
        // only needs to differ between runs.
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        return static_cast<uint32_t>(now) ^ static_cast<uint32_t>(::getpid());
    }
}

} // namespace

// Copies at most dstSize - 1 bytes and terminates dst whenever dstSize is non-zero. It returns
// strlen(src), so truncation shows as a result of dstSize or more: src "hello" with dstSize 4
// writes "hel" and returns 5. With dstSize 0, dst is not touched.
size_t safeStrcpy(char* dst, const char* src, size_t dstSize) {
    const size_t length = std::strlen(src);
    if (dstSize == 0) return length;
    const size_t copied = length < dstSize - 1 ? length : dstSize - 1;
    std::memcpy(dst, src, copied);
    dst[copied] = '\0';
    return length;
}

const char* byteToBlabrable(uint8_t byte) {
    return kSyllables[byte];
}

uint32_t stringHash32(char c, uint32_t hash) {
    // The char is sign-extended before the xor, so where char is signed a byte 0x80 enters as
    // 0xFFFFFF80 rather than 0x80.
    const auto extended = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    return (hash ^ extended) * 16777619u;
}

// Passing the result of one call as the seed of the next gives the same value as hashing the
// concatenated string in one call.
uint32_t stringHash32(const std::string& s, uint32_t seed) {
    for (char c : s) seed = stringHash32(c, seed);
    return seed;
}

uint64_t stringHash64(char c, uint64_t hash) {
    const auto extended = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
    return (hash ^ extended) * 1099511628211ull;
}

uint64_t stringHash64(const std::string& s, uint64_t seed) {
    for (char c : s) seed = stringHash64(c, seed);
    return seed;
}

std::string randomString(int length) {
    // A zero or negative length yields an empty string without creating or touching the generator.
    if (length <= 0) return std::string();
    // Created once under thread-safe static initialisation; drawing from it
    // changes its state, so every draw holds the lock.
    static std::mt19937 generator(seedFromDevice());
    static Mutex generatorMutex;
    std::uniform_int_distribution<int> letter(0, 25);
    std::string result(static_cast<size_t>(length), 'a');
    std::lock_guard<Mutex> lock(generatorMutex);
    for (char& c : result) c = static_cast<char>('a' + letter(generator));
    return result;
}

} // namespace kz
