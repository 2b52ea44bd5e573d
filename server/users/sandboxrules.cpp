/*
 * Lexical helpers for sandbox paths. They split a "root:" prefix off user text, normalise S3 keys,
 * join paths, and carry a trailing slash or final "." over to a resolved path. None of them query
 * the filesystem. kNoSuchSandboxPath is the directory given to a token whose root cannot be found.
 */
#include "server/users/sandbox.h"

namespace kz {

namespace fs = boost::filesystem;

const char kNoSuchSandboxPath[] = "/_no_such_tidewheel_sandbox_";

namespace {

bool isRootNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool endsWithSlash(const std::string& text) {
    return !text.empty() && text.back() == '/';
}

} // namespace

namespace sandbox_detail {

// Boost 1.74's filename() and filename_is_dot() stop at a NUL byte, so a
// last element such as ".\0x" would pass for "."; the iterator keeps the
// whole element.
bool lastElementIsDot(const fs::path& path) {
    if (path.empty()) return false;
    auto last = path.end();
    --last;
    // The whole last element is compared, so "/a/." matches and "/a/.x" does not.
    return last->native() == ".";
}

fs::path withoutLastDot(const fs::path& path) {
    std::string text = path.native();
    // One "/." is dropped, then trailing slashes down to a single "/": "/a/b/." gives "/a/b", and
    // "/." gives "/".
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0) text.pop_back();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(std::move(text));
}

} // namespace sandbox_detail

std::pair<std::string, std::string> splitRootPrefix(const std::string& text) {
    // "docs:/x" splits into "docs" and "/x"; "/docs:/x" or "a b:/x" hit a non-name character and
    // return no root with the whole text.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            // A leading colon names no root and leaves nothing to resolve.
            if (i == 0) return {std::string(), std::string()};
            return {text.substr(0, i), text.substr(i + 1)};
        }
        if (!isRootNameChar(c)) break;
    }
    return {std::string(), text};
}

void applyTrailingSeparator(const std::string& text, fs::path& path) {
    if (path.native() == "/") return;
    const bool dotName = sandbox_detail::lastElementIsDot(path);
    if (dotName) path = sandbox_detail::withoutLastDot(path); // "/." keeps its root
    // For text "/d/" and path "/srv/d", the result is "/srv/d/".
    if (endsWithSlash(text) && !endsWithSlash(path.native())) path = fs::path(path.native() + "/");
}

bool normaliseInsideRoot(const std::string& text, fs::path* out) {
    if (text.empty()) {
        if (out) out->clear();
        return true;
    }
    fs::path n = fs::path(text).lexically_normal();
    // Relative text and text with a root name are refused.
    if (n.has_root_name() || !n.has_root_directory()) return false;
    applyTrailingSeparator(text, n);
    // Boost keeps a ".." that would climb above "/" (/../x stays /../x), so
    // any ".." left here means the text leaves its root.
    for (const fs::path& element : n) {
        if (element.native() == "..") return false;
    }
    if (out) *out = std::move(n);
    return true;
}

bool pathCat(const fs::path& base, const fs::path& second, fs::path* out) {
    if (base.empty()) {
        if (out) *out = second;
        return true;
    }
    if (second.empty()) {
        if (out) *out = base;
        return true;
    }
    if (second.has_root_name()) return false;
    const std::string& text = second.native();
    // All leading slashes of second are dropped, so it is always joined below base: "/srv" and
    // "//x" give "/srv/x". A second made only of slashes returns base.
    const size_t start = text.find_first_not_of('/');
    if (start == std::string::npos) {
        if (out) *out = base;
        return true;
    }
    std::string joined = base.native();
    if (!endsWithSlash(joined)) joined += '/';
    joined.append(text, start, std::string::npos);
    if (out) *out = fs::path(std::move(joined));
    return true;
}

// Both the user and the resolved path are joined, so they stay in step; status is copied as is and
// may not describe the new path.
bool pathCat(const SandboxPath& source, const fs::path& relative, SandboxPath* out) {
    fs::path userPath;
    fs::path resolvedPath;
    if (!pathCat(source.userPath, relative, &userPath) || !pathCat(source.resolvedPath, relative, &resolvedPath)) {
        return false;
    }
    if (out) {
        out->userPath = std::move(userPath);
        out->resolvedPath = std::move(resolvedPath);
        out->sandboxRoot = source.sandboxRoot;
        out->status = source.status;
    }
    return true;
}

std::string SandboxPath::genericOutputString() const {
    if (sandboxRoot && sandboxRoot->type != SandboxMapping::Path::File) {
        return "s3://" + sandboxRoot->s3Bucket.bucketName + resolvedPath.generic_string();
    }
    return resolvedPath.generic_string();
}

} // namespace kz
