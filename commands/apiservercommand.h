// The server mode: its options (bound to their storage when the descriptions
// are built), the start-up checks, one API manager run on the main thread,
// and the shutdown of what start-up started.
#pragma once

#include "commands/statedirlock.h"
#include "server/api/apimanager.h"

#include <boost/program_options.hpp>

#include <cstdint>
#include <string>
#include <vector>

class APIServerCommand {
public:
    APIServerCommand();
    ~APIServerCommand();
    APIServerCommand(const APIServerCommand&) = delete;
    APIServerCommand& operator=(const APIServerCommand&) = delete;

    static bool recognize(int argc, char** argv);
    // The visible options, for the usage.
    const boost::program_options::options_description& options() const { return mVisible; }
    // Runs the server until it stops; throws CommandLineError or an options
    // error when it cannot start.
    void main(int argc, char** argv);
    // The first steps of main, taken before the process starts any thread:
    // the options are read and the trigger process is forked. main takes
    // them itself when they were not taken. Throws what main throws for the
    // options.
    void prepare(int argc, char** argv);

    // Parses the arguments after the mode word (and a response file) into
    // the storage below and notifies; answers the response file's tokens.
    // The first step of main, apart so tests can check the parsing alone.
    std::vector<std::string> parse(int argc, char** argv);

    // Option storage. The API and receiver records are handed to the API
    // manager's run; the rest is used by main itself.
    kz::APIManager::APIParams mApiParams;
    kz::APIManager::RecvParams mRecvParams;

    std::string mApiMinSslVersion = "TLS1.2";
    std::vector<std::string> mApiConnect;
    uint16_t mApiControlPort = 0; // meaningful only when given
    std::string mDefaultFileDriverRead;
    std::string mDefaultFileDriverWrite;
    std::string mDefaultFileDriver;
    std::string mSandboxDir;
    std::string mTriggerDir;
    bool mTriggerOnApi = false;
    bool mTriggerLog = false;
    std::string mPersistentStateDir;
    std::vector<std::string> mSuperusers;
    std::vector<std::string> mSupergroups;
    std::string mTransferMinCipher = "none";
    std::string mLog;
    bool mLogFileCreates = false;
    uint32_t mLogLevel = 3;
    std::string mLogTransferDir;
    bool mDisableTelemetry = false;
    int mPreEstablishedListener = -1;   // meaningful only when given
    int mPreEstablishedConnection = -1; // meaningful only when given
    bool mDebugTracePackets = false;
    bool mDebugTraceHandshake = false;
    uint32_t mDebugSimulatePacketLossSender = 0;
    uint32_t mDebugSimulatePacketLossReceiver = 0;
    // Nothing leaves the machine unless a collector is named.
    std::string mDebugTelemetryHost;
    uint16_t mDebugTelemetryPort = 8885;
    bool mDebugTelemetryImmediate = false;
    // Where the network wait aims its unconnected probe (no datagram is
    // sent): a documentation address that needs a default route and is
    // never a real host.
    std::string mDebugNetworkProbeAddress = "198.51.100.1";

    // The parsed values: which options were given, and the response file.
    boost::program_options::variables_map mValues;

private:
    bool mPrepared = false;
    std::vector<std::string> mResponseTokens;
    // The trigger directory resolved at prepare (empty when none is given),
    // why it is not a valid one (empty when it is), and whether the trigger
    // process could not be forked.
    std::string mTriggerDirCanonical;
    std::string mTriggerDirFailure;
    bool mTriggersFailed = false;
    // Held from main's first step until this object goes, after the last
    // save: no other server may use the state directory meanwhile.
    tw::commands::StateDirectoryLock mStateDirLock;

    boost::program_options::options_description mVisible;
    boost::program_options::options_description mHidden;
};
