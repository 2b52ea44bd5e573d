// The API server as a process of its own, set up as the server command sets
// it up around the API manager's run, for tests that start, stop and restart
// a whole server:
//   api_server [options]
// Log lines (level 6 unless --log-level says otherwise) go to standard
// error. The exit status is run's result (0, 1 or 2); 3 for bad arguments or
// a failed set-up before run. With 1 it also prints "Could not start server"
// to standard error, as the command does.
//
// Options (each takes one value unless marked as a flag):
//   --api-port N              (default 8886; 0: any free port)
//   --api-host HOST
//   --allow-remote-control    flag
//   --api-ssl-cert PATH, --api-ssl-cert-key PATH
//   --state-dir DIR           (made canonical, as the command does)
//   --trigger-dir DIR         starts the trigger service in it
//   --trigger-on-api          flag: "on." triggers of API methods
//   --superuser NAME          repeatable
//   --name TEXT, --external-address TEXT, --send-host HOST
//   --recv-port N             repeatable; the first replaces the default
//   --recv-host HOST, --recv-relay-host HOST, --recv-relay-port N
//   --recv-no-encryption      flag: receivers work in clear
//   --pre-established-recv-token  flag
//   --incoming-rate-limit KBPS, --outgoing-rate-limit KBPS
//   --max-file-write-threads N, --max-file-write-cache-size BYTES
//   --no-encryption           flag: the manager is built without encryption
//   --api-disable-shared-tokens, --api-disable-api-tokens   flags
//   --pre-established-listener FD, --pre-established-connection FD
//                             inherited descriptors (a listening socket, a
//                             connected socket)
//   --log-level N
//   --hold-method NAME --hold-ms MS
//                             a test seam: NAME's handler is replaced by one
//                             that prints "holding the connection thread"
//                             and sleeps MS on its connection thread before
//                             it answers, whatever happens meanwhile.
//   --max-blocks-per-transfer N   (the server's debug-max-blocks-per-transfer)
//   --default-relay-host HOST, --default-relay-port N
//                             the relay of new destinations
//   --log-transfer-dir DIR    where transfers asking for a log file get one
// Every method of the method library is installed, as the server has it.
#include "server/api/apimanager.h"
#include "server/methods/apimethods.h"

#include "arch/Alarm.h"
#include "arch/CrashLog.h"
#include "arch/Debug.h"
#include "server/apitransport/apisecuritycontext.h"
#include "server/runtime/auditlog.h"
#include "server/runtime/eventlog.h"
#include "server/runtime/id.h"
#include "server/runtime/logoutput.h"
#include "server/runtime/triggermanager.h"
#include "server/users/user.h"

#include <boost/filesystem.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    kz::APIManager::APIParams api;
    kz::APIManager::RecvParams recv;
    std::vector<std::string> superusers;
    bool triggerOnApi = false;
    bool encryption = true;
    int listenerFd = -1;
    int connectionFd = -1;
    unsigned logLevel = 6;
    std::string holdMethod;
    unsigned holdMs = 0;
    std::string transferLogDir;
};

bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    try {
        *out = std::stoull(text);
    } catch (...) {
        return false;
    }
    return *out <= max;
}

bool parse(int argc, char** argv, Options* options) {
    bool firstRecvPort = true;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Flags first; every other option takes the next argument.
        if (name == "--allow-remote-control") {
            options->api.allowRemoteControl = true;
            continue;
        }
        if (name == "--trigger-on-api") {
            options->triggerOnApi = true;
            continue;
        }
        if (name == "--recv-no-encryption") {
            options->recv.receiversEncrypt = false;
            continue;
        }
        if (name == "--pre-established-recv-token") {
            options->recv.preEstablishedRecvToken = true;
            continue;
        }
        if (name == "--no-encryption") {
            options->encryption = false;
            continue;
        }
        if (name == "--api-disable-shared-tokens") {
            options->api.disableSharedTokens = true;
            continue;
        }
        if (name == "--api-disable-api-tokens") {
            options->api.disableApiTokens = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: a value is missing\n", name.c_str());
            return false;
        }
        const std::string value = argv[++i];
        unsigned long long number = 0;
        auto number16 = [&] { return parseUnsigned(value, 65535, &number); };
        auto number32 = [&] { return parseUnsigned(value, 0xFFFFFFFFull, &number); };
        bool ok = true;
        if (name == "--api-port") {
            ok = number16();
            options->api.apiPort = uint16_t(number);
        } else if (name == "--api-host") {
            options->api.apiHost = value;
        } else if (name == "--api-ssl-cert") {
            options->api.certFile = value;
        } else if (name == "--api-ssl-cert-key") {
            options->api.certKeyFile = value;
        } else if (name == "--state-dir" || name == "--trigger-dir") {
            boost::system::error_code error;
            boost::filesystem::create_directories(value, error);
            const boost::filesystem::path canonical = boost::filesystem::canonical(value, error);
            ok = !error;
            (name == "--state-dir" ? options->api.stateDir : options->api.triggerDir) = canonical.string();
        } else if (name == "--superuser") {
            options->superusers.push_back(value);
        } else if (name == "--name") {
            options->api.serverName = value;
        } else if (name == "--external-address") {
            options->api.externalAddress = value;
        } else if (name == "--send-host") {
            options->api.sendHost = value;
        } else if (name == "--recv-port") {
            ok = number16();
            if (firstRecvPort) options->recv.recvPorts.clear();
            firstRecvPort = false;
            options->recv.recvPorts.push_back(uint16_t(number));
        } else if (name == "--recv-host") {
            options->recv.recvHost = value;
        } else if (name == "--recv-relay-host") {
            options->recv.relayHost = value;
        } else if (name == "--recv-relay-port") {
            ok = number16();
            options->recv.relayPort = uint16_t(number);
        } else if (name == "--incoming-rate-limit" || name == "--outgoing-rate-limit") {
            char* end = nullptr;
            const float rate = std::strtof(value.c_str(), &end);
            ok = end && *end == '\0' && !value.empty();
            (name == "--incoming-rate-limit" ? options->api.incomingRateLimit : options->api.outgoingRateLimit) = rate;
        } else if (name == "--max-file-write-threads") {
            ok = number32();
            options->api.fileWriteThreads = uint32_t(number);
        } else if (name == "--max-file-write-cache-size") {
            ok = parseUnsigned(value, ~0ull, &number);
            options->api.fileWriteCacheSize = number;
        } else if (name == "--pre-established-listener" || name == "--pre-established-connection") {
            ok = number32();
            (name == "--pre-established-listener" ? options->listenerFd : options->connectionFd) = int(number);
        } else if (name == "--log-level") {
            ok = number32();
            options->logLevel = unsigned(number);
        } else if (name == "--max-blocks-per-transfer") {
            ok = number32();
            options->api.maxBlocksPerTransfer = uint32_t(number);
        } else if (name == "--default-relay-host") {
            options->api.defaultRelayHost = value;
        } else if (name == "--default-relay-port") {
            ok = number16();
            options->api.defaultRelayPort = uint16_t(number);
        } else if (name == "--log-transfer-dir") {
            options->transferLogDir = value;
        } else if (name == "--hold-method") {
            options->holdMethod = value;
        } else if (name == "--hold-ms") {
            ok = number32();
            options->holdMs = unsigned(number);
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return false;
        }
        if (!ok) {
            std::fprintf(stderr, "%s: bad value \"%s\"\n", name.c_str(), value.c_str());
            return false;
        }
    }
    return true;
}

kz::TCPSocket inherited(int fd) {
    kz::TCPSocket socket;
    if (fd >= 0) socket.setTcpSocket(fd);
    return socket;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    // As the command fills them: the build's date; this program has no
    // revision of its own.
    options.api.buildDate = __DATE__ " " __TIME__;
    if (!parse(argc, argv, &options)) return 3;
    // A client that goes away mid-answer must not end the server.
    ::signal(SIGPIPE, SIG_IGN);

    // Logs: the command's callback, stamped lines through the audit log
    // writer onto standard error.
    q7::crashLog_initialize("api_server");
    {
        q7::Debug::Settings settings;
        q7::Debug::getConfiguration(&settings);
        settings.outputCallback = &kz::logCallback;
        settings.outputFile = nullptr;
        settings.transferOutputDir = options.transferLogDir;
        q7::Debug::configure(settings);
    }
    kz::logSetChannels(options.logLevel);
    // The trigger process is forked before any other thread exists (the log
    // writer's is the first): a child forked while another thread holds an
    // allocator lock may never get it. glibc's malloc is made safe across
    // fork; the sanitizers' allocators are not.
    kz::TriggerManager::init();
    if (!options.api.triggerDir.empty() &&
        !kz::TriggerManager::get()->start(options.api.triggerDir, options.triggerOnApi, true)) {
        std::fprintf(stderr, "the trigger service did not start\n");
        return 3;
    }
    kz::logSetOutputFile(stderr);

    if (!kz::initAlarm()) {
        std::fprintf(stderr, "the alarm service did not start\n");
        return 3;
    }
    kz::EventLog::init();
    if (!kz::EventLog::get()->start()) return 3;
    kz::initUser("", options.superusers, {});
    kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);

    if (!kz::installApiMethods()) {
        std::fprintf(stderr, "the API methods could not be installed\n");
        return 3;
    }
    if (!options.holdMethod.empty()) {
        const unsigned holdMs = options.holdMs;
        const bool installed = kz::APIManager::installMethodHandler(
            options.holdMethod, [holdMs](kz::APIManager&, const kz::APIManager::InputParams&,
                                         kz::APIManager::OutputParams& out, const kz::APIManager::IsAliveFn&) {
                std::fprintf(stderr, "holding the connection thread\n");
                std::fflush(stderr);
                std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
                out.message = "held";
                return true;
            });
        if (!installed) {
            std::fprintf(stderr, "--hold-method %s: not a method of the table\n", options.holdMethod.c_str());
            return 3;
        }
    }

    int result = 0;
    {
        kz::APIManager manager(
            options.encryption ? kz::APIManager::EncryptionAvailable : kz::APIManager::EncryptionNotAvailable,
            kz::makeInstanceId(kz::InstanceTypeServer));
        result = manager.run(options.api, options.recv, inherited(options.listenerFd),
                             inherited(options.connectionFd));
        if (result == 2) {
            // Connection threads still use the manager: like the command,
            // leave at once without destroying anything.
            std::fflush(stderr);
            ::_exit(2);
        }
    }

    kz::TriggerManager::get()->stop();
    kz::TriggerManager::term();
    kz::EventLog::get()->stop();
    kz::EventLog::term();
    kz::APISecurityContext::term();
    kz::termAlarm();
    // The log is written out before the last word, which follows it.
    kz::audit::term();
    if (result == 1) std::fprintf(stderr, "Could not start server\n");
    return result;
}
