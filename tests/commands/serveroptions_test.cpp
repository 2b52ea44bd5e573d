// The server command's options: what each option writes into its storage,
// what the library refuses, and the usage text of the visible options.
#include "commands/apiservercommand.h"

#include "tests/commands/commandargv.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace {

using Argv = tw::test::ServerArgv;

// Checks the tidewheel server command from the parsing side. recognize decides whether the words
// select server mode, and parse fills the command's public storage: mApiParams, mRecvParams, the
// other m-prefixed fields and the parsed values in mValues. Each parsing case builds a fresh
// APIServerCommand and ServerArgv, so no value carries from one case into the next. Good cases
// check storage through a callback, bad ones expect a boost::program_options error containing a
// given fragment, and the usage test compares the whole help text byte for byte. joined turns a
// case's words into one line so that a failure names its case.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += arg + " ";
    return text;
}

// Pairs the words handed to parse with a callback that inspects the parsed command, so each case
// checks only the fields its own words touch.
struct StorageCase {
    std::vector<std::string> args;
    std::function<void(const APIServerCommand&)> check;
};

} // namespace

// Only a second word exactly equal to "server" selects the mode. Matching is case-sensitive and
// accepts neither a longer word ("servers") nor one that merely contains it ("relay_server"). A
// program name alone is refused, and options after the mode word do not change the answer.
TEST(ServerOptions, RecognizesOnlyTheExactModeWord) {
    const struct {
        std::vector<std::string> args;
        bool expected;
    } cases[] = {
        {{"tidewheel", "server"}, true},
        {{"tidewheel", "server", "--api-port", "1"}, true},
        {{"tidewheel"}, false},
        {{"tidewheel", "SERVER"}, false},
        {{"tidewheel", "servers"}, false},
        {{"tidewheel", "relay_server"}, false},
    };
    for (const auto& c : cases) {
        // The case's strings are copied because argv needs non-const char pointers, which
        // std::string::data gives only for a non-const string. The copy must outlive the recognize
        // call, since argv points into it.
        std::vector<std::string> args = c.args;
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        // argc is the pointer count, so for {"tidewheel", "server"} it is 2.
        EXPECT_EQ(APIServerCommand::recognize(static_cast<int>(argv.size()), argv.data()), c.expected)
            << joined(c.args);
    }
}

// Parsing no words must leave every option at its declared default. The values the usage text
// below prints as "(=...)" reappear here, so changing a default means updating both tests.
TEST(ServerOptions, DefaultsReachTheStorage) {
    APIServerCommand cmd;
    Argv argv({});
    // Parsing an empty word list must succeed, and the value parse returns is expected to be
    // empty.
    EXPECT_TRUE(cmd.parse(argv.argc(), argv.argv()).empty());

    // The two references only shorten the checks; api and recv are the structs that parse fills.
    const kz::APIManager::APIParams& api = cmd.mApiParams;
    const kz::APIManager::RecvParams& recv = cmd.mRecvParams;
    EXPECT_EQ(api.apiHost, "");
    EXPECT_EQ(api.apiPort, 8886);
    EXPECT_FALSE(api.allowRemoteControl);
    EXPECT_EQ(cmd.mApiMinSslVersion, "TLS1.2");
    EXPECT_TRUE(cmd.mApiConnect.empty());
    // 4294967296 is 2^32, one past the largest 32-bit value, so the expectation needs an unsigned
    // long long literal and the field holds more than 32 bits.
    EXPECT_EQ(api.fileWriteCacheSize, 4294967296ull);
    EXPECT_EQ(api.fileWriteThreads, 4u);
    EXPECT_EQ(api.cloudCacheSize, 4294967296ull);
    EXPECT_EQ(api.cloudDownloadCacheSize, 52428800ull);
    // The upload default 4242538496 equals 4294967296 minus the download default 52428800.
    EXPECT_EQ(api.cloudUploadCacheSize, 4242538496ull);
    EXPECT_EQ(api.cloudConnections, 16u);
    EXPECT_EQ(api.cloudRetries, 6u);
    EXPECT_TRUE(api.persistentDestinations);
    EXPECT_TRUE(api.persistentTransfers);
    EXPECT_EQ(api.defaultRelayPort, 8887);
    // The receive ports default to a one-element list holding 8886, the same number as the API
    // port default.
    EXPECT_EQ(recv.recvPorts, std::vector<uint16_t>{8886});
    EXPECT_TRUE(recv.authRequired);
    EXPECT_EQ(recv.relayPort, 8887);
    EXPECT_TRUE(recv.relayMultiplex);
    EXPECT_FALSE(recv.natTraversal);
    EXPECT_TRUE(recv.allowDiscovery);
    EXPECT_FALSE(recv.preEstablishedRecvToken);
    // The usage text shows no default for the rate limits, and this test pins only that the stored
    // value is negative, not an exact number.
    EXPECT_LT(api.incomingRateLimit, 0);
    EXPECT_LT(api.outgoingRateLimit, 0);
    EXPECT_EQ(cmd.mTransferMinCipher, "none");
    EXPECT_EQ(cmd.mLogLevel, 3u);
    EXPECT_EQ(cmd.mLog, "");
    // maxBlocksPerTransfer defaults to 0. The storage test sets it through the hidden
    // --debug-max-blocks-per-transfer.
    EXPECT_EQ(api.maxBlocksPerTransfer, 0u);
    EXPECT_EQ(cmd.mDebugTelemetryHost, "");
    EXPECT_EQ(cmd.mDebugTelemetryPort, 8885);
    EXPECT_EQ(api.websocketOriginKeyword, "localhost");
    EXPECT_EQ(cmd.mDebugNetworkProbeAddress, "198.51.100.1");
    // Options without a default are present only when given: start-up reads
    // their presence from the parsed values.
    for (const char* name : {"api-control-port", "pre-established-listener", "pre-established-connection",
                             "response-file", "default-file-driver", "api-ssl-cert"})
        EXPECT_EQ(cmd.mValues.count(name), 0u) << name;
}

// Each case parses its own words into a fresh command and then runs its callback, so a case states
// only the fields its words change.
TEST(ServerOptions, EachOptionReachesItsStorage) {
    using C = const APIServerCommand&;
    const StorageCase cases[] = {
        {{"--api-host", "127.0.0.9", "--api-port", "9000"},
         [](C c) {
             EXPECT_EQ(c.mApiParams.apiHost, "127.0.0.9");
             EXPECT_EQ(c.mApiParams.apiPort, 9000);
         }},
        // The value after "=", an unambiguous prefix, the extremes of a u16.
        {{"--api-port=65535"}, [](C c) { EXPECT_EQ(c.mApiParams.apiPort, 65535); }},
        {{"--api-po", "0"}, [](C c) { EXPECT_EQ(c.mApiParams.apiPort, 0); }},
        // Switches take no value.
        {{"--api-allow-remote-control", "--api-disable-shared-tokens", "--api-disable-api-tokens",
          "--borrow-incoming-rate", "--borrow-outgoing-rate", "--disable-port-multiplex", "--trigger-on-api",
          "--trigger-log", "--log-file-creates", "--disable-telemetry", "--pre-established-recv-token",
          "--debug-telemetry-immediate"},
         [](C c) {
             // A switch becomes true from its presence alone. All twelve switches are given once
             // with no following word, and all twelve fields are checked.
             EXPECT_TRUE(c.mApiParams.allowRemoteControl);
             EXPECT_TRUE(c.mApiParams.disableSharedTokens);
             EXPECT_TRUE(c.mApiParams.disableApiTokens);
             EXPECT_TRUE(c.mApiParams.borrowIncomingRate);
             EXPECT_TRUE(c.mApiParams.borrowOutgoingRate);
             EXPECT_TRUE(c.mApiParams.disablePortMultiplex);
             // The trigger, logging and telemetry switches land in fields of the command itself
             // rather than in mApiParams.
             EXPECT_TRUE(c.mTriggerOnApi);
             EXPECT_TRUE(c.mTriggerLog);
             EXPECT_TRUE(c.mLogFileCreates);
             EXPECT_TRUE(c.mDisableTelemetry);
             // preEstablishedRecvToken is the one switch here stored in mRecvParams, and the
             // defaults test shows it starts false.
             EXPECT_TRUE(c.mRecvParams.preEstablishedRecvToken);
             EXPECT_TRUE(c.mDebugTelemetryImmediate);
         }},
        // Bool options take one word, in any case.
        {{"--persistent-destinations", "false", "--persistent-transfers", "Off", "--recv-auth-required", "no",
          "--recv-relay-multiplex", "0", "--recv-nat-traversal", "YES", "--recv-allow-discovery", "off",
          "--debug-trace-packets", "on", "--debug-trace-handshake", "true"},
         [](C c) {
             // Worked mapping from the words: "false", "Off", "no", "0" and "off" give false,
             // while "YES", "on" and "true" give true. Letter case is therefore ignored, and
             // several spellings of each value are exercised.
             EXPECT_FALSE(c.mApiParams.persistentDestinations);
             EXPECT_FALSE(c.mApiParams.persistentTransfers);
             EXPECT_FALSE(c.mRecvParams.authRequired);
             EXPECT_FALSE(c.mRecvParams.relayMultiplex);
             // natTraversal defaults to false, so "YES" flips it. authRequired, relayMultiplex and
             // allowDiscovery default to true and are flipped the other way.
             EXPECT_TRUE(c.mRecvParams.natTraversal);
             EXPECT_FALSE(c.mRecvParams.allowDiscovery);
             // The trace options take a bool word like the persistence options, unlike the
             // switches above, which take none.
             EXPECT_TRUE(c.mDebugTracePackets);
             EXPECT_TRUE(c.mDebugTraceHandshake);
         }},
        // Lists: several tokens at once or one per occurrence, in order; a
        // given list replaces the default port.
        {{"--recv-port", "9000", "9001"},
         [](C c) { EXPECT_EQ(c.mRecvParams.recvPorts, (std::vector<uint16_t>{9000, 9001})); }},
        {{"--recv-port", "9000", "--name", "n", "--recv-port", "9001"},
         [](C c) {
             // The two --recv-port occurrences are joined in order even with --name between them.
             // The default port 8886 does not survive next to the given ones.
             EXPECT_EQ(c.mRecvParams.recvPorts, (std::vector<uint16_t>{9000, 9001}));
             EXPECT_EQ(c.mApiParams.serverName, "n");
         }},
        {{"--superuser", "alice", "bob", "--supergroup", "wheel", "--superuser", "carol", "--supergroup", "staff"},
         [](C c) {
             // "alice" and "bob" come from one occurrence and "carol" from a later one, so both
             // ways of supplying items merge into one ordered list. The superuser and supergroup
             // lists stay apart even though their options interleave.
             EXPECT_EQ(c.mSuperusers, (std::vector<std::string>{"alice", "bob", "carol"}));
             EXPECT_EQ(c.mSupergroups, (std::vector<std::string>{"wheel", "staff"}));
         }},
        {{"--api-connect", "a:1", "--api-connect", "b:2"},
         [](C c) { EXPECT_EQ(c.mApiConnect, (std::vector<std::string>{"a:1", "b:2"})); }},
        // Numbers of every width, and floats.
        {{"--max-file-write-cache-size", "18446744073709551615", "--max-file-write-threads", "4294967295",
          "--max-cloud-cache-size", "2147483648", "--max-cloud-cache-download-size", "10485760",
          "--max-cloud-cache-upload-size", "20971520", "--max-cloud-connections", "0", "--max-cloud-retry", "2",
          "--incoming-rate-limit", "1500.5", "--outgoing-rate-limit", "0", "--log-level", "9",
          "--debug-max-blocks-per-transfer", "10", "--debug-simulate-packet-loss-sender", "5",
          "--debug-simulate-packet-loss-receiver", "150", "--send-default-relay-port", "1",
          "--recv-relay-port", "2", "--debug-telemetry-port", "3"},
         [](C c) {
             // 18446744073709551615 is the largest unsigned 64-bit value, so the file-write cache
             // accepts the full 64-bit range.
             EXPECT_EQ(c.mApiParams.fileWriteCacheSize, 18446744073709551615ull);
             // 4294967295 is the largest unsigned 32-bit value, stored without wrapping.
             EXPECT_EQ(c.mApiParams.fileWriteThreads, 4294967295u);
             EXPECT_EQ(c.mApiParams.cloudCacheSize, 2147483648ull);
             EXPECT_EQ(c.mApiParams.cloudDownloadCacheSize, 10485760ull);
             EXPECT_EQ(c.mApiParams.cloudUploadCacheSize, 20971520ull);
             // Zero cloud connections is accepted at parse time, so parse applies no lower bound
             // to this value.
             EXPECT_EQ(c.mApiParams.cloudConnections, 0u);
             EXPECT_EQ(c.mApiParams.cloudRetries, 2u);
             // The rate limits are floats, so the comparison allows float rounding; 1500.5 is
             // exactly representable anyway.
             EXPECT_FLOAT_EQ(c.mApiParams.incomingRateLimit, 1500.5f);
             EXPECT_FLOAT_EQ(c.mApiParams.outgoingRateLimit, 0.0f);
             // A log level of 9 is accepted and stored as given.
             EXPECT_EQ(c.mLogLevel, 9u);
             EXPECT_EQ(c.mApiParams.maxBlocksPerTransfer, 10u);
             EXPECT_EQ(c.mDebugSimulatePacketLossSender, 5u);
             // 150 is stored as given, so parse applies no upper bound to this value.
             EXPECT_EQ(c.mDebugSimulatePacketLossReceiver, 150u);
             // The three u16 ports each get a distinct small value, so a value stored in the wrong
             // field would show.
             EXPECT_EQ(c.mApiParams.defaultRelayPort, 1);
             EXPECT_EQ(c.mRecvParams.relayPort, 2);
             EXPECT_EQ(c.mDebugTelemetryPort, 3);
         }},
        // Texts.
        {{"--api-min-ssl-version", "TLS1.3", "--api-ssl-cert", "c.pem", "--api-ssl-cert-key", "k.pem",
          "--cloud-cache-file", "/cache", "--default-file-driver-read", "mem_map", "--default-file-driver-write",
          "raw", "--default-file-driver", "raw", "--sandbox-dir", "/s/%u", "--trigger-dir", "/t",
          "--persistent-state-dir", "/p", "--send-host", "10.0.0.1", "--send-default-relay-host", "r1",
          "--recv-host", "10.0.0.2", "--recv-relay-host", "r2", "--transfer-min-cipher", "encrypted256", "--log",
          "/l.log", "--log-transfer-dir", "/ld", "--debug-telemetry-host", "collector", "--external-address",
          "example.org:8886", "--websocket-client-origin-keyword", "example", "--debug-network-probe-address",
          "127.0.0.1"},
         [](C c) {
             // Each text option gets a distinct value, so a value stored in the wrong field would
             // show.
             EXPECT_EQ(c.mApiMinSslVersion, "TLS1.3");
             EXPECT_EQ(c.mApiParams.certFile, "c.pem");
             EXPECT_EQ(c.mApiParams.certKeyFile, "k.pem");
             EXPECT_EQ(c.mApiParams.cloudCacheFile, "/cache");
             EXPECT_EQ(c.mDefaultFileDriverRead, "mem_map");
             EXPECT_EQ(c.mDefaultFileDriverWrite, "raw");
             // --default-file-driver is hidden from the usage, yet it parses like its visible
             // -read and -write siblings.
             EXPECT_EQ(c.mDefaultFileDriver, "raw");
             // The "%u" token stays literal in the stored path; parse does not substitute
             // anything.
             EXPECT_EQ(c.mSandboxDir, "/s/%u");
             EXPECT_EQ(c.mTriggerDir, "/t");
             EXPECT_EQ(c.mPersistentStateDir, "/p");
             EXPECT_EQ(c.mApiParams.sendHost, "10.0.0.1");
             EXPECT_EQ(c.mApiParams.defaultRelayHost, "r1");
             EXPECT_EQ(c.mRecvParams.recvHost, "10.0.0.2");
             EXPECT_EQ(c.mRecvParams.relayHost, "r2");
             EXPECT_EQ(c.mTransferMinCipher, "encrypted256");
             EXPECT_EQ(c.mLog, "/l.log");
             EXPECT_EQ(c.mLogTransferDir, "/ld");
             EXPECT_EQ(c.mDebugTelemetryHost, "collector");
             // The external address keeps host and port together as one string.
             EXPECT_EQ(c.mApiParams.externalAddress, "example.org:8886");
             EXPECT_EQ(c.mApiParams.websocketOriginKeyword, "example");
             // The hidden debug and websocket options store their values exactly like the visible
             // ones.
             EXPECT_EQ(c.mDebugNetworkProbeAddress, "127.0.0.1");
         }},
        // The hidden alias and the inherited descriptors: stored and present,
        // the listen port itself left to start-up.
        {{"--api-port", "8000", "--api-control-port", "9999", "--pre-established-listener", "3",
          "--pre-established-connection", "4"},
         [](C c) {
             EXPECT_EQ(c.mApiParams.apiPort, 8000);
             // The hidden alias is stored in its own field, mApiControlPort, apart from apiPort.
             EXPECT_EQ(c.mApiControlPort, 9999);
             // The inherited descriptors are stored as plain integers parsed from the words "3"
             // and "4".
             EXPECT_EQ(c.mPreEstablishedListener, 3);
             EXPECT_EQ(c.mPreEstablishedConnection, 4);
             // In the defaults test these names were absent from mValues. Giving them makes each
             // present exactly once.
             EXPECT_EQ(c.mValues.count("api-control-port"), 1u);
             EXPECT_EQ(c.mValues.count("pre-established-listener"), 1u);
         }},
    };
    for (const StorageCase& c : cases) {
        // SCOPED_TRACE attaches the case's words to every failure raised by its callback.
        SCOPED_TRACE(joined(c.args));
        APIServerCommand cmd;
        Argv argv(c.args);
        // ASSERT_NO_THROW returns from the whole test on a throw, so a case that fails to parse
        // also skips every case after it.
        ASSERT_NO_THROW(cmd.parse(argv.argc(), argv.argv()));
        c.check(cmd);
    }
}

// Each command line must make parse throw a boost::program_options error whose message contains
// the fragment. The fragments are the library's own wording, not text written by the command.
TEST(ServerOptions, LibraryRefusesBadCommandLines) {
    const struct {
        std::vector<std::string> args;
        // Only a substring is matched, so a fragment such as "ambiguous" holds however the library
        // lists the competing options.
        const char* messagePart;
    } cases[] = {
        {{"--bogus"}, "unrecognised option '--bogus'"},
        {{"stray"}, "too many positional options"},
        {{"--api-port", "1", "stray"}, "too many positional options"},
        // Two words to a one-word list: the second is a stray token.
        {{"--api-connect", "a:1", "b:2"}, "too many positional options"},
        {{"--persistent-destinations"}, "the required argument for option '--persistent-destinations' is missing"},
        {{"--recv-auth-required", "maybe"}, "'--recv-auth-required' is invalid"},
        {{"--api-port", "70000"}, "the argument ('70000') for option '--api-port' is invalid"},
        // A sign is not an unsigned number (the library alone would wrap it).
        {{"--api-port", "-1"}, "the argument ('-1') for option '--api-port' is invalid"},
        {{"--max-file-write-threads", "-5"}, "'--max-file-write-threads' is invalid"},
        {{"--recv-port", "-2"}, "'--recv-port' is invalid"},
        {{"--max-cloud-cache-size", "18446744073709551616"}, "'--max-cloud-cache-size' is invalid"},
        {{"--incoming-rate-limit", "fast"}, "'--incoming-rate-limit' is invalid"},
        {{"--pre-established-listener", "x"}, "'--pre-established-listener' is invalid"},
        {{"--api-port", "1", "--api-port", "2"}, "'--api-port' cannot be specified more than once"},
        {{"--api-port"}, "the required argument for option '--api-port' is missing"},
        {{"--api-allow-remote-control=true"}, "does not take any arguments"},
        {{"--api"}, "ambiguous"},
        // Two response files, of either spelling; neither is read.
        {{"@/nonexistent/a", "@/nonexistent/b"}, "'--response-file' cannot be specified more than once"},
        {{"@/nonexistent/a", "--response-file", "/nonexistent/b"}, "cannot be specified more than once"},
    };
    // Worked examples: 70000 exceeds 65535, the largest u16, and 18446744073709551616 is one past
    // the largest u64, so both are invalid. "--api" is a prefix of api-host, api-port and the
    // other api- options, hence "ambiguous". By contrast, "--api-po" in the storage test is a
    // prefix of api-port alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        APIServerCommand cmd;
        Argv argv(c.args);
        try {
            cmd.parse(argv.argc(), argv.argv());
            // If parse returns normally, the case is marked failed with "accepted" and the loop
            // moves on to the next case.
            ADD_FAILURE() << "accepted";
        } catch (const po::error& e) {
            // e.what() is streamed on failure, so the library's actual message appears next to the
            // expected fragment.
            EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
        }
    }
}

// The usage of the server mode, in the library's help format.
const char* const kExpectedUsage = R"USAGE(tidewheel server [options] -- start server:
  --api-host arg                                  TCP client API host address. If specified, bind 
                                                  API to listen on this address (overrides 
                                                  api-allow-remote-control).
  --api-port arg (=8886)                          TCP client API control port.
  --api-allow-remote-control                      Allow API connections from remote machines (can 
                                                  be overriden by api-host).
  --api-min-ssl-version arg (=TLS1.2)             Minimum allowed SSL protocol 
                                                  (TLS1.3,TLS1.2,TLS1.1,TLS1.0).
  --api-ssl-cert arg                              Path to a file containing the SSL certificate to 
                                                  use for API connections. --ssl-cert-key must also
                                                  be specified.
  --api-ssl-cert-key arg                          Path to a file containing the SSL private key to 
                                                  use for API connections. --ssl-cert must also be 
                                                  specified.
  --api-connect arg                               Actively create an API connection to the 
                                                  specified client.
  --api-disable-shared-tokens                     Disable the creation and use of tokens for 
                                                  anonymous downloads.
  --api-disable-api-tokens                        Disable the creation and use of API tokens for 
                                                  anonymous server auth.
  --max-file-write-cache-size arg (=4294967296)   Maximum size, in bytes, of data to buffer when 
                                                  writing files. Applies system-wide.
  --max-file-write-threads arg (=4)               Maximum number of simultaneous file writes. 
                                                  Applies system-wide.
  --max-cloud-cache-size arg (=4294967296)        Maximum size, in bytes, of cloud storage cache.
  --max-cloud-cache-download-size arg (=52428800) Maximum size, in bytes, of cloud storage cache to
                                                  use per download.
  --max-cloud-cache-upload-size arg (=4242538496) Maximum size, in bytes, of cloud storage cache to
                                                  use per upload.
  --max-cloud-connections arg (=16)               Maximum number of simultaneous connections to 
                                                  cloud storage.
  --cloud-cache-file arg                          A file to use for caching cloud requests. Must 
                                                  exist and be at least --max-cloud-cache-size 
                                                  bytes big.
  --max-cloud-retry arg (=6)                      Maximum retry count for cloud requests.
  --default-file-driver-read arg                  Backend file driver to use for reading (mem_map, 
                                                  raw)
  --default-file-driver-write arg                 Backend file driver to use for writing (mem_map, 
                                                  raw)
  --sandbox-dir arg                               Sandbox tidewheel into path. %u token can be used
                                                  for user name.
  --trigger-dir arg                               Folder containing trigger scripts.
  --trigger-on-api                                Spawn a trigger for every API command.
  --trigger-log                                   Log trigger activity and trigger output 
                                                  (macOS/Linux: output goes to stdout and cannot be
                                                  redirected to the log file specified by --log).
  --persistent-state-dir arg                      Folder to store persistent server state.
  --persistent-destinations arg                   Load and save destinations (if 
                                                  persistent-state-dir is present).
  --persistent-transfers arg                      Load and save transfers (if persistent-state-dir 
                                                  is present). persistent-destinations is required.
  --send-host arg                                 UDP sender host address. If specified, bind 
                                                  server to create outgoing connections on this 
                                                  address.
  --send-default-relay-host arg                   TCP relay host address. If specified, use this 
                                                  relay address for all new destinations.
  --send-default-relay-port arg (=8887)           TCP relay host control port. If specified, use 
                                                  this relay port for all new destinations.
  --recv-host arg                                 UDP receiver host address. If specified, bind 
                                                  server to listen on this address.
  --recv-port arg (=8886 )                        UDP receiver port.
  --recv-auth-required arg (=1)                   Auth is required to receive transfers (always 
                                                  true when the server is running as root).
  --recv-relay-host arg                           TCP relay host address. If specified, route 
                                                  Receiver traffic through this relay address.
  --recv-relay-port arg (=8887)                   TCP relay host control port.
  --recv-relay-multiplex arg (=1)                 TCP relay supports port multiplexing.
  --recv-nat-traversal arg (=0)                   Uses UPnP and NAT-PMP to open UDP receiver port 
                                                  on the Internet Gateway Device.
  --recv-allow-discovery arg (=1)                 Server will respond to discovery requests on this
                                                  network.
  --name arg                                      Specify a name for this server.
  --superuser arg                                 Specify a user name that will be recognized as a 
                                                  superuser (multi-use).
  --supergroup arg                                Specify a group name whose members will be 
                                                  recognized as superusers (multi-use).
  --incoming-rate-limit arg                       Cap on the incoming bandwidth in kilobits per 
                                                  second.
  --outgoing-rate-limit arg                       Cap on the outgoing bandwidth in kilobits per 
                                                  second.
  --borrow-incoming-rate                          Increase the outgoing rate limit by unused 
                                                  incoming rate.
  --borrow-outgoing-rate                          Increase the incoming rate limit by unused 
                                                  outgoing rate.
  --disable-port-multiplex                        Never reuse the same local port for multiple 
                                                  connections.
  --transfer-min-cipher arg (=none)               Minimum allowed cipher for transfers 
                                                  (none,unencrypted,encrypted128,encrypted256).
  --log arg                                       Output all log data into the given file instead 
                                                  of standard out.
  --log-file-creates                              Add a log entry for every received file.
  --log-level arg (=3)                            Sets the verbosity of the log output. 0 = fatal 
                                                  errors only; 9 = everything.
  --log-transfer-dir arg                          Directory that will contain desired individual 
                                                  transfers log data.
  --disable-telemetry                             Disable collection of telemetry data.
  --response-file arg                             response file that contains additional 
                                                  command-line arguments (alternately use '@file').
)USAGE";

// Compares the whole help text, including wrapping and spacing, with kExpectedUsage. It then
// checks that no hidden option appears and that two lines have the expected layout.
TEST(ServerOptions, UsageShowsEveryVisibleOptionAndNoHiddenOne) {
    APIServerCommand cmd;
    std::ostringstream out;
    // options() yields something writable to an ostream; its rendered text is captured in out.
    out << cmd.options();
    EXPECT_EQ(out.str(), kExpectedUsage);

    // "--default-file-driver " carries a trailing space, so it matches only the hidden option and
    // not the visible -read and -write ones. "--debug-" and "--pre-established" are prefixes, so
    // any option beginning with them counts.
    for (const char* hidden :
         {"--api-control-port", "--pre-established", "--debug-", "--external-address", "--default-file-driver ",
          "--websocket-client-origin-keyword"})
        EXPECT_EQ(out.str().find(hidden), std::string::npos) << hidden;
    // A switch shows no value placeholder; the receive ports show their
    // list text.
    EXPECT_NE(out.str().find("  --api-allow-remote-control   "), std::string::npos);
    // The list default is printed with a space inside the parentheses, "(=8886 )", and the full
    // comparison above depends on that space too.
    EXPECT_NE(out.str().find("  --recv-port arg (=8886 )   "), std::string::npos);
}
