// User-given path texts through the sandbox's text rules and an S3 root,
// which touch no file system. Checks that nothing crashes and that no
// accepted text keeps a ".." or leaves its prefix.
#include "server/users/sandbox.h"

#include <cstdlib>
#include <string>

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
    return 0;
}
