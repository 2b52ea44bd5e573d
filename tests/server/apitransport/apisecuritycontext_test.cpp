#include "server/apitransport/apisecuritycontext.h"

#include "server/apitransport/apisocket.h"
#include "tests/support/ApiTransportTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

namespace {

using kz::APISecurityContext;
using kz::APISocket;
using tw::test::DebugCapture;
using tw::test::runShell;
using tw::test::ShellChild;
using tw::test::TempDir;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// Certificates made the way an administrator would: a root, an
// intermediate and an 11-day leaf signed by it, and leaves from the root
// that expired long ago or only become valid in the future.
struct Pki {
    TempDir dir;
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::string read(const std::string& name) const { return tw::test::readFile(dir / name); }

    Pki() {
        const std::string d = dir.path().string();
        dir.write("ext.cnf", "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
        dir.write("index.txt", "");
        dir.write("serial", "1000\n");
        dir.write("ca.cnf", "[ca]\ndefault_ca=tca\n[tca]\ndatabase=" + d + "/index.txt\nnew_certs_dir=" + d +
                                "\nserial=" + d + "/serial\ndefault_md=sha256\npolicy=any\nunique_subject=no\n"
                                "[any]\ncommonName=supplied\n");
        const std::string steps[] = {
            "openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=Test Root' -days 30 -keyout root.key -out root.crt",
            "openssl req -newkey rsa:2048 -nodes -subj '/CN=Test Intermediate' -keyout mid.key -out mid.csr",
            "openssl x509 -req -in mid.csr -CA root.crt -CAkey root.key -CAcreateserial -days 30 "
            "-extfile ext.cnf -extensions ca -out mid.crt",
            "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout leaf.key -out leaf.csr",
            "openssl x509 -req -in leaf.csr -CA mid.crt -CAkey mid.key -CAcreateserial -days 11 -out leaf.crt",
            "openssl ca -batch -config ca.cnf -cert root.crt -keyfile root.key -in leaf.csr -notext "
            "-startdate 20200101000000Z -enddate 20200201000000Z -out expired.crt",
            "openssl ca -batch -config ca.cnf -cert root.crt -keyfile root.key -in leaf.csr -notext "
            "-startdate 20990101000000Z -enddate 21000101000000Z -out future.crt",
        };
        for (const auto& step : steps) {
            std::string output;
            if (runShell("cd " + d + " && " + step, &output) != 0) throw std::runtime_error(step + ": " + output);
        }
    }
};

class APISecurityContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        sPki = std::make_unique<Pki>();
    }
    static void TearDownTestSuite() { sPki.reset(); }
    void SetUp() override { APISecurityContext::init(APISecurityContext::kTLS1_2); }
    void TearDown() override {
        APISecurityContext::failGenerationStepForTesting(nullptr);
        APISecurityContext::term();
    }

    static boost::intrusive_ptr<APISecurityContext> serverWith(const std::string& keyText, const std::string& certs) {
        auto context = APISecurityContext::create(APISecurityContext::kServer);
        EXPECT_TRUE(context);
        EXPECT_TRUE(context->setKeysFromCerts(keyText, certs));
        return context;
    }

    // Accepts one connection on 127.0.0.2 (so TLS is chosen by address)
    // while a command connects; the command's exit code and output, and
    // whether our side's handshake succeeded.
    struct Served {
        bool established = false;
        int exitCode = -1;
        std::string output;
    };
    static Served serveOnce(const boost::intrusive_ptr<APISecurityContext>& context, const std::string& commandWithPort,
                            bool logFailure = false) {
        uint16_t port = 0;
        kz::TCPSocket listener = tw::test::listenOn("127.0.0.2", &port);
        std::string command = commandWithPort;
        command.replace(command.find("PORT"), 4, std::to_string(port));
        ShellChild child(command);
        Served served;
        if (listener.poll(kz::Socket::kPollRead, 20000) != kz::Socket::kPollReadable) {
            served.exitCode = child.finish();
            served.output = child.output();
            return served;
        }
        APISocket server;
        EXPECT_TRUE(server.setConnection(listener.accept(nullptr), context, false));
        EXPECT_TRUE(server.isSecured());
        served.established = server.establish("TW", "TZ", APISocket::NoVerify, nullptr, logFailure);
        server.closeConnection();
        served.exitCode = child.finish();
        served.output = child.output();
        return served;
    }

    static std::unique_ptr<Pki> sPki;
};

std::unique_ptr<Pki> APISecurityContextTest::sPki;

TEST_F(APISecurityContextTest, GeneratedPairIsTheSelfSignedCertificateOpenSSLReadsBack) {
    auto context = APISecurityContext::create(APISecurityContext::kServer);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->connectionType(), APISecurityContext::kServer);
    EXPECT_EQ(context->privateKeyCert(), "");
    EXPECT_EQ(context->publicKeyCert(), "");
    EXPECT_EQ(context->getServerCertificateValidationSecsRemaining(), 0u);
    ASSERT_TRUE(context->generateKeyAndCert());

    TempDir dir;
    const std::string key = context->privateKeyCert();
    EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);  // unencrypted PKCS#8
    const auto keyPath = dir.write("api.key", key, 0600).string();
    const auto certPath = dir.write("api.crt", context->publicKeyCert()).string();

    std::string text;
    ASSERT_EQ(runShell("openssl x509 -noout -text -in " + certPath, &text), 0) << text;
    for (const char* expected : {
             "Version: 1 (0x0)",
             "Serial Number: 1 (0x1)",
             "Signature Algorithm: sha256WithRSAEncryption",
             "Issuer: C = CA, O = Pell Harbor Inc., CN = localhost",
             "Subject: C = CA, O = Pell Harbor Inc., CN = localhost",
             "Not After : Dec 31 23:59:59 9999 GMT",
             "Public-Key: (2048 bit)",
             "Exponent: 65537 (0x10001)",
         })
        EXPECT_TRUE(contains(text, expected)) << expected << "\n" << text;
    EXPECT_FALSE(contains(text, "X509v3"));

    std::string check;
    EXPECT_EQ(runShell("openssl pkey -noout -check -in " + keyPath, &check), 0) << check;
    std::string fromKey;
    std::string fromCert;
    ASSERT_EQ(runShell("openssl pkey -pubout -in " + keyPath, &fromKey), 0);
    ASSERT_EQ(runShell("openssl x509 -pubkey -noout -in " + certPath, &fromCert), 0);
    EXPECT_EQ(fromKey, fromCert);

    // Valid from now until the end of 9999.
    const uint64_t years = context->getServerCertificateValidationSecsRemaining() / (365ull * 86400);
    EXPECT_GT(years, 7900u);
    EXPECT_LT(years, 8000u);

    // The saved forms load again.
    auto reloaded = APISecurityContext::create(APISecurityContext::kServer);
    ASSERT_TRUE(reloaded->setKeysFromCerts(key, context->publicKeyCert()));
    EXPECT_EQ(reloaded->publicKeyCert(), context->publicKeyCert());
    EXPECT_EQ(reloaded->privateKeyCert(), key);
}

TEST_F(APISecurityContextTest, EachFailedGenerationStepIsLoggedAndLeavesAnEmptyUsableContext) {
    const char* steps[] = {
        "Failed to generate big number: ",
        "Failed to set word for big number: ",
        "Failed to create RSA key: ",
        "Failed to generate RSA key: ",
        "Failed to assign RSA key: ",
        "Failed to create X509: ",
        "Failed to set X509 serial number: ",
        "Failed to set X509 valid date: ",
        "Failed to set public key: ",
        "Failed to get X509 name: ",
        "Failed to set X509 country code: ",
        "Failed to set X509 company name: ",
        "Failed to set X509 common name: ",
        "Failed to set issuer for X509: ",
        "Failed to sign X509: ",
        "Failed to set certificate: ",
        "Failed to set private key: ",
    };
    auto context = APISecurityContext::create(APISecurityContext::kServer);
    ASSERT_TRUE(context->generateKeyAndCert());
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        DebugCapture capture;
        APISecurityContext::failGenerationStepForTesting(step);
        EXPECT_FALSE(context->generateKeyAndCert());
        const auto entries = capture.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].channel, q7::Debug::ERROR);
        EXPECT_TRUE(contains(entries[0].text, step)) << entries[0].text;
        // Nothing of the earlier or the half-made pair stays installed.
        EXPECT_EQ(context->privateKeyCert(), "");
        EXPECT_EQ(context->publicKeyCert(), "");
        EXPECT_EQ(context->getServerCertificateValidationSecsRemaining(), 0u);
    }
    APISecurityContext::failGenerationStepForTesting(nullptr);
    EXPECT_TRUE(context->generateKeyAndCert());
    const auto served = serveOnce(context, "openssl s_client -connect 127.0.0.2:PORT -bind 127.0.0.2:0");
    EXPECT_TRUE(served.established) << served.output;
}

TEST_F(APISecurityContextTest, KeyAndChainFromOneTextServeTheWholeChain) {
    const std::string chain = sPki->read("leaf.crt") + sPki->read("mid.crt") + sPki->read("root.crt");
    auto context = serverWith(sPki->read("leaf.key"), chain);
    // Key first, then three certificates, all in one text.
    auto combined = serverWith(sPki->read("leaf.key") + chain, sPki->read("leaf.key") + chain);
    EXPECT_EQ(combined->publicKeyCert(), sPki->read("leaf.crt"));

    const auto served = serveOnce(combined, "openssl s_client -connect 127.0.0.2:PORT -bind 127.0.0.2:0 -showcerts "
                                            "-verify_return_error -CAfile " + sPki->path("root.crt"));
    EXPECT_TRUE(served.established) << served.output;
    EXPECT_EQ(served.exitCode, 0) << served.output;
    EXPECT_EQ(count(served.output, "-----BEGIN CERTIFICATE-----"), 3u) << served.output;
    EXPECT_TRUE(contains(served.output, "Verify return code: 0 (ok)")) << served.output;
}

TEST_F(APISecurityContextTest, BrokenKeyMaterialIsRefused) {
    const std::string leaf = sPki->read("leaf.crt");
    std::string damaged = sPki->read("mid.crt");
    damaged[damaged.size() / 2] = '*';
    const std::string key = sPki->read("leaf.key");
    struct Case {
        const char* name;
        std::string key;
        std::string certs;
    };
    const Case cases[] = {
        {"DamagedSecondCertificate", key, leaf + damaged},
        {"NoKey", leaf, leaf},
        {"NoCertificate", key, key},
        {"KeyOfAnotherCertificate", sPki->read("root.key"), leaf},
        {"Empty", "", ""},
        {"NotPem", "hello", "world"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = APISecurityContext::create(APISecurityContext::kServer);
        EXPECT_FALSE(context->setKeysFromCerts(c.key, c.certs));
        EXPECT_EQ(context->publicKeyCert(), "");
    }
}

TEST_F(APISecurityContextTest, ClientVerifiesChainsAgainstItsStore) {
    const std::string leaf = sPki->read("leaf.crt");
    const std::string mid = sPki->read("mid.crt");
    struct Case {
        const char* name;
        std::string served;
        std::string store;
        std::string error;
    };
    const std::string unknown = "Certificate verification failed: server identity not recognized.[Error No: ";
    const Case cases[] = {
        {"ChainToTrustedRoot", leaf + mid, sPki->read("root.crt"), ""},
        {"ChainMissing", leaf, sPki->read("root.crt"), unknown + "20]"},
        {"OtherRoot", leaf + mid, sPki->read("expired.crt"), unknown + "20]"},
        {"ExpiredLeaf", sPki->read("expired.crt"), sPki->read("root.crt"), unknown + "10]"},
        {"LeafNotYetValid", sPki->read("future.crt"), sPki->read("root.crt"), unknown + "9]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serverWith(sPki->read("leaf.key"), c.served);
        auto client = APISecurityContext::create(APISecurityContext::kClient);
        EXPECT_EQ(client->connectionType(), APISecurityContext::kClient);
        ASSERT_TRUE(client->setVerifyCertStore(c.store));
        auto pair = tw::test::tcpPair("127.0.0.2", "127.0.0.2");
        APISocket serverSocket;
        APISocket clientSocket;
        ASSERT_TRUE(serverSocket.setConnection(std::move(pair.accepted), server, false));
        ASSERT_TRUE(clientSocket.setConnection(std::move(pair.connected), client, false));
        std::thread serverSide([&] { serverSocket.establish("TW", "TZ", APISocket::NoVerify); });
        std::string error;
        EXPECT_EQ(clientSocket.establish("TW", "TZ", APISocket::VerifyPeer, &error), c.error.empty());
        clientSocket.closeConnection();
        serverSide.join();
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(APISecurityContextTest, VerifyStoreRefusesDamagedPem) {
    auto client = APISecurityContext::create(APISecurityContext::kClient);
    std::string damaged = sPki->read("mid.crt");
    damaged[damaged.size() / 2] = '*';
    DebugCapture capture;
    EXPECT_FALSE(client->setVerifyCertStore(sPki->read("root.crt") + damaged));
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_TRUE(contains(capture.texts()[0], "Failed to add verify cert: "));
    EXPECT_TRUE(client->setVerifyCertStore(""));
    EXPECT_TRUE(client->setVerifyCertStore(sPki->read("root.crt") + sPki->read("mid.crt")));
}

TEST_F(APISecurityContextTest, ValiditySecondsCountOnlyInsideTheValidity) {
    const std::string key = sPki->read("leaf.key");
    const uint64_t leaf = serverWith(key, sPki->read("leaf.crt"))->getServerCertificateValidationSecsRemaining();
    EXPECT_GT(leaf, 10u * 86400);
    EXPECT_LE(leaf, 11u * 86400);
    EXPECT_EQ(serverWith(key, sPki->read("expired.crt"))->getServerCertificateValidationSecsRemaining(), 0u);
    EXPECT_EQ(serverWith(key, sPki->read("future.crt"))->getServerCertificateValidationSecsRemaining(), 0u);
}

TEST_F(APISecurityContextTest, PemTextsPrintEveryCertificateInOrder) {
    const std::string leaf = sPki->read("leaf.crt");
    const std::string mid = sPki->read("mid.crt");
    EXPECT_EQ(kz::convertPEMToString(""), "");
    EXPECT_EQ(kz::convertX509ToPEM(nullptr), "");
    EXPECT_EQ(kz::convertX509ToString(nullptr), "");
    const std::string one = kz::convertPEMToString(leaf);
    const std::string other = kz::convertPEMToString(mid);
    EXPECT_TRUE(contains(one, "Subject: CN=localhost")) << one;
    EXPECT_TRUE(contains(other, "Subject: CN=Test Intermediate")) << other;
    EXPECT_EQ(kz::convertPEMToString(leaf + mid), one + other);
    std::string damaged = mid;
    damaged[damaged.size() / 2] = '*';
    EXPECT_EQ(kz::convertPEMToString(leaf + damaged), "");
}

TEST_F(APISecurityContextTest, ServerMinimumVersionAgainstOpenSSLClients) {
    struct Case {
        APISecurityContext::MinSSLVersion minimum;
        const char* clientOptions;
        bool ok;
    };
    // TLS 1.0 and 1.1 stay refused at the system's security level even
    // when the minimum allows them.
    const Case cases[] = {
        {APISecurityContext::kTLS1_2, "-tls1_2", true},
        {APISecurityContext::kTLS1_2, "-tls1_3", true},
        {APISecurityContext::kTLS1_3, "-tls1_2", false},
        {APISecurityContext::kTLS1_3, "-tls1_3", true},
        {APISecurityContext::kTLS1_2, "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", false},
        {APISecurityContext::kTLS1_0, "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.minimum << " " << c.clientOptions);
        APISecurityContext::term();
        APISecurityContext::init(c.minimum);
        auto context = serverWith(sPki->read("leaf.key"), sPki->read("leaf.crt"));
        const auto served =
            serveOnce(context, std::string("openssl s_client -connect 127.0.0.2:PORT -bind 127.0.0.2:0 ") + c.clientOptions);
        EXPECT_EQ(served.established, c.ok) << served.output;
        EXPECT_EQ(served.exitCode == 0, c.ok) << served.output;
    }
}

TEST_F(APISecurityContextTest, ClientDemandsTls12FromOpenSSLServers) {
    struct Case {
        const char* serverOptions;
        bool ok;
    };
    const Case cases[] = {
        {"-tls1_1 -cipher DEFAULT:@SECLEVEL=0", false},
        {"-tls1_2", true},
        {"-tls1_3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverOptions);
        // s_server ends when its input ends, so the input stays open.
        ShellChild server("cd " + sPki->dir.path().string() + " && sleep 60 | openssl s_server -accept 127.0.0.2:0 " +
                          "-naccept 1 -cert leaf.crt -key leaf.key -cert_chain mid.crt " + c.serverOptions);
        ASSERT_TRUE(server.waitForOutput("ACCEPT 127.0.0.2:")) << server.output();
        ASSERT_TRUE(server.waitForOutput("\n", 5000));
        const std::string output = server.output();
        const std::string marker = "ACCEPT 127.0.0.2:";
        const auto port = static_cast<uint16_t>(std::stoi(output.substr(output.find(marker) + marker.size())));

        auto client = APISecurityContext::create(APISecurityContext::kClient);
        ASSERT_TRUE(client->setVerifyCertStore(sPki->read("root.crt")));
        APISocket socket;
        ASSERT_TRUE(socket.setConnection(tw::test::connectFrom(nullptr, tw::test::loopbackAddress("127.0.0.2", port)),
                                         client, false));
        EXPECT_TRUE(socket.isSecured());
        std::string error;
        DebugCapture capture;
        EXPECT_EQ(socket.establish("TW", "TZ", APISocket::VerifyPeer, &error, true), c.ok)
            << server.output() << ::testing::PrintToString(capture.texts());
        EXPECT_EQ(error, c.ok ? "" : "Failed to establish secure connection.");
        if (c.ok) {
            std::string pem;
            EXPECT_TRUE(socket.getPeerCertificate(&pem));
            EXPECT_EQ(pem, sPki->read("leaf.crt"));
        }
    }
}

TEST_F(APISecurityContextTest, HandshakeFailureIsLoggedOnlyWhenAsked) {
    auto context = serverWith(sPki->read("leaf.key"), sPki->read("leaf.crt"));
    for (const bool log : {true, false}) {
        SCOPED_TRACE(log);
        DebugCapture capture;
        auto pair = tw::test::tcpPair("127.0.0.2", "127.0.0.2");
        kz::NetAddress peer;
        pair.connected.boundAddress(&peer);
        const std::string garbage = "GET / HTTP/1.1\r\n\r\n";
        ASSERT_TRUE(pair.connected.sendAll(garbage.data(), garbage.size()));
        APISocket server;
        ASSERT_TRUE(server.setConnection(std::move(pair.accepted), context, false));
        EXPECT_FALSE(server.establish("TW", "TZ", APISocket::NoVerify, nullptr, log));
        const auto texts = capture.texts();
        if (!log) {
            EXPECT_TRUE(texts.empty());
            continue;
        }
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_TRUE(contains(texts[0], "Failed to initiate SSL handshake with " + peer.toString() +
                                           ": (non-recoverable error) "))
            << texts[0];
        EXPECT_TRUE(contains(texts[0], " (next handshake errors from 127.0.0.2 will be ignored for 1h)")) << texts[0];
    }
}

TEST_F(APISecurityContextTest, InitOnceAndBeforeEveryContext) {
    auto twice = tw::test::runInChild([] {
        APISecurityContext::init(APISecurityContext::kTLS1_2);
        return 0;
    });
    EXPECT_TRUE(twice.signalled()) << twice.output;
    EXPECT_TRUE(contains(twice.output, "!sInitialized")) << twice.output;
    auto early = tw::test::runInChild([] {
        APISecurityContext::term();
        APISecurityContext::create(APISecurityContext::kServer);
        return 0;
    });
    EXPECT_TRUE(early.signalled()) << early.output;
    EXPECT_TRUE(contains(early.output, "sInitialized")) << early.output;
}

} // namespace
