// A private copy of /etc for tests that need real accounts and real PAM:
// the test process moves into its own mount namespace, copies /etc onto a
// tmpfs and bind-mounts the copy over /etc. Nothing leaves the process; the
// machine's /etc is never written. Accounts are lines appended to the
// copy's passwd, group and shadow, with crypt(3) hashes.
//
// setUp() must run before the process starts any thread. Needs root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tw::test {

class EtcSandbox {
public:
    // Enters the namespace; answers an empty text on success or why not.
    static std::string setUp();
    // True once setUp() succeeded in this process.
    static bool active();

    struct Account {
        std::string name;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    struct AccountOptions {
        // Shadow "last change" field; "0" forces a password change.
        std::string lastChange = "19000";
        // Store an empty password field instead of a hash.
        bool emptyPassword = false;
        // Reuse this uid (an alias name for an existing account).
        uid_t aliasOf = 0;
        bool alias = false;
        // The passwd entry's home field; nothing is created there.
        std::string home = "/nonexistent";
    };
    static Account addUser(const std::string& name, const std::string& password, const AccountOptions& options);
    static Account addUser(const std::string& name, const std::string& password) {
        return addUser(name, password, AccountOptions{});
    }
    // Adds a group with the given members; answers its gid.
    static gid_t addGroup(const std::string& name, const std::vector<std::string>& members);
    // The machine's own copy of a file under /etc (e.g. "group"), read
    // through a descriptor taken before the private copy covered it: lets a
    // test show that its accounts never reached the machine's files.
    static std::string hostEtcFile(const std::string& name);
    // Rewrites the account's shadow line with a new password.
    static void setPassword(const std::string& name, const std::string& password);
    // The account's current shadow line.
    static std::string shadowLine(const std::string& name);
    static std::string cryptHash(const std::string& password);
};

} // namespace tw::test
