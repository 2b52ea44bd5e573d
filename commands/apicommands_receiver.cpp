// api commands: the receiving side: sources, receiving transfers, idle ports, authorized clients.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::recvAllowOnlyAuthorizedClientsOptions() const { return commandOptions("recvAllowOnlyAuthorizedClients"); }

bool ClientAPICommand::recvAllowOnlyAuthorizedClients(const Args&) const { throw CommandLineError("recvAllowOnlyAuthorizedClients is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::recvAddAuthorizedClientOptions() const { return commandOptions("recvAddAuthorizedClient"); }

bool ClientAPICommand::recvAddAuthorizedClient(const Args&) const { throw CommandLineError("recvAddAuthorizedClient is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::recvRemoveAuthorizedClientOptions() const { return commandOptions("recvRemoveAuthorizedClient"); }

bool ClientAPICommand::recvRemoveAuthorizedClient(const Args&) const { throw CommandLineError("recvRemoveAuthorizedClient is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::recvGetSourcesOptions() const { return commandOptions("recvGetSources"); }

bool ClientAPICommand::recvGetSources(const Args&) const { throw CommandLineError("recvGetSources is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::recvGetTransfersOptions() const { return commandOptions("recvGetTransfers"); }

bool ClientAPICommand::recvGetTransfers(const Args&) const { throw CommandLineError("recvGetTransfers is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::recvGetIdlePortOptions() const { return commandOptions("recvGetIdlePort"); }

bool ClientAPICommand::recvGetIdlePort(const Args&) const { throw CommandLineError("recvGetIdlePort is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::recvSuspendTransferOptions() const { return commandOptions("recvSuspendTransfer"); }

bool ClientAPICommand::recvSuspendTransfer(const Args&) const { throw CommandLineError("recvSuspendTransfer is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::recvResumeTransferOptions() const { return commandOptions("recvResumeTransfer"); }

bool ClientAPICommand::recvResumeTransfer(const Args&) const { throw CommandLineError("recvResumeTransfer is not built yet.", 1); }

ClientAPICommand::Options ClientAPICommand::recvDeleteTransferOptions() const { return commandOptions("recvDeleteTransfer"); }

bool ClientAPICommand::recvDeleteTransfer(const Args&) const { throw CommandLineError("recvDeleteTransfer is not built yet.", 1); }
