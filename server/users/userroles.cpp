// Superusers and wranglers: the launch lists, the wrangler lists the API
// maintains, and the two grants.
#include "server/users/user.h"
#include "server/users/user_internal.h"

#include "arch/Debug.h"
#include "arch/Environment.h"
#include "arch/Mutex.h"

#include <mutex>

namespace kz {

namespace {
// The superuser sets never change after start-up and are read unlocked;
// the wrangler maps are guarded by the mutex after start-up.
std::set<uint32_t> sSuperUsers;
// Both superuser sets are filled only by initSuperUsers, before the wrangler maps are used under
// the lock.
std::set<uint32_t> sSuperGroups;
// These are keyed by uid or gid. Each entry collects every name that was given for its id.
WranglerMap sWranglerUsers;
WranglerMap sWranglerGroups;
Mutex sWranglerMutex;

// For an id already present, only the name is added and the superuser flag keeps its first value.
// A superuser entry made at start-up therefore stays protected even if the API later adds the same
// id. Callers after start-up hold sWranglerMutex.
void addWranglerName(WranglerMap& map, uint32_t id, const std::string& name, bool superuser) {
    auto found = map.find(id);
    if (found != map.end()) {
        found->second.names.insert(name);
        return;
    }
    WranglerNames& entry = map[id];
    entry.names.insert(name);
    entry.superuser = superuser;
}

// The lock is taken here, so callers must not hold it. Entries flagged as superuser are never
// removed.
Response deleteWrangler(WranglerMap& map, uint32_t id, const char* notWrangler, const char* protectedText) {
    std::lock_guard<Mutex> lock(sWranglerMutex);
    auto found = map.find(id);
    if (found == map.end()) return Response::fail(notWrangler, OperationFailed);
    if (found->second.superuser) return Response::fail(protectedText, OperationFailed);
    map.erase(found);
    return Response();
}
} // namespace

namespace user_detail {

// The server's own account is always the first superuser and wrangler. Invalid names are skipped
// with a warning, and an id that is already present gets no second name; for example, listing the
// server's own account adds nothing.
void initSuperUsers(const std::vector<std::string>& superuserNames, const std::vector<std::string>& supergroupNames) {
    const ProcessIdentity& identity = processIdentity();
    sSuperUsers.insert(identity.userId);
    addWranglerName(sWranglerUsers, identity.userId, identity.userName, true);
    for (const std::string& name : superuserNames) {
        uint32_t uid = 0;
        if (!q7::getUserIdFromName(name, &uid)) {
            Q7_WARNING("Superuser %s is not valid.", name.c_str());
            continue;
        }
        if (sSuperUsers.insert(uid).second) addWranglerName(sWranglerUsers, uid, name, true);
    }
    for (const std::string& name : supergroupNames) {
        uint32_t gid = 0;
        if (!q7::getGroupIdFromName(name, &gid)) {
            Q7_WARNING("Supergroup %s is not valid.", name.c_str());
            continue;
        }
        if (sSuperGroups.insert(gid).second) addWranglerName(sWranglerGroups, gid, name, true);
    }
}

// The server's own uid is eligible without taking the lock. Anyone else needs a user entry or
// membership in a wrangler group.
bool isWranglerEligible(const User& user) {
    if (user.getUserId() == processIdentity().userId) return true;
    std::lock_guard<Mutex> lock(sWranglerMutex);
    return sWranglerUsers.count(user.getUserId()) != 0 || user.checkGroupMembership(sWranglerGroups);
}

} // namespace user_detail

// The name is looked up while the lock is held, so the lookup and the insert happen as one step.
Response addWranglerUser(const std::string& name) {
    std::lock_guard<Mutex> lock(sWranglerMutex);
    uint32_t uid = 0;
    if (!q7::getUserIdFromName(name, &uid)) return Response::fail("No such user", OperationFailed);
    addWranglerName(sWranglerUsers, uid, name, false);
    return Response();
}

Response addWranglerGroup(const std::string& name) {
    std::lock_guard<Mutex> lock(sWranglerMutex);
    uint32_t gid = 0;
    if (!q7::getGroupIdFromName(name, &gid)) return Response::fail("No such group", OperationFailed);
    addWranglerName(sWranglerGroups, gid, name, false);
    return Response();
}

Response deleteWranglerUser(uint32_t uid) {
    return deleteWrangler(sWranglerUsers, uid, "User is not a wrangler",
                          "Cannot remove wrangler permissions from a superuser.");
}

Response deleteWranglerGroup(uint32_t gid) {
    return deleteWrangler(sWranglerGroups, gid, "Group is not a wrangler",
                          "Cannot remove wrangler permissions from a superuser group.");
}

// A null pointer skips that copy.
void getWranglers(WranglerMap* users, WranglerMap* groups) {
    std::lock_guard<Mutex> lock(sWranglerMutex);
    if (users) *users = sWranglerUsers;
    if (groups) *groups = sWranglerGroups;
}

void initWranglers(const std::vector<std::string>& userNames, const std::vector<std::string>& groupNames) {
    // Runs before the API serves requests; the lookups and inserts are the
    // same as the API's, individual failures are ignored.
    for (const std::string& name : userNames) {
        uint32_t uid = 0;
        if (q7::getUserIdFromName(name, &uid)) addWranglerName(sWranglerUsers, uid, name, false);
    }
    for (const std::string& name : groupNames) {
        uint32_t gid = 0;
        if (q7::getGroupIdFromName(name, &gid)) addWranglerName(sWranglerGroups, gid, name, false);
    }
}

// This succeeds only when authInternal has set the eligibility bit. A user who is already a
// wrangler gets true without any check.
bool User::setWrangler() {
    if (isWrangler()) return true;
    if (!mAuthed) return false;
    if (!hasPermissions(PermWranglerEligible)) return false;
    mPermissions |= PermWrangler;
    return true;
}

// The two superuser sets are read without the lock, since they do not change after start-up. A
// grant sets both the superuser and wrangler bits, and token users are always refused.
bool User::setSuperUser() {
    if (isSuperUser()) return true;
    if (!mAuthed || tokenUser()) return false;
    const bool entitled = mUserId == user_detail::processIdentity().userId || sSuperUsers.count(mUserId) != 0 ||
                          checkGroupMembership(sSuperGroups);
    if (!entitled) return false;
    mPermissions |= PermSuperUser | PermWrangler;
    return true;
}

} // namespace kz
