// Request/response round trips over one loopback API connection, plain and
// TLS, against the same bytes moved by bare sendAll/recvAll on TCP; 1 MiB
// compressible packets with and without compression; TLS handshakes.
// Prints "name: value unit".
#include "bench/support/BenchSupport.h"
#include "server/apitransport/apisecuritycontext.h"
#include "server/apitransport/apisocket.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using kz::APISecurityContext;
using kz::APISocket;
using tw::bench::Clock;
using tw::bench::secondsSince;

// Both ends of one loopback TCP connection.
struct Pair {
    kz::TCPSocket server;
    kz::TCPSocket client;
};

Pair tcpPair() {
    kz::TCPSocket listener;
    listener.create();
    listener.listen(kz::NetAddress(INADDR_LOOPBACK, 0, kz::NetAddress::kHostOrder));
    kz::NetAddress bound;
    listener.boundAddress(&bound);
    Pair pair;
    pair.client.create();
    pair.client.connect(bound);
    pair.server = listener.accept(nullptr);
    return pair;
}

struct Connection {
    APISocket server;
    APISocket client;
};

// Both ends get the same secure flag and run establish at the same time, because a TLS handshake
// needs both sides to answer. The server side runs on a thread that is joined before returning,
// which keeps its reference to c valid.
std::unique_ptr<Connection> connect(bool secure, const boost::intrusive_ptr<APISecurityContext>& serverContext,
                                     const boost::intrusive_ptr<APISecurityContext>& clientContext) {
    auto pair = tcpPair();
    auto c = std::make_unique<Connection>();
    c->server.setConnection(std::move(pair.server), serverContext, secure);
    c->client.setConnection(std::move(pair.client), clientContext, secure);
    std::thread side([&] { c->server.establish("TW", "TZ", APISocket::NoVerify); });
    c->client.establish("TW", "TZ", APISocket::NoVerify);
    side.join();
    return c;
}

// The server echoes every packet; the client times round trips.
double roundTripsPerSecond(Connection& c, const std::string& payload, bool compress, int count) {
    std::thread echo([&] {
        std::string got;
        APISocket::Option option;
        while (c.server.recv(&got, &option) == APISocket::Ok) c.server.send(got, option);
    });
    APISocket::Option option;
    option.compress = compress;
    std::string reply;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        c.client.send(payload, option);
        c.client.recv(&reply);
    }
    const double seconds = secondsSince(start);
    c.client.shutdownConnection();
    echo.join();
    return count / seconds;
}

// The same round trips without APISocket: fixed-size frames, each read whole with recvAll and
// written back whole with sendAll, reusing one buffer per side.
double rawRoundTripsPerSecond(size_t size, int count) {
    auto pair = tcpPair();
    std::thread echo([&] {
        std::string buffer(size, '\0');
        while (pair.server.recvAll(buffer.data(), size)) pair.server.sendAll(buffer.data(), size);
    });
    std::string buffer(size, 'x');
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        pair.client.sendAll(buffer.data(), size);
        pair.client.recvAll(buffer.data(), size);
    }
    const double seconds = secondsSince(start);
    pair.client.shutdown(kz::TCPSocket::kShutdownBoth);
    echo.join();
    return count / seconds;
}

// Repeats small records whose number cycles through text.size() % 997, so the text holds many
// repeated substrings. It is cut to exactly size bytes, which can leave the last record partial.
std::string compressible(size_t size) {
    std::string text;
    while (text.size() < size) text += "{\"path\":\"/data/file-" + std::to_string(text.size() % 997) + "\",\"size\":4096},";
    text.resize(size);
    return text;
}

void print(const char* name, double value, const char* unit) {
    std::printf("%s: %.1f %s\n", name, value, unit);
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    APISecurityContext::init(APISecurityContext::kTLS1_2);
    auto serverContext = APISecurityContext::create(APISecurityContext::kServer);
    serverContext->generateKeyAndCert();
    auto clientContext = APISecurityContext::create(APISecurityContext::kClient);

    for (const size_t size : {size_t{200}, size_t{64 * 1024}}) {
        // 20,000 round trips at 200 bytes and 3,000 at 64 KiB.
        const int count = size < 1000 ? 20000 : 3000;
        const std::string payload(size, 'x');
        const std::string label = size < 1000 ? "200B" : "64KiB";
        print(("tcp_raw_roundtrips_" + label).c_str(), rawRoundTripsPerSecond(size + 10, count), "per_s");
        for (const bool secure : {false, true}) {
            auto c = connect(secure, serverContext, clientContext);
            const double rate = roundTripsPerSecond(*c, payload, false, count);
            print(((secure ? "tls_roundtrips_" : "plain_roundtrips_") + label).c_str(), rate, "per_s");
            // For example, 25,000 per_s gives 1e6 / 25000 = 40 us per round trip.
            print(((secure ? "tls_roundtrip_" : "plain_roundtrip_") + label).c_str(), 1e6 / rate, "us");
        }
    }

    // 1 << 20 = 1,048,576 bytes. The same text is sent with compression off, then on.
    const std::string mib = compressible(1 << 20);
    for (const bool compress : {false, true}) {
        auto c = connect(false, serverContext, clientContext);
        const double rate = roundTripsPerSecond(*c, mib, compress, 200);
        print(compress ? "plain_1MiB_compressed_roundtrips" : "plain_1MiB_uncompressed_roundtrips", rate, "per_s");
    }

    const int handshakes = 200;
    const auto start = Clock::now();
    // Each returned connection is destroyed at once. The time covers TCP setup, the helper thread
    // and both establish calls.
    for (int i = 0; i < handshakes; ++i) connect(true, serverContext, clientContext);
    print("tls_handshakes", handshakes / secondsSince(start), "per_s");

    // The contexts are released before term, so nothing uses TLS state after teardown.
    serverContext.reset();
    clientContext.reset();
    APISecurityContext::term();
    return 0;
}
