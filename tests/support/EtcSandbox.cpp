/*
 * Builds a private /etc for the test process and edits accounts in it. setUp moves the process
 * into its own mount namespace, makes every mount private so nothing propagates back, copies /etc
 * onto a tmpfs at /mnt and bind-mounts that copy over /etc, keeping a descriptor to the machine's
 * original. After that, addUser, addGroup and setPassword append or rewrite text lines in the
 * copy's passwd, group and shadow, while hostEtcFile still reads the original through the saved
 * descriptor. File-scope statics hold the shared state: sActive gates the account calls, which
 * throw until setUp has succeeded, and sNextId hands out ids.
 */
#include "EtcSandbox.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tw::test {

namespace {
// Set only after the bind mount succeeds, so a repeated setUp returns success at once without
// mounting again.
bool sActive = false;
// The machine's /etc directory, opened before the copy is bound over it.
int sHostEtc = -1;
// Fixture ids start here and must be free in the host's databases too.
uid_t sNextId = 61200;

// The tmpfs mounted here is visible only inside the private namespace; the copy then lives at
// /mnt/etc.
const char* const kCopyBase = "/mnt";

// Forks and execs args[0] as an absolute path (execv does no PATH search), then waits, retrying on
// EINTR. Answers true only for a normal exit with status 0; a failed exec exits 127 and so counts
// as failure.
bool runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Skips any number already used as a uid or gid in the databases visible now, and the caller may
// use it for both. Example: with 61200 taken as a gid, this answers 61201 and the next call starts
// at 61202.
uid_t nextFreeId() {
    while (getpwuid(sNextId) != nullptr || getgrgid(sNextId) != nullptr) ++sNextId;
    return sNextId++;
}

// Throws on a failed write, so a test never goes on with a half-written account.
void appendLine(const std::string& path, const std::string& line) {
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
    if (!out.flush()) throw std::runtime_error("cannot append to " + path);
}

// A file that cannot be opened yields empty text, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}
} // namespace

// The order matters: the recursive private remount must come before the tmpfs and the bind, or
// those mounts could propagate to the machine's namespace.
std::string EtcSandbox::setUp() {
    if (sActive) return "";
    if (geteuid() != 0) return "needs root for a private mount namespace and real accounts";
    if (unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("make / private");
    if (mount("tw-etc", kCopyBase, "tmpfs", 0, "mode=0755") != 0) return failure("mount tmpfs");
    // Other programs on the machine may create and remove lock files in
    // /etc while it is copied; cp then fails on the vanished name, so the
    // copy is retried a few times.
    bool copied = false;
    for (int attempt = 0; attempt < 5 && !copied; ++attempt) {
        // The partial copy of a failed try is removed so that the next cp -a starts from nothing.
        if (attempt > 0) runProgram({"/bin/rm", "-rf", std::string(kCopyBase) + "/etc"});
        copied = runProgram({"/bin/cp", "-a", "/etc", kCopyBase});
    }
    // A name that vanished on every try is of no interest as long as the
    // account databases and the PAM configuration made it into the copy.
    const std::string copyDir = std::string(kCopyBase) + "/etc/";
    // These checks only count when every try failed: then a missing account database or PAM file
    // ends setUp, otherwise the partial copy is accepted.
    for (const char* needed : {"passwd", "group", "shadow", "pam.d/common-auth", "pam.d/common-account"}) {
        if (!copied && access((copyDir + needed).c_str(), F_OK) != 0) return "cp -a /etc failed";
    }
    const std::string copy = std::string(kCopyBase) + "/etc";
    // Taken before the bind, so it keeps pointing at the machine's directory; O_PATH is enough for
    // the openat lookups in hostEtcFile.
    sHostEtc = open("/etc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (sHostEtc < 0) return failure("open /etc");
    // On failure sActive stays false and the descriptor is released; the tmpfs stays mounted in
    // this namespace.
    if (mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
        const std::string why = failure("bind the copy over /etc");
        close(sHostEtc);
        sHostEtc = -1;
        return why;
    }
    sActive = true;
    return "";
}

bool EtcSandbox::active() { return sActive; }

// A "$6$" setting (SHA-512 crypt) with 16 salt characters from the 64-symbol alphabet; crypt_r
// with a zeroed crypt_data needs no shared static buffer. A result starting with '*' is crypt's
// failure token. The generator is seeded once per process.
std::string EtcSandbox::cryptHash(const std::string& password) {
    static std::mt19937_64 random{std::random_device{}()};
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string setting = "$6$";
    for (int i = 0; i < 16; ++i) setting += alphabet[random() % 64];
    struct crypt_data data {};
    const char* hash = crypt_r(password.c_str(), setting.c_str(), &data);
    if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt failed");
    return hash;
}

EtcSandbox::Account EtcSandbox::addUser(const std::string& name, const std::string& password,
                                        const AccountOptions& options) {
    if (!sActive) throw std::runtime_error("EtcSandbox is not set up");
    Account account;
    account.name = name;
    // An alias takes the uid given in aliasOf and the gid from that uid's passwd entry, so aliasOf
    // must already have one; no group line is added.
    if (options.alias) {
        account.uid = options.aliasOf;
        account.gid = getpwuid(options.aliasOf)->pw_gid;
    } else {
        // A fresh number serves as both uid and gid, with a matching group line.
        account.uid = nextFreeId();
        account.gid = account.uid;
        appendLine("/etc/group", name + ":x:" + std::to_string(account.gid) + ":");
    }
    appendLine("/etc/passwd", name + ":x:" + std::to_string(account.uid) + ":" + std::to_string(account.gid) +
                                  "::" + options.home + ":/usr/sbin/nologin");
    const std::string hash = options.emptyPassword ? "" : cryptHash(password);
    // Shadow fields after the hash: last change, minimum age 0, maximum 99999, warning 7.
    appendLine("/etc/shadow", name + ":" + hash + ":" + options.lastChange + ":0:99999:7:::");
    return account;
}

gid_t EtcSandbox::addGroup(const std::string& name, const std::vector<std::string>& members) {
    if (!sActive) throw std::runtime_error("EtcSandbox is not set up");
    const gid_t gid = nextFreeId();
    std::string line = name + ":x:" + std::to_string(gid) + ":";
    // Members are joined by commas, e.g. {"a","b"} gives "name:x:61203:a,b".
    for (size_t i = 0; i < members.size(); ++i) line += (i ? "," : "") + members[i];
    appendLine("/etc/group", line);
    return gid;
}

std::string EtcSandbox::hostEtcFile(const std::string& name) {
    if (!sActive) throw std::runtime_error("EtcSandbox is not set up");
    // Resolving relative to the saved descriptor reaches the machine's file even though /etc is
    // now covered by the copy.
    const int fd = openat(sHostEtc, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the machine's /etc/" + name);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Loops until end of file (n == 0) or a real error, retrying on EINTR; an error throws after
    // the descriptor is closed.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (n < 0) throw std::runtime_error("cannot read the machine's /etc/" + name);
    return text;
}

std::string EtcSandbox::shadowLine(const std::string& name) {
    std::istringstream lines(readAll("/etc/shadow"));
    std::string line;
    while (std::getline(lines, line)) {
        // Matching on "name:" keeps "bob" from matching "bobby". No match answers empty text.
        if (line.compare(0, name.size() + 1, name + ":") == 0) return line;
    }
    return "";
}

void EtcSandbox::setPassword(const std::string& name, const std::string& password) {
    std::istringstream lines(readAll("/etc/shadow"));
    std::string line;
    std::string out;
    while (std::getline(lines, line)) {
        // Every line of the account gets a fresh hash; an unknown name leaves the file unchanged
        // but still rewritten.
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            const size_t second = line.find(':', name.size() + 1);
            // Keeps everything from the colon after the hash, e.g. "bob:OLD:19000:0:..." becomes
            // "bob:NEW:19000:0:...".
            line = name + ":" + cryptHash(password) + line.substr(second);
        }
        out += line + "\n";
    }
    writeAll("/etc/shadow", out);
}

} // namespace tw::test
