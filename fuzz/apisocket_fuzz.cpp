// What an unauthenticated peer can hand the API connection layer. An even
// first byte feeds the rest as the byte stream of a plain API connection
// (through a socket pair whose writing end is closed after the input) and
// reads packets until the stream fails; an odd first byte loads the rest as
// PEM key material, a verify store and printable certificates. Nothing may
// crash, and a packet read must stay within the payload bound.
#include "server/apitransport/apisecuritycontext.h"
#include "server/apitransport/apisocket.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint64_t kFuzzMaxPayload = 1 << 20;

void readPackets(const uint8_t* data, size_t size) {
    // A socket pair's buffer holds far more than the fuzzer's inputs, so
    // the whole input is written before reading starts.
    if (size > 100000) return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fds[1], data + written, size - written);
        if (n <= 0) std::abort();
        written += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    kz::TCPSocket raw;
    if (!raw.create(fds[0])) std::abort();
    kz::APISocket socket;
    if (!socket.setConnection(std::move(raw), nullptr, false)) std::abort();
    socket.setMaxPayload(kFuzzMaxPayload);
    if (!socket.establish("TW", "TZ", kz::APISocket::NoVerify)) std::abort();
    for (int packets = 0; packets < 1000; ++packets) {
        std::string payload;
        kz::APISocket::Option option;
        const auto result = socket.recv(&payload, &option);
        if (result == kz::APISocket::Ok && payload.size() > kFuzzMaxPayload) std::abort();
        if (result != kz::APISocket::Ok && result != kz::APISocket::EmptyPayload) break;
    }
    socket.closeConnection();
    ::close(fds[1]);
}

void loadPem(const uint8_t* data, size_t size) {
    static const auto context = kz::APISecurityContext::create(kz::APISecurityContext::kServer);
    static const auto client = kz::APISecurityContext::create(kz::APISecurityContext::kClient);
    const std::string text(reinterpret_cast<const char*>(data), size);
    context->setKeysFromCerts(text, text);
    client->setVerifyCertStore(text);
    kz::convertPEMToString(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        std::signal(SIGPIPE, SIG_IGN);
        kz::APISecurityContext::init(kz::APISecurityContext::kTLS1_2);
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    if (data[0] & 1)
        loadPem(data + 1, size - 1);
    else
        readPackets(data + 1, size - 1);
    return 0;
}
