#include "commands/responsefile.h"

std::pair<std::string, std::string> at_option_parser(const std::string& token) {
    if (!token.empty() && token[0] == '@') return {"response-file", token.substr(1)};
    return {};
}

std::vector<std::string> parse_response_file(boost::program_options::variables_map&,
                                             const boost::program_options::positional_options_description&,
                                             const boost::program_options::options_description&,
                                             const boost::program_options::parsed_options&) {
    return {};
}
