// Arbitrary sender command bodies into a receive source, and the command
// responses it sends over a real loopback socket pair, on a hand-moved
// clock:
//   - setCommandReceived never crashes or reads outside the body;
//   - what the source keeps to acknowledge matches an independent reading
//     of the bodies (first non-empty string the key, every later string a
//     transfer key, nothing without a key or keys, bytes after the last NUL
//     ignored), and every kept entry has at least one transfer key;
//   - every response is 25 to 256 bytes, carries the server UID and
//     instance id, and acknowledges only keys still outstanding under the
//     key it names, in byte-wise order, each NUL-terminated; acknowledged
//     keys are forgotten;
//   - at most one response per second, and none without a command packet
//     since the last one;
//   - a receiver-started command is 25 bytes plus the id, never more than
//     256, and touches neither the due response nor its timing.
//
// Input: a sequence of operations, each an opcode byte: 0 a command body
// (a length byte and that many bytes, cut at the end), 1 move the clock on
// by a byte's worth of 10 ms steps, 2 the loop's response pass, 3 a
// receiver-started command (a command byte, a length byte and the id).
#include "server/receiver/receiverlifetimemanager.h"
#include "server/receiver/receiversource.h"
#include "server/transport/protocol.h"
#include "server/transport/qivsocketsecure.h"

#include "arch/Clock.h"
#include "arch/Debug.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

class ManualClock : public kz::Clock {
public:
    uint64_t now = 1'000'000'000;

protected:
    uint64_t readNowUs() const override { return now; }
    uint64_t readWallUs() const override { return now; }
    void doSleepMs(uint32_t) const override {}
};

const std::array<uint8_t, 12> kUid = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
constexpr uint64_t kInstance = 0xA5A5A5A55A5A5A5Aull;

struct World {
    kz::SecureSocket receiver;
    kz::SecureSocket sender;
    ManualClock clock;
    // Never started: cleanups are taken and dropped.
    kz::ReceiverLifetimeManager lifetime{clock};
};

World& world() {
    static World* w = [] {
        auto* out = new World;
        const kz::NetAddress loopback(0x7F000001, 0, kz::NetAddress::kHostOrder);
        if (!out->receiver.bind(loopback) || !out->sender.bind(loopback)) fail("bind");
        return out;
    }();
    return *w;
}

std::vector<std::vector<uint8_t>> drain(kz::SecureSocket& socket) {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buffer[1500];
    for (;;) {
        const int64_t n = socket.recv(buffer);
        if (n < 0) break;
        out.emplace_back(buffer, buffer + n);
    }
    return out;
}

void checkStart(const std::vector<uint8_t>& d, kz::CommandResponse* decoded) {
    if (d.size() < kz::CommandResponse_Size || d.size() > kz::CommandPacket_BufferSize) fail("response size");
    if (kz::decodeCommandResponse(d.data(), d.size(), decoded) != kz::Decode_Ok) fail("response does not decode");
    if (std::memcmp(decoded->serverUid, kUid.data(), kUid.size()) != 0) fail("server uid");
    if (decoded->instanceId != kInstance) fail("instance id");
}

using Model = std::map<std::string, std::set<std::string>>;

// The bodies as the sender means them, read without the source's code.
void modelCommand(Model& model, const uint8_t* body, size_t length) {
    if (length == 0 || body[0] == kz::SimpleCommand_Ping) return;
    std::vector<std::string> strings;
    size_t start = 1;
    for (size_t i = 1; i < length; ++i) {
        if (body[i] == 0) {
            strings.emplace_back(reinterpret_cast<const char*>(body + start), i - start);
            start = i + 1;
        }
    }
    size_t k = 0;
    while (k < strings.size() && strings[k].empty()) ++k;
    if (k >= strings.size() || k + 1 >= strings.size()) return;
    std::set<std::string>& ids = model[strings[k]];
    for (size_t i = k + 1; i < strings.size(); ++i) ids.insert(strings[i]);
}

void compare(const Model& model, const kz::ReceiverSource& source) {
    const auto& kept = source.cancelCommands();
    if (kept.size() != model.size()) fail("kept keys differ");
    auto it = model.begin();
    for (const auto& [key, entry] : kept) {
        if (key != it->first || entry.transferIds != it->second) fail("kept ids differ");
        if (entry.transferIds.empty()) fail("entry without ids");
        ++it;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    q7::Debug::Settings settings;
    settings.channelMask = 0;
    settings.outputFile = nullptr;
    q7::Debug::configure(settings);
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    drain(w.sender);
    kz::ReceiverSource source(w.sender.boundAddress(), w.clock);
    Model model;
    bool due = false;
    uint64_t lastResponse = w.clock.now - 1'000'000;
    size_t at = 0;
    while (at < size) {
        const uint8_t op = data[at++] % 4;
        if (op == 0) {
            const size_t length = at < size ? std::min<size_t>(data[at++], size - at) : 0;
            // A copy of exactly the body, so a read past it is caught.
            std::unique_ptr<uint8_t[]> body(new uint8_t[length == 0 ? 1 : length]);
            if (length > 0) std::memcpy(body.get(), data + at, length);
            at += length;
            source.setCommandReceived(length == 0 ? nullptr : body.get(), length, &w.lifetime);
            modelCommand(model, body.get(), length);
            due = true;
            if (!source.commandReceived()) fail("command not recorded");
            compare(model, source);
        } else if (op == 1) {
            w.clock.now += 10'000 * uint64_t(at < size ? data[at++] : 1);
        } else if (op == 2) {
            const int32_t wait = source.msUntilNextPingResponse(w.clock.now);
            source.sendCommandResponse(w.clock.now, kUid, kInstance, w.receiver);
            const auto sent = drain(w.sender);
            const bool allowed = due && w.clock.now - lastResponse > 1'000'000;
            // Due now: 0; due later: at most a second away; none due: -1.
            if (!due ? wait != -1 : allowed ? wait != 0 : (wait < 0 || wait > 1000)) fail("wait");
            if (sent.size() != (allowed ? 1u : 0u)) fail("response count");
            if (!allowed) continue;
            due = false;
            lastResponse = w.clock.now;
            if (source.commandReceived()) fail("response did not clear the command");
            kz::CommandResponse decoded;
            checkStart(sent[0], &decoded);
            const std::vector<std::string> strings = kz::splitNulStrings(decoded.tail, decoded.tailLength);
            if (decoded.command == kz::SimpleCommand_Ping) {
                compare(model, source);
                continue;
            }
            if (decoded.tailLength == 0 || decoded.tail[decoded.tailLength - 1] != 0) fail("unterminated");
            if (strings.size() < 2) fail("acknowledgement without keys");
            auto entry = model.find(strings[0]);
            if (entry == model.end() || entry != model.begin()) fail("not the first outstanding key");
            for (size_t i = 1; i < strings.size(); ++i) {
                if (i > 1 && !(strings[i - 1] < strings[i])) fail("keys out of order");
                if (entry->second.erase(strings[i]) != 1) fail("key acknowledged that was not outstanding");
            }
            if (entry->second.empty()) model.erase(entry);
            compare(model, source);
        } else {
            if (at + 2 > size) break;
            const auto command = kz::SimpleCommand(data[at++]);
            const size_t length = std::min<size_t>(size_t(data[at++]) * 2, size - at);
            const std::string id(reinterpret_cast<const char*>(data + at), length);
            at += length;
            const bool wasDue = source.commandReceived();
            const int32_t wait = source.msUntilNextPingResponse(w.clock.now);
            source.sendCommandResponse(w.clock.now, kUid, kInstance, w.receiver, command, id);
            const auto sent = drain(w.sender);
            if (source.commandReceived() != wasDue || source.msUntilNextPingResponse(w.clock.now) != wait)
                fail("receiver command touched the response timing");
            if (sent.size() > 1) fail("more than one receiver command");
            if (sent.size() == 1) {
                kz::CommandResponse decoded;
                checkStart(sent[0], &decoded);
                if (decoded.command != command || sent[0].size() != 25 + id.size() ||
                    std::memcmp(decoded.tail, id.data(), id.size()) != 0)
                    fail("receiver command bytes");
            } else if (!id.empty() && id.size() <= kz::ReceiverCommand_MaxIdLength) {
                fail("a receiver command that fits was not sent");
            }
        }
    }
    return 0;
}
