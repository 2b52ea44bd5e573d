// api commands: bandwidth limits, garbage collection, event log, echo and
// pings.
#include "commands/clientapicommand.h"

#include "commands/optionhelp.h"
#include "commands/optionvalues.h"

#include <optional>

namespace po = boost::program_options;

using tw::commands::given;
using tw::commands::orNull;

// None of the seven options is required or has a default, so the parsed map holds only the ones
// given on the command line.
ClientAPICommand::Options ClientAPICommand::updateBandwidthLimitsOptions() const {
    Options options = commandOptions(
        "Sets limits on incoming and outgoing bandwidth utilizations. Bandwidth limits can only be modified by a "
        "superuser.");
    // The bool options are plain po::value<bool>, not the bool_switch that garbageCollect and
    // schedulePing use, so each takes an explicit value and has three states: true, false, or not
    // given.
    options.add_options()
        ("incomingLimitActive", po::value<bool>(),
         "Apply limits to incoming data.")
        ("incomingRateLimit", tw::commands::finiteValue<float>(nullptr),
         "The maximum rate that data will be received, in kilobits/second.")
        ("incomingMaxConnections", tw::commands::unsignedValue<uint32_t>(nullptr),
         "The maximum number of incoming connections permitted.")
        ("outgoingLimitActive", po::value<bool>(),
         "Apply limits to outgoing data.")
        ("outgoingRateLimit", tw::commands::finiteValue<float>(nullptr),
         "The maximum rate that data will be sent, in kilobits/second.")
        ("borrowIncoming", po::value<bool>(),
         "If there is an incoming rate limit, allow unused incoming bandwidth to be added to the outgoing rate limit.")
        ("borrowOutgoing", po::value<bool>(),
         "If there is an outgoing rate limit, allow unused outgoing bandwidth to be added to the incoming rate limit.");
    return options;
}

// Parsing and reading every option happen before exchange is called; the lambda passed to exchange
// only forwards values already read.
bool ClientAPICommand::updateBandwidthLimits(const Args& args) const {
    const po::variables_map values = parseCommand(args, updateBandwidthLimitsOptions());
    // given returns an empty optional for an option that was left out; e.g. with only
    // incomingRateLimit given as 500, that optional holds 500.0f, the other six are empty, and
    // each goes through orNull in the same way.
    const std::optional<bool> incomingLimitActive = given<bool>(values, "incomingLimitActive");
    const std::optional<float> incomingRateLimit = given<float>(values, "incomingRateLimit");
    const std::optional<uint32_t> incomingMaxConnections = given<uint32_t>(values, "incomingMaxConnections");
    const std::optional<bool> outgoingLimitActive = given<bool>(values, "outgoingLimitActive");
    const std::optional<float> outgoingRateLimit = given<float>(values, "outgoingRateLimit");
    const std::optional<bool> borrowIncoming = given<bool>(values, "borrowIncoming");
    const std::optional<bool> borrowOutgoing = given<bool>(values, "borrowOutgoing");
    // The first argument to exchange names the request and matches the API method called in the
    // lambda; the lambda returns that API call's own result.
    return exchange("updateBandwidthLimits", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.updateBandwidthLimits(orNull(incomingLimitActive), orNull(incomingRateLimit),
                                         orNull(incomingMaxConnections), orNull(borrowOutgoing),
                                         orNull(outgoingLimitActive), orNull(outgoingRateLimit),
                                         orNull(borrowIncoming), response);
    });
}

// The one option is a bool_switch: it defaults to false and becomes true just by being named,
// taking no value.
ClientAPICommand::Options ClientAPICommand::garbageCollectOptions() const {
    Options options = commandOptions(
        "Initiates an immediate garbage collection on the connected server.");
    options.add_options()("force", po::bool_switch(),
                          "If set, disregards the grace period for items that are ready to be garbage collected and "
                          "discard immediately.");
    return options;
}

// A switch always has a value, so "force" is always sent.
bool ClientAPICommand::garbageCollect(const Args& args) const {
    const po::variables_map values = parseCommand(args, garbageCollectOptions());
    // No count check is needed before as<bool>() because a bool_switch stores false when it is
    // absent; a plain po::value<bool> read with as would throw when left out.
    const bool force = values["force"].as<bool>();
    return exchange("garbageCollect", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // The address of the local force is passed; force stays in scope until garbageCollect
        // returns.
        return api.garbageCollect(&force, response);
    });
}

// Both options are optional unsigned 32-bit values; a timeLimitSeconds given as 0, which the help
// defines as no grace period, is not the same as leaving the option out.
ClientAPICommand::Options ClientAPICommand::updateGarbageCollectSettingsOptions() const {
    Options options = commandOptions(
        "Configures garbage collection. Garbage collection can only be modified by a superuser.");
    options.add_options()
        ("intervalSeconds", tw::commands::unsignedValue<uint32_t>(nullptr),
         "The time, in seconds, between each garbage collection. Allowed range is from 60 (1 minute) to 2147483647 "
         "(about 68 years).")
        ("timeLimitSeconds", tw::commands::unsignedValue<uint32_t>(nullptr),
         "The grace period, in seconds, to allow for items that are ready to be garbage collected. If 0, all "
         "eligible items will be discarded immediately. If non-zero, keep items that have been ready for garbage "
         "collection for less time than specified. Allowed range is from 0 to 2147483647 (about 68 years).");
    return options;
}

// The ranges the help states are the server's to judge.
bool ClientAPICommand::updateGarbageCollectSettings(const Args& args) const {
    const po::variables_map values = parseCommand(args, updateGarbageCollectSettingsOptions());
    // A given 0 yields an optional holding 0, which is forwarded as a value, while a left-out
    // option stays empty, so passing 0 and omitting the option make different requests.
    const std::optional<uint32_t> intervalSeconds = given<uint32_t>(values, "intervalSeconds");
    const std::optional<uint32_t> timeLimitSeconds = given<uint32_t>(values, "timeLimitSeconds");
    return exchange("updateGarbageCollectSettings", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.updateGarbageCollectSettings(orNull(intervalSeconds), orNull(timeLimitSeconds), response);
    });
}

// Every filter is optional; before and after are 64-bit, wide enough for the microsecond
// timestamps the help describes, while limit is 32-bit.
ClientAPICommand::Options ClientAPICommand::getEventLogOptions() const {
    Options options = commandOptions(
        "Returns the TideWheel event log. The log is retrieved chronologically, ordered oldest event to newest. "
        "Optional parameters may be provided to filter which events are retrieved. Each event item contains two "
        "reliable keys:     _event: This is the event name; e.g. \"serverStarted\", \"transferUpdated\".     "
        "_timestamp: The timestamp of the event. Expressed in microseconds since the epoch. Remaining keys are "
        "dependent on the event type, typically those as described in the associated structure.");
    options.add_options()
        ("eventName", po::value<std::string>(),
         "Filters an event log to include only this event type.")
        ("before", tw::commands::unsignedValue<uint64_t>(nullptr),
         "Filters the results to include only items before this time.")
        ("after", tw::commands::unsignedValue<uint64_t>(nullptr),
         "Filters the results to include only items after this time.")
        ("limit", tw::commands::unsignedValue<uint32_t>(nullptr),
         "The maximum number of results to retrieve.");
    return options;
}

// Any subset of the four filters may be given; with none given, all four optionals are empty and
// the request carries no filter.
bool ClientAPICommand::getEventLog(const Args& args) const {
    const po::variables_map values = parseCommand(args, getEventLogOptions());
    const std::optional<std::string> eventName = given<std::string>(values, "eventName");
    const std::optional<uint64_t> before = given<uint64_t>(values, "before");
    const std::optional<uint64_t> after = given<uint64_t>(values, "after");
    const std::optional<uint32_t> limit = given<uint32_t>(values, "limit");
    return exchange("getEventLog", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getEventLog(orNull(eventName), orNull(before), orNull(after), orNull(limit), response);
    });
}

// The single text option is optional, so echo can be run with no arguments at all.
ClientAPICommand::Options ClientAPICommand::echoOptions() const {
    Options options = commandOptions(
        "Sends the (optionally) given text to the server, and returns it from the server.");
    options.add_options()("text", po::value<std::string>(), "An optional string to be echoed by the server.");
    return options;
}

bool ClientAPICommand::echo(const Args& args) const {
    const po::variables_map values = parseCommand(args, echoOptions());
    const std::optional<std::string> text = given<std::string>(values, "text");
    return exchange("echo", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.echo(orNull(text), response);
    });
}

// destinationId and pingCount are marked required, so schedulePing reads them directly with as
// rather than through given; async is a bool_switch that defaults to false.
ClientAPICommand::Options ClientAPICommand::schedulePingOptions() const {
    Options options = commandOptions(
        "Schedules a series of pings to be sent to a destination. Pings are scheduled and interleaved into the "
        "transmission protocol at a regulated frequency. A response is assigned to the Destination as "
        "'lastReceiverDestinationId'. Use getDestination to monitor a ping response.");
    options.add_options()
        ("destinationId", po::value<std::string>()->required(),
         "A destination ID. Destination IDs are returned from createDestination, and used in other methods to refer "
         "to a specific destination.")
        ("pingCount", tw::commands::unsignedValue<uint16_t>(nullptr)->required(),
         "A number of pings to send.")
        ("async", po::bool_switch(), tw::commands::optionhelp::kAsync);
    return options;
}

// With async the printed reply is the acceptance, which holds the request
// id; without it, the result of the pings' request on the same connection.
bool ClientAPICommand::schedulePing(const Args& args) const {
    const po::variables_map values = parseCommand(args, schedulePingOptions());
    const std::string destinationId = values["destinationId"].as<std::string>();
    // pingCount is parsed as uint16_t and widened to int32_t for the API; every parsed value from
    // 0 to 65535 fits, so 65535 stays 65535.
    const int32_t pingCount = values["pingCount"].as<uint16_t>();
    const bool async = values["async"].as<bool>();
    return exchange("schedulePing", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // The choice between the two API calls is made inside the lambda, so both paths use the
        // one request name schedulePing.
        if (!async) return api.schedulePing(destinationId, pingCount, response);
        uint64_t requestId = 0;
        return api.schedulePingAsync(destinationId, pingCount, requestId, response);
    });
}
