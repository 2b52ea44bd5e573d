// Headers and codes of the transfer protocol between a sending connection and
// a receive port, and the conversions that both sides share.
//
// Transfer packets open with a SendHeader; block, manifest and
// transfer-complete acknowledgements open with an AckBlockHeader. Every other
// acknowledgement shares only the first four bytes (version, flags with the
// acknowledgement type in bits 0-2, session id). The headers are held as
// their wire bytes, so they have no padding, an alignment of one and the same
// layout on every host; fields are read and written through accessors that
// convert from and to little-endian. Flag bits are reached through the named
// masks below.
//
// Everything here is a plain value or a pure function: no locks, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace kz {

// The first byte of every transfer packet and acknowledgement. A byte below
// 0x7E on a transfer socket is one of these; discovery and the secure layer
// use 0x7F and 0x81 upwards.
inline constexpr uint8_t ProtocolVersion_Current = 6;
inline constexpr uint8_t ProtocolVersion_Previous = 5;

// Bits 0-2 of a SendHeader's flags.
enum SendPacketType : uint8_t {
    SendPacket_Manifest = 0,
    SendPacket_Files = 1,
    SendPacket_FilesComplete = 2,
    SendPacket_TransferComplete = 3,
    SendPacket_Command = 4,
    SendPacket_CheckProgress = 5,
    SendPacket_ReadError = 6,
    SendPacket_WriteErrorAck = 7,
};

inline constexpr uint8_t SendFlag_TypeMask = 0x07;
// On manifest and file packets: the sender wants a checkpoint confirmed; the
// packet's timestamp is the checkpoint's id.
inline constexpr uint8_t SendFlag_CheckpointRequest = 0x08;

// Bits 0-2 of an acknowledgement's flags. 6 and 7 are never sent.
enum AckPacketType : uint8_t {
    AckPacket_Error = 0,
    AckPacket_ManifestBlocks = 1,
    AckPacket_FileBlocks = 2,
    AckPacket_TransferComplete = 3,
    AckPacket_CommandResponse = 4,
    AckPacket_Working = 5,
};

inline constexpr uint8_t AckFlag_TypeMask = 0x07;
// A u32 checkpoint id follows the fixed part (file block acknowledgements).
inline constexpr uint8_t AckFlag_CheckpointConfirm = 0x08;
// Scale of the packed receive rate; written only by packAckRecvRate.
inline constexpr uint8_t AckFlag_RateScaleMask = 0x30;
inline constexpr unsigned AckFlag_RateScaleShift = 4;
// A float bandwidth cap follows the 12-byte header (protocol version 6 only).
inline constexpr uint8_t AckFlag_BandwidthCap = 0x40;
// The receiver accepts new blocks; every acknowledgement but the file blocks
// acknowledgement always sets it.
inline constexpr uint8_t AckFlag_ResourcesAvailable = 0x80;

// The delay-and-rate word of an AckBlockHeader: bits 0-10 the delay in
// milliseconds, bits 11-31 the receive-rate mantissa.
inline constexpr uint32_t AckDelay_Mask = 0x7FF;
// 2047 stands for "2046 ms or more"; no round-trip sample is taken from it.
inline constexpr uint32_t AckDelay_MaxMs = 2047;
inline constexpr unsigned AckRate_MantissaShift = 11;
inline constexpr uint32_t AckRate_MantissaMax = 0x1FFFFF;

// The one-byte command of a command packet or command response.
enum SimpleCommand : uint8_t {
    SimpleCommand_Ping = 0,
    SimpleCommand_Cleanup = 1,
    SimpleCommand_Suspend = 2,
    SimpleCommand_Cancel = 3,
    SimpleCommand_Delete = 4,
    SimpleCommand_Resume = 5,
};

// The code byte of an error acknowledgement. Codes 10-13 are not used.
enum AckError : uint8_t {
    AckError_UnsupportedVersion = 0,
    AckError_Session = 1,
    AckError_Internal = 2,
    AckError_UnsupportedManifestVersion = 3,
    AckError_Path = 4,
    AckError_InvalidCredentials = 5,
    AckError_Impersonation = 6,
    AckError_Resources = 7,
    AckError_IncompatibleDestination = 8,
    AckError_DestinationIO = 9,
    AckError_InvalidManifest = 14,
    AckError_RemoteCommandFailed = 15,
    AckError_NotResumable = 16,
};

// The flags byte carried beside an AckError code.
enum AckErrorFlags : uint8_t {
    AckErrorFlag_None = 0,
    // Concerns only the file whose index the error carries; the transfer
    // goes on.
    AckErrorFlag_FileWriteError = 2,
    // The text part is a list of u64 file indexes (read-error acknowledgement)
    // instead of a message.
    AckErrorFlag_ReadErrorAck = 4,
};

// Transfer-complete acknowledgements carry at most this many block-group
// checksums.
inline constexpr uint32_t AckTransferComplete_MaxChecksums = 128;

// What both headers share: their wire bytes and the leading version, flags,
// u16 session id and u32 timestamp, all little-endian. Derived is the header
// type itself, so decode fills the right one.
template <class Derived, size_t N>
struct PacketHeaderBytes {
    static constexpr size_t kSize = N;

    uint8_t bytes[kSize] = {};

    // Copies the header from the first kSize bytes of a datagram; false, and
    // *out untouched, when fewer bytes are given.
    static bool decode(const void* data, size_t length, Derived* out) {
        if (data == nullptr || out == nullptr || length < kSize) return false;
        std::memcpy(out->bytes, data, kSize);
        return true;
    }

    const uint8_t* data() const { return bytes; }

    uint8_t version() const { return bytes[0]; }
    void setVersion(uint8_t version) { bytes[0] = version; }

    uint8_t flags() const { return bytes[1]; }
    void setFlags(uint8_t flags) { bytes[1] = flags; }
    bool hasFlag(uint8_t mask) const { return (bytes[1] & mask) != 0; }
    void setFlag(uint8_t mask, bool on) { bytes[1] = on ? uint8_t(bytes[1] | mask) : uint8_t(bytes[1] & ~mask); }

    uint16_t sessionId() const { return uint16_t(bytes[2] | (uint16_t(bytes[3]) << 8)); }
    void setSessionId(uint16_t sessionId) {
        bytes[2] = uint8_t(sessionId);
        bytes[3] = uint8_t(sessionId >> 8);
    }

protected:
    uint32_t loadWord(size_t offset) const {
        return uint32_t(bytes[offset]) | (uint32_t(bytes[offset + 1]) << 8) |
               (uint32_t(bytes[offset + 2]) << 16) | (uint32_t(bytes[offset + 3]) << 24);
    }
    void storeWord(size_t offset, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
    }
    // Replaces the bits of mask in the flags byte with those of value.
    void setMaskedFlags(uint8_t mask, uint8_t value) { bytes[1] = uint8_t((bytes[1] & ~mask) | (value & mask)); }
};

// The 8 bytes at the start of every transfer packet:
// version, flags, u16 session id, u32 timestamp (sender's microseconds).
struct SendHeader : PacketHeaderBytes<SendHeader, 8> {
    SendPacketType packetType() const { return SendPacketType(bytes[1] & SendFlag_TypeMask); }
    // Replaces bits 0-2 only.
    void setPacketType(SendPacketType type) { setMaskedFlags(SendFlag_TypeMask, uint8_t(type)); }

    uint32_t timestamp() const { return loadWord(4); }
    void setTimestamp(uint32_t timestamp) { storeWord(4, timestamp); }
};

// The 12 bytes at the start of manifest, file blocks and transfer-complete
// acknowledgements: version, flags, u16 session id, u32 echoed timestamp,
// u32 delay (bits 0-10) and receive-rate mantissa (bits 11-31).
struct AckBlockHeader : PacketHeaderBytes<AckBlockHeader, 12> {
    AckPacketType ackType() const { return AckPacketType(bytes[1] & AckFlag_TypeMask); }
    // Replaces bits 0-2 only.
    void setAckType(AckPacketType type) { setMaskedFlags(AckFlag_TypeMask, uint8_t(type)); }

    uint32_t echoedTimestamp() const { return loadWord(4); }
    void setEchoedTimestamp(uint32_t timestamp) { storeWord(4, timestamp); }

    // The whole delay-and-rate word as it travels.
    uint32_t delayAndRate() const { return loadWord(8); }
    void setDelayAndRate(uint32_t word) { storeWord(8, word); }

    uint32_t delayMs() const { return delayAndRate() & AckDelay_Mask; }
    // Stores min(delayMs, AckDelay_MaxMs); the rate mantissa is kept.
    void setDelayMs(uint32_t delayMs);

    // The packed receive rate as stored; unpackAckRecvRate turns it into
    // bytes per second.
    unsigned rateScale() const { return (bytes[1] & AckFlag_RateScaleMask) >> AckFlag_RateScaleShift; }
    uint32_t rateMantissa() const { return delayAndRate() >> AckRate_MantissaShift; }
};

static_assert(sizeof(SendHeader) == 8, "SendHeader is 8 bytes on the wire");
static_assert(sizeof(AckBlockHeader) == 12, "AckBlockHeader is 12 bytes on the wire");
static_assert(alignof(SendHeader) == 1 && alignof(AckBlockHeader) == 1,
              "headers may be copied to and from any offset of a datagram");
static_assert(std::is_trivially_copyable_v<SendHeader> && std::is_standard_layout_v<SendHeader>);
static_assert(std::is_trivially_copyable_v<AckBlockHeader> &&
              std::is_standard_layout_v<AckBlockHeader>);

// Packs the number of bytes received from the sender over the last 2.5 s into
// the rate scale (flag bits 4-5) and mantissa (bits 11-31 of the
// delay-and-rate word), touching no other bit. The stored value is the
// multiple of the scale's factor (1, 16, 128 or 1024) nearest to the count,
// halfway going up. Counts above 2,147,483,135 (about 6.9 Gbit/s) do not fit
// and are stored as the largest value, scale 3 and mantissa 2,097,151, so a
// very fast receiver never reads as idle. A null header is a fatal assertion.
void packAckRecvRate(AckBlockHeader* header, uint64_t byteCount);

// The receive rate the header carries, in bytes per second.
float unpackAckRecvRate(const AckBlockHeader& header);

// min(blockCount, AckTransferComplete_MaxChecksums).
uint32_t ackTransferCompleteChecksumCount(uint32_t blockCount);

// Blocks covered by one checksum: blockCount / 128 rounded up (0 for no
// blocks); at most 33,554,432.
uint32_t ackTransferCompleteBlocksPerChecksum(uint32_t blockCount);

// The checksum slot of a block: block / blocks per checksum. Block numbers
// come off the wire, so callers check block < blockCount first; a slot at or
// above the checksum count, which includes any block of an empty stream, is
// a fatal assertion.
uint32_t ackTransferCompleteChecksumIndex(uint32_t block, uint32_t blockCount);

// "PING", "CLEANUP", "SUSPEND", "CANCEL", "DELETE", "RESUME"; "UNKNOWN" for
// any other value.
const char* CommandToStr(SimpleCommand command);

// The constant text of an AckError code; "Unknown error" for a code without
// one.
const char* ackErrorToString(uint8_t code);


// ---------------------------------------------------------------------------
// Packet bodies. Encoders write into the caller's buffer and return the
// datagram's length, or 0 when they refuse (the buffer or the size limit is
// too small, or a field cannot be represented). Decoders check every length
// before reading; a failure carries the numbers its consumer reports.
//
// `limit` is the largest datagram the socket takes: maxPacketSize() minus
// sendOverhead().

// Fixed sizes of the bodies' leading parts.
inline constexpr size_t ManifestPacket_EntriesOffset = 12;
inline constexpr size_t FilePacket_EntriesOffset = 8;
inline constexpr size_t ReadErrorPacket_MessageOffset = 24;
inline constexpr size_t WriteErrorAckPacket_IndexesOffset = 12;
inline constexpr size_t BlockEntry_HeaderSize = 4;
inline constexpr uint32_t ManifestStream_BlockSize = 256;
// Command packets and command responses are built in, and never exceed, a
// buffer of this size.
inline constexpr size_t CommandPacket_BufferSize = 256;
inline constexpr size_t WorkingReply_Size = 10;
inline constexpr size_t ErrorReply_TextOffset = 24;
// Longest error text in a reply whatever the socket takes.
inline constexpr size_t ErrorReply_MaxText = 1476;
inline constexpr size_t CommandResponse_Size = 25;
inline constexpr size_t CommandResponse_CleanupAckSize = 24;
inline constexpr size_t ServerUid_Size = 12;
// A receiver-started command carries the id without a terminator and must
// fit the 256-byte command buffer: 256 - 25.
inline constexpr size_t ReceiverCommand_MaxIdLength = 231;
// An acknowledgement burst stops at this many datagrams.
inline constexpr uint32_t AckBurst_MaxDatagrams = 100;
// The burst's limit is this much below the socket's.
inline constexpr size_t AckBurst_LimitMargin = 9;
inline constexpr uint64_t AckFileIndex_WholeTransfer = ~uint64_t(0);

// The socket's limit for one datagram: P - O, 0 when O >= P.
size_t packetLimit(size_t maxPacketSize, size_t sendOverhead);

// Data bytes of one block: the block size, but the stream's last block holds
// size mod blockSize bytes (a whole block when that is 0). 0 for a block at
// or past the end of the stream, or a block size of 0.
uint32_t blockEntryDataLength(uint32_t block, uint64_t streamSize, uint32_t blockSize);

// Whole entries of blockSize data bytes that fit a datagram of `limit` bytes
// after `fixedPart` bytes.
uint32_t blockEntriesPerPacket(size_t limit, size_t fixedPart, uint32_t blockSize);

// --- Sender to receiver -----------------------------------------------------

// The 8-byte header alone: files-complete, transfer-complete, check-progress,
// ping, and a file packet without entries.
size_t encodeHeaderOnlyPacket(uint8_t* buffer, size_t capacity, const SendHeader& header);

// Header and u32 manifest stream size; entries follow. Refuses a size of 0.
size_t encodeManifestPacketStart(uint8_t* buffer, size_t capacity, const SendHeader& header,
                                 uint32_t manifestSize);

// Appends one block entry to a packet of `length` bytes when the whole entry
// ends within `limit` bytes (and the buffer); returns the new length, or 0
// and nothing written when it does not fit.
size_t appendBlockEntry(uint8_t* buffer, size_t capacity, size_t limit, size_t length,
                        uint32_t block, const uint8_t* data, uint32_t dataLength);

// A read-error packet; the message is cut to limit - 24 bytes. Refuses a
// limit below 24.
size_t encodeReadErrorPacket(uint8_t* buffer, size_t capacity, size_t limit, const SendHeader& header,
                             uint32_t errorCode, uint64_t fileIndex, const char* message,
                             size_t messageLength);

// Indexes per write-error acknowledgement packet: (limit - 12) / 8.
size_t writeErrorAckIndexesPerPacket(size_t limit);

// One write-error acknowledgement packet carrying the first
// min(count, writeErrorAckIndexesPerPacket(limit)) indexes; *taken says how
// many. Refuses when no index fits or count is 0.
size_t encodeWriteErrorAckPacket(uint8_t* buffer, size_t capacity, size_t limit, const SendHeader& header,
                                 const uint64_t* indexes, size_t count, size_t* taken);

// A command packet in a buffer of CommandPacket_BufferSize bytes: header,
// command byte, the destination id and the keys, each NUL-terminated, in at
// most 255 bytes. Refuses (0) when the id and the first key do not fit with
// their NULs; later keys are added while they fit. *taken says how many keys
// went in. An id or key holding a NUL is refused.
size_t encodeCommandPacket(uint8_t* buffer, size_t capacity, const SendHeader& header,
                           SimpleCommand command, const std::string& destinationId,
                           const std::vector<std::string>& keys, size_t* taken);

// Walks the block entries of a manifest or file packet against the
// consumer's stream size and block size.
class BlockEntryReader {
public:
    enum Status {
        Entry,        // *block, *data, *dataLength are set
        End,          // no bytes left
        InvalidBlock, // badBlock at or past the end of the stream
        ShortEntry,   // the block needs `needed` bytes, only `available` are left
        BadFormat,    // fewer than 4 bytes left for a block number
    };

    BlockEntryReader(const uint8_t* data, size_t length, size_t offset, uint64_t streamSize,
                     uint32_t blockSize)
        : mData(data), mLength(length), mOffset(offset), mStreamSize(streamSize), mBlockSize(blockSize) {}

    Status next(uint32_t* block, const uint8_t** data, uint32_t* dataLength);

    // The numbers of the last failure.
    uint32_t badBlock() const { return mBadBlock; }
    uint32_t needed() const { return mNeeded; }
    uint32_t available() const { return mAvailable; }

private:
    const uint8_t* mData;
    size_t mLength;
    size_t mOffset;
    uint64_t mStreamSize;
    uint32_t mBlockSize;
    uint32_t mBadBlock = 0;
    uint32_t mNeeded = 0;
    uint32_t mAvailable = 0;
};

enum DecodeStatus {
    Decode_Ok,
    Decode_TooShort,       // fewer bytes than the fixed part
    Decode_LengthMismatch, // a length field disagrees with the datagram
    Decode_BadValue,       // a field holds a value the layout forbids
};

// Manifest packet: the manifest stream size; entries start at 12. A size of
// 0 is Decode_BadValue with the size reported.
DecodeStatus decodeManifestPacketSize(const uint8_t* data, size_t length, uint32_t* manifestSize);

struct ReadErrorPacket {
    uint32_t lengthField = 0; // L as sent
    uint32_t errorCode = 0;
    uint64_t fileIndex = 0;
    const uint8_t* message = nullptr;
    size_t messageLength = 0;
};
// Accepted only when the body after the header is exactly L + 4 bytes and
// L >= 12; *out gets L even on a mismatch.
DecodeStatus decodeReadErrorPacket(const uint8_t* data, size_t length, ReadErrorPacket* out);

// Accepted only when the body after the header is exactly L + 4 bytes and L
// is a multiple of 8; *lengthField gets L even on a mismatch.
DecodeStatus decodeWriteErrorAckPacket(const uint8_t* data, size_t length, uint32_t* lengthField,
                                       std::vector<uint64_t>* indexes);

struct CommandPacket {
    bool ping = true;      // the body is empty
    SimpleCommand command = SimpleCommand_Ping;
    std::string destinationId;
    std::vector<std::string> keys;
};
// The body is the command byte and NUL-terminated strings; bytes after the
// last NUL are ignored.
DecodeStatus decodeCommandPacket(const uint8_t* data, size_t length, CommandPacket* out);

// --- Receiver to sender -----------------------------------------------------

// Milliseconds for the delay field: (elapsed + 500) / 1000, and
// AckDelay_MaxMs once elapsed + 500 exceeds 2,045,999 microseconds.
uint32_t ackDelayMs(uint64_t elapsedMicros);

// What the fixed part of a block or transfer-complete acknowledgement holds.
struct AckFields {
    uint8_t version = ProtocolVersion_Current;
    AckPacketType type = AckPacket_FileBlocks;
    uint16_t sessionId = 0;
    uint32_t echoedTimestamp = 0;
    uint64_t elapsedMicros = 0; // since the last data-bearing packet
    uint64_t recvByteCount = 0; // over the last 2.5 s
    bool resourcesAvailable = true; // file blocks only; others always set it
    float bandwidthCap = -1;        // sent when version > 5 and cap >= 0
    uint64_t instanceId = 0;        // manifest blocks only
    bool confirmCheckpoint = false; // file blocks only
    uint32_t checkpointId = 0;
};

// Header, optional cap, then the instance id (manifest blocks) or the
// checkpoint id (file blocks with a confirmation). Ranges follow as 8-byte
// pairs. Refuses a type other than 1, 2 or 3.
size_t encodeAckFixedPart(uint8_t* buffer, size_t capacity, const AckFields& fields);

// Appends one inclusive range; 0 when the buffer is full.
size_t appendAckRange(uint8_t* buffer, size_t capacity, size_t length, uint32_t first, uint32_t last);

// Transfer-complete acknowledgement: fixed part (type forced to 3), then with
// checksums a kind byte 0 and the digests. Refuses more than 128 digests.
size_t encodeTransferCompleteAck(uint8_t* buffer, size_t capacity, AckFields fields, bool withChecksums,
                                 const uint32_t* digests, size_t digestCount);

// The same acknowledgement in parts, for a path whose datagrams cannot carry
// every digest: fixed part, kind byte 0, u8 index of the first group, then
// the digests of that group and the ones after it. Its length is the fixed
// part + 2 + 4 x count, never the fixed part + 1 + 4 x m of the whole form,
// so a peer tells the two apart by length, and a peer that knows only the
// whole form completes the transfer without checking the digests. Refuses
// a first group past 127, no digest, or more than 128 groups in all.
size_t encodeTransferCompleteAckPart(uint8_t* buffer, size_t capacity, AckFields fields, uint32_t firstGroup,
                                     const uint32_t* digests, size_t digestCount);
// Digests per part within `limit` bytes after a fixed part of fixedLength;
// 0 when not even one fits.
size_t transferCompleteAckDigestsPerPart(size_t limit, size_t fixedLength);

// Numerator and denominator as a working reply carries them.
void workingProgress(uint64_t numerator, uint64_t denominator, uint16_t* n, uint16_t* d);
size_t encodeWorkingReply(uint8_t* buffer, size_t capacity, uint8_t version, uint16_t sessionId,
                          uint8_t reason, uint64_t numerator, uint64_t denominator);

// Error reply; the text is cut to min(1476, limit - 24) bytes.
size_t encodeErrorReply(uint8_t* buffer, size_t capacity, size_t limit, uint8_t version, uint16_t sessionId,
                        uint8_t code, uint8_t errorFlags, const char* text, size_t textLength,
                        uint64_t fileIndex, uint64_t instanceId);

// Indexes per read-error acknowledgement: min(184, (limit - 24) / 8).
size_t readErrorAckIndexesPerDatagram(size_t limit);
// One read-error acknowledgement (error reply, code 2, flags 4, file index
// all ones) with the first indexes that fit; *taken says how many.
size_t encodeReadErrorAck(uint8_t* buffer, size_t capacity, size_t limit, uint8_t version, uint16_t sessionId,
                          uint64_t instanceId, const uint64_t* indexes, size_t count, size_t* taken);

// Command response: version 6, flags 0x84, session 0, server UID, instance
// id, command byte, then the destination key and the keys NUL-terminated
// while each still ends before byte 256. A destination key that does not fit
// gives the bare 25-byte reply with command PING; *taken says how many keys
// went in. A ping reply is `command` PING with no key.
size_t encodeCommandResponse(uint8_t* buffer, size_t capacity, const uint8_t* serverUid,
                             uint64_t instanceId, SimpleCommand command, const std::string& destinationKey,
                             const std::vector<std::string>& keys, size_t* taken);

// A command the receiver starts: 25 bytes and the id's bytes, no NUL.
// Refuses an empty id or one over 231 bytes.
size_t encodeReceiverCommand(uint8_t* buffer, size_t capacity, const uint8_t* serverUid,
                             uint64_t instanceId, SimpleCommand command, const std::string& transferId);

struct BlockRangePair {
    uint32_t first = 0;
    uint32_t last = 0;
};

struct BlockAck {
    AckBlockHeader header;
    bool hasCap = false;
    float bandwidthCap = 0;
    uint64_t instanceId = 0; // manifest blocks
    bool hasCheckpoint = false;
    uint32_t checkpointId = 0;
    const uint8_t* ranges = nullptr; // rangeCount pairs of u32 first, last
    size_t rangeCount = 0;
    BlockRangePair range(size_t i) const;
};
// Manifest or file block acknowledgement. Decode_LengthMismatch when the
// bytes after the fixed part are not whole ranges.
DecodeStatus decodeBlockAck(const uint8_t* data, size_t length, BlockAck* out);

struct TransferCompleteAck {
    AckBlockHeader header;
    bool hasCap = false;
    float bandwidthCap = 0;
    bool hasChecksums = false;
    uint8_t checksumKind = 0;
    std::vector<uint32_t> digests;
};
// Decode_LengthMismatch when the bytes after the kind byte are not whole
// digests or more than 128.
DecodeStatus decodeTransferCompleteAck(const uint8_t* data, size_t length, TransferCompleteAck* out);

struct WorkingReply {
    uint8_t version = 0;
    uint16_t sessionId = 0;
    uint8_t reason = 0;
    uint16_t numerator = 0;
    uint16_t denominator = 0;
};
DecodeStatus decodeWorkingReply(const uint8_t* data, size_t length, WorkingReply* out);

struct ErrorReply {
    uint8_t version = 0;
    uint16_t sessionId = 0;
    uint8_t code = 0;
    uint8_t errorFlags = 0;
    uint16_t textLength = 0; // L as sent
    uint64_t fileIndex = 0;
    uint64_t instanceId = 0;
    const uint8_t* text = nullptr;
    // Read-error acknowledgements: the indexes of the text.
    std::vector<uint64_t> indexes;
};
// Accepted when the datagram is exactly 24 + L bytes; a read-error
// acknowledgement's L must be a multiple of 8.
DecodeStatus decodeErrorReply(const uint8_t* data, size_t length, ErrorReply* out);

struct CommandResponse {
    uint8_t serverUid[ServerUid_Size] = {};
    uint64_t instanceId = 0;
    bool cleanupAck = false; // exactly 24 bytes, no command byte
    SimpleCommand command = SimpleCommand_Ping;
    const uint8_t* tail = nullptr; // the bytes after the command byte
    size_t tailLength = 0;
};
DecodeStatus decodeCommandResponse(const uint8_t* data, size_t length, CommandResponse* out);

// The NUL-terminated strings of a command body; bytes after the last NUL
// are ignored.
std::vector<std::string> splitNulStrings(const uint8_t* data, size_t length);

} // namespace kz
