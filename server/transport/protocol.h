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
#include <type_traits>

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

} // namespace kz
