#include "commands/clientapicommand.h"

#include "arch/Environment.h"
#include "commands/commandlineerror.h"
#include "commands/optionvalues.h"

#include <string>
#include <vector>

namespace po = boost::program_options;

ClientAPICommand::ClientAPICommand()
    : mOptions("tidewheel api help [cmd] -- print help\ntidewheel api cmd [options] -- execute API command", 100, 40),
      mUser(q7::username()) {
    // The user's default is the login name, which the help does not show.
    mOptions.add_options()
        ("host", po::value<std::string>(&mHost)->default_value("localhost"),
         "Address of TideWheel server to control")
        ("api-control-port", tw::commands::unsignedValue<uint16_t>(&mPort)->default_value(8886), "Default API port")
        ("user", po::value<std::string>(&mUser),
         "User name for API authentication (cannot be used at the same time as token)")
        ("authToken", po::value<std::string>(&mAuthToken),
         "Token for API authentication (cannot be used at the same time as user)")
        ("authTokenSession", po::value<std::string>(&mAuthTokenSession),
         "Token session for sharing transfers between instances of token authentication")
        ("superuser", po::bool_switch(&mSuperuser), "Run the API command as a superuser.")
        ("wrangler", po::bool_switch(&mWrangler), "Run the API command as a wrangler.")
        ("no-auth", po::bool_switch(&mNoAuth),
         "Skip API authentication. If used, the 'user', 'authToken', 'authTokenSession' and 'superuser' options "
         "are ignored.");
}

bool ClientAPICommand::recognize(int argc, char** argv) {
    return argc >= 2 && std::string(argv[1]) == "api";
}

int ClientAPICommand::main(int argc, char** argv) {
    // The global options may stand anywhere; what they do not claim is the
    // command and its own arguments, the command's name first.
    const std::vector<std::string> args(argv + (argc > 2 ? 2 : argc), argv + argc);
    const po::parsed_options parsed = po::command_line_parser(args).options(mOptions).allow_unregistered().run();
    po::variables_map values;
    po::store(parsed, values);
    po::notify(values);
    const std::vector<std::string> rest = po::collect_unrecognized(parsed.options, po::include_positional);
    throw CommandLineError("Unrecognized API command: " + (rest.empty() ? std::string() : rest.front()), 1);
}
