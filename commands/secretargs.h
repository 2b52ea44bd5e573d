// Command lines end up in crash reports, which are written to files and read
// by people who must not learn credentials from them.
#pragma once

#include <string>
#include <vector>

namespace tw::commands {

// A copy of argv in which the value of every credential option ("--password",
// "--token", "--authToken", "--authTokenSession", or an abbreviation of one
// as the options parser accepts it) is replaced by "***": the text after "="
// or, without "=", the next argument unless that is itself a long option.
// Arguments after a lone "--" are positional and kept.
std::vector<std::string> maskSecretArguments(int argc, const char* const* argv);

} // namespace tw::commands
