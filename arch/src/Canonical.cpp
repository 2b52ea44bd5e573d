#include "arch/Canonical.h"

#include "arch/Debug.h"

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <vector>

namespace kz {

namespace fs = boost::filesystem;
using boost::system::error_code;

namespace {

// A cycle of symbolic links is reported once the scan has restarted this
// often (the kernel gives up far earlier, after 40 links).
constexpr unsigned kMaxRescans = 32767;

// Passes of weakly_canonical over a path whose missing tail held "..", at
// most: the kernel's own limit on links in one lookup.
constexpr unsigned kMaxWeakPasses = 40;

const char kCanonical[] = "boost::filesystem::canonical";
const char kWeaklyCanonical[] = "boost::filesystem::weakly_canonical";

// Throws or stores code; always true so that callers can return at once.
bool fail(const error_code& code, const fs::path& p, error_code* ec, const char* operation) {
    if (!ec) throw fs::filesystem_error(operation, p, code);
    *ec = code;
    return true;
}

// Elements are compared by text: path equality walks both paths element by
// element, which costs more than the rest of a cached step.
bool isDot(const fs::path& element) {
    return element.native() == ".";
}

bool isDotDot(const fs::path& element) {
    return element.native() == "..";
}

// A symbolic link met during a scan whose canonical form is not known yet.
// The scan's source always ends with the elements that followed the link,
// so once only rest elements remain, the result built so far is the
// canonical form of the link's target.
struct PendingLink {
    fs::path link;
    size_t rest;
};

} // namespace

namespace internal {

bool error(int value, const fs::path& p, error_code* ec, const char* operation) {
    if (value == 0) {
        if (ec) ec->clear();
        return false;
    }
    return fail(error_code(value, boost::system::system_category()), p, ec, operation);
}

fs::path canonical(const fs::path& p, const fs::path& base, error_code* ec, CanonicalCache& cache) {
    fs::path source;
    if (p.has_root_directory()) {
        source = p;
    } else {
        fs::path start = base;
        if (start.empty() || !start.has_root_directory()) {
            fs::path cwd = ec ? fs::current_path(*ec) : fs::current_path();
            if (ec && *ec) return fs::path();
            start = start.empty() ? cwd : cwd / start;
        }
        source = start / p;
    }

    if (auto hit = cache.find(source); hit != cache.end()) {
        if (ec) ec->clear();
        return hit->second;
    }

    error_code statusError;
    fs::file_status status = fs::status(source, statusError);
    if (status.type() == fs::status_error) {
        fail(statusError, source, ec, kCanonical);
        return fs::path();
    }
    if (!fs::exists(status)) {
        fail(error_code(ENOENT, boost::system::generic_category()), source, ec, kCanonical);
        return fs::path();
    }

    const fs::path requested = source;
    const fs::path root = source.root_path();
    std::vector<PendingLink> pending;
    std::vector<fs::path> elements;
    fs::path result;
    unsigned rescans = 1;

    for (bool rescan = true; rescan;) {
        rescan = false;
        elements.assign(source.begin(), source.end());
        result.clear();
        for (size_t i = 0; i < elements.size(); ++i) {
            const fs::path& element = elements[i];
            const size_t remaining = elements.size() - i - 1;
            if (isDot(element)) {
                // nothing to do
            } else if (isDotDot(element)) {
                if (result != root) result.remove_filename();
            } else {
                result /= element;
                if (auto hit = cache.find(result); hit != cache.end()) {
                    result = hit->second;
                } else {
                    error_code linkError;
                    fs::file_status linkStatus = fs::symlink_status(result, linkError);
                    if (linkError) {
                        fail(linkError, result, ec, "boost::filesystem::symlink_status");
                        return fs::path();
                    }
                    if (linkStatus.type() != fs::symlink_file) {
                        cache.emplace(result, result);
                    } else {
                        if (++rescans > kMaxRescans) {
                            fail(error_code(ELOOP, boost::system::system_category()), requested, ec, kCanonical);
                            return fs::path();
                        }
                        fs::path target = fs::read_symlink(result, linkError);
                        if (linkError) {
                            fail(linkError, result, ec, "boost::filesystem::read_symlink");
                            return fs::path();
                        }
                        pending.push_back({result, remaining});
                        result.remove_filename();
                        fs::path next = target.has_root_directory() ? target : result / target;
                        for (size_t j = i + 1; j < elements.size(); ++j) next /= elements[j];
                        source = std::move(next);
                        rescan = true;
                        break;
                    }
                }
            }
            while (!pending.empty() && pending.back().rest == remaining) {
                cache[pending.back().link] = result;
                pending.pop_back();
            }
        }
    }

    if (ec) ec->clear();
    Q7_ASSERT_MSG(result.is_absolute(), "canonical() implementation error; please report");
    cache.try_emplace(source, result);
    if (requested.native() != source.native()) cache.try_emplace(requested, result);
    return result;
}

} // namespace internal

namespace {

// One pass of weakly_canonical over p: the canonical existing head followed
// by the rest of p, lexically normalised when that rest holds "." or "..".
// False when it failed (ec set, or thrown without ec).
bool weaklyCanonicalPass(const fs::path& p, error_code* ec, CanonicalCache& cache, fs::path* result,
                         bool* tailEmpty, bool* tailHasDots) {
    fs::path head = p;
    for (; !head.empty(); head = head.parent_path()) {
        error_code statusError;
        fs::file_status status = fs::status(head, statusError);
        if (status.type() == fs::status_error) {
            internal::error(1, head, ec, kWeaklyCanonical);
            return false;
        }
        if (fs::exists(status)) break;
    }

    const auto headElements = std::distance(head.begin(), head.end());
    fs::path tail;
    *tailHasDots = false;
    auto it = p.begin();
    for (auto skip = headElements; skip > 0 && it != p.end(); --skip) ++it;
    for (; it != p.end(); ++it) {
        if (isDot(*it) || isDotDot(*it)) *tailHasDots = true;
        tail /= *it;
    }
    *tailEmpty = tail.empty();

    if (head.empty()) {
        *result = p.lexically_normal();
        return true;
    }
    error_code headError;
    fs::path canonicalHead = internal::canonical(head, fs::path(), &headError, cache);
    if (headError) {
        fail(headError, head, ec, kWeaklyCanonical);
        return false;
    }
    if (tail.empty()) {
        *result = std::move(canonicalHead);
    } else if (*tailHasDots) {
        *result = (canonicalHead / tail).lexically_normal();
    } else {
        *result = canonicalHead / tail;
    }
    return true;
}

} // namespace

namespace internal {

fs::path weakly_canonical(const fs::path& p, error_code* ec, CanonicalCache& cache) {
    if (auto hit = cache.find(p); hit != cache.end()) {
        if (ec) ec->clear();
        return hit->second;
    }

    // A ".." in the missing tail removes the missing element before it as
    // text, so what follows the ".." now comes right after the existing
    // part: it may exist, and be or hold a symbolic link, which the text
    // does not show ("R/new/../link/x" must end where R/link leads). The
    // normalised path is therefore resolved again, until it no longer
    // changes. A path without dots in its missing tail is final at once, so
    // this settles within two or three passes; the bound only guards
    // against a file system that keeps changing under us.
    fs::path current = p;
    for (unsigned pass = 1;; ++pass) {
        fs::path result;
        bool tailEmpty = false;
        bool tailHasDots = false;
        if (!weaklyCanonicalPass(current, ec, cache, &result, &tailEmpty, &tailHasDots)) return fs::path();
        // Only a path that exists as a whole has a canonical form to remember.
        // A missing tail is not remembered: canonical() shares the cache and
        // must not take such an entry as proof that the path exists (nor a
        // dangling link, kept here as text, as its own resolution). A path
        // that needed another pass had a missing tail.
        if (pass == 1 && tailEmpty && !result.empty()) cache[p] = result;
        if (!tailHasDots || result.native() == current.native()) {
            if (ec) ec->clear();
            return result;
        }
        if (pass >= kMaxWeakPasses) {
            fail(error_code(ELOOP, boost::system::system_category()), p, ec, kWeaklyCanonical);
            return fs::path();
        }
        current = std::move(result);
    }
}

} // namespace internal

fs::path canonical(const fs::path& p, CanonicalCache* cache) {
    CanonicalCache local;
    return internal::canonical(p, fs::path(), nullptr, cache ? *cache : local);
}

fs::path weakly_canonical(const fs::path& p, CanonicalCache* cache) {
    CanonicalCache local;
    return internal::weakly_canonical(p, nullptr, cache ? *cache : local);
}

} // namespace kz
