// State and helpers shared by the sources of the user record; not for use
// outside them.
#pragma once

#include "server/users/user.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace kz::user_detail {

// Written once by initUser() before other threads exist, read afterwards.
struct ProcessIdentity {
    bool isRoot = false;
    std::string userName;
    uint32_t userId = 0;
    // The server's supplementary groups, restored when a thread goes back to
    // the server's identity.
    std::vector<gid_t> serverGroups;
};
ProcessIdentity& processIdentity();

// Superuser and wrangler tables (steps of initUser that fill them).
void initSuperUsers(const std::vector<std::string>& superuserNames, const std::vector<std::string>& supergroupNames);
// Wrangler eligibility at authentication, under the wrangler lock.
bool isWranglerEligible(const User& user);

// One line to the system log through the current sink.
void syslogLine(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
const ThreadIdCalls& threadIdCalls();
double cacheNow();

} // namespace kz::user_detail
