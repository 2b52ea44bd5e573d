// api commands: destinations, connections, connection parameters and send rates.
#include "commands/clientapicommand.h"

#include "apiclient/sendrate.h"
#include "commands/optionvalues.h"

#include <optional>

namespace po = boost::program_options;

using kz::tidewheel::SendRate;
using tw::commands::given;
using tw::commands::orNull;

namespace {

// Help texts of the parameters, shared by every command that has them.
const char* const kDestinationIdHelp =
    "A destination ID. Destination IDs are returned from createDestination, and used in other methods to refer to a "
    "specific destination.";
// Shared by getConnection and updateConnectionParams.
const char* const kConnectionIdHelp =
    "A connection ID. Connection IDs are returned from createDestination and getDestination, and used in other "
    "methods to refer to a specific connection.";
// Used by createDestination, updateConnectionParams and setSendRateMax; in each of them the value
// becomes a SendRate in kilobits per second.
const char* const kSendRateMaxHelp =
    "The maximum send rate allowed for this server, in kilobits-per-second. The Rate Controller will not allow the "
    "send rate to exceed this value.";
// Shared by getDestinations and getConnections, both of which read it as an optional uint32_t.
const char* const kLimitHelp = "The maximum number of results to retrieve.";

// A rate read from the command line (kilobits per second), when given.
std::optional<SendRate> givenRate(const po::variables_map& values, const char* name) {
    // The value is read as a float first: --sendRateMax 1500 yields 1500.0 here, then
    // SendRate(1500.0, KbitPerSec).
    const std::optional<float> kbps = given<float>(values, name);
    // An absent option gives nullopt rather than a rate of zero, so the caller can leave the rate
    // out entirely.
    if (!kbps) return std::nullopt;
    return SendRate(*kbps, SendRate::KbitPerSec);
}

} // namespace

ClientAPICommand::Options ClientAPICommand::createDestinationOptions() const {
    Options options = commandOptions(
        "Adds a new destination to the TideWheel server. A destination represents a TideWheel Receiver server, and "
        "is identified by its host name (or IP) and its receiver port. Only a single destination may be created for "
        "each combination of host name and receiver port unless a tag is added to disambiguate the destinations. An "
        "error is raised if the sender port is already in use.");
    // Only destinationAddress is required; the two UDP ports go through unsignedValue<uint16_t>,
    // while senderPort below is a plain signed int32_t.
    options.add_options()
        ("destinationAddress", po::value<std::string>()->required(),
         "The address (host name or IP) through which to connect to the destination.")
        ("sendRateMax", tw::commands::finiteValue<float>(nullptr), kSendRateMaxHelp)
        ("destinationPort", tw::commands::unsignedValue<uint16_t>(nullptr),
         "The UDP port for a TideWheel Receiver server that is the destination for a transfer.")
        ("authenticateDestination", po::value<bool>(),
         "Only allow connections to a destination with the public key specified by `destinationPublicKey.")
        ("destinationPublicKey", po::value<std::string>(),
         "The public key of the destination to use for authentication.")
        ("relayAddress", po::value<std::string>(),
         "The address (host name or IP) for the relay server, if using a relay. Otherwise unspecified.")
        ("relayPort", tw::commands::unsignedValue<uint16_t>(nullptr),
         "The port for the relay server, if using a relay. Otherwise unspecified.")
        ("senderPort", po::value<int32_t>(),
         "The UDP port used to communicate with the destination. Automatically chosen when unspecified.")
        ("exclusive", po::value<bool>(),
         "If set (true), create a new destination even there is an existing one with matching parameters. If not set "
         "(false), use a matching destination if it has been previously created. Default is false (not set).")
        ("permanent", po::value<bool>(),
         "If set (true), the destination will not be garbage collected if unused for long enough.");
    return options;
}

// Only what the command line holds is sent: the server supplies the
// defaults and judges ports, keys and relay settings.
bool ClientAPICommand::createDestination(const Args& args) const {
    const po::variables_map values = parseCommand(args, createDestinationOptions());
    const std::string destinationAddress = values["destinationAddress"].as<std::string>();
    // The rate goes through givenRate, so it arrives as a SendRate or as an empty optional.
    const std::optional<SendRate> sendRateMax = givenRate(values, "sendRateMax");
    const std::optional<uint16_t> destinationPort = given<uint16_t>(values, "destinationPort");
    // authenticateDestination and destinationPublicKey are read independently; nothing here ties
    // the key's presence to the flag.
    const std::optional<bool> authenticateDestination = given<bool>(values, "authenticateDestination");
    const std::optional<std::string> destinationPublicKey = given<std::string>(values, "destinationPublicKey");
    // The relay address and port are likewise independent optionals, so either can be given
    // without the other.
    const std::optional<std::string> relayAddress = given<std::string>(values, "relayAddress");
    const std::optional<uint16_t> relayPort = given<uint16_t>(values, "relayPort");
    const std::optional<int32_t> senderPort = given<int32_t>(values, "senderPort");
    // exclusive and permanent are plain booleans; its help text gives false as the default for
    // exclusive when it is left out.
    const std::optional<bool> exclusive = given<bool>(values, "exclusive");
    const std::optional<bool> permanent = given<bool>(values, "permanent");
    return exchange("createDestination", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // The ten arguments follow the API's fixed order; destinationPort and relayPort are both
        // optional uint16_t, so swapping them would still compile.
        return api.createDestination(destinationAddress, orNull(sendRateMax), orNull(destinationPort),
                                     orNull(authenticateDestination), orNull(destinationPublicKey),
                                     orNull(relayAddress), orNull(relayPort), orNull(senderPort), orNull(exclusive),
                                     orNull(permanent), response);
    });
}

ClientAPICommand::Options ClientAPICommand::getDestinationOptions() const {
    Options options = commandOptions(
        "Returns the configuration for a specified destination. A destination represents a TideWheel Receiver "
        "server, and is identified by its host name (or IP) and its receiver port.");
    options.add_options()("destinationId", po::value<std::string>()->required(), kDestinationIdHelp);
    return options;
}

// Parsing finishes before exchange is called, so every option is read before the request is made.
bool ClientAPICommand::getDestination(const Args& args) const {
    const po::variables_map values = parseCommand(args, getDestinationOptions());
    // This direct read depends on the required mark in getDestinationOptions; as<> throws
    // boost::bad_any_cast on an empty entry.
    const std::string destinationId = values["destinationId"].as<std::string>();
    return exchange("getDestination", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getDestination(destinationId, response);
    });
}

ClientAPICommand::Options ClientAPICommand::getDestinationsOptions() const {
    Options options = commandOptions("Returns the current configurations for all known destinations.");
    // limit is optional, and when it is left out it stays an empty optional.
    options.add_options()("limit", tw::commands::unsignedValue<uint32_t>(nullptr), kLimitHelp);
    return options;
}

bool ClientAPICommand::getDestinations(const Args& args) const {
    const po::variables_map values = parseCommand(args, getDestinationsOptions());
    const std::optional<uint32_t> limit = given<uint32_t>(values, "limit");
    return exchange("getDestinations", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getDestinations(orNull(limit), response);
    });
}

ClientAPICommand::Options ClientAPICommand::deleteDestinationOptions() const {
    Options options = commandOptions(
        "Deletes a destination. This deletes all manifests and all transfers associated with the destination. If "
        "the destination is recreated, any manifests and transfers will need to be recreated, as well. A destination "
        "may not be deleted while any transfers are active. You must delete, or at least suspend, any active "
        "transfers first.");
    // Only the ID is sent; the check for active transfers named in the help is not made by this
    // command.
    options.add_options()("destinationId", po::value<std::string>()->required(), kDestinationIdHelp);
    return options;
}

bool ClientAPICommand::deleteDestination(const Args& args) const {
    const po::variables_map values = parseCommand(args, deleteDestinationOptions());
    const std::string destinationId = values["destinationId"].as<std::string>();
    return exchange("deleteDestination", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.deleteDestination(destinationId, response);
    });
}

ClientAPICommand::Options ClientAPICommand::getConnectionOptions() const {
    Options options = commandOptions(
        "Returns the configuration for a specified connection. A connection describes amalgamate configuration "
        "information and performance statistics shared by destinations which connect to the same server. "
        "Connection IDs are returned from createDestination and getDestination.");
    // This follows the same required-ID pattern as getDestination, with a connection ID instead.
    options.add_options()("connectionId", po::value<std::string>()->required(), kConnectionIdHelp);
    return options;
}

bool ClientAPICommand::getConnection(const Args& args) const {
    const po::variables_map values = parseCommand(args, getConnectionOptions());
    const std::string connectionId = values["connectionId"].as<std::string>();
    return exchange("getConnection", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getConnection(connectionId, response);
    });
}

ClientAPICommand::Options ClientAPICommand::getConnectionsOptions() const {
    Options options = commandOptions("Returns the current configurations for all connections.");
    // This uses the same optional limit and help text as getDestinations.
    options.add_options()("limit", tw::commands::unsignedValue<uint32_t>(nullptr), kLimitHelp);
    return options;
}

bool ClientAPICommand::getConnections(const Args& args) const {
    const po::variables_map values = parseCommand(args, getConnectionsOptions());
    const std::optional<uint32_t> limit = given<uint32_t>(values, "limit");
    return exchange("getConnections", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        return api.getConnections(orNull(limit), response);
    });
}

ClientAPICommand::Options ClientAPICommand::updateConnectionParamsOptions() const {
    Options options = commandOptions("Updates the configuration for a given connection.");
    // Only connectionId is required, so the command can be sent with no change at all.
    options.add_options()
        ("connectionId", po::value<std::string>()->required(), kConnectionIdHelp)
        ("sendRateMin", tw::commands::finiteValue<float>(nullptr),
         "The minimum send rate allowed for this server, in kilobits-per-second. The Rate Controller will maintain "
         "the send rate at or above this value.")
        ("sendRateMax", tw::commands::finiteValue<float>(nullptr), kSendRateMaxHelp)
        ("sendRate", tw::commands::finiteValue<float>(nullptr),
         "The configured send rate for the server, in kilobits-per-second.")
        ("rateControlEnabled", po::value<bool>(),
         "If True, the TideWheel Rate Controller is used to dynamically adjust the transfer rates for optimal "
         "performance.")
        ("rateControlMethod", tw::commands::unsignedValue<uint32_t>(nullptr),
         "An integer representing the algorithm used to control send rate.");
    return options;
}

// The rates' order is the server's to check. What is printed is the
// change's result, asked for on the same connection once it is accepted.
bool ClientAPICommand::updateConnectionParams(const Args& args) const {
    const po::variables_map values = parseCommand(args, updateConnectionParamsOptions());
    const std::string connectionId = values["connectionId"].as<std::string>();
    // Each of the three rates is wrapped separately by givenRate, so any subset of them may be
    // given.
    const std::optional<SendRate> sendRateMin = givenRate(values, "sendRateMin");
    const std::optional<SendRate> sendRateMax = givenRate(values, "sendRateMax");
    const std::optional<SendRate> sendRate = givenRate(values, "sendRate");
    const std::optional<bool> rateControlEnabled = given<bool>(values, "rateControlEnabled");
    // The method stays a bare number; this command gives no meaning to its values.
    const std::optional<uint32_t> rateControlMethod = given<uint32_t>(values, "rateControlMethod");
    return exchange("updateConnectionParams", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // sendRateMin, sendRateMax and sendRate are all optional SendRates in that order, so
        // swapping two of them would compile unnoticed.
        return api.updateConnectionParams(connectionId, orNull(sendRateMin), orNull(sendRateMax), orNull(sendRate),
                                          orNull(rateControlEnabled), orNull(rateControlMethod), response);
    });
}

ClientAPICommand::Options ClientAPICommand::setSendRateMaxOptions() const {
    Options options = commandOptions(
        "Submits a request to adjust the maximum send rate for the specified destination. When the maximum send "
        "rate is adjusted, the minimum send rate and actual send rate will also be adjusted, if necessary, so as not "
        "to exceed the maximum rate.");
    // Here sendRateMax is required, unlike in createDestination and updateConnectionParams.
    options.add_options()
        ("destinationId", po::value<std::string>()->required(), kDestinationIdHelp)
        ("sendRateMax", tw::commands::finiteValue<float>(nullptr)->required(), kSendRateMaxHelp);
    return options;
}

bool ClientAPICommand::setSendRateMax(const Args& args) const {
    const po::variables_map values = parseCommand(args, setSendRateMaxOptions());
    const std::string destinationId = values["destinationId"].as<std::string>();
    // Because the option is required, the float is read directly and wrapped without givenRate:
    // 2000 becomes SendRate(2000, KbitPerSec).
    const SendRate sendRateMax(values["sendRateMax"].as<float>(), SendRate::KbitPerSec);
    return exchange("setSendRateMax", [&](kz::tidewheel::API& api, kz::tidewheel::Response* response) {
        // Only the maximum is sent; the adjustment of the minimum and current rates described in
        // the help is not made here.
        return api.setSendRateMax(destinationId, sendRateMax, response);
    });
}
