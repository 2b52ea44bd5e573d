// Any datagram that begins with 0x7F reaches processDiscoverPacket from
// the network. The first input byte gives the flag word, the next two the
// sender's port; the rest is the datagram. Nothing may crash, and only a
// well-formed probe for the awaited id may answer the wait for it.
#include "server/transport/discovery.h"
#include "tests/support/FakeClock.h"

#include <cstdlib>
#include <cstring>

namespace {

struct Context {
    const uint8_t* datagram = nullptr;
    size_t length = 0;
    uint32_t flags = 0;
    kz::NetAddress from;
    kz::DiscoveryManager* manager = nullptr;
    bool delivered = false;
};
Context ctx;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    ctx = Context();
    ctx.flags = data[0] & 3;
    ctx.from = kz::NetAddress(0x7F000001, uint16_t(data[1] << 8 | data[2]), kz::NetAddress::kHostOrder);
    ctx.datagram = data + 3;
    ctx.length = size - 3;
    // The datagram arrives while the wait for id 42 sleeps.
    tw::test::FakeClock clock(0);
    clock.setSleepHook([](uint32_t) {
        if (!ctx.delivered)
            ctx.manager->processDiscoverPacket(ctx.from, ctx.datagram, int64_t(ctx.length), ctx.flags);
        ctx.delivered = true;
    });
    kz::DiscoveryManager manager(clock);
    ctx.manager = &manager;
    kz::NetAddress found;
    const bool answered = manager.doRecvDiscoverPacket(42, 0, 150'000, &found).success();
    uint8_t probe[16];
    kz::DiscoveryManager::buildProbe(42, probe);
    const bool expected = (ctx.flags & 1) && ctx.length == 16 && std::memcmp(ctx.datagram, probe, 16) == 0;
    if (answered != expected) std::abort();
    if (answered && found != ctx.from) std::abort();
    // Hellos are recorded and answered without a socket here; nothing more
    // to check than that recording them is safe.
    return 0;
}
