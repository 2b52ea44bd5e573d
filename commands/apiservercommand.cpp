#include "commands/apiservercommand.h"

#include "commands/commandlineerror.h"

void APIServerCommand::main(int argc, char** argv) {
    parse(argc, argv);
    throw CommandLineError("Could not start server", 7);
}
