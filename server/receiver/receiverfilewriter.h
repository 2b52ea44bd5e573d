// The receiver's write path: every block of file data that a receive
// server accepts reaches the disk through here. It owns the receiver's file
// mapper (write mode, 64 cached files) and hands each receiving stream a
// writer instance.
//
// So far the least form: queueWrite writes at once on the calling thread
// (no cache lines, no "recv writer" threads), and the mapper's flush lists
// are taken, flushed and handed back on the same thread through the same
// flush-list protocol the worker threads will follow.
//
// Thread safety: everything runs on the receiver thread, except an
// instance's state, which its mutex guards.
#pragma once

#include "server/runtime/id.h"
#include "server/transfer/filemanager.h"
#include "server/transfer/filemapper.h"

#include "arch/Mutex.h"

#include <boost/filesystem/path.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace kz {

class ReceiverFileManager;
class User;

class ReceiverFileWriterInstance {
public:
    ReceiverFileWriterInstance(uint64_t id, const boost::intrusive_ptr<User>& user, ReceiverFileManager* fileManager);
    ~ReceiverFileWriterInstance();

    uint64_t id() const { return mId; }
    ReceiverFileManager* fileManager() const { return mFileManager; }
    // A copy of the first fatal error, taken under the mutex.
    DataStream::RetVal lastError() const;
    bool active() const;

private:
    friend class ReceiverFileWriter;

    const uint64_t mId;
    boost::intrusive_ptr<User> mUser;
    ReceiverFileManager* mFileManager;
    mutable Mutex mMutex;
    uint64_t mPendingLines = 0;
    DataStream::RetVal mLastError;
    bool mActive = true;
};

class ReceiverFileWriter {
public:
    using Instance = std::shared_ptr<ReceiverFileWriterInstance>;

    static constexpr uint32_t kMaxCachedFiles = 64;

    ReceiverFileWriter();
    ~ReceiverFileWriter();
    ReceiverFileWriter(const ReceiverFileWriter&) = delete;
    ReceiverFileWriter& operator=(const ReceiverFileWriter&) = delete;

    // Nothing to start while writes are synchronous.
    DataStream::RetVal start();

    Instance newWriter(unsigned long id, const boost::intrusive_ptr<User>& user, const ReceiverTransferId& transferId,
                       ReceiverFileManager* fileManager);
    void releaseWriter(const Instance& instance);
    void abort(const Instance& instance);
    void clearCachedFiles(const Instance& instance);
    bool areWritesFinished(const Instance& instance) const;
    DataStream::RetVal finishWrites(const Instance& instance);
    void getAsyncError(unsigned long id, DataStream::RetVal& out) const;

    DataStream::RetVal queueWrite(const Instance& instance, unsigned long fileIndex,
                                  const boost::filesystem::path& filePath, unsigned long fileKey,
                                  unsigned long fileSize, unsigned long offset, unsigned long length,
                                  const unsigned char* data);
    // Flushes what the mapper queued and hands the results back.
    void processQueuedWrites();
    void finalizeWrites() {}
    bool writesRedLine() const { return false; }
    void asyncFlushFiles(unsigned long id, unsigned int checkpoint, Mutex* mutex, unsigned int* reportCount,
                         unsigned int* flushedCheckpoint);

    FileMapper& fileMapper() { return mFileMapper; }

private:
    FileMapper mFileMapper;
    uint64_t mClearFlushId = 0;
    std::unordered_map<uint64_t, Instance> mWriters;
};

} // namespace kz
