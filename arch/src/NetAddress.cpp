/*
 * Wraps an IPv4 sockaddr_in with a length, where any length other than sizeof(sockaddr_in) marks
 * the address invalid. Comparison, equality and hashing work on the address and port, and invalid
 * addresses get their own rules. Addresses are written to JSON as a two-element array [ip, port]
 * in host order and read back from the same shape. Name lookups go through getaddrinfo and
 * getnameinfo, restricted to IPv4.
 */
#include "arch/NetAddress.h"

#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace kz {

namespace {

const char kUnknown[] = "<unknown>";

// Zeroed, with only the family set, so the unused bytes of sin_zero stay clear.
sockaddr_in emptySockAddr() {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    return address;
}

// White space as the classic locale classifies it.
bool isClassicSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isClassicSpace(text[begin])) ++begin;
    while (end > begin && isClassicSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

} // namespace

// kHostOrder values are converted to network order, and any other order is stored as given.
NetAddress::NetAddress(unsigned ip, unsigned short port, ByteOrder order)
    : mAddress(emptySockAddr()), mLength(sizeof(sockaddr_in)) {
    if (order == kHostOrder) {
        mAddress.sin_addr.s_addr = htonl(ip);
        mAddress.sin_port = htons(port);
    } else {
        mAddress.sin_addr.s_addr = ip;
        mAddress.sin_port = port;
    }
}

// Only a buffer of exactly sockaddr_in size is copied; any other length leaves mLength at 0, which
// isValid rejects.
NetAddress::NetAddress(const sockaddr_in& address, unsigned length) : mAddress(emptySockAddr()), mLength(0) {
    if (length == sizeof(sockaddr_in)) {
        std::memcpy(&mAddress, &address, sizeof mAddress);
        mLength = length;
    }
}

bool NetAddress::isValid() const {
    return mLength >= sizeof(sockaddr_in) && mAddress.sin_family == AF_INET;
}

uint32_t NetAddress::ipAddress() const {
    return ntohl(mAddress.sin_addr.s_addr);
}

uint16_t NetAddress::port() const {
    return ntohs(mAddress.sin_port);
}

bool NetAddress::isLocalHost() const {
    return ipAddress() == INADDR_LOOPBACK;
}

bool NetAddress::operator<(const NetAddress& other) const {
    const bool valid = isValid();
    const bool otherValid = other.isValid();
    if (!valid || !otherValid) return !valid && otherValid;
    if (ipAddress() != other.ipAddress()) return ipAddress() < other.ipAddress();
    return port() < other.port();
}

// Both sides must be valid, so two invalid addresses are unequal, even an invalid address compared
// with itself.
bool NetAddress::operator==(const NetAddress& other) const {
    return isValid() && other.isValid() && mAddress.sin_port == other.mAddress.sin_port &&
           mAddress.sin_addr.s_addr == other.mAddress.sin_addr.s_addr;
}

// Packs the family into bits 0 to 15, the network-order port into bits 16 to 31 and the
// network-order address into bits 32 to 63.
uint64_t NetAddress::hash() const {
    return static_cast<uint64_t>(static_cast<uint16_t>(mAddress.sin_family)) |
           (static_cast<uint64_t>(mAddress.sin_port) << 16) |
           (static_cast<uint64_t>(mAddress.sin_addr.s_addr) << 32);
}

std::string NetAddress::ipString() const {
    if (!isValid()) return kUnknown;
    char buffer[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &mAddress.sin_addr, buffer, sizeof buffer)) return kUnknown;
    return buffer;
}

std::string NetAddress::toString() const {
    if (!isValid()) return kUnknown;
    char port[16];
    std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(this->port()));
    return ipString() + port;
}

// An invalid address is written as two nulls, so readers always see two elements.
q7::json::Writer& operator<<(q7::json::Writer& writer, const NetAddress& address) {
    writer.StartArray();
    if (address.isValid()) {
        writer.Uint(address.ipAddress());
        writer.Uint(address.port());
    } else {
        writer.Null();
        writer.Null();
    }
    writer.EndArray();
    return writer;
}

// Any other shape or a null element leaves the default address. The port is masked to 16 bits, so
// 65537 becomes 1.
void operator>>(const q7::JsonNode& node, NetAddress& address) {
    address = NetAddress();
    if (node.type() != q7::JsonNode::Sequence || node.size() != 2) return;
    const q7::JsonNode& ip = node[0ul];
    const q7::JsonNode& port = node[1ul];
    if (!ip.isScalar() || ip.isNull() || !port.isScalar() || port.isNull()) return;
    address = NetAddress(ip.asUInt(), static_cast<unsigned short>(port.asUInt() & 0xffff), NetAddress::kHostOrder);
}

bool lookupNetAddressByName(const std::string& name, unsigned short port, NetAddress* address,
                            std::string* error, NetAddressType type) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = type == kNetAddressStream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = 0;
    hints.ai_flags = 0;

    char service[16];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    // Blanks around the name are dropped before the lookup.
    const std::string host = trimmed(name);

    addrinfo* list = nullptr;
    const int code = getaddrinfo(host.c_str(), service, &hints, &list);
    if (code != 0) {
        // The name as the caller gave it, blanks included, so a stray blank
        // in a configuration value is visible in the message.
        if (error) *error = "Failed to lookup host " + name + ": " + gai_strerror(code);
        return false;
    }

    sockaddr_in found = NetAddress().sockAddr();
    socklen_t foundLength = 0;
    bool qualified = false;
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        // The first result that fits a sockaddr_in is taken.
        if (entry->ai_addrlen <= sizeof(sockaddr_in)) {
            std::memcpy(&found, entry->ai_addr, entry->ai_addrlen);
            foundLength = entry->ai_addrlen;
            qualified = true;
            break;
        }
    }
    freeaddrinfo(list);

    if (!qualified || foundLength == 0) {
        if (error) *error = "Failed to lookup host. Not IPv4.";
        return false;
    }
    if (address) *address = NetAddress(found, foundLength);
    return true;
}

bool lookupNameFromNetAddress(const NetAddress& address, std::string* name, std::string* error,
                              NetAddressType type) {
    // A loopback address is reported as "localhost" only when that name itself resolves.
    if (address.isLocalHost() && lookupNetAddressByName("localhost", 0, nullptr, nullptr, type)) {
        if (name) *name = "localhost";
        return true;
    }
    char host[1025];
    char service[32];
    // Without NI_NAMEREQD, an address with no name yields its numeric form rather than an error.
    const int code = getnameinfo(reinterpret_cast<const sockaddr*>(&address.sockAddr()),
                                 address.sockAddrLen(), host, sizeof host, service, sizeof service,
                                 NI_NUMERICSERV);
    if (code != 0) {
        if (error) *error = "Failed to lookup address " + address.toString() + ": " + gai_strerror(code);
        return false;
    }
    if (name) *name = host;
    return true;
}

} // namespace kz
