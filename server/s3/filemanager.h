// The manifest file streams (FileManager and its sending and receiving
// variants) turn a manifest's files into a block stream
// (server/transfer/datastream.h): blocks map to files and offsets, each file
// has a flag word in which errors are marked, and a requester id names the
// stream to the file mapper and the writer.
//
// Thread safety: a stream is used by one thread at a time (the sending or
// receiving thread that owns its transfer). The streams guard their per-file
// flag words and error records with one mutex (mutex()), which the file
// writer, the file-creation thread and the object-storage threads also take;
// nothing else is done under it.
//
// Layering: the streams live with object storage, the lowest library that
// sees both the manifest and the object-storage manager, because the
// download cache and the uploads of this library call back into the sending
// and receiving streams. Those two are declared here and defined above: the
// sending stream, which downloads through the object-storage cache, in
// server/sender/senderfilemanager.cpp; the receiving stream, which drives the
// receiver's file writer and file-creation task, with them in
// server/receiver/receiverfilemanager.cpp. What this library calls on them
// is inline below.
#pragma once

#include "server/runtime/id.h"
#include "server/transfer/datastream.h"

#include "arch/Clock.h"
#include "arch/Mutex.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kz {

class CreateFilesSyncManager;
class CreateFilesTask;
class FileMapper;
class Manifest;
class ReceiverFileWriter;
class ReceiverFileWriterInstance;
class ReceiverLifetimeManager;
class S3Manager;
class User;
namespace s3 {
class UploadTransfer;
}

// The stream over a manifest's data files: block b covers stream bytes
// [b * 256, b * 256 + length), which fall into one or more data files (a
// block may span several small files); each piece ("chunk") is handled
// separately and reports its own file index.
class FileManager : public DataStream {
public:
    static constexpr uint32_t kBlockSize = 256;

    // Bits of a file's flag word; the first two come from the manifest.
    enum FileErrorBits : int32_t {
        FileUnreadable = 0x10,
        FileChangedWhileRead = 0x20,
        FileUnwritable = 0x40,
        FileChangedWhileWritten = 0x80,
        FileErrorMask = 0xF8,
    };

    explicit FileManager(S3Manager* s3Manager);
    ~FileManager() override;
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    // Forgets the previous manifest; with an S3 root, starts the
    // object-storage manager first and fails with its status. The manifest
    // is not owned and must outlive the stream (or the next setManifest).
    virtual RetVal setManifest(const Manifest* manifest);
    // Forgets the manifest and the user; the flag words stay.
    void clear();
    bool isValid() const;
    uint64_t size() const override;
    std::string makeErrorMessage(const RetVal& status) const override;

    // Whoever reads or changes a word holds mutex().
    std::vector<int32_t>& fileErrorList() { return mFileErrorList; }
    const std::vector<int32_t>& fileErrorList() const { return mFileErrorList; }
    const std::vector<uint64_t>& fileOverallIndexes() const;
    Mutex& mutex() const { return mMutex; }

    uint64_t requesterId() const { return mRequesterId; }
    const Manifest* manifest() const { return mManifest; }
    const boost::intrusive_ptr<User>& user() const { return mUser; }

protected:
    // A piece of a block that lies in one data file.
    struct Chunk {
        uint64_t fileIndex = 0;
        uint64_t fileOffset = 0;
        uint64_t bufferOffset = 0;
        uint64_t length = 0;
    };
    // The piece at stream position with remaining bytes of the block left:
    // its data file, the offset in that file and the piece's length (the
    // caller fills bufferOffset). Precondition: valid, position < size().
    Chunk chunkAt(uint64_t position, uint64_t remaining) const;
    size_t dataFileIndexFromPosition(uint64_t position) const;
    // Root types of the manifest's entries.
    bool hasS3Root() const;
    bool hasFileRoot() const;
    bool expectsS3Root() const;
    // Under the mutex: true when skipping is on and the file has an error bit.
    bool skipFile(uint64_t index, bool skipping) const;
    // Under the mutex: sets bit in the file's word.
    void markFile(uint64_t index, int32_t bit) const;

    S3Manager* mS3Manager;
    const Manifest* mManifest = nullptr;
    boost::intrusive_ptr<User> mUser;
    const uint64_t mRequesterId;
    mutable Mutex mMutex;
    // Marked from const block reads too, always under mMutex.
    mutable std::vector<int32_t> mFileErrorList;
    // The data file the last block lookup found: blocks come mostly in
    // stream order, so the next lookup is nearly always this file or the
    // next. Only a hint (checked before use), so relaxed.
    mutable std::atomic<size_t> mLastFileIndex{0};

    static std::atomic<uint64_t> sNextRequesterId;
};

// The sending stream: reads blocks from local files through the transfer
// record's read-mode file mapper, or from object storage through the
// download cache, which fetches a window of 5 MiB chunks ahead of the reads.
//
// The window (in chunks, from 1 up to the manager's per-download count)
// adapts by a vote, its changes at least 1.5 s apart: a read that had to
// wait for its chunk raises the vote (the chunks are fetched too late), a
// read of a chunk that had been ready for over 7 s lowers it (fetched too
// early, holding cache room for nothing). At a prefetch after reads, once
// 1.5 s have passed since the last change, a positive vote widens the
// window by one chunk, a negative one narrows it by one, and the vote
// starts again. Only a change starts the 1.5 s anew: a decision that found
// nothing to change leaves the next one free to act at once, so the first
// read that waits after a quiet stretch widens the window without a wait of
// its own (a transfer of small objects lasts only a few seconds).
class SenderFileManager : public FileManager {
public:
    struct ReadError {
        RetVal status;
        // Time of the engine's last report of the error (microseconds).
        uint64_t lastReportUs = 0;
    };

    SenderFileManager(FileMapper* fileMapper, S3Manager* s3Manager, bool skipFilesWithErrors);
    ~SenderFileManager() override;

    // The base operation; also forgets what was seen of the files.
    RetVal setManifest(const Manifest* manifest) override;

    RetVal readBlock(uint32_t block, uint8_t* buffer, uint32_t* length, const BlockRangeList& acknowledged,
                     bool resend) const override;
    RetVal writeBlock(uint32_t block, const uint8_t* data) override;
    // Inline: the download cache, below the sender, asks it.
    bool skipFileRead(uint64_t index) const { return skipFile(index, mSkipFilesWithErrors); }
    void prefetchNext(uint32_t block, const BlockRangeList& acknowledged);
    void setBlocksRead(const BlockRangeList& acknowledged);
    void closeResources();

    // Under mutex().
    std::map<uint64_t, ReadError>& readErrors() { return mReadErrors; }
    std::set<uint64_t>& peerErrorsToAck() { return mPeerErrorsToAck; }
    uint32_t prefetchWindow() const { return mPrefetchWindow; }
    // The clock of the window's periods and of the wait for S3 data; it
    // must outlive the stream. Set before the first read.
    void setClock(const Clock& clock) { mClock = &clock; }

    // A chunk read this long after it became ready was fetched too early.
    static constexpr uint64_t kLateLeadTimeUs = 7000000;
    // The shortest time between two changes of the window.
    static constexpr uint64_t kWindowPeriodUs = 1500000;
    // The error of a local file found changed (rewritten in place, or
    // replaced) when its end was read: the bytes sent may mix two versions.
    static constexpr const char* kChangedWhileSent = "File changed while it was sent";
    // The wait between two asks for a chunk that is not ready yet.
    static constexpr uint32_t kDataPollMs = 100;

private:
    // Runs the window decision of a finished period (see the class comment).
    void adaptPrefetchWindow();
    // After a chunk of data file index was read: at the file's end (and for
    // a resend of a file whose end was already read or acknowledged), a
    // look at the open file, which must still be the one first read, at
    // its recorded size. FileChanged when it is not.
    RetVal checkSourceUnchanged(uint64_t index, bool fileEnd, bool resend, const BlockRangeList& acknowledged) const;

    FileMapper* mFileMapper;
    uint32_t mPrefetchWindow = 1;
    // The window adaptation's state; changed by the const reads too, all on
    // the sender thread.
    mutable int32_t mPrefetchVote = 0;
    uint64_t mLastWindowChangeUs = 0;
    mutable bool mReadSinceDecision = false;
    const Clock* mClock = &Clock::real();
    bool mSkipFilesWithErrors;
    mutable std::map<uint64_t, ReadError> mReadErrors;
    std::set<uint64_t> mPeerErrorsToAck;
    // Per data file, on the sender thread: a fingerprint of the identity
    // the file had when this stream first read it (0: not read yet), and
    // whether its end was read. Eight bytes and a bit per file, so that a
    // file rewritten in place between its first and its last read is
    // caught with one fstat at its end instead of one per block.
    mutable std::vector<uint64_t> mSourceStamps;
    mutable std::vector<bool> mSourceEndRead;
    // The data file read last and the mapper's value for its entry (see
    // FileMapper::read), on the sender thread: the next block of the same
    // file skips the mapper's comparison of the path.
    mutable uint64_t mMatchedFileIndex = UINT64_MAX;
    mutable uint64_t mMatchedEntry = 0;
};

// The receiving stream: writes blocks into local files through the
// receiver's file writer once the file-creation task has made them.
class ReceiverFileManager : public FileManager {
public:
    struct WriteError {
        RetVal status;
        uint64_t lastReportUs = 0;
    };

    ReceiverFileManager(const ReceiverTransferId& transferId, ReceiverFileWriter* fileWriter,
                        CreateFilesSyncManager* syncManager, ReceiverLifetimeManager* lifetimeManager,
                        S3Manager* s3Manager);
    ~ReceiverFileManager() override;

    RetVal setManifest(const Manifest* manifest) override;
    RetVal writeBlock(uint32_t block, const uint8_t* data) override;
    RetVal readBlock(uint32_t block, uint8_t* buffer, uint32_t* length, const BlockRangeList& acknowledged,
                     bool resend) const override;
    void flushData() override {}
    // Called on the file-creation thread when its work has ended; set
    // before setManifest.
    void setCreationEndWake(std::function<void()> wake);
    bool skipFileWrite(uint64_t index) const;
    void asyncFlushData(uint32_t tag, Mutex* mutex, uint32_t* state, uint32_t* flushedTag);
    void getAsyncError(RetVal& status) const;
    void closeResources();
    void suspendTasks();
    bool resumeTasks();
    void abortTasks();
    bool markFilesTransferred();
    bool isFinished() const;
    void getProgress(uint64_t* numerator, uint64_t* denominator) const;
    // The data goes into a bucket: it has arrived once the bucket took it.
    bool uploadsIntoBucket() const { return expectsS3Root(); }
    // Data bytes the bucket has taken, also while the upload is suspended.
    uint64_t uploadedBytes() const;
    // Ends the file operations; FileCreationPending (without waiting) while
    // an upload into a bucket still runs.
    RetVal finish();
    bool resourcesAvailable();

    // Records a write failure of file index under the mutex: sets bit in its
    // word and keeps the file's first error. For the writer, the
    // file-creation task and uploads.
    void recordWriteError(uint64_t index, int32_t bit, const RetVal& status);

    // Under mutex().
    std::map<uint64_t, WriteError>& writeErrors() { return mWriteErrors; }
    std::set<uint64_t>& peerErrorsToAck() { return mPeerErrorsToAck; }
    const ReceiverTransferId& transferId() const { return mTransferId; }
    bool skipFilesWithErrors() const { return mSkipFilesWithErrors; }
    bool hasWriter() const { return mWriter != nullptr; }
    // The write-cache instance and the writer it belongs to (null for a
    // stream that writes nothing): a session taking this one's place waits
    // on them.
    const std::shared_ptr<ReceiverFileWriterInstance>& writerInstance() const { return mWriter; }
    ReceiverFileWriter* fileWriter() const { return mFileWriter; }
    CreateFilesTask* createFilesTask() { return mCreateFilesTask.get(); }

    // The upload into a bucket has stopped running: finished, or aborted.
    // Called by the upload, from a pool thread or this stream's own, while
    // the stream is attached to it. Inline: the upload sits below the
    // receiver library.
    void uploadEnded() {
        mUploadEnded.store(true);
        if (mUploadEndedWake) mUploadEndedWake();
    }
    // Receiver thread: whether the upload ended since the last ask. The
    // wait for the file operations takes the end up at once instead of at
    // its next look, up to half a second later.
    bool takeUploadEnded() { return mUploadEnded.exchange(false); }
    // How an ending upload wakes the receiver thread; set before the
    // manifest, so before any upload exists. Called on any thread.
    void setUploadEndedWake(std::function<void()> wake) { mUploadEndedWake = std::move(wake); }

private:
    std::function<void()> mUploadEndedWake;
    std::atomic<bool> mUploadEnded{false};
    std::unique_ptr<CreateFilesTask> mCreateFilesTask;
    uint64_t mCreatedCount = 0;
    uint64_t mAwaitedFileIndex = 0;
    ReceiverTransferId mTransferId;
    ReceiverFileWriter* mFileWriter;
    std::shared_ptr<ReceiverFileWriterInstance> mWriter;
    std::set<uint64_t> mPeerErrorsToAck;
    std::map<uint64_t, WriteError> mWriteErrors;
    std::shared_ptr<s3::UploadTransfer> mUpload;
    uint64_t mSuspendedUploadId = 0;
    // What the upload had taken when it was suspended: the store holds it
    // meanwhile.
    uint64_t mUploadedBeforeSuspension = 0;
    bool mResourcesClosed = true;
    bool mSkipFilesWithErrors = false;
};

} // namespace kz
