#include "apiclient/command.h"

#include "apiclient/jsontext.h"

namespace kz::tidewheel {

Command::Command(const std::string& request, bool compressResponse) {
    StartObject();
    jsontext::putMember(*this, "request", request);
    Key("apiVersion");
    Uint(kApiVersion);
    // Never written as false: servers treat its presence as the request.
    if (compressResponse) {
        Key("compressResponse");
        Bool(true);
    }
    Key("parameters");
    StartObject();
}

std::string Command::string() {
    if (!mFinished) {
        EndObject(); // parameters
        EndObject(); // envelope
        mFinished = true;
        // The writer's check that nothing is left open.
        mText = q7::json::Writer::string();
    }
    return mText;
}

} // namespace kz::tidewheel
