// Users of the server: the identity on whose behalf the server acts, and the
// per-thread marker that decides whether a thread may take on a user's
// identity for file access.
//
// Only the parts that the runtime reads exist so far: the name, the numeric
// id, the flags and the token session. Authentication, permissions and
// sandbox roots are added by their owner.
//
// Thread safety: a User is shared through boost::intrusive_ptr with a
// thread-safe count and is not changed after it is handed out; the identity
// marker is thread-local, each thread reads and writes only its own.
#pragma once

#include "server/id.h"
#include "server/sandboxmapping.h"

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <string>

namespace kz {

// A path as a user wrote it and what it resolved to: the canonical local
// path, the given absolute path, or the object key under an S3 root.
struct SandboxPath {
    SandboxPath() = default;
    explicit SandboxPath(const boost::filesystem::path& path) : userPath(path) {}

    boost::filesystem::path userPath;
    boost::filesystem::path resolvedPath;
    // The root the path lies in; null when not resolved or not sandboxed.
    const SandboxMapping::Path* sandboxRoot = nullptr;
};

class User : public boost::intrusive_ref_counter<User, boost::thread_safe_counter> {
public:
    // Bits of the flags word.
    enum Flags : uint32_t {
        NoPassword = 1,
        Safe = 2,
        Token = 4,
    };

    // A directory that is to become the user's only sandbox root.
    struct SandboxOverride {
        std::string path;
        bool sandboxed = false;
    };

    // A user known by name and id that needs no password (stored transfers,
    // pending receive files).
    static boost::intrusive_ptr<User> createAsUserNoPassword(const std::string& name, uint32_t uid);
    // A user logged in with a download or API token of the account name/uid.
    static boost::intrusive_ptr<User> createAsUserWithToken(const std::string& name, uint32_t uid,
                                                            const SharedTokenSessionId& sessionId,
                                                            const SandboxOverride& sandboxOverride,
                                                            uint64_t permissions);

    User(const std::string& name, uint32_t flags, uint32_t uid, const SandboxOverride& sandboxOverride,
         const SharedTokenSessionId& sessionId, uint64_t permissions);
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    const std::string& getUserName() const { return mUserName; }
    const uint32_t& getUserId() const { return mUserId; }
    const SharedTokenSessionId& getTokenSessionId() const { return mTokenSessionId; }
    uint64_t getUserPermissions() const { return mPermissions; }
    bool tokenUser() const { return (mFlags & Token) != 0; }

    // Marks the calling thread as one that may later switch to a user's
    // identity. Threads start out never allowed to switch.
    static void allowDowngrade();

    // The calling thread's identity marker: the single byte 0xFF while the
    // thread may never switch, empty while it may switch and runs as the
    // server, otherwise the name of the user it runs as.
    static std::string& downgradedThreadUser();

private:
    std::string mUserName;
    SharedTokenSessionId mTokenSessionId;
    uint32_t mFlags;
    uint64_t mPermissions;
    uint32_t mUserId;

    static thread_local std::string sThreadUser;
};

// Every API permission bit and the receive role, no other role.
constexpr uint64_t kDefaultUserPermissions = 0x40000003ffffffffull;

} // namespace kz
