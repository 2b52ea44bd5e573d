// Response files of the server and relay modes: "@file" or --response-file
// adds the file's options; the file's options win over the command line's.
#pragma once

#include <boost/program_options.hpp>

#include <string>
#include <utility>
#include <vector>

// The extra parser: "@name" is the option response-file with value name;
// "@" alone gives the empty name as a single NUL character.
std::pair<std::string, std::string> at_option_parser(const std::string& token);

// Reads the file named by response-file in values and merges its options
// under the command line's; answers the file's tokens. Throws
// CommandLineError (4: cannot open, 5: cannot read) or an options error.
std::vector<std::string> parse_response_file(boost::program_options::variables_map& values,
                                             const boost::program_options::positional_options_description& positional,
                                             const boost::program_options::options_description& description,
                                             const boost::program_options::parsed_options& commandLine);
