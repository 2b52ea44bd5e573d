// Real accounts for the token registry's tests, in the private /etc: an
// owner with one File sandbox root "data" (holding "shared/sub" and
// "second"), another user, a wrangler and a user without sandbox roots.
// Each test file installs them once with its own global environment.
#pragma once

#include "server/users/sandbox.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"
#include "tests/support/EtcSandbox.h"
#include "tests/support/EtcSandboxTest.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <pwd.h>

#include <memory>
#include <string>

namespace tw::test::tokens {

struct Account {
    std::string name;
    uint32_t uid = 0;
};

inline Account sOwner, sOther, sWrangler, sPlain;
inline std::unique_ptr<TempDir> sOwnerRoot;
// The canonical path of the owner's root.
inline boost::filesystem::path sOwnerBase;

// existing: the accounts are already in /etc (a child process started by a
// test of this file inherits them); only their ids are looked up.
inline std::string setUpAccounts(const std::string& prefix, bool existing = false) {
    auto add = [&](const char* name) {
        const std::string full = prefix + name;
        if (existing) {
            const passwd* entry = ::getpwnam(full.c_str());
            return Account{full, entry != nullptr ? static_cast<uint32_t>(entry->pw_uid) : 0u};
        }
        const auto account = EtcSandbox::addUser(full, full + "-Pw-9");
        return Account{full, static_cast<uint32_t>(account.uid)};
    };
    sOwner = add("owner");
    sOther = add("other");
    sWrangler = add("wrangler");
    sPlain = add("plain");
    kz::initUser("", {}, {});
    if (!kz::addWranglerUser(sWrangler.name).success()) return "cannot add the wrangler";
    sOwnerRoot = std::make_unique<TempDir>();
    boost::filesystem::permissions(sOwnerRoot->path(), boost::filesystem::perms(0755));
    sOwnerBase = boost::filesystem::canonical(sOwnerRoot->path());
    boost::filesystem::create_directories(sOwnerBase / "shared" / "sub");
    boost::filesystem::create_directories(sOwnerBase / "second");
    kz::SandboxMapping mapping;
    mapping.userName = sOwner.name;
    mapping.sandboxRoots["data"] = kz::SandboxMapping::Path(sOwnerBase.string());
    std::string error;
    if (!kz::setSandboxMapping(mapping, &error)) return "cannot set the owner's sandbox: " + error;
    return std::string();
}

using UserPtr = boost::intrusive_ptr<kz::User>;

inline UserPtr plainUser(const Account& a) {
    UserPtr user = kz::User::createAsUserNoPassword(a.name, a.uid);
    EXPECT_TRUE(user->auth("")) << a.name;
    return user;
}

inline UserPtr wranglerUser() {
    UserPtr user = plainUser(sWrangler);
    EXPECT_TRUE(user->setWrangler());
    return user;
}

// A user logged in with a token of a's account; permissions as a token
// login gives them (a download token's fixed set by default).
inline UserPtr tokenUser(const Account& a, const std::string& token, const std::string& session,
                         uint64_t permissions = kz::SharedTokenManager::kDownloadTokenPermissions) {
    UserPtr user = kz::User::createAsUserWithToken(a.name, a.uid, kz::SharedTokenSessionId(token, session), {},
                                                   permissions);
    EXPECT_TRUE(user->auth("")) << a.name;
    return user;
}

} // namespace tw::test::tokens
