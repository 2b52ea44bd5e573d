// api commands: shared tokens: creation, query, change and deletion.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::createSharedTokenOptions() const { return commandOptions("createSharedToken"); }

bool ClientAPICommand::createSharedToken(const Args&) const { throw CommandLineError("createSharedToken is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::getSharedTokenOptions() const { return commandOptions("getSharedToken"); }

bool ClientAPICommand::getSharedToken(const Args&) const { throw CommandLineError("getSharedToken is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::getSharedTokensOptions() const { return commandOptions("getSharedTokens"); }

bool ClientAPICommand::getSharedTokens(const Args&) const { throw CommandLineError("getSharedTokens is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::deleteSharedTokenOptions() const { return commandOptions("deleteSharedToken"); }

bool ClientAPICommand::deleteSharedToken(const Args&) const { throw CommandLineError("deleteSharedToken is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::updateSharedTokenOptions() const { return commandOptions("updateSharedToken"); }

bool ClientAPICommand::updateSharedToken(const Args&) const { throw CommandLineError("updateSharedToken is not built yet.", 1); }
