// Users of the server: the identity on whose behalf the server acts, how it
// is authenticated (password database, Linux-PAM, a short-lived login cache),
// which roles it holds, which sandbox roots confine it, and the per-thread
// identity switch that lets the operating system's own access checks apply
// to the user while a worker thread does its file work.
//
// Thread safety: a User is shared through boost::intrusive_ptr with a
// thread-safe count. It is filled by its factory and by one auth() on one
// thread, then read; role grants change only the record they are called on.
// The process identity is written by initUser() before other threads exist.
// The identity marker is thread-local. The login cache, the PAM mutex and
// the wrangler tables each have their own process-wide lock; none of them is
// held while another is taken.
#pragma once

#include "arch/Canonical.h"
#include "arch/Clock.h"
#include "server/runtime/id.h"
#include "server/runtime/response.h"
#include "server/runtime/threadidentity.h"
#include "server/users/sandbox.h"
#include "server/users/sandboxmapping.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct pam_message;
struct pam_response;

namespace kz {

// One entry of a wrangler list: the names under which the id was added, and
// whether it came from the superuser lists given at launch (undeletable).
struct WranglerNames {
    std::set<std::string> names;
    bool superuser = false;
};
using WranglerMap = std::map<uint32_t, WranglerNames>;

// Every API permission bit and the receive role, no other role.
constexpr uint64_t kDefaultUserPermissions = 0x40000003ffffffffull;

class User : public boost::intrusive_ref_counter<User, boost::thread_safe_counter> {
public:
    enum Flags : uint32_t {
        NoPassword = 1,
        Safe = 2,
        Token = 4,
    };

    // The four role bits at the top of the permission mask.
    enum Permission : uint64_t {
        PermWranglerEligible = 0x1000000000000000ull,
        PermWrangler = 0x2000000000000000ull,
        PermReceive = 0x4000000000000000ull,
        PermSuperUser = 0x8000000000000000ull,
    };

    // The existence check of a path resolution (kz::SandboxPathCheck).
    using SandboxPathCheck = kz::SandboxPathCheck;
    static constexpr SandboxPathCheck MustExist = kz::MustExist;
    static constexpr SandboxPathCheck MayBeMissing = kz::MayBeMissing;

    // A directory that is to become the user's only sandbox root. For token
    // users, sandboxed means "root:path inside one of the owner's roots".
    struct SandboxOverride {
        std::string path;
        bool sandboxed = false;
    };

    // A root with its resolution state (kz::SandboxRoot), by root name.
    using SandboxRoot = kz::SandboxRoot;
    using SandboxRoots = kz::SandboxRoots;

    static boost::intrusive_ptr<User> createAsUser(const std::string& name);
    // A user known by name and id that needs no password (stored transfers,
    // pending receive files).
    static boost::intrusive_ptr<User> createAsUserNoPassword(const std::string& name, uint32_t uid);
    // A user logged in with a download or API token of the account name/uid.
    static boost::intrusive_ptr<User> createAsUserWithToken(const std::string& name, uint32_t uid,
                                                            const SharedTokenSessionId& sessionId,
                                                            const SandboxOverride& sandboxOverride,
                                                            uint64_t permissions);
    // The process's own account; refused whenever the process runs as root.
    static boost::intrusive_ptr<User> createAsLocalNoPasswordSafe();
    static boost::intrusive_ptr<User> createAsLocalNoPassword(const SandboxOverride& sandboxOverride);

    ~User() { cleanup(); }
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    const std::string& getUserName() const { return mUserName; }
    const uint32_t& getUserId() const { return mUserId; }
    uint32_t getGroupId() const { return mGroupId; }
    const SharedTokenSessionId& getTokenSessionId() const { return mTokenSessionId; }
    uint64_t getUserPermissions() const { return mPermissions; }
    const std::set<uint32_t>& groups() const { return mGroups; }
    uint32_t flags() const { return mFlags; }
    bool isAuthed() const { return mAuthed; }
    bool tokenUser() const { return (mFlags & Token) != 0; }
    bool isWrangler() const { return (mPermissions & PermWrangler) != 0; }
    bool isSuperUser() const { return (mPermissions & PermSuperUser) != 0; }
    bool isSandboxed() const { return !mSandboxRoots.empty(); }
    const SandboxRoots& sandboxRoots() const { return mSandboxRoots; }

    // Superusers pass every test; otherwise every bit of mask must be set.
    bool hasPermissions(uint64_t mask) const;
    // True when one of the ids is one of the user's groups.
    bool checkGroupMembership(const std::set<uint32_t>& ids) const;
    bool checkGroupMembership(const WranglerMap& ids) const;
    // Same principal: same token and session for a token user, else same uid.
    bool match(const User& other) const;

    // Authenticates once; writes the audit record of the outcome. Must run
    // on a thread that has the server's identity.
    bool auth(const std::string& password);
    bool authInternal(const std::string& password);
    bool authUser(const std::string& password);

    // Role grants, for a logged-in user that asks and is entitled.
    bool setWrangler();
    bool setSuperUser();

    // Per-thread identity. A thread may switch only after allowDowngrade();
    // file work is bracketed by downgradePrivilege() and upgradeThread().
    // Only the calling thread's credentials change.
    static void allowDowngrade() { ThreadIdentity::allowSwitch(); }
    // The calling thread's marker (kz::ThreadIdentity::marker): the single
    // byte 0xFF while the thread may never switch, empty while it may switch
    // and runs as the server, otherwise the name of the user it runs as.
    static constexpr char kNeverAllowedMarker = ThreadIdentity::kNeverAllowedMarker;
    static std::string& downgradedThreadUser();
    static bool isDowngradedThread();
    static bool upgradeThread();
    static bool doUpgrade();
    bool downgradePrivilege() const;
    bool doDowngrade() const;

    // Sandbox roots. setupSandboxMapping copies the mapping that applies to
    // the user; resolution answers 0 resolved, 1 invalid root, 2 file-system
    // error (worth a retry with the user's identity).
    void setupSandboxMapping();
    int resolveSandboxDir(const std::string& name, SandboxRoot& root);
    bool tryResolveSandboxMapping();
    const SandboxRoot* getResolvedSandboxDir(const std::string& name, std::string* error) const;
    void getSandboxRoots(std::vector<boost::filesystem::path>* out) const;
    bool getSandboxFromPath(const SandboxMapping::Path** out, const boost::filesystem::path& path,
                            std::string* error) const;
    // Resolves a user-given path inside the user's roots (or checks that it
    // is absolute for a user without roots); refuses anything outside.
    bool sandboxPath(SandboxPath* sandboxPath, std::string* error, CanonicalCache* cache, SandboxPathCheck check,
                     unsigned followLinks) const;

private:
    // Only the factories make users: auth() hands the user on through a
    // reference of its own, which would delete a user that no reference
    // held already.
    User(const std::string& name, uint32_t flags, uint32_t uid, const SandboxOverride& sandboxOverride,
         const SharedTokenSessionId& sessionId, uint64_t permissions);

    void applySandboxOverride(const SandboxOverride& sandboxOverride);
    // The hook the destructor calls first; nothing to do yet.
    void cleanup() {}

    std::string mUserName;
    SharedTokenSessionId mTokenSessionId;
    uint32_t mFlags;
    uint64_t mPermissions;
    SandboxRoots mSandboxRoots;
    bool mAuthed = false;
    std::set<uint32_t> mGroups;
    uint32_t mUserId;
    uint32_t mGroupId = 0;
    // Unique to this object for the life of the process (never 0): what the
    // switch leaves in ThreadIdentity::switchedBy.
    const uint64_t mSerial;
};

using UserRef = boost::intrusive_ptr<User>;

// Process identity, fixed by initUser().
bool isRoot();
std::string processUserName();
uint32_t processUserId();

// Start-up, once, before other threads use users: records the process
// identity and the server's supplementary groups, fills the superuser and
// wrangler tables, writes the PAM service file when it is missing (root
// only) and installs the default sandbox directory.
void initUser(const std::string& defaultSandbox, const std::vector<std::string>& superuserNames,
              const std::vector<std::string>& supergroupNames);

// The process-wide cache of successful password logins (600 s lifetime).
// Only a SHA-256 of the password is kept, and it is wiped when the entry
// goes.
class UserCache {
public:
    struct AuthData {
        uint32_t groupId = 0;
        User::SandboxRoots sandboxRoots;
    };
    static constexpr double kLifetimeSeconds = 600.0;

    static void insert(const std::string& name, uint32_t uid, const std::string& password, const AuthData& authData);
    // A hit copies out the stored group id and roots; a stale entry is
    // erased. The password is compared through its hash in constant time.
    static bool lookup(const std::string& name, uint32_t uid, const std::string& password, AuthData* out);
    // Drops one user's entry, or every entry for the empty name.
    static void drop(const std::string& userName);
    static size_t size();
};

// While one lives on a thread, the authentications on that thread look each
// account name up in the password and group databases once and reuse the
// answers: a start-up restores thousands of stored records, most of them
// owned by a few users, and authenticates the owner of every one. Each
// authentication still runs in full (its checks, its audit record); only
// the repeated database reads go. Scopes nest; the innermost one is used.
// Not for long-lived threads: an account changed while a scope lives is
// seen only after it ends.
class AccountLookupScope {
public:
    struct Memo;
    AccountLookupScope();
    ~AccountLookupScope();
    AccountLookupScope(const AccountLookupScope&) = delete;
    AccountLookupScope& operator=(const AccountLookupScope&) = delete;

private:
    std::unique_ptr<Memo> mMemo;
    Memo* mOuter;
};

// The API and the server state change sandbox mappings only through these:
// they update the sandbox manager and then, with the manager's lock
// released, drop the cached logins whose roots the change makes stale (one
// user's, or all for the default).
bool setSandboxMapping(const SandboxMapping& mapping, std::string* error);
bool deleteSandboxMapping(const std::string& userName);

// Wrangler lists. Failures are OperationFailed responses.
Response addWranglerUser(const std::string& name);
Response addWranglerGroup(const std::string& name);
Response deleteWranglerUser(uint32_t uid);
Response deleteWranglerGroup(uint32_t gid);
void getWranglers(WranglerMap* users, WranglerMap* groups);
void initWranglers(const std::vector<std::string>& userNames, const std::vector<std::string>& groupNames);

namespace user_detail {

// The PAM conversation: one response per message, prompts answered with a
// copy of the password (appdata), informational messages with none.
int pamConversation(int count, const struct pam_message** messages, struct pam_response** responses,
                    void* appdata);

// Writes "/etc/pam.d/tidewheel" (under the given directory) when it is
// missing. Answers true when a file was written and kept.
bool writePamServiceFile(const std::string& pamDirectory);

// Seams for tests and benchmarks. Each setter with a null argument restores
// the real one. Not thread-safe: set them before threads use users.
using SyslogSink = void (*)(int priority, const char* text);
struct ThreadIdCalls {
    long (*setresuid)(uid_t ruid, uid_t euid, uid_t suid);
    long (*setresgid)(gid_t rgid, gid_t egid, gid_t sgid);
    long (*setgroups)(size_t count, const gid_t* groups);
};
// The clock that ages the login cache (its monotonic time).
void setCacheClock(const Clock* clock);
void setSyslogSink(SyslogSink sink);
void setThreadIdCalls(const ThreadIdCalls* calls);

} // namespace user_detail

} // namespace kz
