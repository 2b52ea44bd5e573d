#include "commands/responsefile.h"

#include "arch/File.h"
#include "commands/commandlineerror.h"

#include <algorithm>

namespace po = boost::program_options;

std::pair<std::string, std::string> at_option_parser(const std::string& token) {
    if (token.empty() || token[0] != '@') return {};
    // The library drops an empty value and would then call the option's
    // value missing; "@" alone names the empty file name, so that travels
    // as a lone NUL, which no path can hold and which the reader cuts off.
    if (token.size() == 1) return {"response-file", std::string(1, '\0')};
    return {"response-file", token.substr(1)};
}

std::vector<std::string> parse_response_file(po::variables_map& values,
                                             const po::positional_options_description& positional,
                                             const po::options_description& description,
                                             const po::parsed_options& commandLine) {
    // A path ends at its first NUL (see at_option_parser).
    const std::string name = values["response-file"].as<std::string>().c_str();

    kz::File file;
    if (!file.open(name, kz::File::kRead, kz::File::kOpenExisting))
        throw CommandLineError("Failed to open response file " + name, 4);
    // Read what the size promises, in pieces: a directory reports a huge
    // size (its first read fails), and a device of size 0 is never read.
    uint64_t size = 0;
    if (!file.size(&size)) throw CommandLineError("Failed to read response file " + name, 5);
    std::string text;
    text.reserve(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
    char buffer[65536];
    while (text.size() < size) {
        unsigned count = 0;
        const unsigned want = static_cast<unsigned>(std::min<uint64_t>(sizeof buffer, size - text.size()));
        if (!file.read(buffer, want, &count)) throw CommandLineError("Failed to read response file " + name, 5);
        if (count == 0) break; // the file shrank meanwhile
        text.append(buffer, count);
    }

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
