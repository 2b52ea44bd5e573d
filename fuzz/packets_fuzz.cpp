// Transfer packets and replies arrive from peers. Whatever the bytes, every
// decoder must stay inside the datagram, and what it accepts must be
// consistent with the datagram: accepted lengths add up to its size and
// re-encoding the decoded fields gives the same bytes back.
#include "arch/Debug.h"
#include "fuzz/FuzzJson.h"
#include "server/transport/protocol.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Aborts, so that the fuzzer records the input as a failing case.
void check(bool condition) {
    if (!condition) std::abort();
}

// Reads four bytes as a little-endian 32-bit value, least significant byte first.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void senderPackets(const uint8_t* p, size_t size) {
    kz::SendHeader header;
    if (kz::SendHeader::decode(p, size, &header)) {
        // Entries against a stream named by the timestamp, in blocks of a
        // size named by the session id.
        const uint64_t streamSize = header.timestamp();
        const uint32_t blockSize = header.sessionId();
        // Entries are read from the fixed entries offset onward, and each block number is checked
        // against the stream and block sizes taken from the header.
        kz::BlockEntryReader reader(p, size, kz::FilePacket_EntriesOffset, streamSize, blockSize);
        // Counts the bytes covered by accepted entries, starting with the bytes before the first
        // entry.
        size_t consumed = kz::FilePacket_EntriesOffset;
        uint32_t block, length;
        const uint8_t* data;
        for (;;) {
            const auto status = reader.next(&block, &data, &length);
            if (status != kz::BlockEntryReader::Entry) {
                // A clean end must come exactly at the end of the datagram, with no stray bytes
                // left over.
                check(status != kz::BlockEntryReader::End || consumed == size);
                if (status == kz::BlockEntryReader::ShortEntry) check(reader.available() < reader.needed());
                break;
            }
            // Each entry has a 4-byte head before its data, and a block must start inside the
            // stream. For example, block 3 with 1024-byte blocks starts at 3072, which must be
            // below streamSize. The 64-bit product keeps large block numbers from wrapping.
            check(data == p + consumed + 4 && length > 0 && uint64_t(block) * blockSize < streamSize);
            consumed += 4 + length;
            check(consumed <= size);
        }
    }

    uint32_t manifestSize = 0;
    if (kz::decodeManifestPacketSize(p, size, &manifestSize) == kz::Decode_Ok) check(manifestSize != 0);

    kz::ReadErrorPacket readError;
    // A read error is 24 fixed bytes followed by the message, which runs to the end of the
    // datagram.
    if (kz::decodeReadErrorPacket(p, size, &readError) == kz::Decode_Ok) {
        check(readError.messageLength + 24 == size && readError.message == p + 24);
        std::vector<uint8_t> again(size);
        // Encoding the decoded fields again into a buffer of exactly the datagram's size must give
        // the same bytes.
        const size_t n = kz::encodeReadErrorPacket(again.data(), again.size(), size, header, readError.errorCode,
                                                   readError.fileIndex,
                                                   reinterpret_cast<const char*>(readError.message),
                                                   readError.messageLength);
        check(n == size && std::memcmp(again.data(), p, size) == 0);
    }

    uint32_t l = 0;
    std::vector<uint64_t> indexes;
    if (kz::decodeWriteErrorAckPacket(p, size, &l, &indexes) == kz::Decode_Ok) {
        // 12 fixed bytes, then 8 bytes per index. For example, three indexes make a 36-byte
        // datagram.
        check(12 + 8 * indexes.size() == size);
    }

    kz::CommandPacket command;
    if (kz::decodeCommandPacket(p, size, &command) == kz::Decode_Ok) {
        // A command is a ping exactly when the datagram holds nothing beyond the send header.
        check(command.ping == (size == kz::SendHeader::kSize));
        // Counts each NUL-terminated string with its terminator: the destination id and every key.
        size_t strings = command.destinationId.size() + 1;
        for (const auto& key : command.keys) strings += key.size() + 1;
        if (!command.ping && (!command.keys.empty() || !command.destinationId.empty())) {
            check(9 + strings <= size);
        }
    }
}

void replies(const uint8_t* p, size_t size) {
    kz::BlockAck ack;
    if (kz::decodeBlockAck(p, size, &ack) == kz::Decode_Ok) {
        check(ack.ranges + 8 * ack.rangeCount == p + size);
        for (size_t i = 0; i < ack.rangeCount; ++i) check(ack.range(i).first == le32(ack.ranges + 8 * i));
    }
    kz::TransferCompleteAck complete;
    if (kz::decodeTransferCompleteAck(p, size, &complete) == kz::Decode_Ok) {
        check(complete.digests.size() <= kz::AckTransferComplete_MaxChecksums);
        // 12 fixed bytes, plus 4 for the cap, plus a count byte and 4 bytes per digest. For
        // example, a cap and two digests give 12 + 4 + 9 = 25.
        check(size == 12 + (complete.hasCap ? 4 : 0) + (complete.hasChecksums ? 1 + 4 * complete.digests.size() : 0));
    }
    kz::WorkingReply working;
    // The result is not checked; decoding must only stay inside the datagram.
    kz::decodeWorkingReply(p, size, &working);
    kz::ErrorReply error;
    if (kz::decodeErrorReply(p, size, &error) == kz::Decode_Ok) {
        check(size == 24 + size_t(error.textLength));
        // In a read-error acknowledgement, the text is made of 8-byte indexes.
        if (error.errorFlags & kz::AckErrorFlag_ReadErrorAck) check(error.indexes.size() * 8 == error.textLength);
    }
    kz::CommandResponse response;
    if (kz::decodeCommandResponse(p, size, &response) == kz::Decode_Ok) {
        check(response.cleanupAck == (size == 24));
        if (!response.cleanupAck) {
            check(response.tail + response.tailLength == p + size);
            size_t total = 0;
            // The NUL-separated strings, each with its terminator, must fit inside the tail.
            for (const auto& s : kz::splitNulStrings(response.tail, response.tailLength)) total += s.size() + 1;
            check(total <= response.tailLength);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tw::fuzz::silenceDebugOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so the sanitizer sees any read past the datagram.
    const std::vector<uint8_t> datagram(data, data + size);
    // Every decoder sees the same bytes, because each one may accept input of a different shape.
    senderPackets(datagram.data(), size);
    replies(datagram.data(), size);
    return 0;
}
