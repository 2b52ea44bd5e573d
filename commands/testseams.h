// Test seams of the server command. The tidewheel executable never changes
// them; only the tidewheel_seams test program (tests/support/programs) sets
// them before it hands its command line to the same entry as tidewheel.
#pragma once

#include <string>

namespace tw::commands {

struct ServerTestSeams {
    // The API manager is built with encryption available (the product) or
    // without it (plain transfers in tests).
    bool encryptionAvailable = true;
    // Receivers encrypt (the product) or work in clear.
    bool receiversEncrypt = true;
    // When not empty: this method's handler is replaced by one that prints
    // "holding the connection thread" and sleeps holdMs on its connection
    // thread before it answers.
    std::string holdMethod;
    unsigned holdMs = 0;
    // >= 0: the API manager's run result is replaced by this value once run
    // returns (2 exercises the forced exit of a late shutdown).
    int forcedRunResult = -1;
    // A stop signal raised after start-up's last check of its own, before
    // the API manager runs (where restoring stored transfers takes long).
    bool stopBeforeRun = false;
};

ServerTestSeams& serverTestSeams();

} // namespace tw::commands
