// Questions about the process's surroundings: its user, home directory,
// host name, environment variables, user and group ids, a fresh temporary
// directory and the open-files limit.
//
// All user information comes from the process's real user id and the
// password and group databases; HOME and USER are never consulted.
// Thread safety: everything may run on any thread, except homeDirectory(),
// which uses the non-reentrant password lookup, and the executable path,
// which is set once at start-up.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace q7 {

std::string homeDirectory();
// The home directory joined with name, created with missing parents; empty
// when there is no home directory or the path can neither be made nor exists.
std::string createHomeSubDirectory(const std::string& name);
std::string userDownloadsDirectory();
std::string applicationSupportDirectory();
// A new private directory named prefix + six system-chosen characters inside
// the system temporary directory; empty on failure.
std::string createTempPath(const std::string& prefix);
void setExecutablePath(const std::string& path);
std::string executablePath();

std::string username();
std::string hostname();
bool isUserAdmin();
bool getProcessUserId(uint32_t* uid);
std::string userIdToString(const uint32_t& uid);

bool getUserIdFromName(const std::string& name, uint32_t* uid);
bool getGroupIdFromName(const std::string& name, uint32_t* gid);
// The user's groups, its primary group included.
bool getGroups(const std::string& user, std::set<uint32_t>* groups);

bool envValue(const char* name, std::string* value);
// Raises the open-files limit as far as it goes (131072 at most): 0 on
// success, -1 on failure.
int configureOpenFilesToMax();

} // namespace q7
