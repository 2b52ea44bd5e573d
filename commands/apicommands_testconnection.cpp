// api commands: The connection test of one of the server's destinations.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::testConnectionOptions() const { return commandOptions("testConnection"); }

bool ClientAPICommand::testConnection(const Args&) const { throw CommandLineError("Unrecognized API command: testConnection", 1); }
