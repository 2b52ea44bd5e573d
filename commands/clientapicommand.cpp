#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

#include <string>

ClientAPICommand::ClientAPICommand()
    : mGlobal("tidewheel api help [cmd] -- print help\ntidewheel api cmd [options] -- execute API command") {}

bool ClientAPICommand::recognize(int argc, char** argv) {
    return argc >= 2 && std::string(argv[1]) == "api";
}

int ClientAPICommand::main(int argc, char** argv) {
    throw CommandLineError("Unrecognized API command: " + std::string(argc > 2 ? argv[2] : ""), 1);
}
