// Bodies of transfer packets and acknowledgements: every write checks the
// caller's buffer and the socket's limit, every read checks the datagram.
#include "server/transport/protocol.h"

#include <algorithm>
#include <cstring>

namespace kz {

namespace {

// Values go out little-endian, low byte first: put16 of 0x1234 writes 0x34 then 0x12. The get
// helpers read them back in the same order.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (uint16_t(p[1]) << 8)); }
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32); }
// Copies the float's bit pattern into an integer and sends it like any other 32-bit value, so the
// peer rebuilds the exact float.
void putFloat(uint8_t* p, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(p, v);
}
float getFloat(const uint8_t* p) {
    const uint32_t v = get32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Appends s and its NUL when the result stays within `end` bytes.
bool appendNulString(uint8_t* buffer, size_t end, size_t* length, const std::string& s) {
    // Needs room for the bytes plus their terminator. When it returns false, neither the buffer
    // nor *length is changed, so a caller can stop at the first string that does not fit.
    if (*length + s.size() + 1 > end) return false;
    std::memcpy(buffer + *length, s.data(), s.size());
    buffer[*length + s.size()] = 0;
    *length += s.size() + 1;
    return true;
}

// The common four bytes of every reply.
void putReplyStart(uint8_t* p, uint8_t version, uint8_t flags, uint16_t sessionId) {
    // Every reply uses this layout: byte 0 is the version, byte 1 the flags, and bytes 2 and 3 the
    // session id.
    p[0] = version;
    p[1] = flags;
    put16(p + 2, sessionId);
}

// A negative cap means no cap is sent. Peers at ProtocolVersion_Previous or older never get one,
// because the cap field and its flag are left out.
bool capSent(uint8_t version, float cap) { return version > ProtocolVersion_Previous && cap >= 0; }

} // namespace

size_t packetLimit(size_t maxPacketSize, size_t sendOverhead) {
    // Returns 0 instead of wrapping around when the overhead uses up the whole packet size.
    return sendOverhead >= maxPacketSize ? 0 : maxPacketSize - sendOverhead;
}

// Gives the data length of one block inside a stream. For example, with streamSize 10000 and
// blockSize 4096, block 0 gives 4096, block 2 starts at 8192 and gives the 1808 bytes left, and
// block 3 starts past the end and gives 0. A result of 0 marks a block number that is not valid.
uint32_t blockEntryDataLength(uint32_t block, uint64_t streamSize, uint32_t blockSize) {
    if (blockSize == 0) return 0;
    const uint64_t start = uint64_t(block) * blockSize;
    if (start >= streamSize) return 0;
    const uint64_t left = streamSize - start;
    return left < blockSize ? uint32_t(left) : blockSize;
}

// Each entry costs its block size plus BlockEntry_HeaderSize, so the spare bytes after the fixed
// part are divided by that sum and rounded down.
uint32_t blockEntriesPerPacket(size_t limit, size_t fixedPart, uint32_t blockSize) {
    if (limit <= fixedPart) return 0;
    return uint32_t((limit - fixedPart) / (uint64_t(blockSize) + BlockEntry_HeaderSize));
}

size_t encodeHeaderOnlyPacket(uint8_t* buffer, size_t capacity, const SendHeader& header) {
    if (buffer == nullptr || capacity < SendHeader::kSize) return 0;
    std::memcpy(buffer, header.data(), SendHeader::kSize);
    return SendHeader::kSize;
}

size_t encodeManifestPacketStart(uint8_t* buffer, size_t capacity, const SendHeader& header,
                                 uint32_t manifestSize) {
    // A manifest size of 0 is refused here, and decodeManifestPacketSize rejects it too. The size
    // field sits right after the send header.
    if (manifestSize == 0 || capacity < ManifestPacket_EntriesOffset) return 0;
    if (encodeHeaderOnlyPacket(buffer, capacity, header) == 0) return 0;
    put32(buffer + SendHeader::kSize, manifestSize);
    return ManifestPacket_EntriesOffset;
}

size_t appendBlockEntry(uint8_t* buffer, size_t capacity, size_t limit, size_t length, uint32_t block,
                        const uint8_t* data, uint32_t dataLength) {
    // Returns the new total length, to be passed back as `length` for the next entry; 0 means
    // nothing was written. Only the block number goes on the wire. BlockEntryReader::next works
    // out each entry's length from that number, so dataLength must equal blockEntryDataLength for
    // the block, or every later entry is read from the wrong place.
    const size_t end = length + BlockEntry_HeaderSize + size_t(dataLength);
    if (buffer == nullptr || end > limit || end > capacity || (dataLength > 0 && data == nullptr)) return 0;
    put32(buffer + length, block);
    if (dataLength > 0) std::memcpy(buffer + length + BlockEntry_HeaderSize, data, dataLength);
    return end;
}

size_t encodeReadErrorPacket(uint8_t* buffer, size_t capacity, size_t limit, const SendHeader& header,
                             uint32_t errorCode, uint64_t fileIndex, const char* message,
                             size_t messageLength) {
    // The message is cut to fit the smaller of the socket limit and the buffer. For example, if
    // the room is ReadErrorPacket_MessageOffset + 10 and the message is 30 bytes, only 10 bytes
    // are sent.
    const size_t room = (limit < capacity ? limit : capacity);
    if (buffer == nullptr || room < ReadErrorPacket_MessageOffset) return 0;
    if (message == nullptr) messageLength = 0;
    const size_t cut = room - ReadErrorPacket_MessageOffset;
    if (messageLength > cut) messageLength = cut;
    std::memcpy(buffer, header.data(), SendHeader::kSize);
    // The length field counts every byte after itself: 4 for the error code, 8 for the file index,
    // then the message. decodeReadErrorPacket checks the field against exactly that.
    put32(buffer + 8, uint32_t(messageLength + 12));
    put32(buffer + 12, errorCode);
    put64(buffer + 16, fileIndex);
    if (messageLength > 0) std::memcpy(buffer + ReadErrorPacket_MessageOffset, message, messageLength);
    return ReadErrorPacket_MessageOffset + messageLength;
}

size_t writeErrorAckIndexesPerPacket(size_t limit) {
    return limit <= WriteErrorAckPacket_IndexesOffset ? 0 : (limit - WriteErrorAckPacket_IndexesOffset) / 8;
}

size_t encodeWriteErrorAckPacket(uint8_t* buffer, size_t capacity, size_t limit, const SendHeader& header,
                                 const uint64_t* indexes, size_t count, size_t* taken) {
    if (taken != nullptr) *taken = 0;
    // At most this many indexes fit in one packet. *taken tells the caller how many were used, so
    // the next call can start at indexes + taken.
    const size_t perPacket = writeErrorAckIndexesPerPacket(limit < capacity ? limit : capacity);
    if (buffer == nullptr || indexes == nullptr || count == 0 || perPacket == 0) return 0;
    const size_t n = count < perPacket ? count : perPacket;
    std::memcpy(buffer, header.data(), SendHeader::kSize);
    // The length field holds only the index bytes, 8 per index. The decoder requires a multiple of
    // 8 that matches the datagram exactly.
    put32(buffer + 8, uint32_t(8 * n));
    for (size_t i = 0; i < n; ++i) put64(buffer + WriteErrorAckPacket_IndexesOffset + 8 * i, indexes[i]);
    if (taken != nullptr) *taken = n;
    return WriteErrorAckPacket_IndexesOffset + 8 * n;
}

size_t encodeCommandPacket(uint8_t* buffer, size_t capacity, const SendHeader& header, SimpleCommand command,
                           const std::string& destinationId, const std::vector<std::string>& keys,
                           size_t* taken) {
    if (taken != nullptr) *taken = 0;
    // Never beyond 255 bytes, whatever the buffer.
    const size_t end = capacity < CommandPacket_BufferSize - 1 ? capacity : CommandPacket_BufferSize - 1;
    // The layout is: header, one command byte, the destination id with its NUL, then each key with
    // its NUL. An id that contains a NUL would break the splitting on the receiving side, so it is
    // refused.
    if (buffer == nullptr || keys.empty() || end < SendHeader::kSize + 1 || hasNul(destinationId)) return 0;
    const size_t fixed = SendHeader::kSize + 1;
    // The first key must fit next to the destination. This check is why the destination append
    // below cannot fail, and why every packet sent carries at least one key.
    if (fixed + destinationId.size() + 1 + keys[0].size() + 1 > end || hasNul(keys[0])) return 0;
    std::memcpy(buffer, header.data(), SendHeader::kSize);
    buffer[SendHeader::kSize] = uint8_t(command);
    size_t length = fixed;
    appendNulString(buffer, end, &length, destinationId);
    size_t n = 0;
    while (n < keys.size() && !hasNul(keys[n]) && appendNulString(buffer, end, &length, keys[n])) ++n;
    if (taken != nullptr) *taken = n;
    return length;
}

// Walks the entries one at a time. Only the Entry status moves mOffset forward, so an error status
// leaves the reader where it stopped and details are kept in mBadBlock or in mNeeded and
// mAvailable. End means every byte was used up exactly.
BlockEntryReader::Status BlockEntryReader::next(uint32_t* block, const uint8_t** data, uint32_t* dataLength) {
    if (mOffset >= mLength) return End;
    // Leftover bytes too short to hold a block number cannot start an entry.
    if (mLength - mOffset < BlockEntry_HeaderSize) return BadFormat;
    const uint32_t number = get32(mData + mOffset);
    // The length comes from the block number and the stream geometry, not from the datagram. A
    // number outside the stream gives 0 and is reported as InvalidBlock.
    const uint32_t n = blockEntryDataLength(number, mStreamSize, mBlockSize);
    if (n == 0) {
        mBadBlock = number;
        return InvalidBlock;
    }
    const size_t left = mLength - mOffset - BlockEntry_HeaderSize;
    if (left < n) {
        mNeeded = n;
        mAvailable = uint32_t(left);
        return ShortEntry;
    }
    *block = number;
    *data = mData + mOffset + BlockEntry_HeaderSize;
    *dataLength = n;
    mOffset += BlockEntry_HeaderSize + n;
    return Entry;
}

DecodeStatus decodeManifestPacketSize(const uint8_t* data, size_t length, uint32_t* manifestSize) {
    if (data == nullptr || length < ManifestPacket_EntriesOffset) return Decode_TooShort;
    *manifestSize = get32(data + SendHeader::kSize);
    // Zero is rejected to match the encoder, which never writes it.
    return *manifestSize == 0 ? Decode_BadValue : Decode_Ok;
}

DecodeStatus decodeReadErrorPacket(const uint8_t* data, size_t length, ReadErrorPacket* out) {
    // The datagram needs at least the send header and the 4-byte length field before anything else
    // can be checked.
    if (data == nullptr || length < SendHeader::kSize + 4) return Decode_TooShort;
    const uint32_t l = get32(data + SendHeader::kSize);
    out->lengthField = l;
    // L below 12 would mean a negative message and fields past the body.
    if (uint64_t(l) + 4 != length - SendHeader::kSize || l < 12) return Decode_LengthMismatch;
    // These offsets are safe because the field must be at least 12 and must match the datagram
    // length. The message then runs from ReadErrorPacket_MessageOffset to the end, and
    // out->message points into data instead of holding a copy.
    out->errorCode = get32(data + 12);
    out->fileIndex = get64(data + 16);
    out->message = data + ReadErrorPacket_MessageOffset;
    out->messageLength = l - 12;
    return Decode_Ok;
}

DecodeStatus decodeWriteErrorAckPacket(const uint8_t* data, size_t length, uint32_t* lengthField,
                                       std::vector<uint64_t>* indexes) {
    if (data == nullptr || length < WriteErrorAckPacket_IndexesOffset) return Decode_TooShort;
    const uint32_t l = get32(data + SendHeader::kSize);
    *lengthField = l;
    // The field must equal the bytes after it and split into whole 8-byte indexes. For example, a
    // field of 24 with 28 bytes after the header gives three indexes.
    if (uint64_t(l) + 4 != length - SendHeader::kSize || l % 8 != 0) return Decode_LengthMismatch;
    indexes->clear();
    for (size_t i = 0; i < l / 8; ++i) indexes->push_back(get64(data + WriteErrorAckPacket_IndexesOffset + 8 * i));
    return Decode_Ok;
}

// Each NUL ends one string, and bytes after the last NUL are dropped. For example, "a\0\0b" gives
// "a" and "", and empty input gives no strings.
std::vector<std::string> splitNulStrings(const uint8_t* data, size_t length) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] == 0) {
            out.emplace_back(reinterpret_cast<const char*>(data + start), i - start);
            start = i + 1;
        }
    }
    return out;
}

DecodeStatus decodeCommandPacket(const uint8_t* data, size_t length, CommandPacket* out) {
    if (data == nullptr || length < SendHeader::kSize) return Decode_TooShort;
    *out = CommandPacket();
    // A datagram that holds only the header is returned as the default CommandPacket. Any longer
    // one has ping cleared and must carry the command byte.
    if (length == SendHeader::kSize) return Decode_Ok;
    out->ping = false;
    out->command = SimpleCommand(data[SendHeader::kSize]);
    std::vector<std::string> strings =
        splitNulStrings(data + SendHeader::kSize + 1, length - SendHeader::kSize - 1);
    if (!strings.empty()) {
        out->destinationId = std::move(strings[0]);
        // The first string is the destination and the rest are keys. Text after the last NUL is
        // lost, which matches the encoder ending every string with a NUL.
        out->keys.assign(std::make_move_iterator(strings.begin() + 1), std::make_move_iterator(strings.end()));
    }
    return Decode_Ok;
}

uint32_t ackDelayMs(uint64_t elapsedMicros) {
    // Rounds microseconds to the nearest millisecond. For example, 1499 gives 1 and 1500 gives 2.
    // Anything above 2045499 is clamped to AckDelay_MaxMs.
    if (elapsedMicros > 2045999 - 500) return AckDelay_MaxMs;
    return uint32_t((elapsedMicros + 500) / 1000);
}

size_t encodeAckFixedPart(uint8_t* buffer, size_t capacity, const AckFields& f) {
    if (buffer == nullptr) return 0;
    // Only the block and transfer-complete types can be built here. Working, error and command
    // replies have their own encoders.
    if (f.type != AckPacket_ManifestBlocks && f.type != AckPacket_FileBlocks &&
        f.type != AckPacket_TransferComplete)
        return 0;
    const bool cap = capSent(f.version, f.bandwidthCap);
    const bool confirm = f.type == AckPacket_FileBlocks && f.confirmCheckpoint;
    // After the header come the optional parts, in this fixed order: the 4-byte cap, the 8-byte
    // instance id for manifest acks, and the 4-byte checkpoint for file-block acks that confirm
    // one. decodeBlockAck reads them in the same order. For example, a file-block ack with a cap
    // and a confirm is AckBlockHeader::kSize + 8 bytes long.
    const size_t length = AckBlockHeader::kSize + (cap ? 4 : 0) + (f.type == AckPacket_ManifestBlocks ? 8 : 0) +
                          (confirm ? 4 : 0);
    if (capacity < length) return 0;

    AckBlockHeader header;
    header.setVersion(f.version);
    header.setAckType(f.type);
    header.setFlag(AckFlag_CheckpointConfirm, confirm);
    header.setFlag(AckFlag_BandwidthCap, cap);
    // Every type except file-block acks always reports that resources are available. File-block
    // acks pass on the caller's f.resourcesAvailable.
    header.setFlag(AckFlag_ResourcesAvailable, f.type != AckPacket_FileBlocks || f.resourcesAvailable);
    header.setSessionId(f.sessionId);
    header.setEchoedTimestamp(f.echoedTimestamp);
    header.setDelayMs(ackDelayMs(f.elapsedMicros));
    packAckRecvRate(&header, f.recvByteCount);
    std::memcpy(buffer, header.data(), AckBlockHeader::kSize);
    size_t at = AckBlockHeader::kSize;
    if (cap) {
        putFloat(buffer + at, f.bandwidthCap);
        at += 4;
    }
    if (f.type == AckPacket_ManifestBlocks) {
        put64(buffer + at, f.instanceId);
        at += 8;
    }
    if (confirm) {
        put32(buffer + at, f.checkpointId);
        at += 4;
    }
    return at;
}

size_t appendAckRange(uint8_t* buffer, size_t capacity, size_t length, uint32_t first, uint32_t last) {
    // Each range is an 8-byte pair of first and last block. BlockAck::range(i) reads pair i back,
    // and decodeBlockAck refuses any tail that is not a whole number of pairs.
    if (buffer == nullptr || length + 8 > capacity) return 0;
    put32(buffer + length, first);
    put32(buffer + length + 4, last);
    return length + 8;
}

size_t encodeTransferCompleteAck(uint8_t* buffer, size_t capacity, AckFields fields, bool withChecksums,
                                 const uint32_t* digests, size_t digestCount) {
    // The digest count is checked before anything is written, so a refused call leaves the buffer
    // untouched.
    if (digestCount > AckTransferComplete_MaxChecksums || (digestCount > 0 && digests == nullptr)) return 0;
    fields.type = AckPacket_TransferComplete;
    size_t length = encodeAckFixedPart(buffer, capacity, fields);
    // Without checksums the ack ends after its fixed part, and decodeTransferCompleteAck reads
    // that as an ack with no checksums.
    if (length == 0 || !withChecksums) return length;
    if (length + 1 + 4 * digestCount > capacity) return 0;
    // A single 0 byte comes before the digests and is decoded as checksumKind. If withChecksums is
    // set and digestCount is 0, only that byte is added.
    buffer[length++] = 0;
    for (size_t i = 0; i < digestCount; ++i, length += 4) put32(buffer + length, digests[i]);
    return length;
}

size_t encodeTransferCompleteAckPart(uint8_t* buffer, size_t capacity, AckFields fields, uint32_t firstGroup,
                                     const uint32_t* digests, size_t digestCount) {
    // The digests numbered firstGroup through firstGroup + digestCount - 1 must all stay below
    // AckTransferComplete_MaxChecksums. The check is written so that adding the two numbers cannot
    // overflow.
    if (digests == nullptr || digestCount == 0 || firstGroup >= AckTransferComplete_MaxChecksums ||
        digestCount > AckTransferComplete_MaxChecksums - firstGroup)
        return 0;
    fields.type = AckPacket_TransferComplete;
    size_t length = encodeAckFixedPart(buffer, capacity, fields);
    if (length == 0 || length + 2 + 4 * digestCount > capacity) return 0;
    buffer[length++] = 0;
    // After the 0 kind byte comes one byte giving the group this part starts at. The cast cannot
    // lose bits when AckTransferComplete_MaxChecksums is at most 256.
    buffer[length++] = uint8_t(firstGroup);
    for (size_t i = 0; i < digestCount; ++i, length += 4) put32(buffer + length, digests[i]);
    return length;
}

size_t transferCompleteAckDigestsPerPart(size_t limit, size_t fixedLength) {
    if (limit < fixedLength + 2) return 0;
    // Leaves 2 bytes for the kind and group bytes. For example, a limit of 100 with a fixed length
    // of 30 gives (100 - 30 - 2) / 4 = 17 digests, capped at AckTransferComplete_MaxChecksums.
    return std::min<size_t>((limit - fixedLength - 2) / 4, AckTransferComplete_MaxChecksums);
}

void workingProgress(uint64_t numerator, uint64_t denominator, uint16_t* n, uint16_t* d) {
    if (denominator == 0) {
        *n = *d = 0;
    } else if (denominator <= 65534) {
        *n = uint16_t(numerator);
        *d = uint16_t(denominator);
    } else {
        // A large denominator is scaled onto 65535, which is then sent as the denominator. For
        // example, 50000 out of 100000 gives 32767.5, stored as 32767 over 0xFFFF.
        double scaled = double(numerator) / double(denominator) * 65535.0;
        // A numerator past its denominator would not fit the field.
        if (scaled > 65535.0) scaled = 65535.0;
        *n = uint16_t(int(scaled));
        *d = 0xFFFF;
    }
}

size_t encodeWorkingReply(uint8_t* buffer, size_t capacity, uint8_t version, uint16_t sessionId, uint8_t reason,
                          uint64_t numerator, uint64_t denominator) {
    if (buffer == nullptr || capacity < WorkingReply_Size) return 0;
    uint16_t n, d;
    workingProgress(numerator, denominator, &n, &d);
    // Byte 1 combines the resources flag with the reply type. Byte 5 is written as 0, and progress
    // takes the two 16-bit fields after it.
    putReplyStart(buffer, version, AckFlag_ResourcesAvailable | AckPacket_Working, sessionId);
    buffer[4] = reason;
    buffer[5] = 0;
    put16(buffer + 6, n);
    put16(buffer + 8, d);
    return WorkingReply_Size;
}

size_t encodeErrorReply(uint8_t* buffer, size_t capacity, size_t limit, uint8_t version, uint16_t sessionId,
                        uint8_t code, uint8_t errorFlags, const char* text, size_t textLength, uint64_t fileIndex,
                        uint64_t instanceId) {
    const size_t room = limit < capacity ? limit : capacity;
    if (buffer == nullptr || room < ErrorReply_TextOffset) return 0;
    if (text == nullptr) textLength = 0;
    // The text is cut to the smaller of the room left and ErrorReply_MaxText. The 16-bit length
    // field must hold the final length, and decodeErrorReply requires it to match the datagram
    // exactly.
    size_t cut = room - ErrorReply_TextOffset;
    if (cut > ErrorReply_MaxText) cut = ErrorReply_MaxText;
    if (textLength > cut) textLength = cut;
    putReplyStart(buffer, version, AckFlag_ResourcesAvailable | AckPacket_Error, sessionId);
    buffer[4] = code;
    buffer[5] = errorFlags;
    put16(buffer + 6, uint16_t(textLength));
    put64(buffer + 8, fileIndex);
    put64(buffer + 16, instanceId);
    if (textLength > 0) std::memcpy(buffer + ErrorReply_TextOffset, text, textLength);
    return ErrorReply_TextOffset + textLength;
}

size_t readErrorAckIndexesPerDatagram(size_t limit) {
    if (limit <= ErrorReply_TextOffset) return 0;
    const size_t n = (limit - ErrorReply_TextOffset) / 8;
    // Capped so the index bytes never go past ErrorReply_MaxText, the same bound that keeps the
    // 16-bit length field valid.
    return n < ErrorReply_MaxText / 8 ? n : ErrorReply_MaxText / 8;
}

size_t encodeReadErrorAck(uint8_t* buffer, size_t capacity, size_t limit, uint8_t version, uint16_t sessionId,
                          uint64_t instanceId, const uint64_t* indexes, size_t count, size_t* taken) {
    if (taken != nullptr) *taken = 0;
    const size_t perDatagram = readErrorAckIndexesPerDatagram(limit < capacity ? limit : capacity);
    if (buffer == nullptr || indexes == nullptr || count == 0 || perDatagram == 0) return 0;
    const size_t n = count < perDatagram ? count : perDatagram;
    // Reuses the error reply layout: code Internal, the ReadErrorAck flag, and the whole-transfer
    // file index. The text area holds 8-byte indexes, and decodeErrorReply parses them whenever
    // that flag is set.
    putReplyStart(buffer, version, AckFlag_ResourcesAvailable | AckPacket_Error, sessionId);
    buffer[4] = AckError_Internal;
    buffer[5] = AckErrorFlag_ReadErrorAck;
    put16(buffer + 6, uint16_t(8 * n));
    put64(buffer + 8, AckFileIndex_WholeTransfer);
    put64(buffer + 16, instanceId);
    for (size_t i = 0; i < n; ++i) put64(buffer + ErrorReply_TextOffset + 8 * i, indexes[i]);
    if (taken != nullptr) *taken = n;
    return ErrorReply_TextOffset + 8 * n;
}

namespace {
size_t putCommandResponseStart(uint8_t* buffer, const uint8_t* serverUid, uint64_t instanceId,
                               SimpleCommand command) {
    // Command responses always carry the current version and session id 0. The server uid goes at
    // byte 4, the instance id at byte 16, and the command byte at byte 24, which later code may
    // overwrite.
    putReplyStart(buffer, ProtocolVersion_Current, AckFlag_ResourcesAvailable | AckPacket_CommandResponse, 0);
    std::memcpy(buffer + 4, serverUid, ServerUid_Size);
    put64(buffer + 16, instanceId);
    buffer[24] = uint8_t(command);
    return CommandResponse_Size;
}
} // namespace

size_t encodeCommandResponse(uint8_t* buffer, size_t capacity, const uint8_t* serverUid, uint64_t instanceId,
                             SimpleCommand command, const std::string& destinationKey,
                             const std::vector<std::string>& keys, size_t* taken) {
    if (taken != nullptr) *taken = 0;
    if (buffer == nullptr || serverUid == nullptr || capacity < CommandResponse_Size) return 0;
    const size_t end = capacity < CommandPacket_BufferSize - 1 ? capacity : CommandPacket_BufferSize - 1;
    size_t length = putCommandResponseStart(buffer, serverUid, instanceId, command);
    // A ping with no keys is only the fixed start, with no destination.
    if (command == SimpleCommand_Ping && keys.empty()) return length;
    // If the destination cannot be written, the reply falls back to a bare ping, and *taken stays
    // 0.
    if (hasNul(destinationKey) || !appendNulString(buffer, end, &length, destinationKey)) {
        buffer[24] = SimpleCommand_Ping;
        return CommandResponse_Size;
    }
    size_t n = 0;
    while (n < keys.size() && !hasNul(keys[n]) && appendNulString(buffer, end, &length, keys[n])) ++n;
    if (n == 0 && !keys.empty()) {
        // No key fitted: nothing is acknowledged yet.
        buffer[24] = SimpleCommand_Ping;
        return CommandResponse_Size;
    }
    if (taken != nullptr) *taken = n;
    return length;
}

size_t encodeReceiverCommand(uint8_t* buffer, size_t capacity, const uint8_t* serverUid, uint64_t instanceId,
                             SimpleCommand command, const std::string& transferId) {
    // The transfer id is sent raw with no NUL and runs to the end of the datagram, so it must not
    // be empty and must not exceed ReceiverCommand_MaxIdLength.
    if (buffer == nullptr || serverUid == nullptr || transferId.empty() ||
        transferId.size() > ReceiverCommand_MaxIdLength || capacity < CommandResponse_Size + transferId.size())
        return 0;
    size_t length = putCommandResponseStart(buffer, serverUid, instanceId, command);
    std::memcpy(buffer + length, transferId.data(), transferId.size());
    return length + transferId.size();
}

BlockRangePair BlockAck::range(size_t i) const {
    // Reads pair i straight from the datagram. The caller must keep i below rangeCount and keep
    // the datagram buffer alive.
    return {get32(ranges + 8 * i), get32(ranges + 8 * i + 4)};
}

namespace {
// Header and optional cap of a block or transfer-complete acknowledgement;
// the offset after them, 0 when too short.
size_t decodeAckStart(const uint8_t* data, size_t length, AckBlockHeader* header, bool* hasCap, float* cap) {
    // A return of 0 means failure; a success is never 0 because the header is part of the offset.
    // The cap is read only when the header's flag says it is present.
    if (!AckBlockHeader::decode(data, length, header)) return 0;
    size_t at = AckBlockHeader::kSize;
    *hasCap = header->hasFlag(AckFlag_BandwidthCap);
    if (*hasCap) {
        if (length < at + 4) return 0;
        *cap = getFloat(data + at);
        at += 4;
    }
    return at;
}
} // namespace

// The ranges point into data without being copied. Zero ranges is a valid result.
DecodeStatus decodeBlockAck(const uint8_t* data, size_t length, BlockAck* out) {
    if (data == nullptr) return Decode_TooShort;
    *out = BlockAck();
    size_t at = decodeAckStart(data, length, &out->header, &out->hasCap, &out->bandwidthCap);
    if (at == 0) return Decode_TooShort;
    const AckPacketType type = out->header.ackType();
    if (type != AckPacket_ManifestBlocks && type != AckPacket_FileBlocks) return Decode_BadValue;
    if (type == AckPacket_ManifestBlocks) {
        if (length < at + 8) return Decode_TooShort;
        out->instanceId = get64(data + at);
        at += 8;
    } else if (out->header.hasFlag(AckFlag_CheckpointConfirm)) {
        if (length < at + 4) return Decode_TooShort;
        out->hasCheckpoint = true;
        out->checkpointId = get32(data + at);
        at += 4;
    }
    if ((length - at) % 8 != 0) return Decode_LengthMismatch;
    out->ranges = data + at;
    out->rangeCount = (length - at) / 8;
    return Decode_Ok;
}

DecodeStatus decodeTransferCompleteAck(const uint8_t* data, size_t length, TransferCompleteAck* out) {
    if (data == nullptr) return Decode_TooShort;
    *out = TransferCompleteAck();
    size_t at = decodeAckStart(data, length, &out->header, &out->hasCap, &out->bandwidthCap);
    if (at == 0) return Decode_TooShort;
    if (out->header.ackType() != AckPacket_TransferComplete) return Decode_BadValue;
    // If nothing follows the fixed part, the ack has no checksums. Otherwise the next byte is the
    // kind and every remaining byte must form whole 4-byte digests, up to
    // AckTransferComplete_MaxChecksums of them.
    if (at == length) return Decode_Ok;
    out->hasChecksums = true;
    out->checksumKind = data[at++];
    const size_t left = length - at;
    if (left % 4 != 0 || left / 4 > AckTransferComplete_MaxChecksums) return Decode_LengthMismatch;
    for (size_t i = 0; i < left / 4; ++i) out->digests.push_back(get32(data + at + 4 * i));
    return Decode_Ok;
}

DecodeStatus decodeWorkingReply(const uint8_t* data, size_t length, WorkingReply* out) {
    // Bytes past WorkingReply_Size are ignored, and the flags byte and byte 5 are not read.
    if (data == nullptr || length < WorkingReply_Size) return Decode_TooShort;
    out->version = data[0];
    out->sessionId = get16(data + 2);
    out->reason = data[4];
    out->numerator = get16(data + 6);
    out->denominator = get16(data + 8);
    return Decode_Ok;
}

DecodeStatus decodeErrorReply(const uint8_t* data, size_t length, ErrorReply* out) {
    if (data == nullptr || length < ErrorReply_TextOffset) return Decode_TooShort;
    *out = ErrorReply();
    // Fields are filled in before the length check, so a caller can still read them when the
    // result is Decode_LengthMismatch.
    out->version = data[0];
    out->sessionId = get16(data + 2);
    out->code = data[4];
    out->errorFlags = data[5];
    out->textLength = get16(data + 6);
    out->fileIndex = get64(data + 8);
    out->instanceId = get64(data + 16);
    // The datagram must end exactly where the text ends. out->text points into data, and indexes
    // are parsed only when the read-error-ack flag is set.
    if (size_t(out->textLength) + ErrorReply_TextOffset != length) return Decode_LengthMismatch;
    out->text = data + ErrorReply_TextOffset;
    if (out->errorFlags & AckErrorFlag_ReadErrorAck) {
        if (out->textLength % 8 != 0) return Decode_LengthMismatch;
        for (size_t i = 0; i < out->textLength / 8u; ++i) out->indexes.push_back(get64(out->text + 8 * i));
    }
    return Decode_Ok;
}

DecodeStatus decodeCommandResponse(const uint8_t* data, size_t length, CommandResponse* out) {
    if (data == nullptr || length < CommandResponse_CleanupAckSize) return Decode_TooShort;
    *out = CommandResponse();
    std::memcpy(out->serverUid, data + 4, ServerUid_Size);
    out->instanceId = get64(data + 16);
    // A datagram of exactly CommandResponse_CleanupAckSize bytes is a cleanup ack. It holds only
    // the uid and instance id, with no command byte.
    if (length == CommandResponse_CleanupAckSize) {
        out->cleanupAck = true;
        return Decode_Ok;
    }
    out->command = SimpleCommand(data[24]);
    // The tail is left as raw bytes. It holds NUL-ended strings for command responses or a raw
    // transfer id for receiver commands, and the caller must know which one to expect.
    out->tail = data + CommandResponse_Size;
    out->tailLength = length - CommandResponse_Size;
    return Decode_Ok;
}

} // namespace kz
