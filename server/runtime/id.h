// Identifiers and token texts: the 32-character ids of manifests, transfers,
// destinations and connections, the instance id of a running server, the
// 12-byte server UID, the syllable texts of download and API tokens, the
// identity of a receiving transfer and the (token, token session) pair of a
// token user.
//
// Random values come from the operating system's random source (Crypto++,
// non-blocking); ids are names, not credentials, but tokens are, so they
// never use kz::randomString.
//
// Thread safety: free functions without shared state; safe on any thread.
// Uniqueness of UIDs comes from the callers' own atomic counters.
#pragma once

#include "arch/NetAddress.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

// Character 16 of a UID: what the id names. The reader knows 0 to 6; 0 also
// stands for an absent or unreadable tag.
enum UIDTag : uint32_t {
    UIDTagNone = 0,
    UIDTagManifest = 1,
    UIDTagTransfer = 2,
    UIDTagDestination = 3,
    UIDTagConnection = 4,
};

// Character 17 of a UID; every id the server makes has flags 0.
enum UIDFlags : uint32_t {
    UIDFlagsNone = 0,
};

// Bit 0 of an instance id.
enum InstanceType : uint32_t {
    InstanceTypeServer = 0,
    InstanceTypeClient = 1,
};

using ServerUID = std::array<unsigned char, 12>;

// "%016lx%01x%01x%014lx": first, tag & 0xF, flags & 0xF, second's low 56
// bits. Always 32 characters.
std::string makeUID(UIDTag tag, uint64_t first, uint64_t second, UIDFlags flags);
// Exactly 32 ASCII letters (any, either case) or digits.
bool isUID(const std::string& text);
// The digit at character 16 of a 32-character text when it is 0 to 6,
// otherwise 0; the other characters are not looked at.
UIDTag getUIDTag(const std::string& text);

// "host:port" or "host:port:suffix".
std::string getDestinationId(const std::string& host, uint16_t port, const std::string& suffix);

std::string instanceIdToString(uint64_t id);
uint32_t makeUniqueId32();
uint64_t makeUniqueId64();
// 63 random bits with the type in bit 0.
uint64_t makeInstanceId(InstanceType type);
InstanceType instanceIdType(uint64_t id);

ServerUID newServerUID();
// 24 lower-case hex digits, byte 0 first, high nibble first.
std::string serverUIDToString(const ServerUID& uid);
// Reads 24 hex digits of either case. False for another length, a null uid
// or a non-hex character; on failure the bytes before the bad character have
// already been stored, so a caller that must keep its old value decodes into
// a copy.
bool serverUIDFromString(const std::string& text, ServerUID* uid);

// Eight random bytes spelled as syllables in groups of 3, 2 and 3, joined by
// "." (download token) or "-" (API token): 18 to 26 characters.
std::string newSharedDownloadToken();
std::string newSharedAPIToken();
// Shape checks only: groups of 6-9, 4-6 and 6-9 upper-case letters with the
// kind's separator. Whether the token was ever issued is not checked.
bool isSharedDownloadToken(const std::string& text);
bool isSharedAPIToken(const std::string& text);

// The identity of one receiving transfer. The receiver port takes no part in
// equality, order or hashing: one sender session is one transfer whichever
// local port it reached.
struct ReceiverTransferId {
    NetAddress senderAddress;
    uint16_t receiverPort = 0;
    uint16_t sessionId = 0;

    ReceiverTransferId() = default;
    ReceiverTransferId(const NetAddress& sender, uint16_t port, uint16_t session)
        : senderAddress(sender), receiverPort(port), sessionId(session) {}

    // "[port] a.b.c.d:p(session)"
    std::string toString() const;
    bool operator==(const ReceiverTransferId& other) const;
    bool operator!=(const ReceiverTransferId& other) const { return !(*this == other); }
    bool operator<(const ReceiverTransferId& other) const;

    // Hashes what == compares: the session id and the sender address.
    struct IdHasher {
        size_t operator()(const ReceiverTransferId& id) const;
    };
};

// The identity of a token user: the download or API token text and the
// token session issued at login. Both empty for other users.
struct SharedTokenSessionId {
    std::string token;
    std::string session;

    SharedTokenSessionId() = default;
    SharedTokenSessionId(const std::string& tokenText, const std::string& sessionText)
        : token(tokenText), session(sessionText) {}

    bool operator==(const SharedTokenSessionId& other) const {
        return token == other.token && session == other.session;
    }
    bool operator!=(const SharedTokenSessionId& other) const { return !(*this == other); }
};

// {"token": ..., "session": ...}, both always present.
q7::json::Writer& operator<<(q7::json::Writer& writer, const SharedTokenSessionId& id);
// Empties both texts; a non-mapping node leaves them empty without an error;
// otherwise reads the optional string members "token" and "session".
void operator>>(const q7::JsonNode& node, SharedTokenSessionId& id);

// How a token is named wherever it would otherwise be written in clear (log
// lines, audit records): "token#" and the first 12 lower-case hex digits of
// the SHA-256 of the token text. Stable, so records of one token can be
// matched, but the token cannot be recovered from it.
std::string tokenLogName(const std::string& token);

} // namespace kz
