// api commands: API tokens: creation and change.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::createAPITokenOptions() const { return commandOptions("createAPIToken"); }

bool ClientAPICommand::createAPIToken(const Args&) const { throw CommandLineError("createAPIToken is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::updateAPITokenOptions() const { return commandOptions("updateAPIToken"); }

bool ClientAPICommand::updateAPIToken(const Args&) const { throw CommandLineError("updateAPIToken is not built yet.", 1); }
