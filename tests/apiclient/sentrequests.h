// The requests a client call puts on the wire, as a scripted server saw
// them: the n-th request is answered with the n-th list of packets.
#pragma once

#include "apiclient/api.h"
#include "tests/support/ScriptedApiServer.h"
#include "tests/support/TestSupport.h"

#include <functional>
#include <string>
#include <vector>

namespace tw::test {

// Each request as compact JSON, in the order sent.
inline std::vector<std::string> sentBy(const std::vector<std::vector<std::string>>& script,
                                       const std::function<void(kz::tidewheel::API&)>& call) {
    ScriptedApiServer server(script);
    {
        kz::tidewheel::API api("TW", "TZ", false);
        api.connect("127.0.0.1", server.port(), 2000, 20, 1, "");
        call(api);
    }
    server.join();
    std::vector<std::string> seen;
    for (const std::string& request : server.requests()) seen.push_back(compactJson(request));
    return seen;
}

} // namespace tw::test
