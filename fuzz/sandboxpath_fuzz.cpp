// User-given path texts through the sandbox's text rules and an S3 root,
// which touch no file system, and through a File root on a real tree with
// links that lead out. Checks that nothing crashes, that no accepted text
// keeps a ".." or leaves its prefix, and that every accepted local path
// stays inside the root as the kernel would follow it.
#include "server/users/sandbox.h"

#include <boost/filesystem/operations.hpp>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = boost::filesystem;

namespace {

bool hasDotDot(const fs::path& p) {
    for (const fs::path& element : p) {
        if (element.native() == "..") return true;
    }
    return false;
}

const kz::SandboxRoots& s3Roots() {
    static const kz::SandboxRoots roots = [] {
        kz::SandboxRoots r;
        kz::SandboxMapping::Path spec;
        spec.type = kz::SandboxMapping::Path::S3;
        spec.s3Bucket.bucketName = "bucket";
        spec.path = "/tenant";
        r["s3"].spec = spec;
        if (kz::resolveSandboxDir("s3", r["s3"]) != 0) std::abort();
        return r;
    }();
    return roots;
}

// A tree made once under a temporary directory and removed at exit (not
// after a crash): the root R and the directory X outside it.
//   R/a/b, R/a/dir/, R/in -> a, R/up -> .., R/abs -> /, R/l -> X,
//   R/l2 -> new/../l, R/dangling -> nothere, R/dout -> X/new,
//   R/loop1 <-> R/loop2, X/secret, X/sub/
struct FileTree {
    fs::path base;
    fs::path root;
    kz::SandboxRoots roots;

    FileTree() {
        char pattern[] = "/tmp/tw-sandboxfuzz-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        base = fs::canonical(pattern);
        root = base / "R";
        const fs::path outside = base / "X";
        fs::create_directories(root / "a" / "dir");
        fs::create_directories(outside / "sub");
        touch(root / "a" / "b");
        touch(outside / "secret");
        fs::create_symlink("a", root / "in");
        fs::create_symlink("..", root / "up");
        fs::create_symlink("/", root / "abs");
        fs::create_symlink(outside, root / "l");
        fs::create_symlink("new/../l", root / "l2");
        fs::create_symlink("nothere", root / "dangling");
        fs::create_symlink(outside / "new", root / "dout");
        fs::create_symlink("loop2", root / "loop1");
        fs::create_symlink("loop1", root / "loop2");
        roots[""].spec = kz::SandboxMapping::Path(root.string());
        if (!kz::tryResolveSandboxRoots(roots)) std::abort();
    }
    ~FileTree() {
        boost::system::error_code ignored;
        fs::remove_all(base, ignored);
    }

    static void touch(const fs::path& p) {
        FILE* f = std::fopen(p.c_str(), "w");
        if (!f) std::abort();
        std::fclose(f);
    }
};

FileTree& fileTree() {
    static FileTree tree;
    return tree;
}

// The kernel's own answer: whether p, followed as a path to create, stays
// inside root. The longest leading part that exists is resolved with
// realpath(); what follows must be plain new names (no "..", and the first
// of them not a dangling link, which a creation would follow).
bool kernelInside(const fs::path& root, const fs::path& p, bool finalLinkKept) {
    if (hasDotDot(p)) return false;
    fs::path existing = p;
    std::vector<fs::path> missing;
    struct stat st;
    while (::stat(existing.c_str(), &st) != 0) {
        if (existing == existing.root_path()) return false;
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    if (!missing.empty()) {
        const fs::path first = existing / missing.back();
        const bool dangling = ::lstat(first.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (dangling && !(finalLinkKept && missing.size() == 1)) return false;
    }
    char real[PATH_MAX];
    if (!::realpath(existing.c_str(), real)) return false;
    const std::string text = real;
    const std::string& top = root.native();
    return text == top || text.rfind(top + "/", 0) == 0;
}

void checkFileRoot(const std::string& text) {
    if (text.find('\0') != std::string::npos) return;
    FileTree& tree = fileTree();
    const std::string userPath = "/" + text;
    struct Mode {
        kz::SandboxPathCheck check;
        unsigned follow;
    };
    for (const Mode mode : {Mode{kz::MayBeMissing, 1}, Mode{kz::MustExist, 1}, Mode{kz::MustExist, 0}}) {
        kz::SandboxPath sp{fs::path(userPath)};
        std::string error;
        if (!kz::resolveSandboxPath(tree.roots, &sp, &error, nullptr, mode.check, mode.follow)) {
            if (error.empty()) std::abort();
            continue;
        }
        if (!kernelInside(tree.root, sp.resolvedPath, mode.follow == 0)) {
            std::fprintf(stderr, "escaped: %s (check %u, follow %u) -> %s\n", userPath.c_str(),
                         static_cast<unsigned>(mode.check), mode.follow, sp.resolvedPath.c_str());
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    auto [name, rest] = kz::splitRootPrefix(text);
    if (!name.empty() && name + ":" + rest != text) std::abort();
    if (name.empty() && rest != text && !(text[0] == ':' && rest.empty())) std::abort();

    fs::path normal;
    if (kz::normaliseInsideRoot(text, &normal) && !text.empty()) {
        if (!normal.has_root_directory() || normal.has_root_name() || hasDotDot(normal)) std::abort();
        if (normal.native() != "/" && (text.back() == '/') != (normal.native().back() == '/')) std::abort();
        fs::path again;
        if (!kz::normaliseInsideRoot(normal.string(), &again) || again != normal) std::abort();
    }

    fs::path joined;
    if (kz::pathCat(fs::path("/data"), fs::path(text), &joined) && joined.native().rfind("/data", 0) != 0) {
        std::abort();
    }

    kz::SandboxPath sp{fs::path("s3:" + text)};
    std::string error;
    if (kz::resolveSandboxPath(s3Roots(), &sp, &error, nullptr, kz::MayBeMissing, 1)) {
        const std::string& key = sp.resolvedPath.native();
        if (key.rfind("/tenant", 0) != 0 || hasDotDot(sp.resolvedPath)) std::abort();
    } else if (error.empty()) {
        std::abort();
    }

    checkFileRoot(text);
    return 0;
}
