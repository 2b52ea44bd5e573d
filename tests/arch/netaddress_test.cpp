/*
 * Tests the IPv4 NetAddress value type: construction from host-order or network-order numbers and
 * from a raw sockaddr_in, its text forms, equality, ordering, hash, its JSON form through the q7
 * writer and reader, and name lookups. An invalid address, whether default-built, of the wrong
 * length or of the wrong family, prints as "<unknown>", is never equal to another address, sorts
 * first and is written as two nulls. The lookup tests fork a child through runInChild and give it
 * a private network namespace with loopback and one added address. Inside the child, ChildChecks
 * counts failures, and the child's exit code carries the result back.
 */
#include "arch/NetAddress.h"

#include "arch/JsonNode.h"
#include "arch/JsonReader.h"
#include "arch/JsonWriter.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using kz::NetAddress;

namespace {

// Packs four octets into a host-order value with the first octet highest: ip(192, 168, 1, 2) is
// 0xC0A80102, 3232235778 in decimal, the number the JSON tests expect.
constexpr unsigned ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Shorthand for the host-order constructor, used throughout the tests below.
NetAddress hostOrder(unsigned address, unsigned short port) {
    return NetAddress(address, port, NetAddress::kHostOrder);
}

TEST(NetAddressTest, TextsAndAccessorsOfValidAddresses) {
    struct Case {
        unsigned ip;
        unsigned short port;
        const char* ipText;
        const char* text;
        bool localHost;
    };
    const Case cases[] = {
        {ip(127, 0, 0, 1), 8886, "127.0.0.1", "127.0.0.1:8886", true},
        {ip(127, 0, 0, 2), 8886, "127.0.0.2", "127.0.0.2:8886", false},
        {ip(10, 0, 0, 5), 1, "10.0.0.5", "10.0.0.5:1", false},
        {0, 0, "0.0.0.0", "0.0.0.0:0", false},
        {0xffffffffu, 65535, "255.255.255.255", "255.255.255.255:65535", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const NetAddress address = hostOrder(c.ip, c.port);
        EXPECT_TRUE(address.isValid());
        EXPECT_EQ(address.ipString(), c.ipText);
        EXPECT_EQ(address.toString(), c.text);
        EXPECT_EQ(address.isLocalHost(), c.localHost);
        EXPECT_EQ(address.ipAddress(), c.ip);
        EXPECT_EQ(address.port(), c.port);
        // The net accessors must equal htonl and htons of the host values, which checks the byte
        // swap on a little-endian host.
        EXPECT_EQ(address.netIpAddress(), htonl(c.ip));
        EXPECT_EQ(address.netPort(), htons(c.port));
        EXPECT_EQ(address.sockAddrLen(), sizeof(sockaddr_in));
        EXPECT_EQ(address.sockAddr().sin_family, AF_INET);
    }
}

TEST(NetAddressTest, EmptyAddressIsUnknownAndNeverEqual) {
    const NetAddress empty;
    EXPECT_FALSE(empty.isValid());
    // An empty address reports length 0, yet its sockaddr still carries AF_INET in sin_family.
    EXPECT_EQ(empty.sockAddrLen(), 0u);
    EXPECT_EQ(empty.sockAddr().sin_family, AF_INET);
    EXPECT_EQ(empty.ipString(), "<unknown>");
    EXPECT_EQ(empty.toString(), "<unknown>");
    EXPECT_FALSE(empty == NetAddress());
    EXPECT_TRUE(empty != NetAddress());
    EXPECT_FALSE(empty == hostOrder(0, 0));
}

TEST(NetAddressTest, HostAndNetworkOrderBuildTheSameAddress) {
    const NetAddress host = hostOrder(ip(192, 168, 1, 2), 8886);
    const NetAddress net(htonl(ip(192, 168, 1, 2)), htons(8886), NetAddress::kNetworkOrder);
    // Any non-zero order value means network order.
    const NetAddress other(htonl(ip(192, 168, 1, 2)), htons(8886), static_cast<NetAddress::ByteOrder>(7));
    for (const NetAddress* candidate : {&net, &other}) {
        EXPECT_TRUE(host == *candidate);
        EXPECT_FALSE(host != *candidate);
        EXPECT_FALSE(host < *candidate);
        EXPECT_FALSE(*candidate < host);
        // Equal addresses must give equal hashes, so hashed containers agree with ==.
        EXPECT_EQ(host.hash(), candidate->hash());
        EXPECT_EQ(candidate->toString(), "192.168.1.2:8886");
    }
}

TEST(NetAddressTest, SystemSocketAddressIsTakenOnlyWithItsExactLength) {
    sockaddr_in raw;
    std::memset(&raw, 0, sizeof raw);
    raw.sin_family = AF_INET;
    raw.sin_port = htons(443);
    raw.sin_addr.s_addr = htonl(ip(10, 1, 2, 3));
    // A non-zero padding byte proves that the whole struct is copied, which the full-size memcmp
    // below relies on.
    raw.sin_zero[3] = 0x5a; // copied byte for byte, padding included

    const NetAddress copied(raw, sizeof raw);
    EXPECT_TRUE(copied.isValid());
    EXPECT_EQ(copied.toString(), "10.1.2.3:443");
    EXPECT_EQ(std::memcmp(&copied.sockAddr(), &raw, sizeof raw), 0);

    // Lengths of 0, 4, one short of sizeof(sockaddr_in) and one over are all refused; only the
    // exact size is accepted. A refused input leaves the address zero and invalid.
    for (unsigned length : {0u, 4u, static_cast<unsigned>(sizeof raw) - 1, static_cast<unsigned>(sizeof raw) + 1}) {
        SCOPED_TRACE(length);
        const NetAddress cut(raw, length);
        EXPECT_FALSE(cut.isValid());
        EXPECT_EQ(cut.sockAddrLen(), 0u);
        EXPECT_EQ(cut.ipAddress(), 0u);
        EXPECT_EQ(cut.toString(), "<unknown>");
    }

    // The right length with family AF_INET6 is refused too, so validity needs both the length and
    // the family to match.
    raw.sin_family = AF_INET6;
    const NetAddress foreignFamily(raw, sizeof raw);
    EXPECT_FALSE(foreignFamily.isValid());
    EXPECT_EQ(foreignFamily.toString(), "<unknown>");
}

TEST(NetAddressTest, OrderIsByHostOrderAddressThenPortWithInvalidFirst) {
    sockaddr_in raw{};
    // Wrong family plus a real address gives an invalid object whose stored bytes are not all
    // zero. This shows that ordering ignores the bytes of invalid addresses.
    raw.sin_family = AF_INET6;
    raw.sin_addr.s_addr = htonl(ip(1, 1, 1, 1));
    const NetAddress invalidWithBytes(raw, sizeof raw);

    // Expected order. Network-order comparison would put 1.0.0.2 after
    // 2.0.0.1 and port 256 before port 1; a signed comparison would put
    // 200.0.0.1 first.
    const std::vector<NetAddress> expected = {
        NetAddress(),
        hostOrder(ip(1, 0, 0, 2), 1),
        hostOrder(ip(1, 0, 0, 2), 256),
        hostOrder(ip(2, 0, 0, 1), 0),
        hostOrder(ip(10, 0, 0, 1), 9000),
        hostOrder(ip(200, 0, 0, 1), 1),
    };
    // Every ordered pair is checked, including i == j, so < must be irreflexive and must agree
    // with the listed order in both directions.
    for (size_t i = 0; i < expected.size(); ++i) {
        for (size_t j = 0; j < expected.size(); ++j) {
            SCOPED_TRACE(expected[i].toString() + " vs " + expected[j].toString());
            EXPECT_EQ(expected[i] < expected[j], i < j);
        }
    }
    // Invalid addresses are equivalent to each other and before any valid one.
    EXPECT_FALSE(NetAddress() < invalidWithBytes);
    EXPECT_FALSE(invalidWithBytes < NetAddress());
    EXPECT_TRUE(invalidWithBytes < hostOrder(0, 0));
    EXPECT_FALSE(hostOrder(0, 0) < invalidWithBytes);

    // An invalid key must not corrupt a map: it is one entry of its own.
    std::map<NetAddress, int> keyed;
    // The inserts run twice to check that repeated keys land on their existing entries. The
    // invalid key with stored bytes lands on the same entry as NetAddress(), replacing index 0
    // with 100.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < expected.size(); ++i) keyed[expected[i]] = static_cast<int>(i);
        keyed[invalidWithBytes] = 100;
    }
    // Six keys go in and six entries remain, so the second invalid key added no entry of its own.
    EXPECT_EQ(keyed.size(), expected.size());
    EXPECT_EQ(keyed.at(NetAddress()), 100);
    for (size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(keyed.at(expected[i]), static_cast<int>(i));
}

TEST(NetAddressTest, HashPacksFamilyPortAndAddressAsStored) {
    const NetAddress address = hostOrder(ip(10, 20, 30, 40), 8886);
    const uint64_t hash = address.hash();
    // The hash layout is: bits 0 to 15 hold the family, bits 16 to 31 the port in network order,
    // and bits 32 to 63 the address in network order, as stored.
    EXPECT_EQ(hash & 0xffff, static_cast<uint64_t>(AF_INET));
    EXPECT_EQ((hash >> 16) & 0xffff, address.netPort());
    EXPECT_EQ(hash >> 32, address.netIpAddress());
    // Changing only the port or only the last octet changes the hash.
    EXPECT_NE(hash, hostOrder(ip(10, 20, 30, 40), 8887).hash());
    EXPECT_NE(hash, hostOrder(ip(10, 20, 30, 41), 8886).hash());
}

// --- JSON form

std::string written(const NetAddress& address) {
    // A fresh writer for each call, so the returned text holds only the one address.
    q7::json::Writer writer;
    writer << address;
    return writer.string();
}

TEST(NetAddressJsonTest, WrittenAsHostOrderNumbersOrNulls) {
    EXPECT_EQ(written(hostOrder(ip(192, 168, 1, 2), 8886)), "[3232235778, 8886]");
    EXPECT_EQ(written(hostOrder(0, 0)), "[0, 0]");
    EXPECT_EQ(written(hostOrder(0xffffffffu, 65535)), "[4294967295, 65535]");
    // An invalid address still writes a two-element array, with nulls in place of the numbers.
    EXPECT_EQ(written(NetAddress()), "[null, null]");

    // As a member of a record, in the writer's layout.
    q7::json::Writer writer;
    writer.StartObject();
    writer.Key("destinationAddress");
    writer << hostOrder(ip(10, 0, 0, 5), 8886);
    writer.Key("relayAddress");
    writer << NetAddress();
    writer.EndObject();
    // The expected text fixes the writer's layout: one-space indent, ": " after keys, and arrays
    // kept on one line. 167772165 is 10 * 2^24 + 5, that is 10.0.0.5.
    EXPECT_STREQ(writer.string(), "{\n \"destinationAddress\": [167772165, 8886],\n \"relayAddress\": [null, null]\n}");
}

TEST(NetAddressJsonTest, ReadOnlyFromTwoNonNullScalars) {
    struct Case {
        const char* json;
        const char* address; // toString() of the result
    };
    // Only an array of exactly two non-null numbers gives a valid address. Every other shape gives
    // "<unknown>", including a null in either place, three, one or no elements, a bare number, an
    // object or nested containers. For the port, 65537 is 0x10001, so keeping its low 16 bits
    // gives port 1.
    const Case cases[] = {
        {"[3232235778, 8886]", "192.168.1.2:8886"},
        {"[1, 65537]", "0.0.0.1:1"}, // the port's low 16 bits
        {"[0, 0]", "0.0.0.0:0"},
        {"[4294967295, 65535]", "255.255.255.255:65535"},
        {"[null, null]", "<unknown>"},
        {"[null, 8886]", "<unknown>"},
        {"[3232235778, null]", "<unknown>"},
        {"[1, 2, 3]", "<unknown>"},
        {"[1]", "<unknown>"},
        {"[]", "<unknown>"},
        {"3232235778", "<unknown>"},
        {"{\"ip\": 1, \"port\": 2}", "<unknown>"},
        {"[[1], 2]", "<unknown>"},
        {"[1, {}]", "<unknown>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        q7::JsonReader reader(c.json, false);
        // Whatever the output held before is replaced.
        NetAddress address = hostOrder(ip(9, 9, 9, 9), 9);
        reader.document() >> address;
        EXPECT_EQ(address.toString(), c.address);
    }

    // Round trip through text.
    for (const NetAddress& original : {hostOrder(ip(127, 0, 0, 1), 8886), hostOrder(0xfffffffeu, 1), NetAddress()}) {
        // The round trip includes 0xfffffffe, near the top of the unsigned range, and the invalid
        // address. Neither a large number nor the null pair may be lost in text.
        q7::JsonReader reader(written(original), false);
        NetAddress back;
        reader.document() >> back;
        EXPECT_EQ(back.toString(), original.toString());
        EXPECT_EQ(back.isValid(), original.isValid());
    }
}

TEST(NetAddressJsonTest, ScalarsThatAreNotIntegersRaiseTheAccessorsAssertion) {
    // Collects debug output, so the test can find the accessor's type-mismatch report that appears
    // when a string is read where a number is expected.
    tw::test::DebugCapture capture;
    q7::JsonReader reader("[\"10.0.0.1\", 8886]", false);
    NetAddress address;
    reader.document() >> address;
    bool reported = false;
    for (const auto& text : capture.texts()) reported = reported || text.find("Value type mismatch") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST(NetAddressJsonTest, TypedReadersTakeAddresses) {
    q7::JsonReader reader(
        "{\"destinationAddress\": [167772165, 8886], \"relayAddress\": [null, null],"
        " \"peers\": [[2130706433, 1], [null, null]]}",
        true);
    const q7::JsonNode& record = reader.document();

    NetAddress destination;
    NetAddress relay = hostOrder(1, 1);
    EXPECT_TRUE(record.requiredValue("destinationAddress", destination));
    EXPECT_EQ(destination.toString(), "10.0.0.5:8886");
    EXPECT_TRUE(record.requiredValue("relayAddress", relay));
    EXPECT_FALSE(relay.isValid());

    std::vector<NetAddress> peers;
    // A vector is read element by element, and an invalid element is kept rather than dropped, so
    // the size stays 2.
    EXPECT_TRUE(record.value("peers", peers));
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].toString(), "127.0.0.1:1");
    EXPECT_FALSE(peers[1].isValid());

    // This capture holds the output of the missing-key case.
    tw::test::DebugCapture quiet;
    NetAddress missing;
    // Only an absent key throws JsonRuntimeError; a key holding nulls did not throw above.
    EXPECT_THROW(record.requiredValue("sourceAddress", missing), q7::JsonRuntimeError);
}

// --- Lookups: run in a child inside a network namespace of its own, so the
// resolver cannot reach anything and every address but loopback and the one
// the fixture adds is foreign.

constexpr unsigned kOwnAddress = ip(10, 200, 0, 1);
// An address from the documentation range, which the namespace set up below never assigns to an
// interface.
constexpr unsigned kForeignAddress = ip(192, 0, 2, 1);

// Collects failures inside the forked child, where gtest assertions do not reach the parent. Each
// failure is printed into the child's captured output, and the count decides the exit code.
struct ChildChecks {
    int failures = 0;
    void expect(bool ok, const std::string& what) {
        if (!ok) {
            ++failures;
            std::printf("check failed: %s\n", what.c_str());
        }
    }
    void expectEq(const std::string& actual, const std::string& wanted, const std::string& what) {
        expect(actual == wanted, what + ": got \"" + actual + "\", wanted \"" + wanted + "\"");
    }
};

bool setUpPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // Keeps the flags just read and adds IFF_UP and IFF_RUNNING, so only those two bits change.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;

    ifreq alias{};
    std::strcpy(alias.ifr_name, "lo:1");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kOwnAddress);
    // ifr_addr is a generic sockaddr, so the IPv4 address is built as a sockaddr_in and copied in.
    std::memcpy(&alias.ifr_addr, &address, sizeof address);
    ok = ok && ioctl(fd, SIOCSIFADDR, &alias) == 0;
    // A host mask, so that only this one address becomes local.
    address.sin_addr.s_addr = 0xffffffffu;
    std::memcpy(&alias.ifr_netmask, &address, sizeof address);
    ok = ok && ioctl(fd, SIOCSIFNETMASK, &alias) == 0;
    close(fd);
    if (!ok) std::perror("setting up lo");
    return ok;
}

// Runs body in a child prepared by setUpPrivateNetwork. Exit 2 means setup failed and 1 means a
// check failed; the child's output is attached to either expectation in the parent.
void expectPassesInPrivateNetwork(const std::function<void(ChildChecks&)>& body) {
    const tw::test::ChildResult result = tw::test::runInChild([&body] {
        if (!setUpPrivateNetwork()) return 2;
        ChildChecks checks;
        body(checks);
        return checks.failures == 0 ? 0 : 1;
    });
    EXPECT_TRUE(result.exited()) << result.output;
    EXPECT_EQ(result.exitCode(), 0) << result.output;
}

// True when text is prefix followed by exactly one of the listed gai_strerror texts. The list
// covers the codes a blocked or name-less resolver may return, so the tests do not depend on which
// one this system gives.
bool endsWithResolverText(const std::string& text, const std::string& prefix) {
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = text.substr(prefix.size());
    for (int code : {EAI_AGAIN, EAI_FAIL, EAI_NONAME, EAI_NODATA, EAI_SYSTEM, EAI_ADDRFAMILY, EAI_FAMILY}) {
        if (rest == gai_strerror(code)) return true;
    }
    return false;
}

TEST(NetAddressLookupTest, NamesResolveTrimmedAndFailuresRepeatTheNameUnchanged) {
    expectPassesInPrivateNetwork([](ChildChecks& checks) {
        for (kz::NetAddressType type : {kz::kNetAddressStream, kz::kNetAddressDatagram}) {
            NetAddress found;
            std::string error = "untouched";
            // Blanks around the name are trimmed before the lookup, and a success leaves the error
            // string as it was.
            checks.expect(kz::lookupNetAddressByName(" localhost\t", 80, &found, &error, type), "localhost lookup");
            checks.expectEq(found.toString(), "127.0.0.1:80", "localhost address");
            checks.expectEq(error, "untouched", "error text on success");
        }

        NetAddress numeric;
        checks.expect(kz::lookupNetAddressByName("10.200.0.7", 8886, &numeric, nullptr, kz::kNetAddressDatagram),
                      "numeric lookup");
        checks.expectEq(numeric.toString(), "10.200.0.7:8886", "numeric address");
        // Null outputs are allowed, and the call still reports success.
        checks.expect(kz::lookupNetAddressByName("127.0.0.2", 1, nullptr, nullptr, kz::kNetAddressStream),
                      "lookup without outputs");

        // A blank-only name and the empty name fail too. The error text repeats each name exactly,
        // blanks included, after "Failed to lookup host ".
        const char* const unresolvable[] = {" no-such-host.invalid ", "   ", ""};
        for (const char* name : unresolvable) {
            NetAddress untouched = hostOrder(ip(1, 2, 3, 4), 5);
            std::string error;
            checks.expect(!kz::lookupNetAddressByName(name, 80, &untouched, &error, kz::kNetAddressStream),
                          std::string("lookup of '") + name + "' fails");
            checks.expect(endsWithResolverText(error, std::string("Failed to lookup host ") + name + ": "),
                          "error text: " + error);
            // On failure the output address keeps its earlier value.
            checks.expectEq(untouched.toString(), "1.2.3.4:5", "address left alone on failure");
            checks.expect(!kz::lookupNetAddressByName(name, 80, nullptr, nullptr, kz::kNetAddressStream),
                          "failure without outputs");
        }
    });
}

TEST(NetAddressLookupTest, NamesOfAddresses) {
    expectPassesInPrivateNetwork([](ChildChecks& checks) {
        std::string name;
        checks.expect(kz::lookupNameFromNetAddress(hostOrder(ip(127, 0, 0, 1), 0), &name, nullptr,
                                                   kz::kNetAddressStream),
                      "name of 127.0.0.1");
        checks.expectEq(name, "localhost", "name of 127.0.0.1");

        // An address without a name: a resolver that answers "no such name"
        // gives the numeric text; one that cannot be reached (the usual case
        // in this namespace) fails, and the text names the address.
        name.clear();
        std::string error;
        if (kz::lookupNameFromNetAddress(hostOrder(kOwnAddress, 8886), &name, &error, kz::kNetAddressDatagram)) {
            checks.expectEq(name, "10.200.0.1", "numeric name");
            checks.expectEq(error, "", "error text on success");
        } else {
            checks.expect(endsWithResolverText(error, "Failed to lookup address 10.200.0.1:8886: "),
                          "error text: " + error);
            checks.expectEq(name, "", "name left alone on failure");
        }

        error.clear();
        name = "untouched";
        // The invalid address is passed to the lookup and fails there, and its text form
        // "<unknown>" appears in the error.
        checks.expect(!kz::lookupNameFromNetAddress(NetAddress(), &name, &error, kz::kNetAddressStream),
                      "empty address has no name");
        checks.expect(endsWithResolverText(error, "Failed to lookup address <unknown>: "), "error text: " + error);
        checks.expectEq(name, "untouched", "name left alone on failure");
    });
}

TEST(NetAddressLookupTest, LocalAddressesAreThoseASocketCanBind) {
    expectPassesInPrivateNetwork([](ChildChecks& checks) {
        checks.expect(NetAddress::isLocalAddress(ip(127, 0, 0, 1)), "127.0.0.1 is local");
        checks.expect(NetAddress::isLocalAddress(0), "0.0.0.0 is local");
        checks.expect(NetAddress::isLocalAddress(kOwnAddress), "own address is local");
        checks.expect(!NetAddress::isLocalAddress(kOwnAddress + 1), "neighbour is foreign");
        checks.expect(!NetAddress::isLocalAddress(kForeignAddress), "foreign address");
    });
}

} // namespace
