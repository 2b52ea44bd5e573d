// The connection record, its asynchronous requests and the request methods.

#include "server/api/apimanager.h"

namespace kz {

APIManager::ConnectionData::ConnectionData() = default;
APIManager::ConnectionData::~ConnectionData() = default;

bool APIManager::queueAsyncRequest(const InputParams&, OutputParams& out, const boost::intrusive_ptr<RequestDataBase>&,
                                   const std::function<RequestHandlerResult()>&,
                                   const std::function<void(q7::json::Writer&)>&,
                                   const std::function<void(q7::json::Writer&)>&, unsigned long*) {
    out.message = "Request cannot be processed: resource error.";
    out.errorType = ResourceUnavailable;
    return false;
}

void APIManager::addConnectionMethodHandlers(std::map<std::string, MethodHandler>&) {}

} // namespace kz
