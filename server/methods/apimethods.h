#pragma once

// The API methods built above the API manager: destinations and
// connections, manifests, transfer creation, transfer queries and control,
// the connection test, discovery and the idle receive ports, tokens, user
// data, administration, sync folders, the file system and the receiving
// side.
//
// Each group lives in its own file and adds its handlers by method name;
// installApiMethods hands them all to the API manager's method table. A
// handler is a function of the manager it serves: it passes the permission
// gate first (APIManager::checkAuthed with the table's mask, unless the
// method is open), reads its parameters in the order the method defines
// (the first failing key decides the answer), acts on the managers and
// writes the answer.

#include "server/api/apimanager.h"

#include <map>
#include <string>

namespace kz {

// Installs every handler of this library into the method table. Call once
// per process before an API manager is constructed; false when a name was
// refused (a name missing from the table: a programming error).
bool installApiMethods();

namespace methods {

using Handlers = std::map<std::string, APIManager::MethodHandler>;

// One function per group, each defined beside its handlers.
void addDestinationMethods(Handlers& handlers);     // destinationmethods.cpp
void addManifestMethods(Handlers& handlers);        // manifestmethods.cpp
void addTransferCreationMethods(Handlers& handlers); // transfercreation.cpp
void addTransferMethods(Handlers& handlers);        // transfermethods.cpp
void addConnectionTestMethods(Handlers& handlers);  // connectionmethods.cpp
void addTokenMethods(Handlers& handlers);           // tokenmethods.cpp
void addUserDataMethods(Handlers& handlers);        // userdatamethods.cpp
void addAdministrationMethods(Handlers& handlers);  // adminmethods.cpp
void addSyncFolderMethods(Handlers& handlers);      // syncfoldermethods.cpp
void addFileListingMethods(Handlers& handlers);     // filelistingmethods.cpp
void addFileChangeMethods(Handlers& handlers);      // filechangemethods.cpp
void addReceiveMethods(Handlers& handlers);         // receivemethods.cpp

} // namespace methods
} // namespace kz
