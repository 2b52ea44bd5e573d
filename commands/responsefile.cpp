#include "commands/responsefile.h"

#include "arch/File.h"
#include "commands/commandlineerror.h"

namespace po = boost::program_options;

std::pair<std::string, std::string> at_option_parser(const std::string& token) {
    if (!token.empty() && token[0] == '@') return {"response-file", token.substr(1)};
    return {};
}

std::vector<std::string> parse_response_file(po::variables_map& values,
                                             const po::positional_options_description& positional,
                                             const po::options_description& description,
                                             const po::parsed_options& commandLine) {
    const std::string name = values["response-file"].as<std::string>();

    kz::File file;
    if (!file.open(name, kz::File::kRead, kz::File::kOpenExisting))
        throw CommandLineError("Failed to open response file " + name, 4);
    uint64_t size = 0;
    std::string text;
    if (!file.size(&size) || !file.read(&text)) throw CommandLineError("Failed to read response file " + name, 5);

    if (text.size() > 2 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

    // No escape character: a backslash is an ordinary character (paths).
    std::vector<std::string> tokens = po::split_unix(text, " \t\r\n", "'\"", "");

    // The options library keeps the first value stored for an option, so the
    // file's options are stored first to win over the command line's. The
    // clear also forgets which options were already final.
    values.clear();
    po::store(po::command_line_parser(tokens).options(description).positional(positional).run(), values);
    po::store(commandLine, values);
    return tokens;
}
