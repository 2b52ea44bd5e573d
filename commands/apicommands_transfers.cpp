// api commands: transfer query, wait and control; object user data.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::getTransferOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::getTransfer(const Args&) const { throw CommandLineError("Not built yet: getTransfer", 1); }

ClientAPICommand::Options ClientAPICommand::getTransfersOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::getTransfers(const Args&) const { throw CommandLineError("Not built yet: getTransfers", 1); }

ClientAPICommand::Options ClientAPICommand::waitForTransferOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::waitForTransfer(const Args&) const { throw CommandLineError("Not built yet: waitForTransfer", 1); }

ClientAPICommand::Options ClientAPICommand::suspendTransferOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::suspendTransfer(const Args&) const { throw CommandLineError("Not built yet: suspendTransfer", 1); }

ClientAPICommand::Options ClientAPICommand::resumeTransferOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::resumeTransfer(const Args&) const { throw CommandLineError("Not built yet: resumeTransfer", 1); }

ClientAPICommand::Options ClientAPICommand::setTransferPriorityOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::setTransferPriority(const Args&) const { throw CommandLineError("Not built yet: setTransferPriority", 1); }

ClientAPICommand::Options ClientAPICommand::setTransferSendRateMaxOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::setTransferSendRateMax(const Args&) const { throw CommandLineError("Not built yet: setTransferSendRateMax", 1); }

ClientAPICommand::Options ClientAPICommand::failTransferOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::failTransfer(const Args&) const { throw CommandLineError("Not built yet: failTransfer", 1); }

ClientAPICommand::Options ClientAPICommand::deleteTransferOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::deleteTransfer(const Args&) const { throw CommandLineError("Not built yet: deleteTransfer", 1); }

ClientAPICommand::Options ClientAPICommand::updateObjectUserDataOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::updateObjectUserData(const Args&) const { throw CommandLineError("Not built yet: updateObjectUserData", 1); }

ClientAPICommand::Options ClientAPICommand::deleteObjectUserDataOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::deleteObjectUserData(const Args&) const { throw CommandLineError("Not built yet: deleteObjectUserData", 1); }
