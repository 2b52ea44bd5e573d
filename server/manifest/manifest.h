// A parsed manifest: the file list of one sub-transfer. Only what the
// runtime reads exists so far (the user, the stream size and the three
// lists); parsing, validation and the remaining state are added by their
// owner, and until then the lists are filled through the append functions.
//
// Thread safety: owned by one sub-transfer; not shared between threads while
// it is being changed.
#pragma once

#include "server/users/user.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstdint>
#include <vector>

namespace kz {

class Manifest {
public:
    // One data file of the stream.
    struct FileData {
        SandboxPath path;
        uint64_t size = 0;
        // First byte of the file in this set; 0 except for a split file's
        // later pieces.
        uint64_t startOffset = 0;
    };

    boost::intrusive_ptr<User> getUser() const { return mUser; }
    uint64_t size() const { return mSize; }
    const std::vector<FileData>& fileDataList() const { return mFileList; }
    const std::vector<SandboxPath>& emptyFileList() const { return mEmptyFileList; }
    const std::vector<SandboxPath>& emptyDirList() const { return mEmptyDirList; }

    void setUser(const boost::intrusive_ptr<User>& user) { mUser = user; }
    void setSize(uint64_t size) { mSize = size; }
    void appendFileData(const FileData& file) { mFileList.push_back(file); }
    void appendEmptyFile(const SandboxPath& path) { mEmptyFileList.push_back(path); }
    void appendEmptyDir(const SandboxPath& path) { mEmptyDirList.push_back(path); }

private:
    std::vector<FileData> mFileList;
    std::vector<SandboxPath> mEmptyDirList;
    std::vector<SandboxPath> mEmptyFileList;
    uint64_t mSize = 0;
    boost::intrusive_ptr<User> mUser;
};

} // namespace kz
