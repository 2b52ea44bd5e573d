// IPv4 address with a port, the one address type of the system.
//
// Held as the system's socket address so it goes to socket calls without
// conversion, plus a length telling whether it holds a complete address. It
// is a key in maps (sources by sender, connections by peer), so its order
// must be a strict weak ordering even when invalid addresses slip in: those
// order first and equal among themselves.
//
// Thread safety: a plain value; each thread works on its own copies. The
// lookups call the system resolver, may block as long as it does, and hold
// no lock of their own.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace q7 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace q7

namespace kz {

// The socket type asked of the resolver: 1 stream (TCP); 0 and any other
// value datagram (UDP).
enum NetAddressType : int {
    kNetAddressDatagram = 0,
    kNetAddressStream = 1,
};

class NetAddress {
public:
    // Whether the numbers given to the constructor are in host byte order
    // (0) or already in network byte order (any other value).
    enum ByteOrder : int {
        kHostOrder = 0,
        kNetworkOrder = 1,
    };

    // Empty: length 0, not valid. Inline: the receive path makes several
    // per datagram, and a call with a memset each showed in its profile.
    NetAddress() : mAddress{}, mLength(0) { mAddress.sin_family = AF_INET; }
    // Valid; 0.0.0.0 with port 0 is the "any" address used for binding.
    NetAddress(unsigned ip, unsigned short port, ByteOrder order);
    // Copies a socket address from the system byte for byte when length is
    // exactly sizeof(sockaddr_in); any other length gives the empty address.
    NetAddress(const sockaddr_in& address, unsigned length);

    bool isValid() const;

    uint32_t ipAddress() const;
    uint16_t port() const;
    uint32_t netIpAddress() const { return mAddress.sin_addr.s_addr; }
    uint16_t netPort() const { return mAddress.sin_port; }

    const sockaddr_in& sockAddr() const { return mAddress; }
    uint32_t sockAddrLen() const { return mLength; }

    // Exactly 127.0.0.1, not the whole loopback block; validity is not
    // looked at.
    bool isLocalHost() const;
    // Whether the address (host byte order) belongs to this host: a fresh
    // UDP socket can be bound to it with port 0.
    static bool isLocalAddress(unsigned ipHostOrder);

    // Invalid addresses order before every valid one; valid ones by address
    // then port, in host byte order.
    bool operator<(const NetAddress& other) const;
    // Equal only when both are valid with the same address and port, so two
    // empty addresses are not equal.
    bool operator==(const NetAddress& other) const;
    bool operator!=(const NetAddress& other) const { return !(*this == other); }

    // Family in the low 16 bits, the stored port next, the stored address in
    // the high 32 bits.
    uint64_t hash() const;

    // Dotted decimal; "<unknown>" when invalid.
    std::string ipString() const;
    // "a.b.c.d:port"; "<unknown>" when invalid.
    std::string toString() const;

private:
    sockaddr_in mAddress;
    uint32_t mLength;
};

// JSON form, as stored in state files and API results: [ipHostOrder, port],
// or [null, null] for an invalid address.
q7::json::Writer& operator<<(q7::json::Writer& writer, const NetAddress& address);
// Never fails: any other shape than two non-null scalars leaves the empty
// address; typed readers report missing required keys.
void operator>>(const q7::JsonNode& node, NetAddress& address);

// Resolves a host name or dotted address (blanks around it ignored) into an
// IPv4 address with the port. address and error may be null; error is
// written only on failure. Logs nothing.
bool lookupNetAddressByName(const std::string& name, unsigned short port, NetAddress* address,
                            std::string* error, NetAddressType type);

// The host name of an address, or its numeric text when it has none.
bool lookupNameFromNetAddress(const NetAddress& address, std::string* name, std::string* error,
                              NetAddressType type);

} // namespace kz
