// WebSocket messages over a socketpair, one writer and one reader thread:
// frames written by the server's frame writer and read back by the frame
// reader (unmasked, as a server writes them), client-style masked frames
// read (and unmasked) by the reader, and as the baseline the same payload
// copied into a buffer, written in one write and read back by length, with
// no framing at all. 200-byte messages (a typical request) and 64 KiB ones.
//
// Prints one figure per line as "name: value unit"; each figure is the best
// of several rounds, so a busy machine inflates it least.
#include "server/apitransport/websocket.h"
#include "tests/support/FdFrameIO.h"

#include "bench/support/BenchSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRounds = 3;

using tw::test::FdFrameIO;

std::string maskedFrame(const std::string& payload) {
    std::string frame(1, char(0x82));
    const uint64_t n = payload.size();
    if (n <= 125) {
        frame += char(0x80 | n);
    } else if (n <= 65535) {
        frame += char(0x80 | 126);
        frame += char(n >> 8);
        frame += char(n & 0xff);
    } else {
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += char((n >> shift) & 0xff);
    }
    const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += char(uint8_t(payload[i]) ^ mask[i % 4]);
    return frame;
}

enum class Mode { Frames, Masked, Raw };

// Messages per second for one round of `count` messages.
double round(Mode mode, const std::string& payload, int count) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const std::string masked = maskedFrame(payload);
    bool ok = true;

    const auto start = tw::bench::Clock::now();
    std::thread writer([&] {
        FdFrameIO io(fds[0]);
        std::vector<char> buffer(payload.size());
        for (int i = 0; i < count; ++i) {
            switch (mode) {
            case Mode::Frames:
                if (kz::websocket::sendFrame(io, payload.data(), payload.size(), 1) != 0) return;
                break;
            case Mode::Masked:
                if (!io.writeAll(masked.data(), masked.size())) return;
                break;
            case Mode::Raw:
                std::memcpy(buffer.data(), payload.data(), payload.size());
                if (!io.writeAll(buffer.data(), buffer.size())) return;
                break;
            }
        }
    });
    {
        FdFrameIO io(fds[1]);
        std::string message;
        for (int i = 0; i < count && ok; ++i) {
            if (mode == Mode::Raw) {
                message.resize(payload.size());
                ok = io.readExact(message.data(), message.size());
            } else {
                uint32_t frameType = 0;
                ok = kz::websocket::recvMessage(io, &message, &frameType) == 0 && message.size() == payload.size();
            }
        }
    }
    writer.join();
    const double seconds = tw::bench::secondsSince(start);
    ::close(fds[0]);
    ::close(fds[1]);
    return ok ? count / seconds : 0;
}

double best(Mode mode, const std::string& payload, int count) {
    double result = 0;
    for (int i = 0; i < kRounds; ++i) result = std::max(result, round(mode, payload, count));
    return result;
}

} // namespace

int main() {
    struct Size {
        const char* name;
        size_t bytes;
        int count;
    };
    const Size sizes[] = {{"200B", 200, 200'000}, {"64KiB", 65536, 20'000}};
    for (const auto& size : sizes) {
        const std::string payload(size.bytes, 'w');
        const double frames = best(Mode::Frames, payload, size.count);
        const double masked = best(Mode::Masked, payload, size.count);
        const double raw = best(Mode::Raw, payload, size.count);
        if (frames == 0 || masked == 0 || raw == 0) {
            std::fprintf(stderr, "a round failed\n");
            return 1;
        }
        std::printf("websocket_%s_write_read: %.0f messages/s\n", size.name, frames);
        std::printf("websocket_%s_masked_read: %.0f messages/s\n", size.name, masked);
        std::printf("raw_%s_write_read: %.0f messages/s\n", size.name, raw);
        std::printf("websocket_%s_write_read_vs_raw: %.2f ratio\n", size.name, frames / raw);
        std::printf("websocket_%s_masked_read_MBps: %.0f MB/s\n", size.name, masked * double(size.bytes) / 1e6);
        std::printf("raw_%s_MBps: %.0f MB/s\n", size.name, raw * double(size.bytes) / 1e6);
    }
    return 0;
}
