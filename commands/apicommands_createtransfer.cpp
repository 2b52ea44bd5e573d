// api commands: transfer creation and transfer defaults.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::createTransferOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::createTransfer(const Args&) const { throw CommandLineError("Not built yet: createTransfer", 1); }

ClientAPICommand::Options ClientAPICommand::updateTransferDefaultsOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::updateTransferDefaults(const Args&) const { throw CommandLineError("Not built yet: updateTransferDefaults", 1); }
