/*
 * Runs a test receiver on the loopback address that takes a sender's compressed manifest, then its
 * file blocks, and writes them through the receiver's file manager and shared write cache while
 * sending acknowledgements back. A background thread started by start() drains datagrams into
 * handlePacket, which finds or opens a Session keyed by address and session id. It then hands
 * filled cache lines to the writer threads and services every session with periodic acks and
 * file-completion polling. A session moves from manifest to files, waiting for files, complete and
 * done, and fail() can move it to an error mode that only repeats its error reply. Counters are
 * shared with the caller under a mutex, and initProcess() prepares process-wide state once.
 */
#include "tests/support/transfer/ScriptedReceiver.h"

#include "server/manifest/manifest.h"
#include "server/receiver/ackburst.h"
#include "server/receiver/createfilestask.h"
#include "server/receiver/receiverfilewriter.h"
#include "server/receiver/receiverlifetimemanager.h"
#include "server/receiver/receiversource.h"
#include "server/runtime/id.h"
#include "server/runtime/triggermanager.h"
#include "server/transfer/block.h"
#include "server/transfer/filemanager.h"
#include "server/transfer/filemapper.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"

#include "arch/CrashLog.h"
#include "arch/Mutex.h"
#include "arch/Time.h"

#include <zlib.h>

#include <map>
#include <random>

namespace tw::test {

using namespace kz;
using RetVal = DataStream::RetVal;

namespace {

// Minimum gap in microseconds between repeated error replies to one sender session: at 100 ms, a
// sender that keeps sending to a failed or unknown session gets at most about ten error packets a
// second.
constexpr uint64_t kSessionErrorIntervalUs = 100'000;

// Stream errors as the sender hears them.
uint8_t ackErrorOf(int32_t code) {
    // Any code not listed here, including the retryable ones filtered out before a call, reaches
    // the sender as AckError_Internal.
    switch (code) {
    case DataStream::NoUserPermissions: return AckError_Impersonation;
    case DataStream::FileChanged: return AckError_IncompatibleDestination;
    case DataStream::FileIOError: return AckError_DestinationIO;
    case DataStream::NoResources: return AckError_Resources;
    default: return AckError_Internal;
    }
}

// Two 32-bit draws fill the high and low halves; the loop retries on zero because an instanceId of
// 0 in the options means "pick one", so zero is never returned.
uint64_t randomInstanceId() {
    std::random_device device;
    uint64_t id = 0;
    while (id == 0) id = (uint64_t(device()) << 32) | device();
    return id;
}

} // namespace

// One session of one sender: the manifest stream, then the file stream.
struct Session {
    // Modes advance in declaration order up to DoneMode; ErrorMode is entered through fail() and
    // then only answers with the stored error.
    enum Mode { ManifestMode, FileMode, WaitFilesMode, CompleteMode, DoneMode, ErrorMode };

    uint16_t id = 0;
    NetAddress from;
    SecureSocket::CipherData cipher{};
    uint8_t version = ProtocolVersion_Current;
    Mode mode = ManifestMode;

    // Byte length given by the manifest packet that opened the session; every later manifest
    // packet must carry the same value.
    uint32_t manifestSize = 0;
    std::vector<uint8_t> manifestBytes;
    // Number of manifest blocks, rounded up, and how many distinct ones have arrived; equality
    // means the whole manifest is in.
    uint32_t manifestBlocks = 0;
    uint32_t manifestReceived = 0;
    // Blocks received since the last ack, merged into manifestAcked when the next ack burst goes
    // out.
    BlockRangeList manifestNew;
    LRUBlockRangeList manifestAcked;

    // The write cache confirms flushes into these from its threads; they
    // outlive the stream, whose release drops the flushes still pending.
    Mutex checkpointMutex;
    uint32_t checkpointConfirmations = 0;
    uint32_t checkpointId = 0;

    Manifest manifest;
    // Created only once the manifest is accepted; a null value means the session is still in
    // manifest mode.
    std::unique_ptr<ReceiverFileManager> files;
    BlockRangeList newRanges;
    LRUBlockRangeList acked;
    uint32_t blocksReceived = 0;
    // Rolling hashes of written blocks, one per checksum group, allocated only when manifest flag
    // 4 is set and reported in the final ack.
    std::vector<BlockStreamHash> hashes;

    // The last checkpoint timestamp already asked for, so a run of packets with the same request
    // triggers only one flush.
    bool checkpointRequested = false;
    uint32_t requestedCheckpoint = 0;

    // Times in microseconds: the last ack sent, the last data packet, and the last error reply
    // used for throttling.
    uint64_t lastReply = 0;
    uint64_t lastData = 0;
    uint64_t lastErrorSent = 0;
    uint8_t errorCode = AckError_Session;
    std::string errorMessage;
    uint64_t errorFileIndex = AckFileIndex_WholeTransfer;
};

class ScriptedReceiver::Impl {
public:
    Impl(Options options, uint64_t instanceId) : mOptions(std::move(options)), mInstanceId(instanceId) {}

    // Sets up the writer, lifetime manager and socket in that order and starts the loop thread
    // last, so the thread never sees a half-built receiver; any failure returns false before the
    // thread exists.
    bool start(uint16_t* port) {
        mWriter.init(mOptions.writerThreads, ReceiverFileWriter::kDefaultMaxCacheLines * ReceiverFileWriter::kLineSize);
        // Written bytes count for their sender only once the write cache
        // hands them back: they feed the rate and the echoed timestamp of
        // the acknowledgements.
        mWriter.setProcessedBytesSink(
            [](ReceiverSource* source, uint64_t bytes, uint32_t ackTimeStamp, uint64_t now, uint64_t takenTime) {
                // A null source means the bytes have no sender to credit, so they are dropped from
                // the rate accounting.
                if (source == nullptr) return;
                source->bytesReceived(bytes, now, takenTime);
                source->setAckTimeStamp(ackTimeStamp, now);
            });
        if (!mLifetime.init(mOptions.dataDir, false).success() || !mLifetime.start()) return false;
        if (!mSocket.bind(NetAddress(0x7F000001, mOptions.port, NetAddress::kHostOrder))) return false;
        // Encryption is enabled only when a private key is configured; otherwise the socket stays
        // plain.
        if (!mOptions.privateKey.empty() &&
            !mSocket.setEncryptedReceiver(mOptions.privateKey, mOptions.publicKey, {}, MinCipherEncrypted))
            return false;
        *port = mSocket.boundAddress().port();
        // The thread runs until stop() sets mStop, and it alone touches the sessions, sources and
        // socket reads.
        mThread = std::thread([this] { run(); });
        return true;
    }

    // The thread is joined before the sessions are cleared so the loop cannot use a session while
    // it is freed; the sessions go before the lifetime manager they were built with.
    void stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        mSessions.clear();
        mLifetime.stop();
    }

    Stats stats() const {
        std::lock_guard<std::mutex> lock(mStatsMutex);
        return mStats;
    }

private:
    // Runs fn on the shared counters under the stats mutex, so the loop thread and stats() callers
    // never interleave.
    template <typename Fn>
    void count(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mStatsMutex);
        fn(mStats);
    }

    void run() {
        User::allowDowngrade();
        uint8_t buffer[1500];
        while (!mStop) {
            mSocket.pollRecv(5);
            // At most 256 datagrams are drained per cycle, so the writer flush and the session
            // servicing still run under a steady flood; a negative return means nothing is left to
            // read.
            for (int i = 0; i < 256; ++i) {
                NetAddress from;
                SecureSocket::CipherData cipher{};
                const int64_t n = mSocket.recv(buffer, &from, nullptr, nullptr, &cipher);
                if (n == 0) continue; // the secure layer's own traffic
                if (n < 0) break;
                handlePacket(buffer, size_t(n), from, cipher);
            }
            // The end of a receive cycle: the lines filled go to the writer
            // threads, and what they finished comes back.
            mWriter.processQueuedWrites();
            mWriter.finalizeWrites();
            const uint64_t now = getTimeMicroseconds();
            for (auto& entry : mSessions) service(*entry.second, now);
        }
        User::upgradeThread();
    }

    static uint64_t key(const NetAddress& from, uint16_t session) {
        return (uint64_t(from.ipAddress()) << 32) | (uint64_t(from.port()) << 16) | session;
    }

    ReceiverSource& sourceOf(const NetAddress& from) {
        // Keyed by address and port only, so every session from one sender shares a single
        // ReceiverSource, and with it one receive rate and one echoed timestamp.
        const uint64_t k = (uint64_t(from.ipAddress()) << 16) | from.port();
        auto& source = mSources[k];
        if (!source) source = std::make_unique<ReceiverSource>(from);
        return *source;
    }

    void handlePacket(const uint8_t* data, size_t length, const NetAddress& from,
                      const SecureSocket::CipherData& cipher) {
        SendHeader header;
        if (!SendHeader::decode(data, length, &header)) return;
        const SendPacketType type = header.packetType();
        // Command packets are ignored by this receiver.
        if (type == SendPacket_Command) return;
        const uint64_t now = getTimeMicroseconds();
        auto found = mSessions.find(key(from, header.sessionId()));
        if (found == mSessions.end()) {
            // Only a manifest packet may open a session; anything else for an unknown key gets a
            // throttled session error and is dropped.
            if (type != SendPacket_Manifest) {
                // A session this receiver does not know (it restarted, or
                // dropped it): the sender must open a new one.
                uint64_t& last = mUnknownSessionErrors[key(from, header.sessionId())];
                // A zero entry means this key has never been answered, so the first error always
                // goes out.
                if (last == 0 || now - last > kSessionErrorIntervalUs) {
                    last = now;
                    sendError(from, cipher, header.version(), header.sessionId(), AckError_Session, "",
                              AckFileIndex_WholeTransfer);
                }
                return;
            }
            uint32_t size = 0;
            if (decodeManifestPacketSize(data, length, &size) != Decode_Ok) return;
            auto session = std::make_unique<Session>();
            session->id = header.sessionId();
            session->from = from;
            session->manifestSize = size;
            session->manifestBytes.assign(size, 0);
            // Rounds up: with a block size of B, a manifest of 2B+1 bytes needs 3 blocks.
            session->manifestBlocks = (size + ManifestStream_BlockSize - 1) / ManifestStream_BlockSize;
            session->lastReply = session->lastData = now;
            count([](Stats& s) { ++s.sessions; });
            found = mSessions.emplace(key(from, header.sessionId()), std::move(session)).first;
        }
        Session& s = *found->second;
        // Cipher and version are refreshed from every packet so replies follow whatever the sender
        // last used.
        s.cipher = cipher;
        s.version = header.version();
        // A failed session processes nothing more; it only repeats its stored error, at most once
        // per throttle interval.
        if (s.mode == Session::ErrorMode) {
            if (now - s.lastErrorSent > kSessionErrorIntervalUs) replyError(s, now);
            return;
        }
        switch (type) {
        case SendPacket_Manifest: manifestPacket(s, header, data, length, now); break;
        case SendPacket_Files:
            // The first file-phase packet is what accepts the manifest; when acceptance fails the
            // session is already in error and the packet is dropped.
            if (s.mode == Session::ManifestMode && !acceptManifest(s, now)) break;
            if (s.mode == Session::FileMode) filePacket(s, header, data, length, now);
            break;
        case SendPacket_FilesComplete:
            if (s.mode == Session::ManifestMode && !acceptManifest(s, now)) break;
            if (s.mode == Session::FileMode) setTransferComplete(s, now);
            break;
        case SendPacket_CheckProgress:
            // A progress check can accept a fully received manifest even before any file packet
            // arrives.
            if (s.mode == Session::ManifestMode && s.manifestReceived == s.manifestBlocks) acceptManifest(s, now);
            break;
        case SendPacket_TransferComplete:
            // The sender's final confirmation ends the session only after the receiver's
            // completion ack; repeats in DoneMode are ignored, and any earlier mode fails the
            // session.
            if (s.mode == Session::CompleteMode) {
                s.mode = Session::DoneMode;
                count([](Stats& st) { ++st.completed; });
            } else if (s.mode != Session::DoneMode) {
                fail(s, AckError_Session, "", AckFileIndex_WholeTransfer, now);
            }
            break;
        default: break; // read errors and write-error acknowledgements: not used here
        }
    }

    void manifestPacket(Session& s, const SendHeader&, const uint8_t* data, size_t length, uint64_t now) {
        if (s.mode != Session::ManifestMode) return;
        uint32_t size = 0;
        // A packet whose declared size differs from the size that opened the session means a
        // different manifest, and the session fails.
        if (decodeManifestPacketSize(data, length, &size) != Decode_Ok || size != s.manifestSize) {
            fail(s, AckError_Session, "", AckFileIndex_WholeTransfer, now);
            return;
        }
        BlockEntryReader reader(data, length, ManifestPacket_EntriesOffset, size, ManifestStream_BlockSize);
        const bool wasComplete = s.manifestReceived == s.manifestBlocks;
        uint32_t block = 0, blockLength = 0;
        const uint8_t* blockData = nullptr;
        BlockEntryReader::Status status;
        while ((status = reader.next(&block, &blockData, &blockLength)) == BlockEntryReader::Entry) {
            // Duplicates are skipped before copying, so manifestReceived counts distinct blocks
            // and can reach manifestBlocks only once every block has arrived.
            if (s.manifestAcked.hasBlock(block) || s.manifestNew.hasBlock(block)) continue;
            // Block n lands at byte offset n times the manifest block size.
            std::copy(blockData, blockData + blockLength, s.manifestBytes.begin() + size_t(block) * ManifestStream_BlockSize);
            s.manifestNew.addRange(block, block);
            ++s.manifestReceived;
        }
        // Any reader status other than End means a malformed entry, and the session fails even if
        // some blocks were already copied.
        if (status != BlockEntryReader::End) {
            fail(s, AckError_Session, "Bad packet", AckFileIndex_WholeTransfer, now);
            return;
        }
        s.lastData = now;
        // The whole stream is in: acknowledged at once. The manifest is taken
        // when the first packet of the file phase arrives.
        if (!wasComplete && s.manifestReceived == s.manifestBlocks) sendAcks(s, now);
    }

    // Inflates, parses and starts the receiving stream; on failure the
    // session answers with an error.
    bool acceptManifest(Session& s, uint64_t now) {
        // Needs every block plus at least the four-byte length prefix before anything is inflated.
        if (s.manifestReceived != s.manifestBlocks || s.manifestSize < 4) return false;
        const std::vector<uint8_t>& bytes = s.manifestBytes;
        // The first four bytes are the little-endian inflated length: bytes 10 27 00 00 give
        // 10000.
        const uLongf textLength = bytes[0] | (uLongf(bytes[1]) << 8) | (uLongf(bytes[2]) << 16) | (uLongf(bytes[3]) << 24);
        std::string text(textLength, '\0');
        uLongf length = textLength;
        // The inflated text must fill exactly the declared length; a short result counts as
        // invalid just like a zlib error.
        if (uncompress(reinterpret_cast<Bytef*>(text.data()), &length, bytes.data() + 4, bytes.size() - 4) != Z_OK ||
            length != textLength) {
            fail(s, AckError_InvalidManifest, "Failed to decompress manifest.", AckFileIndex_WholeTransfer, now);
            return false;
        }
        // Without a user in the options, a local user with no password is created and
        // authenticated after upgrading the thread.
        boost::intrusive_ptr<User> user = mOptions.user;
        if (!user) {
            User::upgradeThread();
            user = User::createAsLocalNoPassword({});
            user->auth("");
        }
        if (s.manifest.initNoChecks(text, user) != 0) {
            fail(s, AckError_InvalidManifest, s.manifest.lastErrorMessage(), AckFileIndex_WholeTransfer, now);
            return false;
        }
        // A newer session of the same sub-transfer takes over: the older one
        // is dropped, its unwritten lines with it (they were never confirmed).
        for (auto it = mSessions.begin(); it != mSessions.end();) {
            Session& other = *it->second;
            // Only sessions that already hold files, from the same address, with the same transfer
            // id and set index are replaced; the current session is skipped, so erasing never
            // removes s.
            if (&other != &s && other.files && other.manifest.transferId() == s.manifest.transferId() &&
                other.manifest.getSetIndex() == s.manifest.getSetIndex() && other.from == s.from) {
                it = mSessions.erase(it);
            } else {
                ++it;
            }
        }
        s.files = std::make_unique<ReceiverFileManager>(ReceiverTransferId(), &mWriter, &mSync, &mLifetime, nullptr);
        s.files->createFilesTask()->setReceiverInstanceId(mInstanceId);
        // Failures keep their file index, so the sender is told which file could not be prepared.
        const RetVal status = s.files->setManifest(&s.manifest);
        if (status.code != DataStream::Success) {
            fail(s, ackErrorOf(status.code), s.files->makeErrorMessage(status), status.fileIndex, now);
            return false;
        }
        const uint32_t blocks = s.files->blockCount();
        if (s.manifest.flags() & 4) s.hashes.assign(ackTransferCompleteChecksumCount(blocks), BlockStreamHash());
        // On a resume, the blocks this instance already holds are marked acknowledged and counted,
        // so the sender does not send them again.
        if (s.manifest.hasInitialBlockRanges()) {
            const BlockRangeList& held = s.manifest.initialBlockRanges(mInstanceId);
            if (!held.empty()) {
                s.acked.assignFromRangeList(held, 2);
                s.blocksReceived = held.calculateBlockCount();
                count([](Stats& st) { ++st.resumedSessions; });
            }
        }
        s.mode = Session::FileMode;
        // If every block was already held, the transfer completes here without any file packet.
        if (s.blocksReceived >= blocks) setTransferComplete(s, now);
        return true;
    }

    void filePacket(Session& s, const SendHeader& header, const uint8_t* data, size_t length, uint64_t now) {
        // A packet holding only the header is a keep-alive; it returns before lastData, so the
        // elapsed time in acks keeps growing.
        if (length == FilePacket_EntriesOffset) return; // keep-alive
        BlockEntryReader reader(data, length, FilePacket_EntriesOffset, s.files->size(), s.files->blockSize());
        const uint32_t blocks = s.files->blockCount();
        uint32_t block = 0, blockLength = 0;
        const uint8_t* blockData = nullptr;
        BlockEntryReader::Status status;
        uint64_t written = 0, repeated = 0, ignored = 0;
        RetVal failure;
        while ((status = reader.next(&block, &blockData, &blockLength)) == BlockEntryReader::Entry) {
            // Blocks already acknowledged or waiting for the next ack are counted as repeats and
            // not written again.
            if (s.acked.hasBlock(block) || s.newRanges.hasBlock(block)) {
                ++repeated;
                continue;
            }
            const RetVal result = s.files->writeBlock(block, blockData);
            // These blocks are neither recorded nor acknowledged, so they stay missing on the
            // sender's side and come again.
            if (result.code == DataStream::FileCreationPending || result.code == DataStream::CacheFileFull) {
                ++ignored; // the sender sends it again
                continue;
            }
            // Any other write result stops the packet; blocks written before it stay counted and
            // are reported below.
            if (result.code != DataStream::Success) {
                failure = result;
                break;
            }
            written += blockLength;
            // A checkpoint is requested only after a successful write, and never when manifest
            // flag 2 is set.
            if (header.hasFlag(SendFlag_CheckpointRequest) && !(s.manifest.flags() & 2)) requestCheckpoint(s, header.timestamp());
            if (!s.hashes.empty())
                s.hashes[ackTransferCompleteChecksumIndex(block, blocks)].update(block, blockData, blockLength);
            ++s.blocksReceived;
            s.newRanges.addRange(block, block);
        }
        // The written byte count and the sender's timestamp go to the writer, which later passes
        // them to the processed-bytes sink.
        if (written > 0) mWriter.endPacket(&sourceOf(s.from), written, header.timestamp());
        s.lastData = now;
        count([&](Stats& st) {
            st.repeatedBlocks += repeated;
            st.ignoredBlocks += ignored;
        });
        // A write failure takes precedence over a malformed tail in the same packet.
        if (failure.code != DataStream::Success) {
            fail(s, ackErrorOf(failure.code), s.files->makeErrorMessage(failure), failure.fileIndex, now);
            return;
        }
        if (status != BlockEntryReader::End) {
            fail(s, AckError_Session, "Bad packet", AckFileIndex_WholeTransfer, now);
            return;
        }
        if (s.blocksReceived >= blocks) setTransferComplete(s, now);
    }

    // Skips a timestamp that is already confirmed or already requested; the confirmed id is read
    // under the mutex because writer threads set it.
    void requestCheckpoint(Session& s, uint32_t timestamp) {
        {
            std::lock_guard<Mutex> lock(s.checkpointMutex);
            if (s.checkpointId == timestamp) return;
        }
        if (s.checkpointRequested && s.requestedCheckpoint == timestamp) return;
        s.checkpointRequested = true;
        s.requestedCheckpoint = timestamp;
        // The flush finishes on the writer threads, which increment the confirmation count;
        // sendAcks consumes it.
        s.files->asyncFlushData(timestamp, &s.checkpointMutex, &s.checkpointConfirmations, &s.checkpointId);
        count([](Stats& st) { ++st.checkpointsFlushed; });
    }

    // All data is in: the files are finished once every line is written.
    void setTransferComplete(Session& s, uint64_t now) {
        // Every block counts as acknowledged from here, whether it arrived in packets or was
        // already held on resume.
        const uint32_t blocks = s.files->blockCount();
        s.blocksReceived = blocks;
        s.newRanges.clear();
        s.acked.clear();
        if (blocks > 0) s.acked.addRange(0, blocks - 1);
        s.mode = Session::WaitFilesMode;
        // Tries to finish at once; if the files are not ready, service() polls again each cycle.
        pollFiles(s, now);
    }

    void pollFiles(Session& s, uint64_t now) {
        // A false result means the files are not done; only an async error ends the wait early,
        // and otherwise the session stays in WaitFilesMode.
        if (!s.files->markFilesTransferred()) {
            RetVal error;
            s.files->getAsyncError(error);
            if (error.code != DataStream::Success)
                fail(s, ackErrorOf(error.code), s.files->makeErrorMessage(error), error.fileIndex, now);
            return;
        }
        const RetVal result = s.files->finish();
        if (result.code != DataStream::Success) {
            fail(s, ackErrorOf(result.code), s.files->makeErrorMessage(result), result.fileIndex, now);
            return;
        }
        // Counts the whole transfer's blocks, including ones already held on resume.
        count([&](Stats& st) { st.blocksWritten += s.files->blockCount(); });
        s.mode = Session::CompleteMode;
        sendAcks(s, now);
    }

    // Polling comes first so a session that finishes this cycle sends its completion ack in the
    // same pass; waiting and complete sessions keep replying every interval until the sender
    // confirms.
    void service(Session& s, uint64_t now) {
        if (s.mode == Session::WaitFilesMode) pollFiles(s, now);
        if (s.mode == Session::DoneMode) return;
        if (s.mode == Session::ErrorMode) return;
        if (now - s.lastReply >= mOptions.replyIntervalUs) sendAcks(s, now);
    }

    // Each mode answers differently: block-range bursts while receiving, a progress reply while
    // files finish, and the final ack with digests once complete.
    void sendAcks(Session& s, uint64_t now) {
        s.lastReply = now;
        ReceiverSource& source = sourceOf(s.from);
        AckFields fields;
        fields.version = s.version;
        fields.sessionId = s.id;
        fields.echoedTimestamp = source.ackTimeStamp();
        fields.elapsedMicros = now - s.lastData;
        fields.recvByteCount = source.aveRecvRate().bytes;
        fields.instanceId = mInstanceId;
        // Leaves room for the socket's overhead and a margin so every burst packet fits one
        // datagram.
        const size_t limit = mSocket.maxPacketSize() - mSocket.sendOverhead() - AckBurst_LimitMargin;
        auto send = [&](const uint8_t* data, size_t length) { return mSocket.send(data, length, s.from, s.cipher) > 0; };
        uint8_t fixed[64];
        switch (s.mode) {
        case Session::ManifestMode: {
            // New ranges are merged before sending, so every burst reports the full acknowledged
            // set, not just the latest blocks.
            s.manifestAcked.mergeRangeList(s.manifestNew);
            s.manifestNew.clear();
            fields.type = AckPacket_ManifestBlocks;
            const size_t n = encodeAckFixedPart(fixed, sizeof(fixed), fields);
            sendAckBurst(s.manifestAcked, fixed, n, limit, send);
            break;
        }
        case Session::FileMode: {
            s.acked.mergeRangeList(s.newRanges);
            s.newRanges.clear();
            fields.type = AckPacket_FileBlocks;
            fields.resourcesAvailable = s.files->resourcesAvailable();
            {
                std::lock_guard<Mutex> lock(s.checkpointMutex);
                // Each ack consumes one confirmation, so two finished flushes give two successive
                // acks that confirm the current checkpoint id.
                if (s.checkpointConfirmations > 0) {
                    --s.checkpointConfirmations;
                    fields.confirmCheckpoint = true;
                    fields.checkpointId = s.checkpointId;
                }
            }
            const size_t n = encodeAckFixedPart(fixed, sizeof(fixed), fields);
            sendAckBurst(s.acked, fixed, n, limit, send);
            break;
        }
        case Session::WaitFilesMode: {
            uint64_t numerator = 0, denominator = 0;
            s.files->getProgress(&numerator, &denominator);
            uint8_t reply[WorkingReply_Size];
            const size_t n = encodeWorkingReply(reply, sizeof(reply), s.version, s.id, 0, numerator, denominator);
            send(reply, n);
            break;
        }
        case Session::CompleteMode: {
            std::vector<uint32_t> digests;
            for (const BlockStreamHash& hash : s.hashes) digests.push_back(hash.digest());
            uint8_t reply[600];
            // The digests are flagged as meaningful only when manifest flag 4 requested them.
            const size_t n = encodeTransferCompleteAck(reply, sizeof(reply), fields, (s.manifest.flags() & 4) != 0,
                                                       digests.data(), digests.size());
            send(reply, n);
            break;
        }
        default: break;
        }
    }

    // Records the error so later packets can repeat it, stops the file tasks, and replies at once.
    void fail(Session& s, uint8_t code, const std::string& message, uint64_t fileIndex, uint64_t now) {
        s.mode = Session::ErrorMode;
        s.errorCode = code;
        s.errorMessage = message;
        s.errorFileIndex = fileIndex;
        if (s.files) s.files->abortTasks();
        count([&](Stats& st) { st.lastError = std::string(ackErrorToString(code)) + ": " + message; });
        replyError(s, now);
    }

    void replyError(Session& s, uint64_t now) {
        s.lastErrorSent = now;
        sendError(s.from, s.cipher, s.version, s.id, s.errorCode, s.errorMessage, s.errorFileIndex);
    }

    void sendError(const NetAddress& to, const SecureSocket::CipherData& cipher, uint8_t version, uint16_t session,
                   uint8_t code, const std::string& text, uint64_t fileIndex) {
        uint8_t reply[1500];
        // Error replies use the full packet budget without the ack-burst margin, so a long message
        // can be cut to fit.
        const size_t limit = mSocket.maxPacketSize() - mSocket.sendOverhead();
        const size_t n = encodeErrorReply(reply, sizeof(reply), limit, version, session, code, AckErrorFlag_None,
                                          text.data(), text.size(), fileIndex, mInstanceId);
        if (n > 0) mSocket.send(reply, n, to, cipher);
        count([](Stats& st) { ++st.errorsSent; });
    }

    Options mOptions;
    const uint64_t mInstanceId;
    // Declared before the sessions: their streams release their writers
    // into it when they go.
    ReceiverFileWriter mWriter;
    CreateFilesSyncManager mSync;
    ReceiverLifetimeManager mLifetime;
    SecureSocket mSocket;
    // Owned per sender address and never removed while the receiver runs.
    std::map<uint64_t, std::unique_ptr<ReceiverSource>> mSources;
    std::map<uint64_t, std::unique_ptr<Session>> mSessions;
    // Throttle times for errors sent to unknown sessions, under the same key layout as the
    // sessions.
    std::map<uint64_t, uint64_t> mUnknownSessionErrors;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    mutable std::mutex mStatsMutex;
    Stats mStats;
};

// A zero instance id in the options is replaced with a random nonzero one, and the outer object
// keeps the same value as its Impl.
ScriptedReceiver::ScriptedReceiver(Options options) {
    mInstanceId = options.instanceId != 0 ? options.instanceId : randomInstanceId();
    mImpl = std::make_unique<Impl>(std::move(options), mInstanceId);
}

// Stopping here joins the loop thread before the Impl and its sockets and sessions are destroyed.
ScriptedReceiver::~ScriptedReceiver() {
    stop();
}

// On success mPort holds the port the socket is bound to.
bool ScriptedReceiver::start() {
    return mImpl->start(&mPort);
}

void ScriptedReceiver::stop() {
    if (mImpl) mImpl->stop();
}

ScriptedReceiver::Stats ScriptedReceiver::stats() const {
    return mImpl->stats();
}

// std::call_once makes later calls do nothing, so every receiver in the process can call this
// safely.
void ScriptedReceiver::initProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        q7::crashLog_initialize("scripted_receiver");
        FileMapper::initMmapHandler();
        initUser("", {}, {});
        TriggerManager::init();
    });
}

} // namespace tw::test
