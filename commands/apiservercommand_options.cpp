#include "commands/apiservercommand.h"

APIServerCommand::APIServerCommand() : mVisible("tidewheel server [options] -- start server", 100, 40) {}

APIServerCommand::~APIServerCommand() = default;

bool APIServerCommand::recognize(int argc, char** argv) {
    return argc >= 2 && std::string(argv[1]) == "server";
}

std::vector<std::string> APIServerCommand::parse(int, char**) {
    return {};
}
