// The writers of asynchronous requests' status and results. Each writes one
// complete JSON value into the writer of the "getRequestStatus" or
// "getRequestResult" that asked; the request registry calls them without its
// lock, holding a reference to the completed request data.

#include "server/api/apimanager.h"

#include "arch/Debug.h"
#include "arch/JsonWriter.h"
#include "server/api/apijsonforms.h"
#include "server/receiver/receivertransfer.h"
#include "server/transfer/filelisting.h"
#include "server/transfer/transferinfo.h"

#include <cmath>

namespace kz {

namespace {

// Passes the length explicitly, so the text is written exactly as held rather than cut at the
// first NUL byte.
void writeText(q7::json::Writer& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Keys get the same explicit-length treatment as values, because keys chosen by the caller arrive
// as std::string.
void writeKey(q7::json::Writer& writer, const std::string& key) {
    writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

// There is one overload for each value type that emitResult is instantiated with below. The
// overload is chosen by the static type of data->value(), so adding a result type needs a matching
// overload here.
void writeValue(q7::json::Writer& writer, bool value) { writer.Bool(value); }
void writeValue(q7::json::Writer& writer, unsigned short value) { writer.Uint(value); }
// Goes through Uint64, so an unsigned long is written in full even where it is wider than 32 bits.
void writeValue(q7::json::Writer& writer, unsigned long value) { writer.Uint64(value); }
void writeValue(q7::json::Writer& writer, const std::string& value) { writeText(writer, value); }
// FileListing and TransferState are written by their own stream operators, each as one complete
// JSON value.
void writeValue(q7::json::Writer& writer, const FileListing& value) { writer << value; }
void writeValue(q7::json::Writer& writer, const ReceiverTransfer::TransferState& value) { writer << value; }

// One sender as the receiver sees it. The average rate is kept in bytes per
// second and shown in kbit/s; its window is shown as the receiver keeps it.
void writeValue(q7::json::Writer& writer, const Receiver::SourceState& source) {
    writer.StartObject();
    writer.Key("sourceIP");
    writeText(writer, source.address.ipString());
    writer.Key("sourcePort");
    writer.Uint(source.address.port());
    writer.Key("activeTransferCount");
    writer.Uint(source.activeTransferCount);
    writer.Key("inactiveTransferCount");
    writer.Uint(source.inactiveTransferCount);
    writer.Key("errorTransferCount");
    writer.Uint(source.errorTransferCount);
    writer.Key("completeTransferCount");
    writer.Uint(source.completeTransferCount);
    writer.Key("aveRecvRate");
    // Bytes per second become kbit/s by multiplying by 8 and dividing by 1000. For example, 125000
    // B/s gives 1000 kbit/s. An infinite or NaN result is written as null, because JSON has no
    // such number.
    const float kbps = source.aveRecvRate * 8.0f / 1000.0f;
    if (std::isfinite(kbps))
        writer.Double(static_cast<double>(kbps));
    else
        writer.Null();
    writer.Key("aveRecvRateWindow");
    // The window is written as held, with no finiteness check and no unit conversion.
    writer.Double(static_cast<double>(source.aveRecvRateWindow));
    writer.Key("encryptionEnabled");
    writer.Bool(source.encryptionEnabled);
    // This writes into the object that is still open, so it must add whole key/value pairs and
    // leave the object unclosed for the EndObject that follows.
    writeEncryptedConnectionState(writer, source.connectionDetails);
    writer.EndObject();
}

// Each element goes through the overload set. The cast pins the element type, so a
// vector<SourceState> uses the SourceState writer and a vector<FileListing> uses the stream
// operator.
template <typename T>
void writeValue(q7::json::Writer& writer, const std::vector<T>& values) {
    writer.StartArray();
    for (const auto& value : values) writeValue(writer, static_cast<const T&>(value));
    writer.EndArray();
}

// vector<bool> hands out proxies, not references.
void writeValue(q7::json::Writer& writer, const std::vector<bool>& values) {
    writer.StartArray();
    for (bool value : values) writer.Bool(value);
    writer.EndArray();
}

// A null pointer is written as an empty object {}, not as null, so the client always receives an
// object under the key.
void writeValue(q7::json::Writer& writer, const std::shared_ptr<const std::vector<PriorityLane>>& lanes) {
    if (lanes) {
        writer << *lanes;
    } else {
        writer.StartObject();
        writer.EndObject();
    }
}

} // namespace

// The state is read once, so "status", "processing" and "errorMessage" all describe that same
// state, even if the worker moves on while this writes.
void APIManager::emitStatus(const boost::intrusive_ptr<RequestDataBase>& data, q7::json::Writer& writer) {
    Q7_ASSERT(data);
    const RequestDataBase::State state = data->getState();
    writer.StartObject();
    writer.Key("status");
    writer.String(RequestDataBase::getStateString(state));
    writer.Key("processing");
    writer.Bool(!RequestDataBase::isReady(state));
    writer.Key("errorMessage");
    // The error text is published with the error state; before that it is
    // empty and must not be read while the worker may still write it.
    writeText(writer, RequestDataBase::isError(state) ? data->getError() : std::string());
    writer.EndObject();
}

// A request without a value always yields null. The data is only checked by the assert.
void APIManager::emitResultVoid(const boost::intrusive_ptr<RequestData<void>>& data, q7::json::Writer& writer) {
    Q7_ASSERT(data);
    writer.Null();
}

// Wraps the value in a one-member object under the caller's key. For example, key "port" with
// value 8080 gives {"port":8080}.
template <typename T>
void APIManager::emitResult(const boost::intrusive_ptr<RequestData<T>>& data, q7::json::Writer& writer,
                            const std::string& key) {
    Q7_ASSERT(data);
    writer.StartObject();
    writeKey(writer, key);
    writeValue(writer, data->value());
    writer.EndObject();
}

// The template is defined only in this file, so every result type used from other files must be
// instantiated here, or those uses will not link.
template void APIManager::emitResult<bool>(const boost::intrusive_ptr<RequestData<bool>>&, q7::json::Writer&,
                                           const std::string&);
template void APIManager::emitResult<unsigned short>(const boost::intrusive_ptr<RequestData<unsigned short>>&,
                                                     q7::json::Writer&, const std::string&);
template void APIManager::emitResult<unsigned long>(const boost::intrusive_ptr<RequestData<unsigned long>>&,
                                                    q7::json::Writer&, const std::string&);
template void APIManager::emitResult<std::string>(const boost::intrusive_ptr<RequestData<std::string>>&,
                                                  q7::json::Writer&, const std::string&);
template void APIManager::emitResult<std::vector<std::string>>(
    const boost::intrusive_ptr<RequestData<std::vector<std::string>>>&, q7::json::Writer&, const std::string&);
template void APIManager::emitResult<std::vector<bool>>(const boost::intrusive_ptr<RequestData<std::vector<bool>>>&,
                                                        q7::json::Writer&, const std::string&);
template void APIManager::emitResult<FileListing>(const boost::intrusive_ptr<RequestData<FileListing>>&,
                                                  q7::json::Writer&, const std::string&);
template void APIManager::emitResult<std::vector<FileListing>>(
    const boost::intrusive_ptr<RequestData<std::vector<FileListing>>>&, q7::json::Writer&, const std::string&);
template void APIManager::emitResult<std::vector<Receiver::SourceState>>(
    const boost::intrusive_ptr<RequestData<std::vector<Receiver::SourceState>>>&, q7::json::Writer&,
    const std::string&);
template void APIManager::emitResult<std::vector<ReceiverTransfer::TransferState>>(
    const boost::intrusive_ptr<RequestData<std::vector<ReceiverTransfer::TransferState>>>&, q7::json::Writer&,
    const std::string&);
template void APIManager::emitResult<std::shared_ptr<const std::vector<PriorityLane>>>(
    const boost::intrusive_ptr<RequestData<std::shared_ptr<const std::vector<PriorityLane>>>>&, q7::json::Writer&,
    const std::string&);

// Splits one address into two members, with the text IP and the numeric port under keys the caller
// picks.
void APIManager::emitAddressResult(const boost::intrusive_ptr<RequestData<NetAddress>>& data,
                                   q7::json::Writer& writer, const std::string& addressKey,
                                   const std::string& portKey) {
    Q7_ASSERT(data);
    writer.StartObject();
    writeKey(writer, addressKey);
    writeText(writer, data->value().ipString());
    writeKey(writer, portKey);
    writer.Uint(data->value().port());
    writer.EndObject();
}

// A negative rate means no rate, and so does a non-finite one; both are written as null. For
// example, 250000 B/s gives 2000 kbit/s, while -1 gives null.
void APIManager::emitSendRateResult(const boost::intrusive_ptr<RequestData<float>>& data, q7::json::Writer& writer,
                                    const std::string& key) {
    Q7_ASSERT(data);
    writer.StartObject();
    writeKey(writer, key);
    const float bytesPerSec = data->value();
    // Converted in single precision, as the rate is held, then widened.
    const float kbps = bytesPerSec * 8.0f / 1000.0f;
    // The sign test is made on the byte rate before conversion, and the finiteness test on the
    // converted value.
    if (bytesPerSec < 0 || !std::isfinite(kbps))
        writer.Null();
    else
        writer.Double(static_cast<double>(kbps));
    writer.EndObject();
}

} // namespace kz
