/*
 * Reports facts about the running user and host from the POSIX user and group databases, the
 * environment block and system calls, and creates per-user and temporary directories. Failures
 * come back as an empty string or false, never as an exception. The reentrant database lookups
 * size their scratch buffer from sysconf. The executable path is only stored: setExecutablePath
 * writes a file-local string that executablePath reads back. configureOpenFilesToMax raises the
 * open-file limit through a chain of fallback values.
 */
#include "arch/Environment.h"

#include <boost/filesystem.hpp>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace q7 {
namespace {

// sysconf returns -1 when the system sets no limit for name, and 16384 bytes are then used as the
// scratch buffer for the reentrant lookups.
size_t lookupBufferSize(int name) {
    long size = sysconf(name);
    return size > 0 ? static_cast<size_t>(size) : 16384;
}

// Stays empty until setExecutablePath is first called.
std::string sExecutablePath;

} // namespace

std::string homeDirectory() {
    // getpwuid returns static storage that later lookups overwrite, so the directory is copied
    // into the returned string at once.
    const passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_dir) return std::string();
    return entry->pw_dir;
}

std::string createHomeSubDirectory(const std::string& name) {
    std::string home = homeDirectory();
    if (home.empty()) return std::string();
    boost::filesystem::path path = boost::filesystem::path(home) / name;
    boost::system::error_code error;
    boost::filesystem::create_directories(path, error);
    // An error is ignored when the path exists anyway, for instance made by another process
    // meanwhile; exists reuses error, so its own failure counts as absent.
    if (error && !boost::filesystem::exists(path, error)) return std::string();
    return path.string();
}

std::string userDownloadsDirectory() {
    std::string home = homeDirectory();
    if (home.empty()) return std::string();
    // Only composes the path; the directory is neither checked nor created.
    return (boost::filesystem::path(home) / "Downloads").string();
}

std::string applicationSupportDirectory() {
    return homeDirectory();
}

std::string createTempPath(const std::string& prefix) {
    boost::system::error_code error;
    boost::filesystem::path directory = boost::filesystem::temp_directory_path(error);
    if (error) return std::string();
    std::string pattern = (directory / (prefix + "XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable NUL-terminated copy;
    // "job" under /tmp becomes "/tmp/jobXXXXXX", then a unique directory with mode 0700.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return std::string();
    return std::string(buffer.data());
}

void setExecutablePath(const std::string& path) {
    sExecutablePath = path;
}

std::string executablePath() {
    return sExecutablePath;
}

std::string username() {
    std::vector<char> buffer(lookupBufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with result null when no entry exists, so both are checked.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return std::string();
    // pw_name points into buffer, so it is copied into the result before buffer is freed.
    return entry.pw_name ? entry.pw_name : "";
}

std::string hostname() {
    char buffer[512];
    if (gethostname(buffer, sizeof buffer) != 0) return std::string();
    // gethostname need not terminate a truncated name; forcing the last byte caps the result at
    // 511 characters.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

bool isUserAdmin() {
    return getuid() == 0;
}

bool getProcessUserId(uint32_t* uid) {
    if (uid) *uid = getuid();
    // Cannot fail; true even when uid is null.
    return true;
}

std::string userIdToString(const uint32_t& uid) {
    return std::to_string(uid);
}

bool getUserIdFromName(const std::string& name, uint32_t* uid) {
    std::vector<char> buffer(lookupBufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd entry{};
    passwd* result = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return false;
    if (uid) *uid = entry.pw_uid;
    return true;
}

bool getGroupIdFromName(const std::string& name, uint32_t* gid) {
    std::vector<char> buffer(lookupBufferSize(_SC_GETGR_R_SIZE_MAX));
    group entry{};
    group* result = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return false;
    if (gid) *gid = entry.gr_gid;
    return true;
}

bool getGroups(const std::string& user, std::set<uint32_t>* groups) {
    std::vector<char> buffer(lookupBufferSize(_SC_GETPW_R_SIZE_MAX));
    passwd entry{};
    passwd* result = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return false;

    int count = 64;
    std::vector<gid_t> list(static_cast<size_t>(count));
    // When the user has more than 64 groups getgrouplist returns -1 and stores the needed count;
    // with 70 groups the list is resized to 70 and filled by the second call.
    if (getgrouplist(user.c_str(), entry.pw_gid, list.data(), &count) < 0) {
        if (count <= 64) return false;
        list.resize(static_cast<size_t>(count));
        if (getgrouplist(user.c_str(), entry.pw_gid, list.data(), &count) < 0) return false;
    }
    // A null set only confirms that the user exists.
    if (!groups) return true;
    groups->clear();
    for (int i = 0; i < count; ++i) groups->insert(list[static_cast<size_t>(i)]);
    return true;
}

bool envValue(const char* name, std::string* value) {
    if (!value || !name) return false;
    const size_t length = std::strlen(name);
    // Stops at a null or empty entry; the first match wins, so a name set twice yields its
    // earliest value.
    for (char** entry = environ; entry && *entry && **entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (!equals) continue;
        // Requiring '=' right after the full name keeps "PATH" from matching "PATHEXT=...".
        if (static_cast<size_t>(equals - *entry) == length && std::strncmp(*entry, name, length) == 0) {
            *value = equals + 1;
            return true;
        }
    }
    return false;
}

int configureOpenFilesToMax() {
    constexpr rlim_t kWanted = 131072;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    const rlim_t soft = limit.rlim_cur;
    const rlim_t hard = limit.rlim_max;
    if (soft >= kWanted) return 0;

    // Soft and hard limits are set equal; an unprivileged process cannot raise a hard limit again
    // once lowered.
    auto setBoth = [](rlim_t value) {
        rlimit next{value, value};
        return setrlimit(RLIMIT_NOFILE, &next) == 0;
    };
    if (setBoth(kWanted)) return 0;
    // Example: soft 1024, hard 4096, unprivileged: 131072 is refused as above the hard limit, then
    // 4096 succeeds and 0 is returned.
    if (setBoth(hard < kWanted ? hard : kWanted)) return 0;
    if (soft < 12288 && setBoth(12288)) return 0;
    if (soft < 10240) return setBoth(10240) ? 0 : -1;
    // Reached when the soft limit lies between 10240 and 131072 and no raise succeeded; the limit
    // is left unchanged.
    return -1;
}

} // namespace q7
