// The "host:port" texts of outgoing API peers, checked against a reference
// written independently: split at the last colon, the port an optionally
// signed decimal number that fits 32 bits signed and, as unsigned, 16 bits.
#include "server/api/apiserver.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool reference(const std::string& text, std::string* host, uint16_t* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string digits = text.substr(colon + 1);
    if (!digits.empty() && digits[0] == '+') {
        digits.erase(0, 1);
        if (!digits.empty() && digits[0] == '-') return false;  // one sign at most
    }
    int32_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc() || ptr != end) return false;
    const uint32_t asUnsigned = static_cast<uint32_t>(value);
    if (asUnsigned > 65535) return false;
    *host = text.substr(0, colon);
    *port = static_cast<uint16_t>(asUnsigned);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kz::APIServer::ActiveClient client;
    const bool ok = kz::APIServer::addressStringToActiveClient(text, &client);
    if (ok != kz::APIServer::addressStringToActiveClient(text)) abort();
    std::string host;
    uint16_t port = 0;
    if (ok != reference(text, &host, &port)) abort();
    if (ok && (client.host != host || client.port != port)) abort();
    return 0;
}
