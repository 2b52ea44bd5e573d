// Texts of the API protocol that the server and the client must agree on
// byte for byte.
#pragma once

namespace kz::tidewheel {

// Sent by the server on a connection whose request is still being worked
// on; the client drops every packet equal to it while it waits.
inline constexpr char kHeartbeatMessage[] = "{\"_heartbeat\": true}";

} // namespace kz::tidewheel
