// api commands: destinations, connections, connection parameters and send rates.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::createDestinationOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::createDestination(const Args&) const { throw CommandLineError("Not built yet: createDestination", 1); }

ClientAPICommand::Options ClientAPICommand::getDestinationOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::getDestination(const Args&) const { throw CommandLineError("Not built yet: getDestination", 1); }

ClientAPICommand::Options ClientAPICommand::getDestinationsOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::getDestinations(const Args&) const { throw CommandLineError("Not built yet: getDestinations", 1); }

ClientAPICommand::Options ClientAPICommand::deleteDestinationOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::deleteDestination(const Args&) const { throw CommandLineError("Not built yet: deleteDestination", 1); }

ClientAPICommand::Options ClientAPICommand::getConnectionOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::getConnection(const Args&) const { throw CommandLineError("Not built yet: getConnection", 1); }

ClientAPICommand::Options ClientAPICommand::getConnectionsOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::getConnections(const Args&) const { throw CommandLineError("Not built yet: getConnections", 1); }

ClientAPICommand::Options ClientAPICommand::updateConnectionParamsOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::updateConnectionParams(const Args&) const { throw CommandLineError("Not built yet: updateConnectionParams", 1); }

ClientAPICommand::Options ClientAPICommand::setSendRateMaxOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::setSendRateMax(const Args&) const { throw CommandLineError("Not built yet: setSendRateMax", 1); }
