// The api mode: one request to a server's API, its JSON result on standard
// output. For now only the stand-in that recognises the mode, shows the
// global options in the usage and refuses every command.
#pragma once

#include <boost/program_options.hpp>

class ClientAPICommand {
public:
    ClientAPICommand();
    static bool recognize(int argc, char** argv);
    const boost::program_options::options_description& options() const { return mGlobal; }
    // 0 when the request succeeded, 8 when it was refused; throws
    // CommandLineError for bad commands and options.
    int main(int argc, char** argv);

private:
    boost::program_options::options_description mGlobal;
};
