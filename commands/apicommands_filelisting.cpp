// api commands: the file space the server reaches for the user: disk usage and listings.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::duOptions() const { return commandOptions("du"); }

bool ClientAPICommand::du(const Args&) const { throw CommandLineError("du is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::lsOptions() const { return commandOptions("ls"); }

bool ClientAPICommand::ls(const Args&) const { throw CommandLineError("ls is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::lsListOptions() const { return commandOptions("lsList"); }

bool ClientAPICommand::lsList(const Args&) const { throw CommandLineError("lsList is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::lsRootsOptions() const { return commandOptions("lsRoots"); }

bool ClientAPICommand::lsRoots(const Args&) const { throw CommandLineError("lsRoots is not built yet.", 1); }
