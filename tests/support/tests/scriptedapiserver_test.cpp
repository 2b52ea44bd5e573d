// The stand-in API server of the client tests: a connection from another
// test's client (one that found the port while looking for a closed one)
// must neither crash the test process nor take the place of the client
// under test.
#include "tests/support/ScriptedApiServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tw::test::ScriptedApiServer;

TEST(ScriptedApiServer, AStrangersConnectionIsDroppedAndTheClientIsAnswered) {
  for (const std::string &stranger :
       {std::string("GET / HTTP/1.1\r\n\r\n"),
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03", 10),
        std::string("TWzzzzzzzz")}) {
    SCOPED_TRACE(stranger.substr(0, 4));
    ScriptedApiServer server({{R"({"answer":1})"}});
    const kz::NetAddress address =
        tw::test::loopbackAddress("127.0.0.1", server.port());
    {
      kz::TCPSocket other = tw::test::connectFrom(nullptr, address);
      ASSERT_TRUE(other.sendAll(stranger.data(), stranger.size()));
      // Dropped by the server, not answered.
      char byte;
      other.setRecvTimeout(20000);
      EXPECT_LE(other.recv(&byte, 1), 0);
    }
    kz::TCPSocket client = tw::test::connectFrom(nullptr, address);
    client.setRecvTimeout(20000);
    const std::string request = ScriptedApiServer::packet(R"({"q":1})");
    ASSERT_TRUE(client.sendAll(request.data(), request.size()));
    const std::string expected = ScriptedApiServer::packet(R"({"answer":1})");
    std::string reply(expected.size(), '\0');
    ASSERT_TRUE(client.recvAll(reply.data(), reply.size()));
    EXPECT_EQ(reply, expected);
    client.close();
    server.join();
    EXPECT_EQ(server.requests(), std::vector<std::string>{R"({"q":1})"});
  }
}

// A client that goes before sending anything still ends the serving at
// once: the tests that wait for it are not held up.
TEST(ScriptedApiServer, AClientThatLeavesSilentlyEndsTheServing) {
  ScriptedApiServer server({});
  tw::test::connectFrom(nullptr,
                        tw::test::loopbackAddress("127.0.0.1", server.port()))
      .close();
  server.join();
  EXPECT_TRUE(server.requests().empty());
}

} // namespace
