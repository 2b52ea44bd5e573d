// The relay_server mode: three options, the log file, and the relay's
// accept loop on the main thread until a signal ends the process.
#pragma once

#include <boost/program_options.hpp>

#include <string>

class RelayServerCommand {
public:
    RelayServerCommand();
    static bool recognize(int argc, char** argv);
    const boost::program_options::options_description& options() const { return mDescription; }
    // Does not return while the relay runs; throws CommandLineError or an
    // options error when it cannot start.
    void main(int argc, char** argv);

    std::string mLog;
    int mControlPort = 8887;

private:
    boost::program_options::options_description mDescription;
};
