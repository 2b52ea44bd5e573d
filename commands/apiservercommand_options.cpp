// The server command's options: both descriptions, each option bound to its
// storage place, and the parse of the command line and a response file.
#include "commands/apiservercommand.h"

#include "commands/optionvalues.h"
#include "commands/responsefile.h"
#include "commands/servernames.h"

#include <algorithm>

namespace po = boost::program_options;
using tw::commands::unsignedList;
using tw::commands::unsignedValue;

namespace {

// "Prefix (a,b,c)." from a name table, in the table's order.
template <typename Table>
std::string namesHelp(const char* prefix, const Table& table) {
    // Table is any container with size() and operator[] whose elements have a name member. Names
    // are joined by bare commas: prefix "P" with names a and b gives "P (a,b).", and an empty
    // table gives "P ()."
    std::string text = prefix;
    text += " (";
    for (size_t i = 0; i < table.size(); ++i) {
        // The comma goes before every name but the first, so no separator trails.
        if (i > 0) text += ",";
        text += table[i].name;
    }
    text += ").";
    return text;
}

} // namespace

// Each option writes through a pointer to a member of this object, and both descriptions keep
// those pointers. That is why copying is deleted: a copy would parse into the original's storage.
// The members change only at parse's notify. For api-min-ssl-version, transfer-min-cipher,
// log-level, debug-telemetry-port and debug-network-probe-address, the default here equals the
// member initializer, so the value is the same whether notify has run or not.
APIServerCommand::APIServerCommand()
    : mVisible("tidewheel server [options] -- start server", 100, 40), mHidden(80, 40) {
    // Options whose default is "not shown" still get a default (with an
    // empty text) so the storage place and the parsed values agree; options
    // without any default are present in mValues only when given.
    mVisible.add_options()
        // API channel
        ("api-host", po::value<std::string>(&mApiParams.apiHost)->default_value(std::string(), ""),
         "TCP client API host address. If specified, bind API to listen on this address (overrides "
         "api-allow-remote-control).")
        ("api-port", unsignedValue<uint16_t>(&mApiParams.apiPort)->default_value(8886), "TCP client API control port.")
        ("api-allow-remote-control", po::bool_switch(&mApiParams.allowRemoteControl),
         "Allow API connections from remote machines (can be overriden by api-host).")
        ("api-min-ssl-version", po::value<std::string>(&mApiMinSslVersion)->default_value("TLS1.2"),
         namesHelp("Minimum allowed SSL protocol", tw::commands::kTlsNames).c_str())
        ("api-ssl-cert", po::value<std::string>(&mApiParams.certFile),
         "Path to a file containing the SSL certificate to use for API connections. --ssl-cert-key must also be "
         "specified.")
        ("api-ssl-cert-key", po::value<std::string>(&mApiParams.certKeyFile),
         "Path to a file containing the SSL private key to use for API connections. --ssl-cert must also be "
         "specified.")
        ("api-connect", po::value<std::vector<std::string>>(&mApiConnect),
         "Actively create an API connection to the specified client.")
        ("api-disable-shared-tokens", po::bool_switch(&mApiParams.disableSharedTokens),
         "Disable the creation and use of tokens for anonymous downloads.")
        ("api-disable-api-tokens", po::bool_switch(&mApiParams.disableApiTokens),
         "Disable the creation and use of API tokens for anonymous server auth.")
        // Files and object storage
        ("max-file-write-cache-size",
         unsignedValue<uint64_t>(&mApiParams.fileWriteCacheSize)->default_value(4294967296ull),
         "Maximum size, in bytes, of data to buffer when writing files. Applies system-wide.")
        ("max-file-write-threads", unsignedValue<uint32_t>(&mApiParams.fileWriteThreads)->default_value(4),
         "Maximum number of simultaneous file writes. Applies system-wide.")
        ("max-cloud-cache-size", unsignedValue<uint64_t>(&mApiParams.cloudCacheSize)->default_value(4294967296ull),
         "Maximum size, in bytes, of cloud storage cache.")
        ("max-cloud-cache-download-size",
         unsignedValue<uint64_t>(&mApiParams.cloudDownloadCacheSize)->default_value(52428800ull),
         "Maximum size, in bytes, of cloud storage cache to use per download.")
        ("max-cloud-cache-upload-size",
         unsignedValue<uint64_t>(&mApiParams.cloudUploadCacheSize)->default_value(4242538496ull),
         "Maximum size, in bytes, of cloud storage cache to use per upload.")
        ("max-cloud-connections", unsignedValue<uint32_t>(&mApiParams.cloudConnections)->default_value(16),
         "Maximum number of simultaneous connections to cloud storage.")
        ("cloud-cache-file", po::value<std::string>(&mApiParams.cloudCacheFile),
         "A file to use for caching cloud requests. Must exist and be at least --max-cloud-cache-size bytes big.")
        ("max-cloud-retry", unsignedValue<uint32_t>(&mApiParams.cloudRetries)->default_value(6),
         "Maximum retry count for cloud requests.")
        ("default-file-driver-read", po::value<std::string>(&mDefaultFileDriverRead),
         "Backend file driver to use for reading (mem_map, raw)")
        ("default-file-driver-write", po::value<std::string>(&mDefaultFileDriverWrite),
         "Backend file driver to use for writing (mem_map, raw)")
        ("sandbox-dir", po::value<std::string>(&mSandboxDir),
         "Sandbox tidewheel into path. %u token can be used for user name.")
        // Triggers and persistence
        ("trigger-dir", po::value<std::string>(&mTriggerDir), "Folder containing trigger scripts.")
        ("trigger-on-api", po::bool_switch(&mTriggerOnApi), "Spawn a trigger for every API command.")
        ("trigger-log", po::bool_switch(&mTriggerLog),
         "Log trigger activity and trigger output (macOS/Linux: output goes to stdout and cannot be redirected to "
         "the log file specified by --log).")
        ("persistent-state-dir", po::value<std::string>(&mPersistentStateDir),
         "Folder to store persistent server state.")
        ("persistent-destinations",
         po::value<bool>(&mApiParams.persistentDestinations)->default_value(true, ""),
         "Load and save destinations (if persistent-state-dir is present).")
        ("persistent-transfers", po::value<bool>(&mApiParams.persistentTransfers)->default_value(true, ""),
         "Load and save transfers (if persistent-state-dir is present). persistent-destinations is required.")
        // Sending and receiving
        ("send-host", po::value<std::string>(&mApiParams.sendHost)->default_value(std::string(), ""),
         "UDP sender host address. If specified, bind server to create outgoing connections on this address.")
        ("send-default-relay-host",
         po::value<std::string>(&mApiParams.defaultRelayHost)->default_value(std::string(), ""),
         "TCP relay host address. If specified, use this relay address for all new destinations.")
        ("send-default-relay-port", unsignedValue<uint16_t>(&mApiParams.defaultRelayPort)->default_value(8887),
         "TCP relay host control port. If specified, use this relay port for all new destinations.")
        ("recv-host", po::value<std::string>(&mRecvParams.recvHost)->default_value(std::string(), ""),
         "UDP receiver host address. If specified, bind server to listen on this address.")
        ("recv-port",
         unsignedList(&mRecvParams.recvPorts)
             ->multitoken()
             ->default_value(std::vector<uint16_t>{8886}, "8886 "),
         "UDP receiver port.")
        ("recv-auth-required", po::value<bool>(&mRecvParams.authRequired)->default_value(true),
         "Auth is required to receive transfers (always true when the server is running as root).")
        ("recv-relay-host", po::value<std::string>(&mRecvParams.relayHost)->default_value(std::string(), ""),
         "TCP relay host address. If specified, route Receiver traffic through this relay address.")
        ("recv-relay-port", unsignedValue<uint16_t>(&mRecvParams.relayPort)->default_value(8887),
         "TCP relay host control port.")
        ("recv-relay-multiplex", po::value<bool>(&mRecvParams.relayMultiplex)->default_value(true),
         "TCP relay supports port multiplexing.")
        ("recv-nat-traversal", po::value<bool>(&mRecvParams.natTraversal)->default_value(false),
         "Uses UPnP and NAT-PMP to open UDP receiver port on the Internet Gateway Device.")
        ("recv-allow-discovery", po::value<bool>(&mRecvParams.allowDiscovery)->default_value(true),
         "Server will respond to discovery requests on this network.")
        ("name", po::value<std::string>(&mApiParams.serverName), "Specify a name for this server.")
        // Users, bandwidth, security and logging
        ("superuser", po::value<std::vector<std::string>>(&mSuperusers)->multitoken(),
         "Specify a user name that will be recognized as a superuser (multi-use).")
        ("supergroup", po::value<std::vector<std::string>>(&mSupergroups)->multitoken(),
         "Specify a group name whose members will be recognized as superusers (multi-use).")
        ("incoming-rate-limit", po::value<float>(&mApiParams.incomingRateLimit)->default_value(-1.0f, ""),
         "Cap on the incoming bandwidth in kilobits per second.")
        ("outgoing-rate-limit", po::value<float>(&mApiParams.outgoingRateLimit)->default_value(-1.0f, ""),
         "Cap on the outgoing bandwidth in kilobits per second.")
        ("borrow-incoming-rate", po::bool_switch(&mApiParams.borrowIncomingRate),
         "Increase the outgoing rate limit by unused incoming rate.")
        ("borrow-outgoing-rate", po::bool_switch(&mApiParams.borrowOutgoingRate),
         "Increase the incoming rate limit by unused outgoing rate.")
        ("disable-port-multiplex", po::bool_switch(&mApiParams.disablePortMultiplex),
         "Never reuse the same local port for multiple connections.")
        ("transfer-min-cipher", po::value<std::string>(&mTransferMinCipher)->default_value("none"),
         namesHelp("Minimum allowed cipher for transfers", tw::commands::kCipherNames).c_str())
        ("log", po::value<std::string>(&mLog), "Output all log data into the given file instead of standard out.")
        ("log-file-creates", po::bool_switch(&mLogFileCreates), "Add a log entry for every received file.")
        ("log-level", unsignedValue<uint32_t>(&mLogLevel)->default_value(3),
         "Sets the verbosity of the log output. 0 = fatal errors only; 9 = everything.")
        ("log-transfer-dir", po::value<std::string>(&mLogTransferDir),
         "Directory that will contain desired individual transfers log data.")
        ("disable-telemetry", po::bool_switch(&mDisableTelemetry), "Disable collection of telemetry data.")
        ("response-file", po::value<std::string>(),
         "response file that contains additional command-line arguments (alternately use '@file').");

    // Hidden options are accepted by parse, which joins both descriptions, but options() hands
    // only mVisible to the usage. po::bool_switch options take no value and are true only when
    // given; po::value<bool> ones need a word, as --debug-trace-packets true. The -1 of the
    // pre-established sockets and the 0 of api-control-port survive because these have no
    // default_value, so mValues holds them only when given. A multitoken option such as
    // --recv-port 8886 8887 takes several words at once, and given ports replace the 8886 default
    // rather than join it.
    mHidden.add_options()
        ("api-control-port", unsignedValue<uint16_t>(&mApiControlPort), "Alias of api-port for backward compatibility.")
        ("pre-established-listener", po::value<int>(&mPreEstablishedListener), "Pre-established listening socket.")
        ("pre-established-connection", po::value<int>(&mPreEstablishedConnection),
         "Pre-established connected socket.")
        ("pre-established-recv-token", po::bool_switch(&mRecvParams.preEstablishedRecvToken),
         "Allow token auth as the local user when receiving.")
        ("debug-trace-packets", po::value<bool>(&mDebugTracePackets)->default_value(false),
         "Print out data about all sent and received packets.")
        ("debug-trace-handshake", po::value<bool>(&mDebugTraceHandshake)->default_value(false),
         "Print out details of secure handshake processing.")
        ("debug-simulate-packet-loss-sender",
         unsignedValue<uint32_t>(&mDebugSimulatePacketLossSender)->default_value(0),
         "Simulated percent packet on egress from senders.")
        ("debug-simulate-packet-loss-receiver",
         unsignedValue<uint32_t>(&mDebugSimulatePacketLossReceiver)->default_value(0),
         "Simulated percent packet on egress from the receiver.")
        ("debug-telemetry-host", po::value<std::string>(&mDebugTelemetryHost)->default_value(std::string(), ""),
         "Server to receiver telemetry data.")
        ("debug-telemetry-port", unsignedValue<uint16_t>(&mDebugTelemetryPort)->default_value(8885),
         "Telemetry receiver port.")
        ("debug-telemetry-immediate", po::bool_switch(&mDebugTelemetryImmediate),
         "Publish telelemetry data immediately. Do not buffer.")
        ("debug-max-blocks-per-transfer", unsignedValue<uint32_t>(&mApiParams.maxBlocksPerTransfer)->default_value(0),
         "Maximum number of blocks (256 bytes) in a single transfer.")
        ("external-address", po::value<std::string>(&mApiParams.externalAddress),
         "Specify FQDN or IP address and port that will be used to create links (host:API-port)")
        ("default-file-driver", po::value<std::string>(&mDefaultFileDriver), "Backend file driver to use (mem_map, raw)")
        ("websocket-client-origin-keyword",
         po::value<std::string>(&mApiParams.websocketOriginKeyword)->default_value("localhost"),
         "Specify the keyword of origin for the server to accept websocket client in handshake.")
        ("debug-network-probe-address",
         po::value<std::string>(&mDebugNetworkProbeAddress)->default_value("198.51.100.1"),
         "Address the network wait probes (no traffic is sent).");
}

APIServerCommand::~APIServerCommand() = default;

// True only when the first argument after the program name is exactly "server". When argc is below
// 2 the answer is false, without touching argv[1].
bool APIServerCommand::recognize(int argc, char** argv) {
    return argc >= 2 && std::string(argv[1]) == "server";
}

// Storage members are written only at the final notify, after any response file was read. A throw
// from the parser or from the response file therefore leaves them at their previous values, though
// mValues may already hold the command line.
std::vector<std::string> APIServerCommand::parse(int argc, char** argv) {
    // Visible and hidden options are parsed together, so a hidden option is accepted although the
    // usage omits it. The widths only shape this local description's text, which is not printed
    // here.
    po::options_description all("All options", 100, 40);
    all.add(mVisible).add(mHidden);
    // The positional description is empty, so a bare word, such as a stray value after a
    // bool_switch, makes the parser throw instead of being dropped.
    const po::positional_options_description positional;

    // The program name and the mode word are not options.
    const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    // std::min(argc, 2) keeps the start inside the array. For argc 1 the range runs from argv+1 to
    // argv+1 and is empty; for "tidewheel server --log x" it holds "--log" and "x".
    // at_option_parser sees each token first; the response-file help names '@file' as the other
    // spelling.
    const po::parsed_options commandLine =
        po::command_line_parser(args).options(all).positional(positional).extra_parser(at_option_parser).run();
    // store fills mValues, including the defaults of options not given, but writes none of the
    // bound members yet.
    po::store(commandLine, mValues);

    // This list stays empty unless a response file is named.
    std::vector<std::string> tokens;
    // The response file is read only when response-file reached mValues. parse_response_file gets
    // the same joined description, the empty positional one and the command line already parsed.
    if (mValues.count("response-file") != 0) tokens = parse_response_file(mValues, positional, all, commandLine);
    // notify runs after the response file, so any values it stored in mValues reach the members in
    // the same pass as the command line's. This is the first point where mApiParams, mRecvParams
    // and the other storage change.
    po::notify(mValues);
    return tokens;
}
