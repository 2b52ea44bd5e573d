// Authentication: the password database, Linux-PAM, the login cache and the
// PAM service file written at start-up.
#include "server/users/user.h"
#include "server/users/user_internal.h"

#include "arch/Debug.h"
#include "arch/Environment.h"
#include "arch/Mutex.h"
#include "arch/SecArray.h"
#include "arch/Clock.h"
#include "server/users/useraudit.h"

#include <cryptopp/sha.h>
#include <security/pam_appl.h>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kz {

namespace {

// authUser picks the PAM service "tidewheel" when this path exists and "sshd" otherwise. initUser
// creates it only when it is missing, by calling writePamServiceFile with "/etc/pam.d", which
// makes the same path.
const char* const kServiceFile = "/etc/pam.d/tidewheel";

// Only pam_authenticate runs under this mutex, so at most one thread is inside it at a time.
// pam_start, pam_acct_mgmt and pam_end run outside it.
pthread_mutex_t sPamMutex = PTHREAD_MUTEX_INITIALIZER;

// The delay PAM asks for after a failed authentication (a brake on password
// guessing). PAM would sleep it inside pam_authenticate, under sPamMutex,
// and every other login would wait behind it; it is recorded here instead
// and slept by the failing login's own thread once the mutex is released.
thread_local unsigned sPamFailDelayUs = 0;

// This is registered as PAM's fail-delay callback. PAM calls it from inside pam_authenticate on
// the thread that made the call, so the thread_local value reaches that same login. The delay is
// kept only when the status is a failure.
void recordPamFailDelay(int status, unsigned delayUs, void*) {
    if (status != PAM_SUCCESS) sPamFailDelayUs = delayUs;
}

// The text goes in as the argument to "%s", so a '%' inside a user name that syslogLine has
// already formatted is printed as it is, not read as a format.
void realSyslog(int priority, const char* text) { syslog(priority, "%s", text); }

// These can be swapped through user_detail::setSyslogSink and setCacheClock. Passing null to
// either one restores the real sink or clock.
user_detail::SyslogSink sSyslogSink = realSyslog;
const Clock* sCacheClock = &Clock::real();

using PasswordHash = SecArray<32>;

// The cache stores and compares only this 32-byte SHA-256 digest of the password bytes, never the
// password itself.
void hashPassword(const std::string& password, PasswordHash& out) {
    CryptoPP::SHA256 sha;
    sha.CalculateDigest(out.data(), reinterpret_cast<const CryptoPP::byte*>(password.data()), password.size());
}

// A heap copy of a secret, wiped before it is freed.
void freeSecret(char* text) {
    // A null pointer is allowed. Only the bytes up to the first NUL are wiped, which for the
    // strdup copies used here is the whole secret.
    if (text == nullptr) return;
    byte_array_detail::zeroMem(reinterpret_cast<uint8_t*>(text), std::strlen(text));
    std::free(text);
}

// This is one cached login. storedAt is in seconds from cacheNow, and lookup measures the entry's
// age against it.
struct CacheEntry {
    PasswordHash passwordHash;
    uint32_t userId = 0;
    uint32_t groupId = 0;
    User::SandboxRoots sandboxRoots;
    double storedAt = 0;
};

struct CacheState {
    Mutex mutex;
    std::map<std::string, CacheEntry> entries;
};
// A function-local static, built on first use. The language makes that first construction
// thread-safe.
CacheState& cache() {
    static CacheState state;
    return state;
}

// The uid and gid of an account name from the password database.
bool readAccount(const std::string& name, uid_t* uid, gid_t* gid) {
    // sysconf returns -1 when the limit is indeterminate, so a 16384-byte buffer is used instead.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    struct passwd entry {};
    struct passwd* result = nullptr;
    // getpwnam_r returns 0 with a null result when the name is unknown. That case and an error
    // both count as not found, and they leave *uid and *gid untouched.
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
        return false;
    }
    *uid = entry.pw_uid;
    *gid = entry.pw_gid;
    return true;
}

} // namespace

// Each map keeps the answers of one kind of lookup, keyed by name. A failure is stored too (found
// = false), so within one scope a name is read from the system at most once per kind.
struct AccountLookupScope::Memo {
    struct Account {
        bool found = false;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    struct Groups {
        bool found = false;
        std::set<uint32_t> ids;
    };
    std::map<std::string, Account> accounts;
    std::map<std::string, Account> userIds;
    std::map<std::string, Groups> groups;
};

namespace {

// This is the memo of the innermost live AccountLookupScope on this thread. When it is null, every
// lookup goes to the system.
thread_local AccountLookupScope::Memo* tLookupMemo = nullptr;

// try_emplace adds a default Account on the first sight of a name, and readAccount fills it in.
// For example, two lookups of the same name inside one scope make one getpwnam_r call.
bool lookupAccount(const std::string& name, uid_t* uid, gid_t* gid) {
    AccountLookupScope::Memo* memo = tLookupMemo;
    if (memo == nullptr) return readAccount(name, uid, gid);
    auto [entry, added] = memo->accounts.try_emplace(name);
    if (added) entry->second.found = readAccount(name, &entry->second.uid, &entry->second.gid);
    if (!entry->second.found) return false;
    *uid = entry->second.uid;
    *gid = entry->second.gid;
    return true;
}

// The id is read into a uint32_t local because Account stores a uid_t. A failed lookup is
// remembered as found = false.
bool lookupUserId(const std::string& name, uint32_t* uid) {
    AccountLookupScope::Memo* memo = tLookupMemo;
    if (memo == nullptr) return q7::getUserIdFromName(name, uid);
    auto [entry, added] = memo->userIds.try_emplace(name);
    if (added) {
        uint32_t found = 0;
        entry->second.found = q7::getUserIdFromName(name, &found);
        entry->second.uid = found;
    }
    if (!entry->second.found) return false;
    *uid = entry->second.uid;
    return true;
}

// As q7::getGroups: on failure the set is left as it was.
void lookupGroups(const std::string& name, std::set<uint32_t>* groups) {
    // With a memo, a failed lookup also leaves *groups as it was. On success the set is replaced
    // by the memo's copy.
    AccountLookupScope::Memo* memo = tLookupMemo;
    if (memo == nullptr) {
        q7::getGroups(name, groups);
        return;
    }
    auto [entry, added] = memo->groups.try_emplace(name);
    if (added) entry->second.found = q7::getGroups(name, &entry->second.ids);
    if (entry->second.found) *groups = entry->second.ids;
}

} // namespace

// The outer memo is saved and this scope's memo is installed, so scopes nest. The destructor puts
// the saved pointer back on the destroying thread, so scopes must end on their own thread,
// innermost first.
AccountLookupScope::AccountLookupScope() : mMemo(std::make_unique<Memo>()), mOuter(tLookupMemo) {
    tLookupMemo = mMemo.get();
}

AccountLookupScope::~AccountLookupScope() { tLookupMemo = mOuter; }

namespace user_detail {

void setCacheClock(const Clock* clock) { sCacheClock = clock ? clock : &Clock::real(); }
void setSyslogSink(SyslogSink sink) { sSyslogSink = sink ? sink : realSyslog; }
// Microseconds become seconds; for example, 1,500,000 µs gives 1.5.
double cacheNow() { return static_cast<double>(sCacheClock->nowUs()) / 1e6; }

// Text longer than 1023 characters is cut off by vsnprintf, which always ends the buffer with a
// NUL. The sink receives finished text, not a format.
void syslogLine(int priority, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    sSyslogSink(priority, text);
}

// Every prompt, whether echo off or echo on, is answered with a copy of the password passed as
// appdata. Error and info messages get no answer (a null resp), and any other style fails the
// whole conversation. *responses is set only on success.
int pamConversation(int count, const struct pam_message** messages, struct pam_response** responses,
                    void* appdata) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr || responses == nullptr) return PAM_CONV_ERR;
    // PAM frees the array and its texts with free().
    auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (out == nullptr) return PAM_BUF_ERR;
    // calloc has zeroed the array, so the slots not yet answered are null, which freeSecret skips.
    // Each answer given so far is wiped before it is freed.
    auto release = [&](int result) {
        for (int i = 0; i < count; ++i) freeSecret(out[i].resp);
        std::free(out);
        return result;
    };
    const char* password = static_cast<const char*>(appdata);
    for (int i = 0; i < count; ++i) {
        const pam_message* message = messages[i];
        if (message == nullptr) return release(PAM_CONV_ERR);
        switch (message->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON:
            // A null appdata (no password) makes any prompt fail with PAM_CONV_ERR instead of
            // sending an empty answer.
            if (password == nullptr) return release(PAM_CONV_ERR);
            out[i].resp = strdup(password);
            if (out[i].resp == nullptr) return release(PAM_BUF_ERR);
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:
            return release(PAM_CONV_ERR);
        }
    }
    *responses = out;
    return PAM_SUCCESS;
}

// The first match in a fixed order decides the auth and account lines: "password-auth"; then
// "common-auth" and "common-account" together; then "authorization", which gets its own module
// lines; then a byte-for-byte copy of "sshd". When none of these exists, nothing is written and
// the result is false.
bool writePamServiceFile(const std::string& pamDirectory) {
    auto exists = [&](const char* name) { return access((pamDirectory + "/" + name).c_str(), F_OK) == 0; };
    // The session and password lines come first and are requisite pam_deny. A session or password
    // stack through this service therefore fails there, even when the copied sshd text has its own
    // lines for those types.
    std::string content = "session\t\trequisite\tpam_deny.so\npassword\trequisite\tpam_deny.so\n";
    if (exists("password-auth")) {
        content += "auth\t\tinclude\t\tpassword-auth\naccount\t\tinclude\t\tpassword-auth\n";
    } else if (exists("common-auth") && exists("common-account")) {
        content += "auth\t\tinclude\t\tcommon-auth\naccount\t\tinclude\t\tcommon-account\n";
    } else if (exists("authorization")) {
        content += "auth\t\toptional\tpam_krb5.so use_kcminit\n"
                   "auth\t\toptional\tpam_ntlm.so try_first_pass\n"
                   "auth\t\trequired\tpam_opendirectory.so try_first_pass nullok\n"
                   "account\t\trequired\tpam_opendirectory.so\n";
    } else if (exists("sshd")) {
        int in = open((pamDirectory + "/sshd").c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return false;
        char buffer[4096];
        ssize_t got = 0;
        // A read of 0 means end of file. EINTR is retried, and any other error closes the file and
        // gives up before anything is created.
        while ((got = read(in, buffer, sizeof(buffer))) != 0) {
            if (got < 0) {
                if (errno == EINTR) continue;
                close(in);
                return false;
            }
            content.append(buffer, static_cast<size_t>(got));
        }
        close(in);
    } else {
        // Nothing to include: without the file logins use "sshd".
        return false;
    }
    // The file is kept for ever once it exists, so it is written completely
    // or not at all: created exclusively (never through a link), 0644 what
    // ever the umask, every write and the close checked.
    const std::string path = pamDirectory + "/tidewheel";
    // O_EXCL fails when the file already exists, even one made between the existence check and
    // this call. O_NOFOLLOW refuses a link in the last path component.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        Q7_WARNING("Cannot create %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    // The mode given to open is reduced by the umask, so fchmod sets 0644 exactly.
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < content.size()) {
        // A partial write carries on from done. A result of 0 counts as failure, so the loop
        // cannot spin for ever.
        ssize_t wrote = write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    // Write errors can show up only at close, so its result counts as well.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        Q7_WARNING("Cannot write %s: %s", path.c_str(), std::strerror(errno));
        // The partial file is removed. Since initUser writes only when the file is absent, the
        // next start tries again.
        unlink(path.c_str());
    }
    return ok;
}

// Defined with the sandbox members. initUser calls it last.
void installDefaultSandbox(const std::string& directory);

} // namespace user_detail

// The hash is computed before the lock is taken. An existing entry for the name is replaced, and
// its age starts again from now.
void UserCache::insert(const std::string& name, uint32_t uid, const std::string& password, const AuthData& authData) {
    PasswordHash hash;
    hashPassword(password, hash);
    CacheEntry entry;
    entry.passwordHash = hash;
    entry.userId = uid;
    entry.groupId = authData.groupId;
    entry.sandboxRoots = authData.sandboxRoots;
    entry.storedAt = user_detail::cacheNow();
    CacheState& state = cache();
    std::lock_guard<Mutex> lock(state.mutex);
    state.entries[name] = std::move(entry);
}

// An expired entry is erased by the first lookup that finds it; an entry stored at 100 s is gone
// on any lookup after 100 s plus kLifetimeSeconds. A uid or hash mismatch only returns false and
// keeps the entry.
bool UserCache::lookup(const std::string& name, uint32_t uid, const std::string& password, AuthData* out) {
    PasswordHash hash;
    hashPassword(password, hash);
    CacheState& state = cache();
    std::lock_guard<Mutex> lock(state.mutex);
    auto found = state.entries.find(name);
    if (found == state.entries.end()) return false;
    if (user_detail::cacheNow() - found->second.storedAt > kLifetimeSeconds) {
        state.entries.erase(found);
        return false;
    }
    if (found->second.userId != uid || !(found->second.passwordHash == hash)) return false;
    out->groupId = found->second.groupId;
    out->sandboxRoots = found->second.sandboxRoots;
    return true;
}

// An empty name clears every entry. setSandboxMapping and deleteSandboxMapping drop the user's
// entry, so that a cached login cannot hand back the old roots.
void UserCache::drop(const std::string& userName) {
    CacheState& state = cache();
    std::lock_guard<Mutex> lock(state.mutex);
    if (userName.empty()) {
        state.entries.clear();
    } else {
        state.entries.erase(userName);
    }
}

size_t UserCache::size() {
    CacheState& state = cache();
    std::lock_guard<Mutex> lock(state.mutex);
    return state.entries.size();
}

// Building an intrusive_ptr from this adds a reference and drops it again on return. The User must
// therefore already be held by an intrusive_ptr, or this release would destroy it.
bool User::auth(const std::string& password) {
    const bool ok = authInternal(password);
    boost::intrusive_ptr<User> self(this);
    if (ok) {
        audit::auth(self);
    } else {
        audit::fail(tokenUser() ? "auth token" : "auth", self);
    }
    return ok;
}

bool User::authInternal(const std::string& password) {
    if (q7::Debug::isChannelEnabled(q7::Debug::INFO_DEBUG)) {
        Q7_INFO_DEBUG("User::authInternal start -- UserName :- [%s], userPermissions :- [%lu ] to be authed",
                      mUserName.c_str(), static_cast<unsigned long>(mPermissions));
    }
    // PAM and the identity checks need the server's own identity.
    if (isDowngradedThread() || mAuthed || mUserName.empty()) return false;

    const auto& identity = user_detail::processIdentity();
    // This is true only for a NoPassword user who gives an empty password. Such a user who gives a
    // password goes through the normal path with PAM.
    const bool passwordLess = (mFlags & NoPassword) != 0 && password.empty();
    bool useCache = false;
    bool checkIdentity = true;
    if (passwordLess) {
        // A passwordless login as the server's own account skips the identity check below. Even
        // so, a root server refuses it when the user has the Safe flag.
        if (mUserId == identity.userId && mUserName == identity.userName) {
            if (identity.isRoot && (mFlags & Safe) != 0) return false;
            checkIdentity = false;
        } else {
            uint32_t uid = 0;
            // Other passwordless users must already carry the uid that their name resolves to.
            if (!lookupUserId(mUserName, &uid) || uid != mUserId) return false;
        }
    } else {
        // With a password, mUserId is taken from the name lookup. This is the only path that
        // consults the login cache.
        uint32_t uid = 0;
        if (!lookupUserId(mUserName, &uid)) return false;
        mUserId = uid;
        useCache = true;
    }

    // A root server accepts any uid except for Safe users. A non-root server accepts only its own
    // uid; for example, a server running as uid 1000 refuses a user with uid 1001.
    if (checkIdentity) {
        if (identity.isRoot) {
            if ((mFlags & Safe) != 0) return false;
        } else if (mUserId != identity.userId) {
            return false;
        }
    }

    bool cached = false;
    if (useCache) {
        UserCache::AuthData data;
        // A cache hit skips PAM altogether, but the group list is still looked up.
        if (UserCache::lookup(mUserName, mUserId, password, &data)) {
            mAuthed = true;
            mSandboxRoots = std::move(data.sandboxRoots);
            mGroupId = data.groupId;
            lookupGroups(mUserName, &mGroups);
            cached = true;
        }
    }

    if (!cached) {
        // The roots are built only when none are present, so roots already set on the user are
        // kept.
        if (mSandboxRoots.empty()) setupSandboxMapping();
        if (!authUser(password)) {
            // The group list is filled in even when authentication fails.
            lookupGroups(mUserName, &mGroups);
            if (q7::Debug::isChannelEnabled(q7::Debug::INFO_DEBUG)) {
                Q7_INFO_DEBUG("User::authInternal end -- UserName :- [%s], userId :- [%s] userPermission :- [%lu ] "
                              "is being authed",
                              mUserName.c_str(), q7::userIdToString(mUserId).c_str(),
                              static_cast<unsigned long>(mPermissions));
            }
            return false;
        }
        // Only logins with resolved roots and a non-empty password are cached. A passwordless
        // login is therefore never answered from the cache.
        if (tryResolveSandboxMapping() && !password.empty()) {
            UserCache::insert(mUserName, mUserId, password, UserCache::AuthData{mGroupId, mSandboxRoots});
        }
        lookupGroups(mUserName, &mGroups);
    }

    // Eligibility is worked out again on every successful login. A token user can lose the bit
    // this way but never gains it.
    if (user_detail::isWranglerEligible(*this)) {
        if (!tokenUser()) mPermissions |= PermWranglerEligible;
    } else {
        mPermissions &= ~static_cast<uint64_t>(PermWranglerEligible);
    }
    if (q7::Debug::isChannelEnabled(q7::Debug::INFO_DEBUG)) {
        Q7_INFO_DEBUG("User::authInternal end -- UserName :- [%s], userId :- [%s] userPermission :- [%lu ] is being "
                      "authed",
                      mUserName.c_str(), q7::userIdToString(mUserId).c_str(),
                      static_cast<unsigned long>(mPermissions));
    }
    return true;
}

bool User::authUser(const std::string& password) {
    std::string accountName = mUserName;
    // Passwordless users skip PAM entirely and go straight to the account check at the end.
    if (!((mFlags & NoPassword) != 0 && password.empty())) {
        char* passwordCopy = strdup(password.c_str());
        if (passwordCopy == nullptr) return false;
        const char* service = access(kServiceFile, F_OK) == 0 ? "tidewheel" : "sshd";
        // PAM keeps a pointer to this copy of the password until pam_end, so the copy is wiped
        // only after pam_end.
        const struct pam_conv conversation = {user_detail::pamConversation, passwordCopy};
        pam_handle_t* handle = nullptr;
        int result = pam_start(service, mUserName.c_str(), &conversation, &handle);
        if (result != PAM_SUCCESS) {
            user_detail::syslogLine(LOG_ERR, "pam_start: %s", pam_strerror(handle, result));
            freeSecret(passwordCopy);
            return false;
        }
        const std::string processName = user_detail::processIdentity().userName;
        // PAM_RUSER is set to the server's user name. A failure here is only logged, and the login
        // goes on.
        result = pam_set_item(handle, PAM_RUSER, processName.c_str());
        if (result != PAM_SUCCESS) {
            user_detail::syslogLine(LOG_ERR, "pam_set_item(%u): %s", 8u, pam_strerror(handle, result));
        }
        // Without the item (a PAM that does not know it) PAM sleeps the
        // delay itself, as before.
        void (*const delayFunction)(int, unsigned, void*) = recordPamFailDelay;
        pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delayFunction));
        bool ok = true;
        // The value is cleared before and after the call, so only a delay recorded by this call is
        // ever slept.
        sPamFailDelayUs = 0;
        pthread_mutex_lock(&sPamMutex);
        result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
        pthread_mutex_unlock(&sPamMutex);
        // The sleep runs after the mutex is released, and only on failure, so a failing login
        // delays only its own thread.
        if (result != PAM_SUCCESS && sPamFailDelayUs != 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(sPamFailDelayUs));
        }
        sPamFailDelayUs = 0;
        if (result != PAM_SUCCESS) {
            user_detail::syslogLine(LOG_AUTH | LOG_WARNING, "tidewheel auth failed for user %s", mUserName.c_str());
            ok = false;
        }
        if (ok) {
            const void* item = nullptr;
            // A PAM module may change the user name. In that case the account check below uses the
            // name PAM finally settled on.
            result = pam_get_item(handle, PAM_USER, &item);
            if (result != PAM_SUCCESS || item == nullptr) {
                user_detail::syslogLine(LOG_ERR, "pam_get_item(PAM_USER): %s", pam_strerror(handle, result));
                ok = false;
            } else {
                accountName = static_cast<const char*>(item);
            }
        }
        if (ok) {
            // An expired password (PAM_NEW_AUTHTOK_REQD) is a refusal like any
            // other: renewing it here, as root, would override the account
            // check with the old password.
            result = pam_acct_mgmt(handle, 0);
            if (result != PAM_SUCCESS) {
                user_detail::syslogLine(LOG_ERR, "pam_acct_mgmt: %s", pam_strerror(handle, result));
                ok = false;
            }
        }
        // Credentials are deleted on success and failure alike. This call's result is passed to
        // pam_end as the last status.
        result = pam_setcred(handle, PAM_DELETE_CRED);
        if (result != PAM_SUCCESS) user_detail::syslogLine(LOG_ERR, "pam_setcred: %s", pam_strerror(handle, result));
        const int endResult = pam_end(handle, result);
        if (endResult != PAM_SUCCESS) user_detail::syslogLine(LOG_ERR, "pam_end: %s", pam_strerror(nullptr, endResult));
        freeSecret(passwordCopy);
        if (!ok) return false;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    // The account that PAM authenticated must have the uid found earlier. A module that mapped the
    // login to a different account is refused.
    if (!lookupAccount(accountName, &uid, &gid) || uid != mUserId) return false;
    mGroupId = gid;
    mAuthed = true;
    return true;
}

void initUser(const std::string& defaultSandbox, const std::vector<std::string>& superuserNames,
              const std::vector<std::string>& supergroupNames) {
    auto& identity = user_detail::processIdentity();
    identity.isRoot = q7::isUserAdmin();
    identity.userName = q7::username();
    q7::getProcessUserId(&identity.userId);
    // The first call counts the groups and the second fills them in. The list is resized to what
    // the second call returned, and a -1 from it leaves the list empty.
    int count = getgroups(0, nullptr);
    if (count > 0) {
        identity.serverGroups.resize(static_cast<size_t>(count));
        count = getgroups(count, identity.serverGroups.data());
        identity.serverGroups.resize(count > 0 ? static_cast<size_t>(count) : 0);
    } else {
        identity.serverGroups.clear();
    }
    // This reads the identity filled in just above, so it must come after it.
    user_detail::initSuperUsers(superuserNames, supergroupNames);
    // The service file is written only by a root server that can read and write /etc/pam.d, and
    // only when the file is absent.
    if (identity.isRoot && access("/etc/pam.d", R_OK | W_OK) == 0 && access(kServiceFile, F_OK) != 0) {
        user_detail::writePamServiceFile("/etc/pam.d");
    }
    user_detail::installDefaultSandbox(defaultSandbox);
}

} // namespace kz
