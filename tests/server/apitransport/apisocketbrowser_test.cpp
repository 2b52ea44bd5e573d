// Browser connections through the API socket itself: a real WebSocket
// client (Debian's python3-websockets) upgrades a connection that the
// socket adopted as a server would, plain from 127.0.0.1 and TLS from
// 127.0.0.2, and every message comes back through the socket's own send,
// one longer than a frame as a fragmented message.

#include "server/apitransport/apisecuritycontext.h"
#include "server/apitransport/apisocket.h"

#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using kz::APISecurityContext;
using kz::APISocket;

// Arguments are the port and "tls" or "plain". TLS skips certificate and hostname checks because
// the server's certificate is generated at suite setup, and it binds locally to 127.0.0.2. Each
// printed line is compared verbatim, so output format changes must match the test's expected
// string.
const char kClientScript[] = R"PY(
import asyncio
import ssl
import sys

import websockets

port, secure = sys.argv[1], sys.argv[2] == "tls"
kwargs = dict(origin="http://localhost", ping_interval=None, max_size=None, open_timeout=10, close_timeout=10)
if secure:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    kwargs.update(ssl=context, local_addr=("127.0.0.2", 0))
uri = ("wss" if secure else "ws") + "://127.0.0.1:%s/api" % port


async def main():
    async with websockets.connect(uri, **kwargs) as ws:
        await ws.send('{"method": "ping"}')
        print("text", await ws.recv())
        await ws.send(b"\x00\x01\xff")
        reply = await ws.recv()
        print("binary", type(reply).__name__, reply.hex())
        big = "b" * 131072
        await ws.send(big)
        reply = await ws.recv()
        print("limit", len(reply), reply == big)
        await ws.send("large")
        reply = await ws.recv()
        print("large", len(reply.encode()), reply == "a" * 131071 + "\u20ac" * 50000 + "z")
        pong = await ws.ping(b"x")
        await asyncio.wait_for(pong, 10)
        print("pong")
        await ws.close()
        print("close", ws.close_code, ws.close_reason)


asyncio.run(main())
)PY";

// Filled by the server thread and read by the test only after join, so no lock guards it.
struct Served {
    bool secured = false;
    bool websocket = false;
    std::string origin;
    // Every RecvResult from recv as an int, in order, including the one that ended the loop.
    std::vector<int> results;
};

// A reply longer than one frame, with a three-byte character cut by the
// first frame's end.
std::string largeReply() {
    // 131071 'a' bytes plus the euro sign's first byte make 131072, so a 131072-byte frame ends
    // inside that character. The total is 131071 + 3 * 50000 + 1 = 281072 bytes, the length the
    // client prints for "large".
    std::string text(131071, 'a');
    for (int i = 0; i < 50000; ++i) text += "\xe2\x82\xac";  // the euro sign
    return text + "z";
}

// One connection served as the API server will: adopt, establish, then
// echo every packet with its own frame type (the text "large" is answered
// with largeReply) until the socket reports an end.
Served serveOne(kz::TCPSocket& listener, const boost::intrusive_ptr<APISecurityContext>& context) {
    Served served;
    APISocket socket;
    // accept blocks until the client connects. A failed adoption returns the defaults, which the
    // test's expectations then reject.
    if (!socket.setConnection(listener.accept(nullptr), context, false)) return served;
    served.secured = socket.isSecured();
    // On failure, websocket and origin keep their defaults and results stays empty.
    if (!socket.establish("TW", "TZ", APISocket::NoVerify)) return served;
    for (;;) {
        std::string payload;
        APISocket::Option option;
        const APISocket::RecvResult result = socket.recv(&payload, &option);
        served.results.push_back(int(result));
        // The upgrade and an answered ping carry no payload to echo, so the loop reads on.
        if (result == APISocket::WebsocketOpened || result == APISocket::PingAnswered) continue;
        if (result != APISocket::Ok) break;
        // A 281072-byte reply forces send to split it into frames.
        if (payload == "large") payload = largeReply();
        // option is passed back unchanged, so text is echoed as text and binary as binary.
        if (socket.send(payload, option) != APISocket::Ok) break;
    }
    // Read after the loop, so these show the socket's state once the client has closed.
    served.websocket = socket.isWebsocket();
    served.origin = socket.websocketClientOrigin();
    socket.shutdownConnection();
    socket.closeConnection();
    return served;
}

class APISocketBrowser : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        // Ignoring SIGPIPE stops a write to a connection the client already closed from killing
        // the test process.
        signal(SIGPIPE, SIG_IGN);
        // init comes before create, and the server context gets a freshly generated key and
        // certificate, which is why the client turns off verification.
        APISecurityContext::init(APISecurityContext::kTLS1_2);
        sContext = APISecurityContext::create(APISecurityContext::kServer);
        ASSERT_TRUE(sContext);
        ASSERT_TRUE(sContext->generateKeyAndCert());
    }
    static void TearDownTestSuite() {
        // Released before term so the context does not outlive the library state it uses.
        sContext.reset();
        APISecurityContext::term();
    }
    static boost::intrusive_ptr<APISecurityContext> sContext;
};

// One context serves both the plain and the TLS instantiation.
boost::intrusive_ptr<APISecurityContext> APISocketBrowser::sContext;

// false runs plain and true runs TLS; the lambda names the two runs.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, APISocketBrowser, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Tls" : "Plain"; });

TEST_P(APISocketBrowser, UpgradesAndEchoesThroughTheSocket) {
    const bool tls = GetParam();
    uint16_t port = 0;
    kz::TCPSocket listener = tw::test::listenOn("127.0.0.1", &port);
    Served served;
    // The thread captures by reference; served is read only after join.
    std::thread server([&] { served = serveOne(listener, sContext); });

    tw::test::TempDir dir;
    const auto script = dir.write("client.py", kClientScript);
    const std::string command = "/usr/bin/python3 " + script.string() + " " + std::to_string(port) +
                                (tls ? " tls" : " plain") + " 2>&1";
    // "2>&1" merges Python errors into output, so a failed run shows its traceback in the
    // assertion message.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    while (fgets(chunk, sizeof(chunk), pipe)) output += chunk;
    const int status = ::pclose(pipe);
    // Joined after pclose: the client has exited, so the server's recv has already reported the
    // close.
    server.join();

    EXPECT_EQ(status, 0) << output;
    // 281072 is largeReply's byte count. Code 1001 with its reason is the server's answer to the
    // client's close.
    EXPECT_EQ(output, "text {\"method\": \"ping\"}\n"
                      "binary bytes 0001ff\n"
                      "limit 131072 True\n"
                      "large 281072 True\n"
                      "pong\n"
                      "close 1001 Websocket closed by server\n");
    EXPECT_EQ(served.secured, tls);
    EXPECT_TRUE(served.websocket);
    EXPECT_EQ(served.origin, "http://localhost");
    // One upgrade, four echoed messages (text, binary, limit-sized, large), one answered ping,
    // then the close.
    EXPECT_EQ(served.results, (std::vector<int>{APISocket::WebsocketOpened, APISocket::Ok, APISocket::Ok,
                                                APISocket::Ok, APISocket::Ok, APISocket::PingAnswered,
                                                APISocket::WebsocketClosed}));
}

} // namespace
