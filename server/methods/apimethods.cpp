/*
 * Gathers the handlers of every method group into one map keyed by name, then installs each into
 * the API manager, reporting whether every name was accepted.
 */
#include "server/methods/apimethods.h"

namespace kz {

bool installApiMethods() {
    methods::Handlers handlers;
    methods::addDestinationMethods(handlers);
    methods::addManifestMethods(handlers);
    methods::addTransferCreationMethods(handlers);
    methods::addTransferMethods(handlers);
    methods::addConnectionTestMethods(handlers);
    methods::addTokenMethods(handlers);
    methods::addUserDataMethods(handlers);
    methods::addAdministrationMethods(handlers);
    methods::addSyncFolderMethods(handlers);
    methods::addFileListingMethods(handlers);
    methods::addFileChangeMethods(handlers);
    methods::addReceiveMethods(handlers);
    bool all = true;
    // The install call is written before the && so that one refused name does not stop the later
    // names from being installed.
    for (const auto& [name, handler] : handlers) all = APIManager::installMethodHandler(name, handler) && all;
    return all;
}

} // namespace kz
