// api commands: Request status and result, server information, sandbox mappings and wranglers.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::getRequestStatusOptions() const { return commandOptions("getRequestStatus"); }

bool ClientAPICommand::getRequestStatus(const Args&) const { throw CommandLineError("Unrecognized API command: getRequestStatus", 1); }

ClientAPICommand::Options ClientAPICommand::getRequestResultOptions() const { return commandOptions("getRequestResult"); }

bool ClientAPICommand::getRequestResult(const Args&) const { throw CommandLineError("Unrecognized API command: getRequestResult", 1); }

ClientAPICommand::Options ClientAPICommand::getServerInfoOptions() const {
    return commandOptions("Returns information about the connected server, including its name and API version.");
}

// Takes no options: whatever follows the name is not looked at.
bool ClientAPICommand::getServerInfo(const Args&) const {
    return exchange("getServerInfo",
                    [](kz::tidewheel::API& api, kz::tidewheel::Response* response) { return api.getServerInfo(response); });
}

ClientAPICommand::Options ClientAPICommand::getThirdPartyLicensesOptions() const { return commandOptions("getThirdPartyLicenses"); }

bool ClientAPICommand::getThirdPartyLicenses(const Args&) const { throw CommandLineError("Unrecognized API command: getThirdPartyLicenses", 1); }

ClientAPICommand::Options ClientAPICommand::setExternalAddressOptions() const { return commandOptions("setExternalAddress"); }

bool ClientAPICommand::setExternalAddress(const Args&) const { throw CommandLineError("Unrecognized API command: setExternalAddress", 1); }

ClientAPICommand::Options ClientAPICommand::getSandboxMappingsOptions() const { return commandOptions("getSandboxMappings"); }

bool ClientAPICommand::getSandboxMappings(const Args&) const { throw CommandLineError("Unrecognized API command: getSandboxMappings", 1); }

ClientAPICommand::Options ClientAPICommand::setSandboxMappingOptions() const { return commandOptions("setSandboxMapping"); }

bool ClientAPICommand::setSandboxMapping(const Args&) const { throw CommandLineError("Unrecognized API command: setSandboxMapping", 1); }

ClientAPICommand::Options ClientAPICommand::deleteSandboxMappingOptions() const { return commandOptions("deleteSandboxMapping"); }

bool ClientAPICommand::deleteSandboxMapping(const Args&) const { throw CommandLineError("Unrecognized API command: deleteSandboxMapping", 1); }

ClientAPICommand::Options ClientAPICommand::addWranglerOptions() const { return commandOptions("addWrangler"); }

bool ClientAPICommand::addWrangler(const Args&) const { throw CommandLineError("Unrecognized API command: addWrangler", 1); }

ClientAPICommand::Options ClientAPICommand::deleteWranglerOptions() const { return commandOptions("deleteWrangler"); }

bool ClientAPICommand::deleteWrangler(const Args&) const { throw CommandLineError("Unrecognized API command: deleteWrangler", 1); }

ClientAPICommand::Options ClientAPICommand::getWranglersOptions() const { return commandOptions("getWranglers"); }

bool ClientAPICommand::getWranglers(const Args&) const { throw CommandLineError("Unrecognized API command: getWranglers", 1); }
