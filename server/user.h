// Users of the server. For now only the per-thread identity marker that
// decides whether a thread may take on a user's identity for file access.
//
// Thread safety: the marker is thread-local; each thread reads and writes
// only its own.
#pragma once

#include <string>

namespace kz {

class User {
public:
    // Marks the calling thread as one that may later switch to a user's
    // identity. Threads start out never allowed to switch.
    static void allowDowngrade();

    // The calling thread's identity marker: the single byte 0xFF while the
    // thread may never switch, empty while it may switch and runs as the
    // server, otherwise the name of the user it runs as.
    static std::string& downgradedThreadUser();

private:
    static thread_local std::string sThreadUser;
};

} // namespace kz
