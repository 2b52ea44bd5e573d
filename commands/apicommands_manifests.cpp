// api commands: manifest creation, query, wait and deletion.
#include "commands/clientapicommand.h"

#include "commands/commandlineerror.h"

ClientAPICommand::Options ClientAPICommand::createManifestOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::createManifest(const Args&) const { throw CommandLineError("Not built yet: createManifest", 1); }

ClientAPICommand::Options ClientAPICommand::getManifestOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::getManifest(const Args&) const { throw CommandLineError("Not built yet: getManifest", 1); }

ClientAPICommand::Options ClientAPICommand::getManifestsOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::getManifests(const Args&) const { throw CommandLineError("Not built yet: getManifests", 1); }

ClientAPICommand::Options ClientAPICommand::getManifestFilesOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::getManifestFiles(const Args&) const { throw CommandLineError("Not built yet: getManifestFiles", 1); }

ClientAPICommand::Options ClientAPICommand::deleteManifestOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::deleteManifest(const Args&) const { throw CommandLineError("Not built yet: deleteManifest", 1); }

ClientAPICommand::Options ClientAPICommand::waitForManifestOptions() const { return commandOptions("(not built yet)"); }

bool ClientAPICommand::waitForManifest(const Args&) const { throw CommandLineError("Not built yet: waitForManifest", 1); }
