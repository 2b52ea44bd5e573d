#include "commands/secretargs.h"

#include <cstring>

namespace tw::commands {

namespace {

constexpr const char* kSecretOptions[] = {"password", "token", "authToken", "authTokenSession"};
constexpr const char* kMask = "***";

// Whether name (without "--") selects a credential option: the parser takes
// an exact name or any unambiguous prefix of one. A prefix shared with a
// harmless option would be refused as ambiguous and never reach a command,
// so masking it costs nothing.
bool isSecretName(const std::string& name) {
    if (name.empty()) return false;
    for (const char* secret : kSecretOptions) {
        if (std::strncmp(secret, name.c_str(), name.size()) == 0 && name.size() <= std::strlen(secret)) return true;
    }
    return false;
}

bool isLongOption(const std::string& token) {
    return token.size() > 2 && token.compare(0, 2, "--") == 0;
}

} // namespace

std::vector<std::string> maskSecretArguments(int argc, const char* const* argv) {
    std::vector<std::string> out;
    if (argc <= 0 || argv == nullptr) return out;
    out.reserve(size_t(argc));
    out.emplace_back(argv[0] ? argv[0] : "");
    bool positionalOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string token = argv[i] ? argv[i] : "";
        if (positionalOnly || !isLongOption(token)) {
            if (token == "--") positionalOnly = true;
            out.push_back(std::move(token));
            continue;
        }
        const size_t equals = token.find('=');
        const std::string name = token.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        if (!isSecretName(name)) {
            out.push_back(std::move(token));
            continue;
        }
        if (equals != std::string::npos) {
            out.push_back(token.substr(0, equals + 1) + kMask);
            continue;
        }
        out.push_back(std::move(token));
        // The value is the next argument, unless the parser would read that
        // as an option of its own.
        if (i + 1 < argc && !isLongOption(argv[i + 1] ? argv[i + 1] : "")) {
            out.emplace_back(kMask);
            ++i;
        }
    }
    return out;
}

} // namespace tw::commands
