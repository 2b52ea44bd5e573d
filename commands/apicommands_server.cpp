// api commands: Bandwidth limits, garbage collection, event log, echo and ping.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::updateBandwidthLimitsOptions() const { return commandOptions("updateBandwidthLimits"); }

bool ClientAPICommand::updateBandwidthLimits(const Args&) const { throw CommandLineError("Unrecognized API command: updateBandwidthLimits", 1); }

ClientAPICommand::Options ClientAPICommand::garbageCollectOptions() const { return commandOptions("garbageCollect"); }

bool ClientAPICommand::garbageCollect(const Args&) const { throw CommandLineError("Unrecognized API command: garbageCollect", 1); }

ClientAPICommand::Options ClientAPICommand::updateGarbageCollectSettingsOptions() const { return commandOptions("updateGarbageCollectSettings"); }

bool ClientAPICommand::updateGarbageCollectSettings(const Args&) const { throw CommandLineError("Unrecognized API command: updateGarbageCollectSettings", 1); }

ClientAPICommand::Options ClientAPICommand::getEventLogOptions() const { return commandOptions("getEventLog"); }

bool ClientAPICommand::getEventLog(const Args&) const { throw CommandLineError("Unrecognized API command: getEventLog", 1); }

ClientAPICommand::Options ClientAPICommand::echoOptions() const { return commandOptions("echo"); }

bool ClientAPICommand::echo(const Args&) const { throw CommandLineError("Unrecognized API command: echo", 1); }

ClientAPICommand::Options ClientAPICommand::schedulePingOptions() const { return commandOptions("schedulePing"); }

bool ClientAPICommand::schedulePing(const Args&) const { throw CommandLineError("Unrecognized API command: schedulePing", 1); }
