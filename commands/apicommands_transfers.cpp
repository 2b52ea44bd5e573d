// api commands: transfer query, wait and control; object user data.
#include "commands/clientapicommand.h"

#include "apiclient/sendrate.h"
#include "commands/optionhelp.h"
#include "commands/optionvalues.h"

#include <optional>

namespace po = boost::program_options;

using kz::tidewheel::API;
using kz::tidewheel::Response;
using tw::commands::given;
using tw::commands::optionhelp::addTransferId;
using tw::commands::orNull;

// Each *Options method builds the option set that its command parses with, so an option added here
// is accepted by getTransfer without any other change.
ClientAPICommand::Options ClientAPICommand::getTransferOptions() const {
    Options options = commandOptions("Returns a structure describing the current state of a transfer.");
    addTransferId(options);
    options.add_options()("getCompleteFlags", po::bool_switch(), "Request the transfer complete file flags.");
    return options;
}

// A switch always has a value, so "getCompleteFlags" is always sent.
bool ClientAPICommand::getTransfer(const Args& args) const {
    // values is keyed by the option names declared in getTransferOptions; reading a name that was
    // not declared there gives an empty entry.
    const po::variables_map values = parseCommand(args, getTransferOptions());
    // as<> throws boost::bad_any_cast when the entry holds no value, so this read depends on
    // parsing having produced a transferId.
    const std::string transferId = values["transferId"].as<std::string>();
    const bool getCompleteFlags = values["getCompleteFlags"].as<bool>();
    // exchange gets the API method's name and a lambda that makes the call; the lambda captures
    // the parsed locals by reference and hands the call's result back to exchange.
    return exchange("getTransfer", [&](API& api, Response* response) {
        return api.getTransfer(transferId, &getCompleteFlags, response);
    });
}

ClientAPICommand::Options ClientAPICommand::getTransfersOptions() const {
    Options options = commandOptions(
        "Returns a list of structures describing the state of all transfers. The ``destinationId`` parameter is "
        "optional. If not specified, this returns a list of all known transfers for all destinations. You can "
        "specify the destinationId to limit the results to show only the transfers for a given destination.");
    // None of these four options is required, so with none given the request carries no filter and
    // no limit.
    options.add_options()
        ("destinationId", po::value<std::string>(),
         "A destination ID. Destination IDs are returned from createDestination, and used in other methods to refer "
         "to a specific destination.")
        ("before", po::value<std::string>(),
         "Filters the results to include only items before this transfer ID.")
        ("after", po::value<std::string>(),
         "Filters the results to include only items after this transfer ID.")
        ("limit", tw::commands::unsignedValue<uint32_t>(nullptr),
         "The maximum number of results to retrieve.");
    return options;
}

bool ClientAPICommand::getTransfers(const Args& args) const {
    const po::variables_map values = parseCommand(args, getTransfersOptions());
    // given yields an empty optional for an option left off the command line and the parsed value
    // otherwise; orNull then passes the empty ones on as absent arguments.
    const std::optional<std::string> destinationId = given<std::string>(values, "destinationId");
    const std::optional<std::string> before = given<std::string>(values, "before");
    const std::optional<std::string> after = given<std::string>(values, "after");
    const std::optional<uint32_t> limit = given<uint32_t>(values, "limit");
    return exchange("getTransfers", [&](API& api, Response* response) {
        // The arguments keep the API's order: destination, before, after, limit. before and after
        // take transfer IDs, per their option text, not positions or times.
        return api.getTransfers(orNull(destinationId), orNull(before), orNull(after), orNull(limit), response);
    });
}

ClientAPICommand::Options ClientAPICommand::waitForTransferOptions() const {
    Options options = commandOptions(
        "Waits for a transfer to finish sending all data. After a transfer is created, it may take some time to send "
        "its files to the destination. This may be used to wait until a transfer has finished sending all files. "
        "This will block until the manifest is complete.");
    // Only the transfer ID is taken: the wait has no timeout option here, so it lasts until the
    // manifest is complete.
    addTransferId(options);
    return options;
}

// The wait may last as long as the transfer: a person watching it on a
// terminal sees a progress line on standard error meanwhile.
bool ClientAPICommand::waitForTransfer(const Args& args) const {
    const po::variables_map values = parseCommand(args, waitForTransferOptions());
    const std::string transferId = values["transferId"].as<std::string>();
    return exchange("waitForTransfer", [&](API& api, Response* response) {
        // Set inside the lambda, on the API object the exchange hands in, and before the blocking
        // call, so the progress label covers the whole wait.
        api.setProgress("waitForTransfer");
        return api.waitForTransfer(transferId, response);
    });
}

ClientAPICommand::Options ClientAPICommand::suspendTransferOptions() const {
    Options options = commandOptions(
        "Suspending a transfer removes it from the server's processing queue, and it will stop sending data to its "
        "destination. The transfer is kept is its current (incomplete) state until it is resumed, or deleted. Only "
        "active transfers can be suspended. If a transfer is already complete, or has failed, this request will "
        "fail.");
    addTransferId(options);
    return options;
}

bool ClientAPICommand::suspendTransfer(const Args& args) const {
    const po::variables_map values = parseCommand(args, suspendTransferOptions());
    // The transfer's state is not checked on this side: the request goes out as given, and a
    // complete or failed transfer makes it fail on the server.
    const std::string transferId = values["transferId"].as<std::string>();
    return exchange("suspendTransfer",
                    [&](API& api, Response* response) { return api.suspendTransfer(transferId, response); });
}

ClientAPICommand::Options ClientAPICommand::resumeTransferOptions() const {
    Options options = commandOptions(
        "Resumes a transfer that has been suspended. Resuming a transfer will restore it to the server's processing "
        "queue, and it will resume sending data to its destination. Only suspended transfers can be resumed. If a "
        "transfer is already complete, or has failed, this request will fail.");
    addTransferId(options);
    return options;
}

bool ClientAPICommand::resumeTransfer(const Args& args) const {
    const po::variables_map values = parseCommand(args, resumeTransferOptions());
    // As with suspendTransfer, whether the transfer is suspended is left to the server to judge;
    // this command only forwards the ID.
    const std::string transferId = values["transferId"].as<std::string>();
    return exchange("resumeTransfer",
                    [&](API& api, Response* response) { return api.resumeTransfer(transferId, response); });
}

ClientAPICommand::Options ClientAPICommand::setTransferPriorityOptions() const {
    Options options = commandOptions(
        "Adjusts the priority of an active transfer. Priority is specified as an unsigned integer from 0 to "
        "4294967295. Lower values are considered higher priority; i.e. priority 1 takes precedence over priority 2. "
        "The default is 100. The priority of a transfer may be adjusted at any time while a transfer is being "
        "processed; if a transfer has completed, or if it has failed, attempting to adjust its priority will fail.");
    addTransferId(options);
    // Neither option is required, so a lane can be set without a priority and the other way round.
    // The priority's accepted range, 0 to 4294967295, is exactly the range of uint32_t.
    options.add_options()
        ("priority", tw::commands::unsignedValue<uint32_t>(nullptr),
         "The priority to assign to a transfer. Accepted values are between 0 and 4294967295, inclusive.")
        ("priorityLane", po::value<std::string>(),
         "The priority lane to assign to a transfer.");
    return options;
}

bool ClientAPICommand::setTransferPriority(const Args& args) const {
    const po::variables_map values = parseCommand(args, setTransferPriorityOptions());
    const std::string transferId = values["transferId"].as<std::string>();
    const std::optional<uint32_t> priority = given<uint32_t>(values, "priority");
    const std::optional<std::string> priorityLane = given<std::string>(values, "priorityLane");
    return exchange("setTransferPriority", [&](API& api, Response* response) {
        // With neither option given the request still goes out, carrying only the transfer ID and
        // two absent values.
        return api.setTransferPriority(transferId, orNull(priority), orNull(priorityLane), response);
    });
}

ClientAPICommand::Options ClientAPICommand::setTransferSendRateMaxOptions() const {
    Options options = commandOptions(
        "Adjusts the maximum send rate of a transfer. A rate of -1 turns off rate throttling for this transfer.");
    addTransferId(options);
    // required() makes parsing fail when sendRateMax is missing, so the as<float>() below finds a
    // value; -1, the documented way to turn throttling off, is finite and passes the check.
    options.add_options()("sendRateMax", tw::commands::finiteValue<float>(nullptr)->required(),
                          "Maximum transfer rate in kilobits/second.");
    return options;
}

bool ClientAPICommand::setTransferSendRateMax(const Args& args) const {
    const po::variables_map values = parseCommand(args, setTransferSendRateMaxOptions());
    const std::string transferId = values["transferId"].as<std::string>();
    // The float is wrapped with its unit rather than converted here: sendRateMax 1500 becomes
    // SendRate(1500, KbitPerSec), and -1 goes through the same way as SendRate(-1, KbitPerSec).
    const kz::tidewheel::SendRate sendRateMax(values["sendRateMax"].as<float>(), kz::tidewheel::SendRate::KbitPerSec);
    return exchange("setTransferSendRateMax", [&](API& api, Response* response) {
        return api.setTransferSendRateMax(transferId, sendRateMax, response);
    });
}

ClientAPICommand::Options ClientAPICommand::failTransferOptions() const {
    Options options = commandOptions("Fails an active transfer.");
    addTransferId(options);
    // The message is optional: without it the fail request still goes out, with an absent reason.
    options.add_options()("message", po::value<std::string>(), "Reason the transfer failed.");
    return options;
}

bool ClientAPICommand::failTransfer(const Args& args) const {
    const po::variables_map values = parseCommand(args, failTransferOptions());
    const std::string transferId = values["transferId"].as<std::string>();
    const std::optional<std::string> message = given<std::string>(values, "message");
    return exchange("failTransfer", [&](API& api, Response* response) {
        return api.failTransfer(transferId, orNull(message), response);
    });
}

ClientAPICommand::Options ClientAPICommand::deleteTransferOptions() const {
    Options options = commandOptions(
        "Deletes a transfer. A transfer may not be deleted while it is active. If necessary, suspend it first.");
    addTransferId(options);
    return options;
}

bool ClientAPICommand::deleteTransfer(const Args& args) const {
    const po::variables_map values = parseCommand(args, deleteTransferOptions());
    // No suspend is issued first: deleting an active transfer is refused, so a caller runs
    // suspendTransfer before this.
    const std::string transferId = values["transferId"].as<std::string>();
    return exchange("deleteTransfer",
                    [&](API& api, Response* response) { return api.deleteTransfer(transferId, response); });
}

namespace {

// The object's id and the key: every user-data command names both.
void addUserDataTarget(ClientAPICommand::Options& options) {
    // Both options are required, so parsing stops before the as<> reads of id and key in the two
    // user-data commands whenever either is missing.
    options.add_options()
        ("id", po::value<std::string>()->required(),
         "A transfer id, manifest id or shared token.")
        ("key", po::value<std::string>()->required(),
         "User data key or tag.");
}

} // namespace

ClientAPICommand::Options ClientAPICommand::updateObjectUserDataOptions() const {
    Options options = commandOptions("Updates or adds user data from a transfer, manifest or shared token.");
    addUserDataTarget(options);
    // Not required, unlike id and key: a key can be added as a bare tag with no value.
    options.add_options()("value", po::value<std::string>(), "Optional value associated with a user data key.");
    return options;
}

// An empty value is a value: it is sent, unlike one that is not given.
bool ClientAPICommand::updateObjectUserData(const Args& args) const {
    const po::variables_map values = parseCommand(args, updateObjectUserDataOptions());
    const std::string id = values["id"].as<std::string>();
    const std::string key = values["key"].as<std::string>();
    // Only presence decides whether a value is sent: value="" is given and sent, while leaving the
    // option out sends an absent value.
    const std::optional<std::string> value = given<std::string>(values, "value");
    return exchange("updateObjectUserData", [&](API& api, Response* response) {
        return api.updateObjectUserData(id, key, orNull(value), response);
    });
}

ClientAPICommand::Options ClientAPICommand::deleteObjectUserDataOptions() const {
    Options options = commandOptions("Deletes user data from a transfer, manifest or shared token.");
    addUserDataTarget(options);
    return options;
}

bool ClientAPICommand::deleteObjectUserData(const Args& args) const {
    const po::variables_map values = parseCommand(args, deleteObjectUserDataOptions());
    const std::string id = values["id"].as<std::string>();
    const std::string key = values["key"].as<std::string>();
    // Only id and key go out: this command's option set has no value option, so deletion is by key
    // alone.
    return exchange("deleteObjectUserData",
                    [&](API& api, Response* response) { return api.deleteObjectUserData(id, key, response); });
}
