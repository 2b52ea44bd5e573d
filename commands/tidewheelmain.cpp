#include "commands/tidewheelmain.h"

#include "arch/Alarm.h"
#include "arch/CrashLog.h"
#include "arch/Debug.h"
#include "arch/Environment.h"
#include "arch/File.h"
#include "arch/Socket.h"
#include "arch/Time.h"
#include "commands/apiservercommand.h"
#include "commands/buildinfo.h"
#include "commands/clientapicommand.h"
#include "commands/commandlineerror.h"
#include "commands/relayservercommand.h"
#include "commands/secretargs.h"
#include "server/runtime/auditlog.h"
#include "server/runtime/logoutput.h"
#include "server/transport/qivsocketsecure.h"

#include <boost/program_options/errors.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <exception>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace tw::commands {

namespace {

// A crash first writes out the queued log lines, so that they precede the
// report.
void preCrashAudit(void*) {
    kz::audit::stop();
}

void printVersion() {
    std::printf("TideWheel version: %d.%d.%d %s\n\nBuild Info:\n        API version:   %d\n        Revision:      %u\n"
                "        Configuration: %s\n        Architecture:  %s\n        Date:          %s\n",
                tw::build::kVersionMajor, tw::build::kVersionMinor, tw::build::kVersionPatch, tw::build::kVersionSuffix,
                tw::build::kClientApiVersion, tw::build::kRevision, tw::build::kConfiguration,
                tw::build::kArchitecture, q7::BuildDate);
    std::fflush(stdout);
}

void printUsage(const APIServerCommand& server, const RelayServerCommand& relay, const ClientAPICommand& api) {
    std::cout << "tidewheel --version -- print version information" << "\n\n"
              << server.options() << "\n"
              << relay.options() << "\n"
              << api.options() << "\n";
    std::cout.flush();
}

// After the log lines queued before it, in one write: the api command logs
// to standard error too.
void printError(const char* text) {
    kz::logWriteStandardError(std::string("TideWheel command error: ") + text + "\n\n");
}

} // namespace

int tidewheelMain(int argc, char** argv) {
    auto server = std::make_unique<APIServerCommand>();
    // The server's first steps run before this process starts any thread
    // (the log writer and the alarms below): they fork its trigger process.
    // What they throw is reported below, in the command's turn.
    std::exception_ptr serverOptionsError;
    if (argc >= 2 && APIServerCommand::recognize(argc, argv)) {
        try {
            server->prepare(argc, argv);
        } catch (...) {
            serverOptionsError = std::current_exception();
        }
    }

    // The crash log keeps the command line for its reports; credentials in
    // it are masked there.
    q7::crashLog_initialize("tidewheel");
    {
        const std::vector<std::string> masked = maskSecretArguments(argc, argv);
        std::vector<const char*> pointers;
        pointers.reserve(masked.size());
        for (const std::string& arg : masked) pointers.push_back(arg.c_str());
        q7::crashLog_setCommandLine(int(pointers.size()), pointers.data());
    }

    char description[256];
    std::snprintf(description, sizeof description, "Version: %d.%d.%d\nRevision: %u\nBuild date: %s\nConfiguration: %s\nArch: %s",
                  tw::build::kVersionMajor, tw::build::kVersionMinor, tw::build::kVersionPatch, tw::build::kRevision,
                  q7::BuildDate, tw::build::kConfiguration, tw::build::kArchitecture);
    q7::crashLog_setAppDescription(description);
    q7::crashLog_setPreCrashCallback(preCrashAudit, nullptr);

    std::signal(SIGPIPE, SIG_IGN);
    q7::configureOpenFilesToMax();
    kz::initTime();

    // The api mode's standard output is its result, which scripts parse:
    // its log lines go to standard error instead.
    kz::audit::init(ClientAPICommand::recognize(argc, argv) ? stderr : stdout);

    q7::Debug::Settings settings;
    settings.abortOnDebugError = false;
    settings.outputCallback = kz::logCallback;
    settings.outputContext = nullptr;
    settings.outputFile = nullptr;
    settings.channelMask = q7::Debug::AUDIT | q7::Debug::INFO;
    q7::Debug::configure(settings);

    kz::setFilesystemPathUTF8();

    if (!kz::initAlarm()) {
        // Nothing else runs yet but the audit log's thread: stop it so the
        // process does not end under it.
        kz::audit::term();
        kz::logWriteStandardError("Failed to allocate thread resources.\n");
        return -1;
    }

    kz::Socket::init();
    if (!kz::SecureSocket::testEncryption()) kz::logWriteStandardError("Encryption test failed.\n");

    auto relay = std::make_unique<RelayServerCommand>();
    auto api = std::make_unique<ClientAPICommand>();

    int status = -1;
    try {
        bool invalidCommand = false;
        try {
            if (argc < 2) {
                printUsage(*server, *relay, *api);
            } else if (APIServerCommand::recognize(argc, argv)) {
                if (serverOptionsError) std::rethrow_exception(serverOptionsError);
                server->main(argc, argv);
                status = 0;
            } else if (RelayServerCommand::recognize(argc, argv)) {
                relay->main(argc, argv);
                status = 0;
            } else if (ClientAPICommand::recognize(argc, argv)) {
                status = api->main(argc, argv);
            } else if (strcasecmp(argv[1], "--version") == 0) {
                printVersion();
                status = 0;
            } else if (strcasecmp(argv[1], "-h") == 0 || strcasecmp(argv[1], "--help") == 0) {
                printUsage(*server, *relay, *api);
                status = 0;
            } else {
                invalidCommand = true;
                throw CommandLineError(std::string(argv[1]) + " is not a valid command.", 1);
            }
        } catch (const CommandLineError& error) {
            status = error.status();
            printError(error.what());
            if (invalidCommand) printUsage(*server, *relay, *api);
        }
    } catch (const boost::program_options::error& error) {
        status = 1;
        printError(error.what());
    } catch (const std::exception& error) {
        status = -1;
        printError(error.what());
    }

    kz::Socket::term();
    kz::termAlarm();
    kz::termTime();
    q7::crashLog_setTerminateEvent(nullptr);
    q7::crashLog_shutdown();
    kz::audit::term();
    api.reset();
    relay.reset();
    server.reset();
    return status;
}

} // namespace tw::commands
