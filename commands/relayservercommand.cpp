#include "commands/relayservercommand.h"

#include "commands/commandlineerror.h"

RelayServerCommand::RelayServerCommand()
    : mDescription("tidewheel relay_server [options] -- start relay server", 100, 40) {}

bool RelayServerCommand::recognize(int argc, char** argv) {
    return argc >= 2 && std::string(argv[1]) == "relay_server";
}

void RelayServerCommand::main(int, char**) {
    throw CommandLineError("Could not start relay server", 7);
}
