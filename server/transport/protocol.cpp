#include "server/transport/protocol.h"

#include "arch/Debug.h"

#include <cstring>

namespace kz {

namespace {

// One step of the rate encoding: counts up to maxCount are stored as
// (count + half) >> shift, half being half the factor, which is the multiple
// of the factor nearest to the count. maxCount is the largest count whose
// rounded mantissa still fits 21 bits.
struct RateScale {
    unsigned shift;
    uint64_t half;
    uint64_t maxCount;
};

constexpr RateScale rateScale(unsigned shift) {
    const uint64_t half = shift == 0 ? 0 : uint64_t(1) << (shift - 1);
    return {shift, half, ((uint64_t(AckRate_MantissaMax) + 1) << shift) - half - 1};
}

constexpr RateScale kRateScales[] = {rateScale(0), rateScale(4), rateScale(7), rateScale(10)};

static_assert(kRateScales[0].maxCount == 2097151);
static_assert(kRateScales[1].maxCount == 33554423);
static_assert(kRateScales[2].maxCount == 268435391);
static_assert(kRateScales[3].maxCount == 2147483135);

} // namespace

void AckBlockHeader::setDelayMs(uint32_t delayMs) {
    const uint32_t delay = delayMs < AckDelay_MaxMs ? delayMs : AckDelay_MaxMs;
    setDelayAndRate((delayAndRate() & ~AckDelay_Mask) | delay);
}

void packAckRecvRate(AckBlockHeader* header, uint64_t byteCount) {
    Q7_ASSERT(NULL != header);

    // Counts beyond the last scale saturate rather than leave the field as
    // it was, which reads as no traffic from a zeroed header.
    unsigned scale = 3;
    uint32_t mantissa = AckRate_MantissaMax;
    for (unsigned i = 0; i < 4; ++i) {
        // Compared before adding the rounding half, so a count near 2^64
        // cannot wrap into a small scale.
        if (byteCount <= kRateScales[i].maxCount) {
            scale = i;
            mantissa = uint32_t((byteCount + kRateScales[i].half) >> kRateScales[i].shift);
            break;
        }
    }

    header->bytes[1] = uint8_t((header->bytes[1] & ~AckFlag_RateScaleMask) |
                               (scale << AckFlag_RateScaleShift));
    header->setDelayAndRate((header->delayAndRate() & AckDelay_Mask) |
                            (mantissa << AckRate_MantissaShift));
}

float unpackAckRecvRate(const AckBlockHeader& header) {
    // The count covers 2.5 s; computed in double so the only rounding is
    // the final conversion.
    const double count =
        double(uint64_t(header.rateMantissa()) << kRateScales[header.rateScale()].shift);
    return float(count / 2.5);
}

uint32_t ackTransferCompleteChecksumCount(uint32_t blockCount) {
    return blockCount < AckTransferComplete_MaxChecksums ? blockCount
                                                         : AckTransferComplete_MaxChecksums;
}

uint32_t ackTransferCompleteBlocksPerChecksum(uint32_t blockCount) {
    // In 64 bits: blockCount + 127 overflows 32 bits near the top of the range.
    return uint32_t((uint64_t(blockCount) + AckTransferComplete_MaxChecksums - 1) /
                    AckTransferComplete_MaxChecksums);
}

uint32_t ackTransferCompleteChecksumIndex(uint32_t block, uint32_t blockCount) {
    const uint32_t blocksPerChecksum = ackTransferCompleteBlocksPerChecksum(blockCount);
    // An empty stream has no slot at all: index 0 makes the check below fail
    // instead of dividing by zero.
    const uint32_t index = blocksPerChecksum == 0 ? 0 : block / blocksPerChecksum;
    Q7_ASSERT(index < ackTransferCompleteChecksumCount(blockCount));
    return index;
}

const char* CommandToStr(SimpleCommand command) {
    switch (command) {
    case SimpleCommand_Ping: return "PING";
    case SimpleCommand_Cleanup: return "CLEANUP";
    case SimpleCommand_Suspend: return "SUSPEND";
    case SimpleCommand_Cancel: return "CANCEL";
    case SimpleCommand_Delete: return "DELETE";
    case SimpleCommand_Resume: return "RESUME";
    }
    return "UNKNOWN";
}

const char* ackErrorToString(uint8_t code) {
    switch (code) {
    case AckError_UnsupportedVersion: return "Version error: unsupported protocol version";
    case AckError_Session: return "Session error";
    case AckError_Internal: return "Internal error";
    case AckError_UnsupportedManifestVersion:
        return "Version error: unsupported manifest protocol version";
    case AckError_Path: return "Path error";
    case AckError_InvalidCredentials: return "Authentication error: invalid credentials";
    case AckError_Impersonation: return "Authentication error: failed to impersonate user";
    case AckError_Resources: return "Resource error: couldn't allocate sufficient resources";
    case AckError_IncompatibleDestination: return "Validation error: destination file is incompatible";
    case AckError_DestinationIO: return "Destination IO error";
    case AckError_InvalidManifest: return "Invalid manifest";
    case AckError_RemoteCommandFailed: return "Remote command failed";
    case AckError_NotResumable: return "Transfer cannot be resumed";
    }
    return "Unknown error";
}

} // namespace kz
