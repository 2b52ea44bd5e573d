#include "commands/relayservercommand.h"

#include "arch/File.h"
#include "arch/NetAddress.h"
#include "commands/commandlineerror.h"
#include "commands/responsefile.h"
#include "server/runtime/logoutput.h"
#include "server/transport/relayserver.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace po = boost::program_options;

RelayServerCommand::RelayServerCommand()
    : mDescription("tidewheel relay_server [options] -- start relay server", 100, 40) {
    mDescription.add_options()
        ("control-port", po::value<int>(&mControlPort)->default_value(8887), "TCP packet forwarding control port.")
        ("log", po::value<std::string>(&mLog), "Output all log data into the given file instead of standard out.")
        ("response-file", po::value<std::string>(),
         "response file that contains additional command-line arguments (alternately use '@file').");
}

bool RelayServerCommand::recognize(int argc, char** argv) {
    return argc >= 2 && std::string(argv[1]) == "relay_server";
}

void RelayServerCommand::main(int argc, char** argv) {
    po::options_description all("All options", 80, 40);
    all.add(mDescription);
    const po::positional_options_description positional;

    // The program name and the mode word are not options.
    const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    const po::parsed_options commandLine =
        po::command_line_parser(args).options(all).positional(positional).extra_parser(at_option_parser).run();
    po::variables_map values;
    po::store(commandLine, values);
    if (values.count("response-file") != 0) parse_response_file(values, positional, all, commandLine);
    po::notify(values);

    if (!mLog.empty()) {
        // A new log file is private to the relay's user (the log shows
        // peers' addresses); an existing file keeps the mode it was given.
        kz::File file;
        if (!file.open(mLog, kz::File::kWrite, kz::File::kOpenOrCreate, 0, 0600))
            throw CommandLineError("Failed to open log file " + mLog, 6);
        // A pipe or terminal cannot seek and has no end to append to.
        file.seek(0, kz::File::kFromEnd);
        FILE* stream = file.toStdFile();
        if (!stream) throw CommandLineError("Failed to open log file " + mLog, 6);
        kz::logSetOutputFile(stream);
    }

    if (static_cast<uint32_t>(mControlPort) > 65535)
        throw CommandLineError("Invalid port: " + std::to_string(mControlPort), 1);

    // Detached tunnel threads use the relay until the process ends, so it
    // is never destroyed while it runs.
    static kz::RelayServer relay;
    const kz::NetAddress address(0, static_cast<unsigned short>(mControlPort), kz::NetAddress::kHostOrder);
    std::string failure;
    if (!relay.run(address, &failure))
        throw CommandLineError("Could not start relay server (port " + std::to_string(mControlPort) + ": " + failure +
                                   ")",
                               7);
}
