/*
 * Builds and checks the identifier and token texts of the server, drawing every random value from
 * randomBytes so that ids and tokens share one operating-system source. Fixed-width UIDs and
 * server UIDs are formatted into buffers sized by the length constants and parsed back by scanning
 * fixed positions. The two token kinds share newToken and isToken and differ only in the separator
 * passed in. ReceiverTransferId's equality, order and hash all look at the session id and sender
 * address only, so they agree for use in both ordered and hashed containers.
 */
#include "server/runtime/id.h"

#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "arch/Strings.h"

#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <cstdio>
#include <cstring>

namespace kz {

namespace {

constexpr size_t kUIDLength = 32;
// Twelve bytes at two hex digits each.
constexpr size_t kServerUIDTextLength = 24;
constexpr char kDownloadTokenSeparator = '.';
constexpr char kAPITokenSeparator = '-';
// Letters per group of a token: three syllables (2-3 letters each), then
// two, then three.
constexpr size_t kOuterGroupMin = 6, kOuterGroupMax = 9;
constexpr size_t kMiddleGroupMin = 4, kMiddleGroupMax = 6;

void randomBytes(void* out, size_t count) {
    // The non-blocking source: ids and tokens are made on request paths that
    // must not stall on an entropy estimate.
    CryptoPP::OS_GenerateRandomBlock(false, static_cast<CryptoPP::byte*>(out), count);
}

// Separators follow bytes 2 and 4, giving byte groups of 3, 2 and 3; each byte is spelled by
// byteToBlabrable.
std::string newToken(char separator) {
    uint8_t bytes[8];
    randomBytes(bytes, sizeof bytes);
    std::string text;
    // Eight bytes at up to three letters each plus two separators: 8 × 3 + 2 = 26, the longest
    // token.
    text.reserve(26);
    for (size_t i = 0; i < sizeof bytes; ++i) {
        text += byteToBlabrable(bytes[i]);
        if (i == 2 || i == 4) text += separator;
    }
    // Zeroes the random bytes before the buffer goes out of scope, so the token's source bytes are
    // not left on the stack.
    std::memset(bytes, 0, sizeof bytes);
    return text;
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// One pass from the left: two groups ended by the separator, then a last
// group that runs to the end and may not hold another separator.
bool isToken(const std::string& text, char separator) {
    size_t pos = 0;
    const size_t end = text.size();
    const size_t mins[2] = {kOuterGroupMin, kMiddleGroupMin};
    const size_t maxs[2] = {kOuterGroupMax, kMiddleGroupMax};
    for (int group = 0; group < 2; ++group) {
        size_t letters = 0;
        for (;;) {
            // Running out of text before a group's separator fails, so "ABCDEF.ABCD" with no
            // second separator is rejected here.
            if (pos == end) return false;
            const char c = text[pos++];
            if (c == separator) break;
            if (!isUpper(c)) return false;
            ++letters;
        }
        // Checked only after the separator, so an empty group (two separators in a row) counts 0
        // letters and fails the minimum.
        if (letters < mins[group] || letters > maxs[group]) return false;
    }
    size_t letters = 0;
    for (; pos < end; ++pos) {
        if (!isUpper(text[pos])) return false;
        ++letters;
    }
    // A third separator fails inside the loop above, since it is not upper case.
    return letters >= kOuterGroupMin && letters <= kOuterGroupMax;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string makeUID(UIDTag tag, uint64_t first, uint64_t second, UIDFlags flags) {
    char text[kUIDLength + 1];
    // Field widths add to 16 + 1 + 1 + 14 = 32; masking second to 56 bits keeps it within 14
    // digits. For example, first 1, tag 2, flags 0 and second 0x10 give "0000000000000001" "2" "0"
    // "00000000000010".
    std::snprintf(text, sizeof text, "%016lx%01x%01x%014lx", static_cast<unsigned long>(first),
                  static_cast<unsigned>(tag) & 0xFu, static_cast<unsigned>(flags) & 0xFu,
                  static_cast<unsigned long>(second & 0x00FFFFFFFFFFFFFFull));
    return std::string(text, kUIDLength);
}

bool isUID(const std::string& text) {
    if (text.size() != kUIDLength) return false;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!digit && !letter) return false;
    }
    return true;
}

UIDTag getUIDTag(const std::string& text) {
    if (text.size() != kUIDLength) return UIDTagNone;
    const char c = text[16];
    // Only a single decimal digit is read, so a hex tag above 9 or any letter yields UIDTagNone.
    if (c < '0' || c > '6') return UIDTagNone;
    return static_cast<UIDTag>(c - '0');
}

std::string getDestinationId(const std::string& host, uint16_t port, const std::string& suffix) {
    std::string id = host + ":" + std::to_string(port);
    // An empty suffix gives "host:port" without a trailing colon.
    if (!suffix.empty()) id += ":" + suffix;
    return id;
}

std::string instanceIdToString(uint64_t id) {
    char text[17];
    // Sixteen hex digits fill the 17-byte buffer with its terminator.
    std::snprintf(text, sizeof text, "%016lx", static_cast<unsigned long>(id));
    return text;
}

uint32_t makeUniqueId32() {
    uint32_t value = 0;
    randomBytes(&value, sizeof value);
    return value;
}

uint64_t makeUniqueId64() {
    uint64_t value = 0;
    randomBytes(&value, sizeof value);
    return value;
}

uint64_t makeInstanceId(InstanceType type) {
    const uint64_t id = makeUniqueId64();
    // Only bit 0 is forced, so for example a random value ending in 0xA becomes 0xB for a client
    // and stays 0xA for a server.
    return type != 0 ? (id | 1u) : (id & ~uint64_t{1});
}

InstanceType instanceIdType(uint64_t id) { return static_cast<InstanceType>(id & 1u); }

ServerUID newServerUID() {
    ServerUID uid{};
    randomBytes(uid.data(), uid.size());
    return uid;
}

std::string serverUIDToString(const ServerUID& uid) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kServerUIDTextLength);
    for (unsigned char byte : uid) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

bool serverUIDFromString(const std::string& text, ServerUID* uid) {
    if (text.size() != kServerUIDTextLength || !uid) return false;
    for (size_t i = 0; i < uid->size(); ++i) {
        // Byte i comes from characters 2i and 2i+1, high digit first, so "a3" stores 0xA3.
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        (*uid)[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

std::string newSharedDownloadToken() { return newToken(kDownloadTokenSeparator); }
std::string newSharedAPIToken() { return newToken(kAPITokenSeparator); }
bool isSharedDownloadToken(const std::string& text) { return isToken(text, kDownloadTokenSeparator); }
bool isSharedAPIToken(const std::string& text) { return isToken(text, kAPITokenSeparator); }

std::string ReceiverTransferId::toString() const {
    return "[" + std::to_string(receiverPort) + "] " + senderAddress.toString() + "(" +
           std::to_string(sessionId) + ")";
}

bool ReceiverTransferId::operator==(const ReceiverTransferId& other) const {
    return sessionId == other.sessionId && senderAddress == other.senderAddress;
}

bool ReceiverTransferId::operator<(const ReceiverTransferId& other) const {
    // Session id is compared first and the address only on a tie, which matches the fields
    // operator== uses, so equal ids are never ordered.
    if (sessionId != other.sessionId) return sessionId < other.sessionId;
    return senderAddress < other.senderAddress;
}

size_t ReceiverTransferId::IdHasher::operator()(const ReceiverTransferId& id) const {
    // NetAddress::hash of two equal addresses is equal (same stored family,
    // port and address); invalid addresses never compare equal, so their
    // hash needs no agreement.
    const uint64_t h = id.senderAddress.hash() * 0x9E3779B97F4A7C15ull;
    // Multiplying by the odd constant spreads the address hash over all bits, the shift folds high
    // bits down, and the session id is mixed in last.
    return static_cast<size_t>(h ^ (h >> 29) ^ id.sessionId);
}

q7::json::Writer& operator<<(q7::json::Writer& writer, const SharedTokenSessionId& id) {
    writer.StartObject();
    writer.Key("token");
    // Lengths are passed explicitly, so a token or session holding a null byte is written in full.
    writer.String(id.token.c_str(), static_cast<rapidjson::SizeType>(id.token.size()));
    writer.Key("session");
    writer.String(id.session.c_str(), static_cast<rapidjson::SizeType>(id.session.size()));
    writer.EndObject();
    return writer;
}

void operator>>(const q7::JsonNode& node, SharedTokenSessionId& id) {
    id.token.clear();
    id.session.clear();
    if (node.type() != q7::JsonNode::Mapping) return;
    node.value("token", id.token);
    node.value("session", id.session);
}

std::string tokenLogName(const std::string& token) {
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(token.data()),
                                       token.size());
    static const char kDigits[] = "0123456789abcdef";
    std::string name = "token#";
    // Six digest bytes give the 12 hex digits of the name.
    for (size_t i = 0; i < 6; ++i) {
        name += kDigits[digest[i] >> 4];
        name += kDigits[digest[i] & 0xF];
    }
    return name;
}

} // namespace kz
