// The calling thread's identity marker for the per-thread identity switch of
// file work. Worker pools and service threads that run work for users mark
// their thread as allowed to switch before they take any; the switch itself
// (kz::User) writes the name of the user the thread then runs as. Kept here
// so that a pool can allow the switch without knowing about users.
//
// Thread safety: the marker is thread-local; each thread reads and writes
// only its own.
#pragma once

#include <cstdint>
#include <string>

namespace kz {

class ThreadIdentity {
public:
    // The marker of a thread that may never switch: a single byte that no
    // user name is.
    static constexpr char kNeverAllowedMarker = static_cast<char>(0xFF);

    // The calling thread's marker: kNeverAllowedMarker alone while the
    // thread may never switch, empty while it may switch and runs as the
    // server, otherwise the name of the user it runs as.
    static std::string& marker() { return tMarker; }
    // Who set the calling thread's marker: a number the switch gives (never
    // 0), 0 when nobody did. Every change of the marker sets it, so a match
    // means that very switch set the marker and nothing changed it since.
    // Constant-initialized, so reading it costs no per-thread set-up check.
    static uint64_t& switchedBy() { return tSwitchedBy; }
    // Lets the calling thread switch; it runs as the server until it does.
    static void allowSwitch() {
        tMarker.clear();
        tSwitchedBy = 0;
    }

private:
    static inline thread_local std::string tMarker{std::string(1, kNeverAllowedMarker)};
    static inline thread_local uint64_t tSwitchedBy = 0;
};

} // namespace kz
