// api commands: sync folders: register, unregister, validate.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::registerSyncFolderOptions() const { return commandOptions("registerSyncFolder"); }

bool ClientAPICommand::registerSyncFolder(const Args&) const { throw CommandLineError("registerSyncFolder is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::unregisterSyncFolderOptions() const { return commandOptions("unregisterSyncFolder"); }

bool ClientAPICommand::unregisterSyncFolder(const Args&) const { throw CommandLineError("unregisterSyncFolder is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::validateSyncFolderOptions() const { return commandOptions("validateSyncFolder"); }

bool ClientAPICommand::validateSyncFolder(const Args&) const { throw CommandLineError("validateSyncFolder is not built yet.", 1); }
