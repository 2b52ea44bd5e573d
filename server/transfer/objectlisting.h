// Walking the objects under a path on an S3 root, as the libraries below
// object storage see it: the manifest maker lists a bucket source through
// this interface without linking the object-storage library. The listing
// over the store is registered from above (s3file::installS3Listing, in
// server/s3/s3filesystem.h); until then create() fails. A test may put its
// own listing in front of it through setFactory (an in-memory listing).
//
// Thread safety: an iterator is used by one thread. The factories are set
// before any thread lists.
#pragma once

#include "server/runtime/response.h"
#include "server/users/sandbox.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace kz::s3file {

// One listing in progress; every iterator operation forwards to it.
class RecursiveFileIteratorImpl {
public:
    virtual ~RecursiveFileIteratorImpl() = default;
    virtual Response begin() = 0;
    virtual Response next() = 0;
    virtual bool isDone() const = 0;
    virtual bool isRecursive() const = 0;
    virtual std::string name() const = 0;
    virtual uint64_t size() const = 0;
    virtual uint64_t modifedTimeMsSinceEpoch() const = 0;
    virtual std::string getSourceName() const = 0;
};

class RecursiveFileIterator {
public:
    using Factory = Outcome<RecursiveFileIterator> (*)(const SandboxPath& path);

    RecursiveFileIterator() = default;
    explicit RecursiveFileIterator(std::unique_ptr<RecursiveFileIteratorImpl> impl) : mImpl(std::move(impl)) {}
    RecursiveFileIterator(RecursiveFileIterator&& other) noexcept { std::swap(mImpl, other.mImpl); }
    RecursiveFileIterator& operator=(RecursiveFileIterator&& other) noexcept {
        std::swap(mImpl, other.mImpl);
        return *this;
    }

    // Nothing is sent until begin().
    static Outcome<RecursiveFileIterator> create(const SandboxPath& path) {
        if (path.sandboxRoot == nullptr || path.sandboxRoot->type != SandboxMapping::Path::S3) {
            return Outcome<RecursiveFileIterator>::fail("Invalid sandbox type.", InvalidParameter);
        }
        if (factory() != nullptr) return factory()(path);
        if (s3Factory() != nullptr) return s3Factory()(path);
        return Outcome<RecursiveFileIterator>::fail("Object storage is not available.", OperationFailed);
    }
    // A listing that replaces the real one (tests); null restores it.
    static Factory& factory() {
        static Factory sFactory = nullptr;
        return sFactory;
    }
    static void setFactory(Factory f) { factory() = f; }
    // The listing over the S3 store, registered by installS3Listing.
    static Factory& s3Factory() {
        static Factory sFactory = nullptr;
        return sFactory;
    }

    Response begin() { return mImpl->begin(); }
    Response next() { return mImpl->next(); }
    bool isDone() const { return !mImpl || mImpl->isDone(); }
    bool isRecursive() const { return mImpl && mImpl->isRecursive(); }
    std::string name() const { return mImpl ? mImpl->name() : std::string(); }
    uint64_t size() const { return mImpl ? mImpl->size() : 0; }
    uint64_t modifedTimeMsSinceEpoch() const { return mImpl ? mImpl->modifedTimeMsSinceEpoch() : 0; }
    std::string getSourceName() const { return mImpl ? mImpl->getSourceName() : std::string(); }
    // The current name is empty or ends in "/".
    bool isNameDir() const {
        const std::string n = name();
        return n.empty() || n.back() == '/';
    }
    // The current name's last component is ".", "..", "./" or "../".
    bool isNameUnsupported() const {
        std::string n = name();
        if (!n.empty() && n.back() == '/') n.pop_back();
        const size_t slash = n.rfind('/');
        const std::string last = slash == std::string::npos ? n : n.substr(slash + 1);
        return last == "." || last == "..";
    }

private:
    std::unique_ptr<RecursiveFileIteratorImpl> mImpl;
};

} // namespace kz::s3file
