// The api mode: one request to a server's API, its JSON result on standard
// output. For now only the stand-in that recognises the mode, shows the
// global options in the usage and refuses every command; nothing is sent.
#pragma once

#include <boost/program_options.hpp>

#include <cstdint>
#include <string>

class ClientAPICommand {
public:
    ClientAPICommand();
    static bool recognize(int argc, char** argv);
    const boost::program_options::options_description& options() const { return mOptions; }
    // 0 when the request succeeded, 8 when it was refused; throws
    // CommandLineError for bad commands and options.
    int main(int argc, char** argv);

private:
    boost::program_options::options_description mOptions;
    std::string mHost = "localhost";
    uint16_t mPort = 8886;
    // The login name of the process's real user; empty when unknown.
    std::string mUser;
    std::string mAuthToken;
    std::string mAuthTokenSession;
    bool mSuperuser = false;
    bool mWrangler = false;
    bool mNoAuth = false;
};
