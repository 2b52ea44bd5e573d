// api commands: changes to the file space the server reaches for the user.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::mkdirOptions() const { return commandOptions("mkdir"); }

bool ClientAPICommand::mkdir(const Args&) const { throw CommandLineError("mkdir is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::mkFileOptions() const { return commandOptions("mkFile"); }

bool ClientAPICommand::mkFile(const Args&) const { throw CommandLineError("mkFile is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::mvOptions() const { return commandOptions("mv"); }

bool ClientAPICommand::mv(const Args&) const { throw CommandLineError("mv is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::rmOptions() const { return commandOptions("rm"); }

bool ClientAPICommand::rm(const Args&) const { throw CommandLineError("rm is not built yet.", 1); }
