// Per-thread identity switching. The raw system calls change only the
// calling thread's credentials; the C library's wrappers would change every
// thread of the process. Only effective ids change: the real and saved ids
// stay the server's (root), which is what allows the way back.
#include "server/users/user.h"
#include "server/users/user_internal.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace kz {

namespace {
constexpr uid_t kKeep = static_cast<uid_t>(-1);

long rawSetresuid(uid_t r, uid_t e, uid_t s) { return syscall(SYS_setresuid, r, e, s); }
long rawSetresgid(gid_t r, gid_t e, gid_t s) { return syscall(SYS_setresgid, r, e, s); }
long rawSetgroups(size_t count, const gid_t* groups) { return syscall(SYS_setgroups, count, groups); }

const user_detail::ThreadIdCalls kRawCalls{rawSetresuid, rawSetresgid, rawSetgroups};
const user_detail::ThreadIdCalls* sCalls = &kRawCalls;

bool isNeverAllowed(const std::string& marker) {
    return marker.size() == 1 && marker[0] == User::kNeverAllowedMarker;
}
} // namespace

namespace user_detail {
const ThreadIdCalls& threadIdCalls() { return *sCalls; }
void setThreadIdCalls(const ThreadIdCalls* calls) { sCalls = calls ? calls : &kRawCalls; }
} // namespace user_detail

std::string& User::downgradedThreadUser() { return ThreadIdentity::marker(); }

bool User::isDowngradedThread() {
    const std::string& marker = ThreadIdentity::marker();
    return !marker.empty() && !isNeverAllowed(marker);
}

bool User::doDowngrade() const {
    const auto& calls = user_detail::threadIdCalls();
    const auto& serverGroups = user_detail::processIdentity().serverGroups;
    // The user's own groups first, so that the operating system's checks see
    // the user's group memberships and not the server's (gid 0 from a root
    // shell). Groups and gid must change while the thread still has root.
    std::vector<gid_t> groups(mGroups.begin(), mGroups.end());
    if (calls.setgroups(groups.size(), groups.data()) != 0) return false;
    auto restoreGroups = [&] { calls.setgroups(serverGroups.size(), serverGroups.data()); };
    if (calls.setresgid(kKeep, mGroupId, kKeep) != 0) {
        restoreGroups();
        return false;
    }
    if (calls.setresuid(kKeep, mUserId, kKeep) != 0) {
        // False must mean "still the server": undo the gid and the groups.
        calls.setresgid(kKeep, 0, kKeep);
        restoreGroups();
        return false;
    }
    ThreadIdentity::marker() = mUserName;
    ThreadIdentity::switchedBy() = mSerial;
    return true;
}

bool User::doUpgrade() {
    const auto& calls = user_detail::threadIdCalls();
    // The uid first: it regains the privilege to change gid and groups.
    if (calls.setresuid(kKeep, 0, kKeep) != 0) return false;
    if (calls.setresgid(kKeep, 0, kKeep) != 0) return false;
    const auto& serverGroups = user_detail::processIdentity().serverGroups;
    if (calls.setgroups(serverGroups.size(), serverGroups.data()) != 0) return false;
    ThreadIdentity::marker().clear();
    ThreadIdentity::switchedBy() = 0;
    return true;
}

bool User::downgradePrivilege() const {
    // Nearly every call comes from a thread that this very user switched
    // already (the sender asks once per block it reads): the same answer as
    // below, without comparing names or looking at the process identity.
    if (mAuthed && ThreadIdentity::switchedBy() == mSerial) return true;
    const std::string& marker = ThreadIdentity::marker();
    if (mAuthed && !marker.empty() && marker == mUserName) return true;
    if (!isRoot()) return true;
    if (!mAuthed) return false;
    if (marker == mUserName) return true;
    if (isNeverAllowed(marker)) return false;
    if (!marker.empty()) doUpgrade();
    return doDowngrade();
}

bool User::upgradeThread() {
    if (!isRoot()) return true;
    const std::string& marker = ThreadIdentity::marker();
    if (isNeverAllowed(marker)) return false;
    if (marker.empty()) return true;
    return doUpgrade();
}

} // namespace kz
